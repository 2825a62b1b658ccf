/*
 * Unpacks a pack archive into a staging folder with libarchive, then swaps the unpacked entries
 * into the models directory by renaming. On the way in, libarchive pulls compressed bytes through
 * read_source, confined_path turns each entry name into a relative path, and write_entry_data
 * streams file contents to disk. The two public steps meet in the staging folder alone, and
 * promotion does not check file sizes itself, so the download runs verify_pack_files between them.
 * The first error ends the extraction, or starts the rollback during promotion.
 */
#include "commands/distribution/pack_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_streams.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "app_lib::commands::distribution";
constexpr std::size_t kReadBuffer = 32 * 1024;
const std::string kExtractFailed = "Model archive extraction failed: ";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The archive file as libarchive pulls it, through the platform layer.
struct Source {
  platform::InputStream stream;
  std::array<char, kReadBuffer> buffer{};
};

// The read callback of libarchive: 0 bytes means end of file, and -1 an error whose text
// reader_text can fetch later. The block lives in Source because libarchive goes on using it after
// this call returns, until the next read.
la_ssize_t read_source(archive* a, void* data, const void** out) {
  auto* source = static_cast<Source*>(data);
  auto got = source->stream.read(source->buffer);
  if (!got) {
    archive_set_error(a, got.error().code, "%s", got.error().text().c_str());
    return -1;
  }
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(*got);
}

std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

// The entry's path below the staging folder, or none for an entry that is not unpacked.
std::optional<fs::path> confined_path(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  fs::path out;
  bool first = true;
  std::size_t start = 0;
  // Walks the parts between slashes; after the last part start becomes size + 1, which ends the
  // loop. For "/C:/a/./b" the parts are "", "C:", "a", "." and "b", giving a/b. Empty and "."
  // parts leave first set, so a drive right after a leading slash is still dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (first && is_drive(part)) {
      first = false;
      continue;
    }
    first = false;
    out /= std::string(part);
  }
  // Names such as "/" or "./" have no part left and would mean the staging folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

Status write_entry_data(archive* a, archive_entry* entry, const fs::path& target) {
  // A tar need not list a folder before the files in it, so the parent is made here.
  if (auto made = platform::make_directories(target.parent_path()); !made) return fail(kExtractFailed + made.error().text());
  auto out = platform::OutputStream::open_truncate(target);
  if (!out) return fail(kExtractFailed + out.error().text());
  std::uint64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(kExtractFailed + reader_text(a));
    if (size == 0) continue;
    const auto at = static_cast<std::uint64_t>(offset);
    // Blocks carry their own offset, so a sparse entry can jump ahead. After a 4096-byte block at
    // 0, end is 4096: a next block at 4096 continues with write, one at 8192 goes through
    // write_at.
    auto written = at == end ? out->write({static_cast<const char*>(block), size})
                             : out->write_at(at, {static_cast<const char*>(block), size});
    if (!written) return fail(kExtractFailed + written.error().text());
    end = at + size;
  }
  // A sparse entry may end in a hole.
  if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > end) {
    if (auto sized = out->resize(static_cast<std::uint64_t>(archive_entry_size(entry))); !sized) {
      return fail(kExtractFailed + sized.error().text());
    }
  }
  // Closed explicitly so that an error reported by close fails the extraction.
  if (auto closed = out->close(); !closed) return fail(kExtractFailed + closed.error().text());
  return {};
}

}  // namespace

Status extract_pack_archive(const fs::path& archive_path, const fs::path& staging) {
  auto stream = platform::InputStream::open(archive_path);
  if (!stream) return fail(stream.error().text());
  // On the heap because libarchive keeps the raw pointer, and declared before reader so that it is
  // destroyed after it.
  auto source = std::make_unique<Source>(Source{std::move(*stream)});

  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail(kExtractFailed + "out of memory");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open(a, source.get(), nullptr, &read_source, nullptr) != ARCHIVE_OK) {
    return fail(kExtractFailed + reader_text(a));
  }
  // Without this a plain tar would pass: the reader always accepts uncompressed input.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return fail(kExtractFailed + "not gzip-compressed data");

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(kExtractFailed + reader_text(a));
    const std::optional<fs::path> relative = confined_path(archive_entry_pathname(entry));
    const auto type = archive_entry_filetype(entry);
    // A hard link can carry the regular-file type, so its link name is tested as well as the type.
    const bool link = archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK;
    if (!relative || link || (type != AE_IFREG && type != AE_IFDIR)) {
      log::debug(kLog, "Skipping archive entry {}", archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
      continue;  // the reader skips the entry's data at the next header
    }
    const fs::path target = staging / *relative;
    if (type == AE_IFDIR) {
      if (auto made = platform::make_directories(target); !made) return fail(kExtractFailed + made.error().text());
      continue;
    }
    if (auto written = write_entry_data(a, entry, target); !written) return written;
  }
  return {};
}

Status promote_staged_pack(const fs::path& models_dir, const fs::path& staging, const PackSpec& spec) {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail("Could not create model rollback area: " + uuid.error().text());
  const fs::path rollback = models_dir / (".model-backup-" + *uuid);
  if (auto made = platform::make_new_directory(rollback); !made) {
    return fail("Could not create model rollback area: " + made.error().text());
  }

  std::vector<std::string> promoted;
  std::string failure;
  for (const std::string& entry : spec.required_entries) {
    const fs::path target = models_dir / entry;
    const fs::path backup = rollback / entry;
    if (platform::file_status(target)) {
      if (auto made = platform::make_directories(backup.parent_path()); !made) {
        failure = made.error().text();
        break;
      }
      if (auto moved = platform::rename_path(target, backup); !moved) {
        failure = "Could not stage existing model " + entry + " for rollback: " + moved.error().text();
        break;
      }
    }
    if (auto made = platform::make_directories(target.parent_path()); !made) {
      failure = made.error().text();
      break;
    }
    if (auto moved = platform::rename_path(staging / entry, target); !moved) {
      failure = "Could not promote validated model " + entry + ": " + moved.error().text();
      break;
    }
    // Listed once the rename has succeeded, so a rollback deletes new entries and not an old one
    // still in place.
    promoted.push_back(entry);
  }
  if (failure.empty()) return storage::remove_path_if_exists(rollback);

  // New entries go first, to free their names for the backups. A failed deletion is not reported
  // here; if it blocks the rename below, that failure is what keeps the rollback folder.
  for (auto it = promoted.rbegin(); it != promoted.rend(); ++it) (void)storage::remove_path_if_exists(models_dir / *it);
  bool restored = true;
  // Goes through the whole list, not promoted, because the entry that failed may already be backed
  // up. If A was replaced, and B was backed up but its new copy could not be moved in, promoted
  // holds A alone, yet both A and B must return.
  for (const std::string& entry : spec.required_entries) {
    const fs::path backup = rollback / entry;
    if (!platform::file_status(backup)) continue;
    if (auto moved = platform::rename_path(backup, models_dir / entry); !moved) {
      log::error(kLog, "Could not restore previous model {} from {}: {}", entry, backup.string(), moved.error().text());
      restored = false;
    }
  }
  // A backup that could not go back is the only copy of that model: the folder stays.
  if (!restored) return fail(failure + "; previous model files kept in " + rollback.string());
  (void)storage::remove_path_if_exists(rollback);
  return fail(failure);
}

}  // namespace kivo::distribution
