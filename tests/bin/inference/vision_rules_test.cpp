/*
 * Checks the text rules an image request goes through before any model is involved.
 * image_base64_text() first takes the payload out of a data URL and drops the blanks around it,
 * then decode_image_base64() decodes strictly and reports the exact error. The prompt preview,
 * used for logging, is tested separately for its byte limit and character boundaries.
 */
#include <gtest/gtest.h>

#include <string>

#include "bin/inference/vision.hpp"

namespace kivo::inference {
namespace {

// image_b64 as a request carries it -> the decoded bytes, or the whole error text.
TEST(VisionImageText, DataUrlsBlanksAndStrictBase64) {
  struct Case {
    std::string image_b64;
    bool decodes;
    std::string expected;  // the bytes, or the error
  };
  // Errors give the symbol as a decimal byte value and a zero-based offset. A last symbol is
  // invalid when its unused bits are not zero: in "aGl=" the l is 37, binary 100101, and its low
  // two bits should be 00, while the k of "aGk=" is 36 and passes. A length that leaves a
  // remainder of 1 after division by 4, such as 5, is a length error; a remainder of 2 or 3
  // without "=" is a padding error.
  const Case cases[] = {
      {"aGk=", true, "hi"},
      {"aGVsbG8=", true, "hello"},
      {"aA==", true, "h"},
      {"", true, ""},
      {"data:image/png;base64,aGk=", true, "hi"},
      {"data:image/png;base64,", true, ""},
      {"data:x,aGVsbG8=,aGk=", true, "hi"},  // the part after the last comma
      {"  aGk=  ", true, "hi"},
      {"aGk=\n", true, "hi"},
      {"\t aGk=\r\n", true, "hi"},
      {"data:image/png;base64, aGk=\n", true, "hi"},
      // Not a data URL without its comma: the whole text is decoded and ':' is no symbol.
      {"data:abc", false, "Base64 decode error: Invalid symbol 58, offset 4."},
      {"data:", false, "Base64 decode error: Invalid symbol 58, offset 4."},
      {"DATA:aGk=", false, "Base64 decode error: Invalid symbol 58, offset 4."},
      {"aGVs\nbG8=", false, "Base64 decode error: Invalid symbol 10, offset 4."},
      {"aGVs bG8=", false, "Base64 decode error: Invalid symbol 32, offset 4."},
      {"aGVsbG8", false, "Base64 decode error: Invalid padding"},
      {"aGk", false, "Base64 decode error: Invalid padding"},
      {"aGVsbA", false, "Base64 decode error: Invalid padding"},
      {"a", false, "Base64 decode error: Invalid input length: 1"},
      {"aGVsb", false, "Base64 decode error: Invalid input length: 5"},
      {"aGk==", false, "Base64 decode error: Invalid symbol 61, offset 3."},
      {"aGk=aGk=", false, "Base64 decode error: Invalid symbol 61, offset 3."},
      {"a===", false, "Base64 decode error: Invalid symbol 61, offset 1."},
      {"aG=k", false, "Base64 decode error: Invalid symbol 61, offset 2."},
      {"aGl=", false, "Base64 decode error: Invalid last symbol 108, offset 2."},
      {"aG==", false, "Base64 decode error: Invalid last symbol 71, offset 1."},
      {"aGk-", false, "Base64 decode error: Invalid symbol 45, offset 3."},
      {"aGk_", false, "Base64 decode error: Invalid symbol 95, offset 3."},
      {"aGVs\xC3\xA9", false, "Base64 decode error: Invalid symbol 195, offset 4."},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = decode_image_base64(image_base64_text(c.image_b64));
    // This has to stop the test on a mismatch, since the next line reads either the value or the
    // error according to c.decodes.
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.image_b64;
    EXPECT_EQ(c.decodes ? *decoded : decoded.error(), c.expected) << c.image_b64;
  }
}

// All 256 values are covered, so zero bytes and bytes above 127 must come through unchanged. 256
// is 85 groups of three and one byte over, which is why the text ends in two padding signs.
TEST(VisionImageText, EveryByteValueSurvivesTheRoundTrip) {
  // "AAECAwQF..." is 0..255 in standard base64.
  const std::string encoded =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
      "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
      "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
      "8/T19vf4+fr7/P3+/w==";
  Result<std::string> decoded = decode_image_base64(encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 256u);
  // The cast is needed where char is signed: byte 200 would otherwise compare as -56.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>((*decoded)[static_cast<std::size_t>(i)]), i);
}

TEST(VisionPromptPreview, CutAtMostTwoHundredBytesOnACharacterBoundary) {
  struct Case {
    std::string prompt;
    std::size_t kept;
  };
  const std::string a199(199, 'a');
  // The rows step a character across byte 200. The 4-byte one covers bytes 197 to 200, so the cut
  // moves back by three, the furthest a valid character can force it.
  const Case cases[] = {
      {"short", 5},
      {"", 0},
      {std::string(200, 'a'), 200},
      {std::string(201, 'a'), 200},
      {a199 + "\xC3\xA9", 199},                           // "é" at bytes 199-200: left out whole
      {std::string(198, 'a') + "\xE2\x82\xAC" + "x", 198},  // "€" at bytes 198-200
      {std::string(197, 'a') + "\xE2\x82\xAC" + "x", 200},  // "€" ends at byte 199
      {std::string(200, 'a') + "\xC3\xA9", 200},
      {std::string(197, 'a') + "\xF0\x9F\xA9\xB9", 197},  // a 4-byte character across the cut
  };
  for (const Case& c : cases) {
    const std::string_view preview = vision_prompt_preview(c.prompt);
    EXPECT_EQ(preview.size(), c.kept) << c.prompt.size();
    // The size alone would not show that the kept bytes are the beginning of the prompt.
    EXPECT_EQ(preview, std::string_view(c.prompt).substr(0, c.kept));
  }
}

}  // namespace
}  // namespace kivo::inference
