// Turning the byte pieces of successive tokens into UTF-8 text: a multi-byte character split
// across pieces is held back until the piece that completes it, and invalid bytes become
// U+FFFD. One decoder per generation; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <llama.h>

#include "platform/result.hpp"

namespace kivo::inference {

class Utf8StreamDecoder {
 public:
  Utf8StreamDecoder();
  ~Utf8StreamDecoder();
  Utf8StreamDecoder(const Utf8StreamDecoder&) = delete;
  Utf8StreamDecoder& operator=(const Utf8StreamDecoder&) = delete;

  // The text that the bytes complete (possibly empty); an error text when the converter fails.
  Result<std::string> push(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of the next generated token: its bytes through the decoder.
Result<std::string> token_text(const llama_vocab* vocab, llama_token token, Utf8StreamDecoder& decoder);

}  // namespace kivo::inference
