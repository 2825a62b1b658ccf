#include "platform/setup/release_zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kivo::platform {
namespace {

// libarchive converts names with the thread's ctype: C.UTF-8 while a reader call runs, so
// names come out as UTF-8 whatever locale the process has.
class Utf8Ctype {
 public:
  Utf8Ctype() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8);
  }
  ~Utf8Ctype() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }
  Utf8Ctype(const Utf8Ctype&) = delete;
  Utf8Ctype& operator=(const Utf8Ctype&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown zip reader error";
}

// libarchive does not recognise a zip that is only its 22-byte end record (with its comment):
// the empty archive.
bool is_only_end_record(std::string_view bytes) {
  if (bytes.size() < 22 || bytes.substr(0, 4) != std::string_view("PK\x05\x06", 4)) return false;
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  return u16(8) == 0 && u16(10) == 0 && bytes.size() == 22 + u16(20);
}

std::uint32_t le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The names as stored in the central directory, in local-header order (the order the reader
// walks): UTF-8-flagged and ASCII names as their bytes, others empty (the reader's decoding from
// code page 437 stands). The reader turns "\" into "/" in names it hands out; messages must show
// the name as stored. Empty when the directory cannot be found this simply (ZIP64, damage): the
// reader's names are used then.
std::vector<std::string> stored_names(std::string_view bytes) {
  if (bytes.size() < 22) return {};
  const std::size_t eocd = bytes.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string_view::npos || eocd + 22 > bytes.size()) return {};
  const std::uint32_t count = le(bytes, eocd + 10, 2);
  std::size_t at = le(bytes, eocd + 16, 4);
  if (count == 0xFFFF || at == 0xFFFFFFFFu) return {};
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > bytes.size() || bytes.substr(at, 4) != std::string_view("PK\x01\x02", 4)) return {};
    const std::uint32_t flags = le(bytes, at + 8, 2);
    const std::size_t name_size = le(bytes, at + 28, 2);
    const std::size_t extra = le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    if (at + 46 + name_size + extra > bytes.size()) return {};
    std::string name(bytes.substr(at + 46, name_size));
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    entries.emplace_back(le(bytes, at + 42, 4), (flags & 0x800) != 0 || ascii ? std::move(name) : std::string());
    at += 46 + name_size + extra;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& entry : entries) names.push_back(std::move(entry.second));
  return names;
}

Result<archive*, std::string> open_reader(std::string_view bytes) {
  archive* a = archive_read_new();
  if (a == nullptr) return fail(std::string("out of memory"));
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
      archive_read_set_format_option(a, "zip", "hdrcharset", "CP437") != ARCHIVE_OK ||
      archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    std::string text = error_of(a);
    archive_read_free(a);
    return fail(std::move(text));
  }
  return a;
}

}  // namespace

void ZipReader::Deleter::operator()(archive* a) const { archive_read_free(a); }

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader, std::string> ZipReader::open(std::string_view bytes) {
  Utf8Ctype ctype;
  ZipReader reader;
  if (is_only_end_record(bytes)) return reader;
  auto counting = open_reader(bytes);
  if (!counting) return fail(std::move(counting.error()));
  std::unique_ptr<archive, Deleter> first(*counting);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(first.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      reader.count_failure_ = ZipCountFailure{reader.count_, error_of(first.get())};
      break;
    }
    ++reader.count_;
  }
  auto second = open_reader(bytes);
  if (!second) return fail(std::move(second.error()));
  reader.archive_.reset(*second);
  reader.stored_names_ = stored_names(bytes);
  return reader;
}

Result<std::optional<ZipEntryHeader>, std::string> ZipReader::next() {
  if (!archive_) return std::optional<ZipEntryHeader>();
  Utf8Ctype ctype;
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_.get(), &entry);
  if (r == ARCHIVE_EOF) return std::optional<ZipEntryHeader>();
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(error_of(archive_.get()));
  ZipEntryHeader header;
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  header.name = name != nullptr ? name : "";
  // The stored spelling, when it is the same name as the reader's but for its separators.
  if (index_ < stored_names_.size()) {
    std::string stored = stored_names_[index_];
    std::string slashed = stored;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string reader_slashed = header.name;
    std::replace(reader_slashed.begin(), reader_slashed.end(), '\\', '/');
    if (!stored.empty() && slashed == reader_slashed) header.name = std::move(stored);
  }
  ++index_;
  header.is_directory = archive_entry_filetype(entry) == AE_IFDIR;
  header.declared_size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  header.mode = static_cast<std::uint32_t>(archive_entry_perm(entry));
  return header;
}

Result<std::size_t, std::string> ZipReader::read(char* buffer, std::size_t size) {
  if (!archive_) return std::size_t{0};
  const la_ssize_t n = archive_read_data(archive_.get(), buffer, size);
  if (n < 0) return fail(error_of(archive_.get()));
  return static_cast<std::size_t>(n);
}

}  // namespace kivo::platform
