// A tiny language model for tests: a real GGUF file that llama.cpp loads and runs (llama
// architecture, 64 wide, 2 layers, F32, an SPM vocabulary with the turn markers as control
// tokens), whose greedy output is scripted rather than learned.
//
// How the script works: the attention and feed-forward outputs are zero, so the hidden state
// at each position is its own token's embedding; the embedding and output rows form a
// transition table, so after token A the highest logit is next(A), ahead of every other token
// by about 48 (greedy decoding follows the table exactly, and sampling at an ordinary
// temperature does too). The answer therefore depends only on the last token fed, never on
// the rest of the prompt.
//
// Where a script starts: every turn prompt ("<start_of_turn>user\n" ... "<end_of_turn>\n
// <start_of_turn>model\n") ends on the token "\n" (the normal piece, not the byte token
// "<0x0A>"), so the first token drawn after the prompt is next("\n").
//
// Defaults for pieces the script does not name: "\n" -> "▁ok", everything else -> "<eos>".
// With an empty script, the warm-up draws "▁ok" (not end-of-sequence) and every answer is
// " ok" followed by end-of-sequence. A script that maps "\n" to "<eos>" makes the first draw
// end the answer.
//
// Example:
//   TinyModelScript script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<end_of_turn>"}}};
//   // greedy answer after a turn prompt: " hello", " world", then "<end_of_turn>".
//   TinyModelScript accent{{{"\n", "<0xC3>"}, {"<0xC3>", "<0xA9>"}}};
//   // two byte tokens that together render "é", then "<eos>".
//
// Pieces are named as the vocabulary holds them: "▁" (U+2581) stands for a leading blank,
// byte tokens are "<0xHH>", control tokens keep their brackets. tiny_model_pieces() lists
// them; a piece's index in that list is its token id.
//
// Tokenising: the warm-up prompt of the service (its system sentence and 24 copies of its
// assessment sentence) tokenises to 383 tokens with the beginning-of-sequence token; every
// word of it, and "user", "model", "▁ok", "▁hello", "▁world", is one token. Any other text
// still tokenises (all 256 byte tokens are present), one token per unknown byte.
//
// Loading it needs the CPU backends: ggml_backend_load_all_from_path(KIVO_LLAMA_RUNTIME_DIR)
// before llama_model_load_from_file (a test target links kivo_tiny_gguf and calls
// kivo_llama_runtime on itself). The file is about 0.5 MB and loads in milliseconds.
//
// Pure functions; safe from any thread. write_tiny_model writes only the file it is given.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kivo::testing {

struct TinyModelScript {
  // piece -> the piece greedy decoding draws after it. Each piece at most once on the left;
  // at most 64 distinct pieces on the right, defaults included.
  std::vector<std::pair<std::string, std::string>> next;
  // In place of the script: every weight from a fixed pseudo-random sequence, so each answer
  // depends on the whole prompt through attention (what a cache of earlier tokens must get
  // right). Control and byte tokens keep zero output rows: greedy answers run to their limit
  // in ordinary pieces (words of the vocabulary).
  bool mixing = false;
};

// Writes the model to `file` (replacing it). Fails, writing nothing, on a piece that is not in
// the vocabulary, a piece scripted twice or too many distinct next pieces; fails when the file
// cannot be written.
Status write_tiny_model(const std::filesystem::path& file, const TinyModelScript& script = {});

// The vocabulary in token-id order.
std::vector<std::string> tiny_model_pieces();

}  // namespace kivo::testing
