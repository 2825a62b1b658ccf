/*
 * Stores one JSON value in a file and gives it back without checking its shape. Writing reports
 * its failures, whereas reading turns each of them into the same empty answer, so a caller cannot
 * tell a missing file from a damaged one.
 */
#include "commands/distribution/checksums_file.hpp"

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::distribution {
namespace {

constexpr const char* kFileName = "checksums.json";

json::Value empty_answer() {
  json::Object object;
  object.set("checksums", json::Object());
  return object;
}

}  // namespace

Result<json::Value> set_checksums_in(const std::filesystem::path& models_dir, const json::Value& checksums) {
  auto suffix = platform::random_uuid_v4();
  if (!suffix) return fail(suffix.error().text());
  // The random part gives each writer a temporary file of its own, so two writers at once do not
  // mix their bytes. It sits beside its target because a rename cannot cross file systems.
  const std::filesystem::path temp = models_dir / (".checksums.json." + *suffix + ".tmp");
  auto written = platform::replace_file_atomically(temp, models_dir / kFileName, json::write_pretty(checksums));
  if (!written) return fail(written.error().error.text());
  json::Object ok;
  ok.set("status", "ok");
  return json::Value(std::move(ok));
}

Result<json::Value> set_checksums(const json::Value& checksums) {
  return set_checksums_in(storage::models_dir(), checksums);
}

json::Value distribution_checksums_in(const std::filesystem::path& models_dir) {
  const std::filesystem::path path = models_dir / kFileName;
  if (!platform::file_status(path)) return empty_answer();
  auto bytes = platform::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return empty_answer();
  auto parsed = json::parse(*bytes);
  if (!parsed) return empty_answer();
  // Whatever parses is returned, so a stored null or array comes back as such, not as an object.
  return std::move(*parsed);
}

json::Value distribution_checksums() { return distribution_checksums_in(storage::models_dir()); }

}  // namespace kivo::distribution
