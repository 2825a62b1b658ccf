// SIGINT and SIGTERM as an ordinary event: once installed, each signal is noted by an
// async-signal-safe handler (a byte written to a pipe) instead of ending the process, and
// wait_for_termination() returns its number. The signal mask is left alone, so child
// processes start with the default handling.
#pragma once

namespace kivo::platform {

// Installs the handlers (idempotent). Returns false when the pipe cannot be made; the
// signals then keep their default action.
bool install_termination_signals();

// Blocks until SIGINT or SIGTERM arrives after install_termination_signals(); returns the
// signal number. Any thread, one waiter at a time.
int wait_for_termination();

}  // namespace kivo::platform
