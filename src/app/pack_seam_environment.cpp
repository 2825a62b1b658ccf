/*
 * Turns the KIVO_TEST_PACK_ variables into one PackSeam for the caller to install. The catalogue
 * file is read, parsed and checked pack by pack into seam.catalogue, while the other three values
 * are copied or split at commas without further checks. The first problem in the catalogue ends
 * the work with an error, so the caller gets a complete seam or none.
 */
#include "app/pack_seam_environment.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json_parse.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace kivo::app {
namespace {

using distribution::PackFile;
using distribution::PackSpec;

// Splits at commas and drops empty items, so "a,,b," gives a and b. Spaces stay part of an item.
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) items.emplace_back(item);
    // npos + 1 wraps to 0, so without this break the last item would be added again without end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Null stands for a missing key and for a value of another type alike. The pointer is for use
// while the object lives.
const std::string* string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

std::optional<std::uint64_t> size_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? value->as_u64() : std::nullopt;
}

// Checks that the fields are present and of the right type, not what they contain: the digest may
// be any string, and empty files or entries arrays pass.
Result<PackSpec> pack_entry(const std::string& id, const json::Value& value) {
  const std::string bad = "KIVO_TEST_PACK_CATALOGUE: pack \"" + id + "\" ";
  const json::Object* object = value.as_object();
  if (object == nullptr) return fail(bad + "is not an object");
  PackSpec spec;
  const std::string* digest = string_member(*object, "archive_sha256");
  const auto size = size_member(*object, "archive_size");
  if (digest == nullptr || !size) return fail(bad + "needs archive_sha256 and archive_size");
  spec.archive_sha256 = *digest;
  spec.archive_size = *size;
  const json::Value* files = object->find("files");
  const json::Value* entries = object->find("entries");
  if (files == nullptr || files->as_array() == nullptr || entries == nullptr || entries->as_array() == nullptr) {
    return fail(bad + "needs the arrays files and entries");
  }
  for (const json::Value& file : *files->as_array()) {
    const json::Object* member = file.as_object();
    const std::string* path = member != nullptr ? string_member(*member, "path") : nullptr;
    const auto file_size = member != nullptr ? size_member(*member, "size") : std::nullopt;
    if (path == nullptr || !file_size) return fail(bad + "has a file without path and size");
    spec.pack_files.push_back(PackFile{*path, *file_size});
  }
  for (const json::Value& entry : *entries->as_array()) {
    if (entry.as_string() == nullptr) return fail(bad + "has an entry that is not a string");
    spec.required_entries.push_back(*entry.as_string());
  }
  return spec;
}

// Packs are added to the seam one at a time, so an error at a later pack leaves the earlier ones
// in it; the caller then drops the whole seam.
Status read_catalogue(const std::string& path, distribution::testing::PackSeam& seam) {
  auto text = platform::read_file(path);
  if (!text) return fail("KIVO_TEST_PACK_CATALOGUE: " + path + ": " + text.error().text());
  auto parsed = json::parse(*text);
  if (!parsed) return fail("KIVO_TEST_PACK_CATALOGUE: " + parsed.error().text());
  const json::Object* packs = parsed->as_object();
  if (packs == nullptr || packs->empty()) return fail("KIVO_TEST_PACK_CATALOGUE: not an object of packs");
  for (const auto& [id, value] : *packs) {
    auto spec = pack_entry(id, value);
    if (!spec) return fail(spec.error());
    seam.catalogue.emplace(id, std::move(*spec));
  }
  return {};
}

}  // namespace

Result<distribution::testing::PackSeam> pack_seam_from_environment() {
  distribution::testing::PackSeam seam;
  // An empty value counts as unset here, whereas the three below are applied whenever env_text
  // returns a value, even an empty one.
  if (auto path = platform::env_text("KIVO_TEST_PACK_CATALOGUE"); path && !path->empty()) {
    if (auto read = read_catalogue(*path, seam); !read) return fail(read.error());
  }
  if (auto ca = platform::env_text("KIVO_TEST_PACK_CA_FILE")) seam.ca_file = *ca;
  if (auto hosts = platform::env_text("KIVO_TEST_PACK_HOSTS")) seam.extra_hosts = comma_list(*hosts);
  if (auto rules = platform::env_text("KIVO_TEST_PACK_CONNECT_TO")) seam.connect_to = comma_list(*rules);
  return seam;
}

}  // namespace kivo::app
