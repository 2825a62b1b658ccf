// A tiny image projector for tests, matched to the tiny scripted model (tiny_gguf.hpp): a real
// GGUF file that the projector library loads ("mlp" projector, 28 x 28 pixel input in 14-pixel
// patches, so one image is 4 embeddings of the model's width 64). Its weights are zero, so an
// image adds positions to the context without changing what the script draws next: after a
// media prompt the answer is the script's answer after "\n", as for a text prompt.
//
// Any decodable image works (the library resizes it to 28 x 28). The file is a few kB.
// Pure function; writes only the file it is given.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace kivo::testing {

Status write_tiny_projector(const std::filesystem::path& file);

}  // namespace kivo::testing
