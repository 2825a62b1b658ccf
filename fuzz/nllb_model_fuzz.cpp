// Feeds arbitrary bytes to the translation model's model.bin reader, and what it reads to the
// binding of the transformer's weights. Aborts when:
// - a failure comes without an error text;
// - a variable read holds a byte count other than its shape times its type's size, or sits off
//   a 64-byte boundary;
// - the distinct buffers hold more bytes than the input (a forged count must never allocate).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>

#include "bin/kivo_nllb/model_file.hpp"
#include "bin/kivo_nllb/model_weights.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::nllb;
  auto file = parse_model_bytes(std::as_bytes(std::span(data, size)));
  if (!file) {
    if (file.error().empty()) die("a read failed without a text");
    return 0;
  }
  std::set<const AlignedBuffer*> buffers;
  std::size_t held = 0;
  for (const auto& [name, var] : file->variables) {
    if (var.data->size() != var.element_count() * dtype_size(var.dtype)) die("a variable's bytes do not match its shape");
    if (reinterpret_cast<std::uintptr_t>(var.bytes()) % AlignedBuffer::kAlignment != 0) die("a variable is not aligned");
    if (buffers.insert(var.data.get()).second) held += var.data->size();
  }
  if (held > size) die("the buffers hold more than the input");
  auto weights = bind_transformer_weights(std::move(*file));
  if (!weights && weights.error().empty()) die("a binding failed without a text");
  return 0;
}
