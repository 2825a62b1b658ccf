// Reading the process environment. Values are evaluated at each call, never cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

struct EnvVar {
  bool present = false;     // the name is in the environment (possibly with an empty value)
  bool valid_utf8 = false;  // the value is valid UTF-8 text
  std::string value;        // the raw bytes of the value
};

EnvVar read_env(std::string_view name);

// The value when the variable is present and valid UTF-8 (it may be empty).
std::optional<std::string> env_text(std::string_view name);

}  // namespace kivo::platform
