// The installer's two flows. Each opens the install log, reports its own errors (ERROR line,
// setup_failed, error box) and returns normally; installer_main maps the outcome to the exit
// code. They read silent_mode (setup_state.hpp) and take nothing from the entry.
#pragma once

#include "installer/install_log.hpp"

namespace kivo::installer {

void run_install();
void run_uninstall();

// Under a test root (platform/setup_root.hpp), INFO "Install root: <root>"; nothing on a real
// system.
void log_setup_root(InstallLog& log);

}  // namespace kivo::installer
