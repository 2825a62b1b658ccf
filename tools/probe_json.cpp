// kivo-probe json compact|pretty: parses standard input and writes the value back, so the
// parser's errors and both layouts can be checked from a shell.
#include "probe.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"

namespace kivo::probe {

int run_json(Args args) {
  if (args.size() != 1 || (args[0] != "compact" && args[0] != "pretty")) {
    return print_error("usage: kivo-probe json compact|pretty");
  }
  auto value = json::parse(read_stdin());
  if (!value) return print_error(value.error().text());
  return print_ok(args[0] == "pretty" ? json::write_pretty(*value) : json::write_compact(*value));
}

}  // namespace kivo::probe
