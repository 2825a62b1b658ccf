// Both base64 forms: the RFC 4648 vectors, bytes that need "+" and "/" (or "-" and "_"), and
// every spelling the strict decoders must refuse so that a credential has exactly one text.
#include <string>

#include <gtest/gtest.h>

#include "text/base64.hpp"

namespace kivo::text {
namespace {

using namespace std::string_literals;

struct Pair {
  std::string bytes;
  const char* standard;
  const char* url;
};

const Pair kPairs[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xff\xff\xfe", "///+", "___-"},
    {"\0\0"s, "AAA=", "AAA"},
    {"José", "Sm9zw6k=", "Sm9zw6k"},
};

TEST(Base64, EncodesAndDecodesBothForms) {
  for (const auto& p : kPairs) {
    EXPECT_EQ(base64_encode(p.bytes), p.standard) << p.standard;
    EXPECT_EQ(base64url_encode(p.bytes), p.url) << p.url;
    EXPECT_EQ(base64_decode(p.standard).value_or("error"), p.bytes) << p.standard;
    EXPECT_EQ(base64url_decode(p.url).value_or("error"), p.bytes) << p.url;
  }
  const std::uint8_t raw[] = {0x00, 0x10, 0x83};
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(raw)), "ABCD");
}

TEST(Base64, UrlDecoderRefusesEveryOtherSpelling) {
  const std::string refused[] = {
      "Zg==",      // padding
      "Zg=",       // partial padding
      "Zm9vYg=",   // padding of the wrong length
      "=Zm9",      // padding in front
      "Z",         // one character past a group holds no byte
      "Zm9vY",     // the same after whole groups
      "Zh",        // the last character carries bits beyond the byte
      "Zm9",       // likewise: "fo" is Zm8
      "+_8",       // standard alphabet
      "-/8",       // standard alphabet
      "Zm9v\n",    // white space
      " Zm9v",     // white space in front
      "Zm 9v",     // white space inside
      "Zm9v\0"s,   // NUL
      "Zm9*",      // foreign character
      "Zm9v.",     // foreign character
  };
  for (const auto& text : refused) {
    const auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded) << text << " decoded to " << *decoded;
    EXPECT_EQ(decoded.error(), "Invalid base64url text") << text;
  }
}

TEST(Base64, StandardDecoderRefusesEveryOtherSpelling) {
  const std::string refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "====",      // padding only
      "Zh==",      // bits beyond the byte
      "Zm9=",      // bits beyond the bytes
      "Zm=9",      // padding inside
      "-_8=",      // URL alphabet
      "Zm9v\n",    // white space
      "\tZm9v",    // white space in front
      "Zm9v\0"s,   // NUL
      "Zm9vYmFy!", // foreign character
  };
  for (const auto& text : refused) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text << " decoded to " << *decoded;
    EXPECT_EQ(decoded.error(), "Invalid base64 text") << text;
  }
}

// Large inputs go through OpenSSL in groups; the seams between them must not show.
TEST(Base64, LargeInputsCrossTheBlockSeams) {
  const std::string zeros(200000, '\0');  // 66,666 whole groups and two bytes
  const std::string standard = std::string(266664, 'A') + "AAA=";
  const std::string url = std::string(266664, 'A') + "AAA";
  EXPECT_EQ(base64_encode(zeros), standard);
  EXPECT_EQ(base64url_encode(zeros), url);
  EXPECT_EQ(base64_decode(standard).value_or("error"), zeros);
  EXPECT_EQ(base64url_decode(url).value_or("error"), zeros);
  std::string bad = url;
  bad[262144] = '=';  // just past the first block of the decoder
  EXPECT_FALSE(base64url_decode(bad));
}

}  // namespace
}  // namespace kivo::text
