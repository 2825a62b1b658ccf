/*
 * Draws small RGB images from a pixel callback and encodes them as PNG in memory. encode_png fills
 * a pixel buffer first; libpng then passes its output piece by piece to append_bytes, which
 * collects it in one string. tiny_png builds a fixed image this way, and base64 turns such bytes
 * into text.
 */
#include "bin/support/tiny_png.hpp"

#include <openssl/evp.h>
#include <png.h>

#include <vector>

namespace kivo::testing {
namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

}  // namespace

Result<std::string> encode_png(unsigned width, unsigned height, const std::function<Rgb(unsigned, unsigned)>& pixel) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return fail("png: no write struct");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png: no info struct");
  }
  std::string out;
  std::vector<png_byte> rows(static_cast<std::size_t>(width) * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const Rgb c = pixel(x, y);
      png_byte* p = &rows[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  std::vector<png_bytep> row_pointers(height);
  for (unsigned y = 0; y < height; ++y) row_pointers[y] = &rows[static_cast<std::size_t>(y) * width * 3];
  // libpng reports failures by jumping back here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("png: encoding failed");
  }
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, row_pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string tiny_png() {
  auto png = encode_png(28, 28, [](unsigned x, unsigned y) {
    // x * 9 peaks at 27 * 9 = 243 and (x / 7) * 60 at 180, so no channel wraps.
    return Rgb{static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 9), static_cast<std::uint8_t>((x / 7) * 60)};
  });
  return png ? std::move(*png) : std::string();
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the terminator that
  // EVP_EncodeBlock writes but does not count: 4 bytes need 8 + 1, and the resize drops the extra
  // one.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kivo::testing
