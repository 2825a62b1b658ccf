/*
 * Carries a signal number from the handler to a waiting thread as one byte through a pipe.
 */
#include "platform/termination_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace kivo::platform {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool install_termination_signals() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    // The pipe comes before the handlers, since a signal may arrive as soon as they are installed.
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    installed = true;
  });
  return installed;
}

int wait_for_termination() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) return byte;
    // Another signal's handler can interrupt the read; that is no request to stop.
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe is gone: treat it as a request to stop
  }
}

}  // namespace kivo::platform
