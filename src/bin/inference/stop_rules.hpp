// What the generation loops do with each decoded piece of text: the thought-marker rewrite,
// the control pieces that end an answer, the turn boundary, and the repetition rule with its
// word splitter. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::inference {

// Every "<unused94>" becomes "<thought>", then every "<unused95>" becomes "</thought>".
std::string rewrite_thought_markers(std::string piece);

// The piece, trimmed of white space, is exactly "</s>", "<eos>", "<|eot_id|>" or
// "<end_of_turn>", or contains "<|eot_id|>" or "<end_of_turn>" anywhere.
bool is_end_piece(std::string_view piece);

// The answer so far has reached the model's writing of the user's next turn.
bool crosses_turn_boundary(std::string_view accumulated);

// The maximal runs of word characters (Unicode Alphabetic, or general category Nd, Nl, No),
// in order, case kept; every other character separates.
std::vector<std::string> split_words(std::string_view text);

// The streamed answer's repetition rule on the text after the last closed thought (nothing
// while a thought is open): with n >= 40 words, the last 20 equal, case-sensitively, the 20
// words starting at some k <= n - 40.
bool repetition_detected(std::string_view accumulated);

// The streamed answer applies the rule from this many emitted pieces on.
inline constexpr unsigned kRepetitionFirstPiece = 48;

}  // namespace kivo::inference
