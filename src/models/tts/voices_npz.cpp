/*
 * Reads a zip archive of arrays into a map from voice name to floats. read_voices_npz loads the
 * file, lets libarchive walk the entries in memory, collects each entry's bytes and passes them to
 * decode_npy. An array that fails to decode costs only its own voice, while a failure of the
 * archive itself ends the read.
 */
#include "models/tts/voices_npz.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <bit>
#include <cstring>
#include <memory>

#include "models/tts/kokoro.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace kivo::models::tts {
namespace {

constexpr std::string_view kNpyMagic = "\x93NUMPY";

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace

std::string voice_name_of(std::string_view entry_name) {
  while (entry_name.ends_with(".npy")) entry_name.remove_suffix(4);
  return std::string(entry_name);
}

Result<std::vector<float>> decode_npy(std::string_view bytes) {
  // At least ten bytes are needed before the length at bytes 8 and 9 can be read.
  if (bytes.size() <= 9 || !bytes.starts_with(kNpyMagic)) return fail("Not a valid .npy file");
  // The casts to unsigned char stop bytes above 0x7F from being sign-extended. Length bytes 76 00
  // (hex) give 118, so the data starts at 128.
  const std::size_t header_length =
      static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
  const std::size_t start = 10 + header_length;
  if (start > bytes.size()) return fail("NPY header exceeds file size");
  std::vector<float> values((bytes.size() - start) / sizeof(float));
  // The file's floats are little-endian, as this machine's are.
  static_assert(std::endian::native == std::endian::little);
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!values.empty()) std::memcpy(values.data(), bytes.data() + start, values.size() * sizeof(float));
  return values;
}

Result<VoiceMap> read_voices_npz(const std::filesystem::path& path) {
  auto file = platform::read_file(path);
  if (!file) return fail("Cannot open voices file: " + file.error().text());

  // Frees the reader on every return path. It reads straight from the file's buffer, which is
  // declared earlier and so is destroyed later.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  if (!reader) return fail("Cannot parse voices NPZ: out of memory");
  archive_read_support_format_zip(reader.get());
  archive_read_support_filter_none(reader.get());
  if (archive_read_open_memory(reader.get(), file->data(), file->size()) != ARCHIVE_OK) {
    return fail("Cannot parse voices NPZ: " + archive_text(reader.get()));
  }

  VoiceMap voices;
  std::string bytes;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // The codes are negative and fall with severity, so a warning passes here and the entry is
    // still read.
    if (next < ARCHIVE_WARN) return fail("NPZ entry error: " + archive_text(reader.get()));
    const char* entry_name = archive_entry_pathname(entry);
    const std::string name = voice_name_of(entry_name != nullptr ? entry_name : "");
    bytes.clear();
    char chunk[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        // A warning does not end the entry; the next call carries on reading.
        if (n == ARCHIVE_WARN) continue;
        return fail("NPZ read error: " + archive_text(reader.get()));
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    auto values = decode_npy(bytes);
    if (!values) {
      log::warn(kKokoroLogTarget, "Skipping voice '{}': {}", name, values.error());
      continue;
    }
    voices.insert_or_assign(name, std::move(*values));
  }
  return voices;
}

}  // namespace kivo::models::tts
