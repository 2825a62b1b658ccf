// The release archive built into this executable: read-only bytes of its image, valid for the
// whole run. kivo_setup carries the real release; kivo_setup_fixture (tests) carries stand-ins.
#pragma once

#include <string_view>

namespace kivo::installer {

std::string_view embedded_release_archive();

}  // namespace kivo::installer
