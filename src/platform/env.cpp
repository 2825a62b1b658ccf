/*
 * Looks a variable up with getenv on each call and copies its bytes out, so a result outlives
 * later changes to the environment.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <string>

#include "text/unicode_text.hpp"

namespace kivo::platform {

EnvVar read_env(std::string_view name) {
  EnvVar var;
  // getenv needs a terminated string, which a string_view need not be.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return var;
  var.present = true;
  var.value = value;
  var.valid_utf8 = text::is_valid_utf8(var.value);
  return var;
}

std::optional<std::string> env_text(std::string_view name) {
  EnvVar var = read_env(name);
  if (!var.present || !var.valid_utf8) return std::nullopt;
  return std::move(var.value);
}

}  // namespace kivo::platform
