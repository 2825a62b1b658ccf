// kivo-probe's storage subcommands: the data directory, the record store, the service token,
// thread paths, the activity log and the start-up migration, each run against the current
// environment (KIVO_DATA_DIR and friends) so a shell or a test can check them end to end.
#include <string>

#include <fmt/format.h>

#include "probe.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "storage/activity_log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/legacy_migration.hpp"
#include "storage/record_store.hpp"
#include "storage/service_token.hpp"

namespace kivo::probe {
namespace {

// Void successes print JSON null, so every success is one JSON value.
int print_done(const Status& status) { return status ? print_ok("null") : print_error(status.error()); }

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

}  // namespace

int run_dirs(Args args) {
  if (!args.empty()) return print_error("usage: kivo-probe dirs");
  return print_ok(fmt::format("{}\n{}\n{}\n", storage::data_dir().string(), storage::models_dir().string(),
                              storage::install_dir().string()));
}

int run_store(Args args) {
  if (args.size() != 2) return print_error("usage: kivo-probe store read-json|write-json|read-bytes|write-bytes PATH");
  const std::filesystem::path path{std::string(args[1])};
  const std::string_view verb = args[0];
  if (verb == "read-json") {
    auto value = storage::read_json_secure(path);
    return value ? print_ok(json::write_compact(*value)) : print_error(value.error());
  }
  if (verb == "write-json") {
    auto value = json::parse(read_stdin());
    if (!value) return print_error(value.error().text());
    return print_done(storage::write_json_secure(path, *value));
  }
  if (verb == "read-bytes") {
    auto bytes = storage::read_bytes_secure(path);
    return bytes ? print_ok(*bytes) : print_error(bytes.error());
  }
  if (verb == "write-bytes") return print_done(storage::write_encrypted_file(path, read_stdin()));
  return print_error("usage: kivo-probe store read-json|write-json|read-bytes|write-bytes PATH");
}

int run_token(Args args) {
  if (args.size() == 1 && args[0] == "create") return print_done(storage::create_sidecar_token());
  if (args.size() == 1 && args[0] == "read") {
    auto token = storage::sidecar_token();
    return token ? print_ok(json_string(*token)) : print_error(token.error());
  }
  return print_error("usage: kivo-probe token create|read");
}

int run_thread_path(Args args) {
  if (args.size() != 2) return print_error("usage: kivo-probe thread-path A B");
  auto path = storage::thread_file_path(args[0], args[1]);
  return path ? print_ok(json_string(path->string())) : print_error(path.error());
}

int run_activity(Args args) {
  if ((args.size() != 4 && args.size() != 5) || args[0] != "append") {
    return print_error("usage: kivo-probe activity append WHO ACTION TARGET [DETAILS-JSON]");
  }
  std::optional<json::Object> details;
  if (args.size() == 5) {
    auto value = json::parse(args[4]);
    if (!value) return print_error(value.error().text());
    if (!value->is_object()) return print_error("DETAILS-JSON must be a JSON object");
    details = std::move(*value->as_object());
  }
  // The append reports nothing by design; the program log on standard error tells the rest.
  storage::append_activity(args[1], args[2], args[3], details);
  return print_ok("null");
}

int run_migrate(Args args) {
  if (!args.empty()) return print_error("usage: kivo-probe migrate");
  auto count = storage::secure_legacy_storage();
  return count ? print_ok(std::to_string(*count)) : print_error(count.error());
}

}  // namespace kivo::probe
