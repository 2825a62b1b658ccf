#include "bin/inference/utf8_stream.hpp"

#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "bin/inference/llama_calls.hpp"

namespace kivo::inference {

// ICU's UTF-8 converter keeps an incomplete sequence in its state between calls made without
// flushing, and substitutes U+FFFD for ill-formed input (its default callback).
struct Utf8StreamDecoder::Impl {
  UConverter* converter = nullptr;
  UErrorCode open_status = U_ZERO_ERROR;
  Impl() { converter = ucnv_open("UTF-8", &open_status); }
  ~Impl() {
    if (converter) ucnv_close(converter);
  }
};

Utf8StreamDecoder::Utf8StreamDecoder() : impl_(std::make_unique<Impl>()) {}
Utf8StreamDecoder::~Utf8StreamDecoder() = default;

Result<std::string> Utf8StreamDecoder::push(std::string_view bytes) {
  if (U_FAILURE(impl_->open_status) || !impl_->converter) {
    return fail(std::string("UTF-8 converter unavailable: ") + u_errorName(impl_->open_status));
  }
  // Every byte gives at most one UTF-16 unit, plus what the converter held back (at most 3).
  std::vector<UChar> units(bytes.size() + 8);
  UChar* target = units.data();
  const char* source = bytes.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(impl_->converter, &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                 nullptr, false, &status);
  if (U_FAILURE(status)) return fail(std::string("UTF-8 decoding failed: ") + u_errorName(status));
  const int32_t n_units = static_cast<int32_t>(target - units.data());
  if (n_units == 0) return std::string();
  std::string out(static_cast<std::size_t>(n_units) * 3, '\0');
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, units.data(), n_units, &status);
  if (U_FAILURE(status)) return fail(std::string("UTF-8 decoding failed: ") + u_errorName(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Result<std::string> token_text(const llama_vocab* vocab, llama_token token, Utf8StreamDecoder& decoder) {
  Result<std::string> bytes = token_bytes(vocab, token);
  if (!bytes) return bytes;
  return decoder.push(*bytes);
}

}  // namespace kivo::inference
