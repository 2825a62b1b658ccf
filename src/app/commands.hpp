// The application's command table: one row per desktop command (see command_table.hpp for
// the form of a row). The window and kivo-probe dispatch through the same table.
#pragma once

#include <vector>

#include "app/command_table.hpp"

namespace kivo::app {

std::vector<CommandRow> app_commands();

}  // namespace kivo::app
