// Errors are values: every operation that can fail returns its result or the system's own
// error text, carried unchanged from where it is made to where it is shown.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace kivo {

template <typename T, typename E = std::string>
using Result = tl::expected<T, E>;

// Success or an error text.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace kivo
