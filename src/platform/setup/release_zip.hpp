// The zip reader of the release archive, over bytes held in memory (never copied to a file):
// libarchive's seekable zip reader, so entries come in central-directory order with the
// central directory's declared sizes, stored and deflated data, and each entry's CRC-32
// checked when its data has been read to the end. Names are UTF-8: as stored when the entry's
// UTF-8 flag is set, else decoded from code page 437, with "\" kept where the archive has it.
// Reader texts pass through unchanged.
// The bytes must outlive the reader. One thread per reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

struct archive;

namespace kivo::platform {

struct ZipEntryHeader {
  std::string name;                 // UTF-8
  bool is_directory = false;        // a folder entry (never a link: links are read as files)
  std::uint64_t declared_size = 0;  // uncompressed, from the central directory
  std::uint32_t mode = 0;           // the Unix permission bits the entry carries (0 when none)
};

// Where the reader refused an entry header while counting: its index from 0, and its text.
struct ZipCountFailure {
  std::uint64_t index = 0;
  std::string text;
};

class ZipReader {
 public:
  // Opens the archive and counts its entries in a first pass, before anything is read of
  // their data. An archive that is only an end-of-central-directory record has no entries.
  // Fails with the reader's text when the archive cannot be opened at all.
  static Result<ZipReader, std::string> open(std::string_view bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const { return count_; }
  // Set when the counting pass stopped at an entry the reader refused; entry_count() then
  // counts the entries before it.
  const std::optional<ZipCountFailure>& count_failure() const { return count_failure_; }

  // The next entry's header; nothing after the last. Fails with the reader's text.
  Result<std::optional<ZipEntryHeader>, std::string> next();
  // Up to `size` bytes of the current entry's data; 0 at its end (after the CRC-32 check).
  Result<std::size_t, std::string> read(char* buffer, std::size_t size);

 private:
  ZipReader() = default;
  struct Deleter {
    void operator()(archive* a) const;
  };
  std::unique_ptr<archive, Deleter> archive_;
  std::uint64_t count_ = 0;
  std::optional<ZipCountFailure> count_failure_;
  std::vector<std::string> stored_names_;
  std::size_t index_ = 0;
};

}  // namespace kivo::platform
