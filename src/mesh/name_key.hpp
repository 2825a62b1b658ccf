// How the mesh compares device names: full Unicode lower case, then trimmed of Unicode white
// space, so "  Alice " and "alice" are one person. Used by the registry's same-name eviction
// and the relay by name. Pure: any thread.
#pragma once

#include <string>
#include <string_view>

namespace kivo::mesh {

std::string name_key(std::string_view name);

}  // namespace kivo::mesh
