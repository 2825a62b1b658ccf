// The reader of model.bin, the translation model's weights and scalar settings.
//
// Layout (little-endian, no padding): u32 binary version; string model type and u32 model
// revision; u32 variable count, then per variable a string name, u8 rank, rank x u32 dimensions,
// u8 data type, u32 byte count and the raw row-major data; u32 alias count, then per alias the
// string alias name and string target name. A string is a u16 length that counts a final NUL,
// then that many bytes ending in the NUL. Binary versions 4 to 6 share this layout.
//
// The reader copies every variable's data once, straight from the file into a buffer of its own
// on a 64-byte boundary; an alias shares its target's buffer. Anything malformed (truncated,
// wrong sizes, an unknown data type or rank, a repeated name, an alias to nothing, bytes after
// the aliases) is an error text, never a crash, and no buffer is larger than what the input
// still holds, so a forged byte count cannot allocate more than the file's size.
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kivo_nllb/aligned_buffer.hpp"
#include "platform/result.hpp"

namespace kivo::nllb {

enum class DType : std::uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };

std::string_view dtype_name(DType type);
std::size_t dtype_size(DType type);

inline constexpr std::size_t kMaxRank = 8;

struct Variable {
  DType dtype = DType::float32;
  std::vector<std::size_t> shape;               // empty for a scalar
  std::shared_ptr<const AlignedBuffer> data;    // shared with every alias of it

  std::size_t element_count() const;
  const void* bytes() const { return data->data(); }
};

struct ModelFile {
  std::uint32_t binary_version = 0;
  std::string model_type;
  std::uint32_t model_revision = 0;
  // Stored variables and aliases alike, by name; an alias holds its target's Variable.
  std::map<std::string, Variable, std::less<>> variables;

  const Variable* find(std::string_view name) const;
};

// Reads the file at `path`. Errors name what is wrong, e.g. "model.bin is truncated: variable
// decoder/embeddings/weight needs 16384 bytes, 100 are left".
Result<ModelFile> read_model_file(const std::filesystem::path& path);

// The same rules over bytes already in memory (the fuzzer's door).
Result<ModelFile> parse_model_bytes(std::span<const std::byte> bytes);

}  // namespace kivo::nllb
