#include "app/commands.hpp"

#include "startup/startup_state.hpp"

namespace kivo::app {
namespace {

JsonText startup_status_reply() { return {startup::startup_status_json(startup::startup_status())}; }

}  // namespace

std::vector<CommandRow> app_commands() {
  return {
      command("startup_status", Execution::sync, &startup_status_reply),
  };
}

}  // namespace kivo::app
