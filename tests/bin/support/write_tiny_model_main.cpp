// kivo_write_tiny_model FILE [PIECE NEXT]...: writes the tiny scripted language model to FILE,
// greedy decoding drawing NEXT after PIECE (pieces as tiny_gguf.hpp names them), for suites
// outside C++ that run the real language-model service on it.
#include <cstdio>
#include <string>

#include "bin/support/tiny_gguf.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fputs("usage: kivo_write_tiny_model FILE [PIECE NEXT]...\n", stderr);
    return 2;
  }
  kivo::testing::TinyModelScript script;
  for (int i = 2; i + 1 < argc; i += 2) script.next.emplace_back(argv[i], argv[i + 1]);
  const kivo::Status written = kivo::testing::write_tiny_model(argv[1], script);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
