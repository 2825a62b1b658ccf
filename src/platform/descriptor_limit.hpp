// How many files and sockets the process may hold open at once.
#pragma once

#include <cstddef>

namespace kivo::platform {

// Raises the soft limit on open descriptors to the hard one (the default soft limit of 1024
// is soon spent by a listener's connections, and then every open() of the record store fails
// with them). Call once, early in main; returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

// The soft limit in force now.
std::size_t descriptor_limit();

}  // namespace kivo::platform
