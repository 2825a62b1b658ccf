#include <fmt/format.h>

#include "installer/flows.hpp"
#include "installer/product.hpp"
#include "installer/setup_state.hpp"
#include "platform/message_box.hpp"
#include "platform/setup_root.hpp"

namespace kivo::installer {

void log_setup_root(InstallLog& log) {
  auto root = platform::read_setup_root();
  if (root && root->is_test) log_info(log, fmt::format("Install root: {}", root->path.string()));
}

void run_install() {
  InstallLog log = open_install_log();
  log_info(log, "===== KIVO Installer started =====");
  log_info(log, fmt::format("Version: {}", kAppVersion));
  log_setup_root(log);
  // The steps after these lines come with the release archive, the promotion and the
  // registry writes; until then a run is a fatal stop.
  constexpr std::string_view kNotBuilt = "Install flow is not built yet";
  log_error(log, kNotBuilt);
  mark_setup_failed();
  (void)show_message(kNotBuilt, kSetupTitle, platform::kMessageError);
}

}  // namespace kivo::installer
