// Reading back what the synthesis commands hand out: the data URL's WAV file, its header and
// its 16-bit samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/base64.hpp"

namespace kivo::testing {

struct DecodedWav {
  std::string header;  // the first 44 bytes
  std::vector<std::int16_t> samples;
  std::size_t size = 0;  // of the whole file
};

// The file of "data:audio/wav;base64,<padded standard base64>"; a failed expectation otherwise.
inline DecodedWav decode_wav_data_url(const std::string& url) {
  DecodedWav wav;
  const std::string prefix = "data:audio/wav;base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  auto bytes = text::base64_decode(url.substr(std::min(prefix.size(), url.size())));
  EXPECT_TRUE(bytes) << "not padded standard base64";
  if (!bytes || bytes->size() < 44) return wav;
  wav.size = bytes->size();
  wav.header = bytes->substr(0, 44);
  for (std::size_t at = 44; at + 1 < bytes->size(); at += 2) {
    wav.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>((*bytes)[at]) |
                                                    static_cast<unsigned char>((*bytes)[at + 1]) << 8));
  }
  return wav;
}

// The header of a 24 kHz, 16-bit mono WAV of n samples, written out field by field.
inline std::string wav_header_of(std::uint32_t n) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)}; };
  return "RIFF" + u32(36 + 2 * n) + "WAVE" + "fmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(24000) + u32(48000) +
         std::string("\x02\x00\x10\x00", 4) + "data" + u32(2 * n);
}

}  // namespace kivo::testing
