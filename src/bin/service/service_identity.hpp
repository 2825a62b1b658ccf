// What tells the model services apart where they share the skeleton: the tag in front of
// every start-up line, the environment variable that names the port, and the port used when
// that variable is unset or not text.
#pragma once

#include <functional>
#include <string_view>

namespace kivo::service {

struct ServiceIdentity {
  std::string_view tag;            // "[kivo-inference] ", with its trailing space
  std::string_view port_variable;  // "KIVO_INFERENCE_PORT"
  std::string_view default_port;   // "8000"
};

// Where a service's lines go: one call per line, without its line break.
using LineSink = std::function<void(std::string_view line)>;

// The line and a line break to standard error in one write, so lines of several threads never
// interleave. Any thread.
void write_service_line(std::string_view line);

}  // namespace kivo::service
