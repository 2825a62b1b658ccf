#include <fmt/format.h>

#include "installer/flows.hpp"
#include "installer/product.hpp"
#include "installer/setup_state.hpp"
#include "platform/message_box.hpp"

namespace kivo::installer {

void run_uninstall() {
  InstallLog log = open_install_log();
  log_info(log, "===== KIVO Uninstaller started =====");
  log_info(log, fmt::format("Version: {}", kAppVersion));
  log_setup_root(log);
  // The confirmation and the removal steps come with the program stop and the persistent
  // folders; until then a run is a fatal stop that has removed nothing.
  constexpr std::string_view kNotBuilt = "Uninstall flow is not built yet";
  log_error(log, kNotBuilt);
  mark_setup_failed();
  (void)show_message(kNotBuilt, kUninstallTitle, platform::kMessageError);
}

}  // namespace kivo::installer
