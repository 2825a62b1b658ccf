/*
 * Unpacks the release archive into the staging folder, trusting neither its names nor its sizes.
 * The entry count is checked before anything is written; then each entry in turn has its name
 * normalised, compared with the earlier ones and its size added to the total before its folder or
 * file is made. The first problem ends the extraction with a text for the user, and what was
 * already written is left for the caller to remove. The reader moves forward only, so an entry's
 * data must be read before the next header is fetched.
 */
#include "installer/release_archive.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/mode_files.hpp"
#include "platform/setup/release_files.hpp"
#include "platform/setup/release_zip.hpp"
#include "text/unicode_text.hpp"

namespace kivo::installer {
namespace {

constexpr std::size_t kCopyBuffer = 8192;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string unsafe(std::string_view name) { return fmt::format("unsafe archive path: {}", name); }

// Copies the current entry's data to a new file at `target`. The size limit is checked on
// the declared sizes, so an entry holding more than it declares is stopped at that size: the
// reader would find the mismatch only after the whole of it was written.
Result<void, std::string> write_entry(platform::ZipReader& reader, const platform::ZipEntryHeader& entry,
                                      const std::filesystem::path& target, std::uint32_t mode) {
  auto file = platform::WrittenFile::create(target, mode);
  if (!file) return fail(file.error().text());
  std::array<char, kCopyBuffer> buffer{};
  std::uint64_t written_so_far = 0;
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    written_so_far += *n;
    // Checked before the block is written. With 10000 bytes declared, a first read of 8192 passes;
    // a second of 1809 makes 10001 and is refused.
    if (written_so_far > entry.declared_size) {
      return fail(fmt::format("archive entry holds more than its declared {} bytes: {}", entry.declared_size,
                              entry.name));
    }
    auto written = file->write(std::string_view(buffer.data(), *n));
    if (!written) return fail(written.error().text());
  }
  // Closed explicitly so that an error reported only at close still fails the entry.
  auto closed = file->close();
  if (!closed) return fail(closed.error().text());
  return {};
}

}  // namespace

// Turns an entry name into a relative path with single "/" separators, or refuses it.
// "bin\.\tool//x" becomes "bin/tool/x", while "/x", "C:x", "./x" and "a/../b" are refused.
Result<std::string, std::string> release_entry_path(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    // Backslashes are converted first, so the checks below see one kind of separator and "..\x" is
    // caught like "../x".
    if (c == '\\') c = '/';
  }
  if (slashed.empty() || slashed.front() == '/') return fail(unsafe(name));
  // A drive prefix ("C:", "C:/") is only ever at the start: the root case is handled above.
  if (slashed.size() >= 2 && is_ascii_letter(slashed[0]) && slashed[1] == ':') return fail(unsafe(name));
  std::vector<std::string_view> parts;
  std::string_view rest(slashed);
  bool first = true;
  while (true) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part == "..") return fail(unsafe(name));
    if (part == ".") {
      // A "." is refused only as the first part; later ones are dropped, as are the empty parts
      // left by doubled or trailing slashes.
      if (first) return fail(unsafe(name));
    } else if (!part.empty()) {
      parts.push_back(part);
    }
    first = false;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (parts.empty()) return fail(fmt::format("empty archive path: {}", name));
  // Only the first part counts, in any ASCII letter case: "Models/a" is refused, "docs/models/a"
  // is not.
  if (equals_ascii_nocase(parts.front(), "models") || equals_ascii_nocase(parts.front(), "patients")) {
    return fail(fmt::format("release archive may not replace persistent data: {}", name));
  }
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

Result<std::uint64_t, std::string> extract_release_archive(std::string_view archive,
                                                           const std::filesystem::path& staging, InstallLog& log) {
  auto opened = platform::ZipReader::open(archive);
  if (!opened) return fail(fmt::format("zip open: {}", opened.error()));
  platform::ZipReader& reader = *opened;
  const auto& stopped = reader.count_failure();
  // An entry the counting pass could not read is still an entry: the limit counts it too.
  const std::uint64_t n = reader.entry_count() + (stopped ? 1 : 0);
  // The limit is tested before the counting error, so an oversized archive is reported as such
  // even if it is also damaged.
  if (n > kMaxArchiveEntries) return fail(fmt::format("archive has too many entries: {}", n));
  if (stopped) return fail(fmt::format("zip entry {}: {}", stopped->index, stopped->text));
  log_info(log, fmt::format("Extracting {} entries into {}", n, staging.string()));

  std::unordered_set<std::string> seen;
  // Folders known to exist, so a folder of many files is made (and looked at) once.
  std::unordered_set<std::string> folders;
  auto make_folder = [&](const std::filesystem::path& folder) -> Result<void, std::string> {
    // Only folders made successfully are remembered, and only for this call.
    if (folders.contains(folder.native())) return {};
    auto made = platform::make_directories_with_mode(folder, 0755);
    if (!made) return fail(made.error().text());
    folders.insert(folder.native());
    return {};
  };
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto header = reader.next();
    if (!header) return fail(fmt::format("zip entry {}: {}", i, header.error()));
    if (!*header) return fail(fmt::format("zip entry {}: entry missing from the archive", i));
    const platform::ZipEntryHeader& entry = **header;
    auto relative = release_entry_path(entry.name);
    if (!relative) return fail(std::move(relative.error()));
    // Compares normalised, lower-cased paths, so "Docs/a" and "docs//A" count as the same entry.
    // This also keeps one entry from being written over another.
    if (!seen.insert(text::to_lower_full(*relative)).second) {
      return fail(fmt::format("duplicate archive path: {}", entry.name));
    }
    const std::filesystem::path target = staging / *relative;
    // Subtracting from the maximum keeps the test itself from overflowing; adding first could wrap
    // to a small total that passes the limit.
    if (entry.declared_size > UINT64_MAX - total) return fail(std::string("archive size overflow"));
    total += entry.declared_size;
    if (total > kMaxExpandedSize) return fail(std::string("archive exceeds the 2 GiB expanded-size limit"));

    // A trailing separator of either kind marks a folder too, and has to be read from the raw name
    // because normalising removes it.
    const bool is_directory = entry.is_directory || entry.name.ends_with('/') || entry.name.ends_with('\\');
    if (is_directory) {
      auto made = make_folder(target);
      if (!made) return fail(std::move(made.error()));
    } else {
      // The archive need not list a folder before its files, or at all.
      auto made = make_folder(target.parent_path());
      if (!made) return fail(std::move(made.error()));
      // Only the execute bits of the stored mode matter: 0700 becomes 0755 and 0600 becomes 0644.
      // Other bits, such as set-user-ID, are not carried over.
      auto written = write_entry(reader, entry, target, (entry.mode & 0111) != 0 ? 0755 : 0644);
      if (!written) return fail(std::move(written.error()));
    }
    const std::uint64_t done = i + 1;
    if (done % 50 == 0) log_info(log, fmt::format("Extracted {}/{} entries", done, n));
  }
  log_info(log, fmt::format("Extraction complete: {} entries, {} bytes uncompressed", n, total));
  // The sum of declared sizes, folder entries included, which the install flow uses for the
  // registered size.
  return total;
}

}  // namespace kivo::installer
