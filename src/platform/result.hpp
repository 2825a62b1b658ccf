// Errors are values: every operation that can fail returns its result or the system's own
// error text, carried unchanged from where it is made to where it is shown.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kivo {

// tl::expected that cannot be dropped unseen: a call whose result is ignored is a compiler
// warning. A deliberate drop is written (void)call(...). Converts to and from tl::expected,
// so the library's own combinators (map, and_then) still work on it.
template <typename T, typename E = std::string>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Success or an error text.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace kivo
