// Small PNG images for tests of the image path, written with libpng: RGB, 8 bits a channel,
// every pixel from `pixel(x, y)`, or a fixed pattern. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace kivo::testing {

struct Rgb {
  std::uint8_t r, g, b;
};

// The encoded PNG file.
Result<std::string> encode_png(unsigned width, unsigned height, const std::function<Rgb(unsigned, unsigned)>& pixel);

// A 28 x 28 image (the tiny projector's input size) of colour stripes.
std::string tiny_png();

// Standard base64 with padding, for putting an image into a request.
std::string base64(std::string_view bytes);

}  // namespace kivo::testing
