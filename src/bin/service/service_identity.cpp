/*
 * Joins the line and its break in one buffer, so a single call writes both.
 */
#include "bin/service/service_identity.hpp"

#include <string>

#include "platform/private_append.hpp"

namespace kivo::service {

void write_service_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  platform::write_stderr(whole);
}

}  // namespace kivo::service
