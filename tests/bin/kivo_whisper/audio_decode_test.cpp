// Recordings to 16 kHz mono: every container and codec a recording device may produce, made
// with ffmpeg at test time; the refusals and their texts; packets a decoder rejects; and the
// length limit that keeps a small compressed upload from filling the memory.
#include "bin/kivo_whisper/audio_decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "bin/kivo_whisper/audio_samples.hpp"
#include "bin/kivo_whisper/whisper_lines.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper {
namespace {

using testing::append_le;
using testing::ffmpeg_output;
using testing::sine_input;
using testing::TempFolder;

struct Container {
  const char* what;
  unsigned source_rate;
  bool stereo;
  std::vector<std::string> output;  // ffmpeg's output options
  const char* name;
  long expected;   // 16 kHz samples of one second...
  long tolerance;  // ...give or take one frame or block of the codec and its encoder's delay,
                   // which are decoded like the rest (no gapless trimming)
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.what; }

std::string container_name(const ::testing::TestParamInfo<Container>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c) {
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')) name.push_back(*c);
  }
  return name;
}

class ContainerTest : public ::testing::TestWithParam<Container> {};

TEST_P(ContainerTest, OneSecondDecodesToOneSecondAt16kHz) {
  const Container& c = GetParam();
  TempFolder folder;
  std::vector<std::string> args = sine_input(c.source_rate, 1.0);
  if (c.stereo) args.insert(args.end(), {"-af", "pan=stereo|c0=c0|c1=c0"});
  args.insert(args.end(), c.output.begin(), c.output.end());
  const std::string bytes = ffmpeg_output(folder, c.name, args);

  ScopedLineCapture lines;
  auto samples = decode_audio(bytes);
  ASSERT_TRUE(samples) << samples.error().text;
  EXPECT_NEAR(static_cast<long>(samples->size()), c.expected, c.tolerance);
  // A sine of amplitude 1/8 has a level of 0.088: a sample format read with the wrong scale
  // or channels mixed wrongly would be far off.
  EXPECT_NEAR(signal_level(*samples), 0.0884f, 0.01f);
  EXPECT_TRUE(lines.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ContainerTest,
    ::testing::Values(
        // At exactly 16 kHz nothing is resampled.
        Container{"WAV PCM s16", 16'000, false, {"-c:a", "pcm_s16le"}, "a.wav", 16'000, 0},
        Container{"WAV PCM s24", 44'100, true, {"-c:a", "pcm_s24le"}, "a.wav", 16'000, 0},
        Container{"WAV PCM s32", 48'000, false, {"-c:a", "pcm_s32le"}, "a.wav", 16'000, 0},
        Container{"WAV PCM f32", 22'050, true, {"-c:a", "pcm_f32le"}, "a.wav", 16'000, 0},
        Container{"WAV PCM u8", 8'000, false, {"-c:a", "pcm_u8"}, "a.wav", 16'000, 0},
        // Whole blocks of 2,036 samples: eight of them.
        Container{"WAV MS ADPCM", 16'000, false, {"-c:a", "adpcm_ms"}, "a.wav", 16'288, 0},
        Container{"WAV IMA ADPCM", 16'000, true, {"-c:a", "adpcm_ima_wav"}, "a.wav", 16'000, 2'036},
        Container{"AIFF", 44'100, false, {"-c:a", "pcm_s16be", "-f", "aiff"}, "a.aiff", 16'000, 0},
        Container{"AIFC", 44'100, true, {"-c:a", "pcm_f32be", "-f", "aiff"}, "a.aifc", 16'000, 0},
        // Opus is decoded at 48 kHz whatever the source was: a 16 kHz source taken at its
        // declared rate would give three times the samples.
        Container{"Ogg Opus from 16 kHz", 16'000, false, {"-c:a", "libopus", "-f", "ogg"}, "a.ogg", 16'000, 424},
        Container{"Ogg Vorbis", 44'100, true, {"-c:a", "libvorbis", "-f", "ogg"}, "a.ogg", 16'000, 743},
        Container{"WebM Opus", 48'000, true, {"-c:a", "libopus", "-f", "webm"}, "a.webm", 16'000, 424},
        Container{"Matroska FLAC", 32'000, false, {"-c:a", "flac", "-f", "matroska"}, "a.mkv", 16'000, 0},
        Container{"MP4 AAC", 44'100, false, {"-c:a", "aac", "-f", "mp4"}, "a.mp4", 16'000, 743},
        Container{"M4A ALAC", 44'100, true, {"-c:a", "alac", "-f", "ipod"}, "a.m4a", 16'000, 0},
        Container{"CAF", 44'100, false, {"-c:a", "pcm_s16le", "-f", "caf"}, "a.caf", 16'000, 0},
        Container{"raw FLAC", 96'000, false, {"-c:a", "flac", "-f", "flac"}, "a.flac", 16'000, 0},
        Container{"MP3", 44'100, false, {"-c:a", "libmp3lame", "-f", "mp3"}, "a.mp3", 16'000, 819},
        Container{"MP2", 48'000, true, {"-c:a", "mp2", "-f", "mp2"}, "a.mp2", 16'000, 384},
        Container{"ADTS AAC", 24'000, false, {"-c:a", "aac", "-f", "adts"}, "a.aac", 16'000, 1'365}),
    container_name);

TEST(DecodeAudio, OpusIsTakenAt48kHzWhateverTheContainerDeclares) {
  TempFolder folder;
  std::vector<std::string> args = sine_input(48'000, 1.0);
  args.insert(args.end(), {"-c:a", "libopus", "-f", "webm"});
  std::string webm = ffmpeg_output(folder, "a.webm", args);
  // The track's SamplingFrequency element (8-byte float) from 48,000 to 16,000.
  const std::string declared_48k("\xb5\x88\x40\xe7\x70\x00\x00\x00\x00\x00", 10);
  const std::string declared_16k("\xb5\x88\x40\xcf\x40\x00\x00\x00\x00\x00", 10);
  const std::size_t at = webm.find(declared_48k);
  ASSERT_NE(at, std::string::npos);
  webm.replace(at, declared_16k.size(), declared_16k);
  auto samples = decode_audio(webm);
  ASSERT_TRUE(samples) << samples.error().text;
  EXPECT_EQ(samples->size(), 16'320u);  // 51 frames of 20 ms, the encoder's 312 samples of delay among them
}

TEST(DecodeAudio, RefusalsNameTheirStage) {
  std::string random(5'000, '\0');
  std::uint32_t x = 99;
  for (char& c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::string lines;
  for (int i = 0; i < 2'000; ++i) lines += "a\n";
  const std::string wav = testing::pcm16_wav(std::vector<std::int16_t>(16'000, 1000), 1, 16'000);
  const std::string subtitles = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nAgain\n";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "", "Probe: Invalid data found when processing input"},
      {"text", lines, "Probe: Invalid data found when processing input"},
      {"random bytes", random, "Probe: Invalid data found when processing input"},
      {"a header cut short", wav.substr(0, 20), "Probe: Invalid data found when processing input"},
      {"a container without audio", subtitles, "No track"},
      {"a format tag no decoder knows", testing::wav_file(0x1234, 1, 16'000, 16, std::string(3'200, '\x10')),
       "Codec: Decoder not found"},
      {"a header and no data", testing::wav_file(1, 1, 16'000, 16, ""), "No audio samples"},
      {"too few for one 16 kHz sample", testing::pcm16_wav({2000, 2000}, 1, 48'000), "No audio samples"},
      // 3 KB declared at 1 Hz would be 50 minutes of samples at the model's rate.
      {"a rate of 1 Hz", testing::wav_file(1, 1, 1, 8, std::string(3'000, '\x80')), "Codec: implausible sample rate of 1 Hz"},
      {"a rate just under the lowest", testing::wav_file(1, 1, 999, 8, std::string(3'000, '\x80')),
       "Codec: implausible sample rate of 999 Hz"},
      {"a rate above the highest", testing::pcm16_wav(std::vector<std::int16_t>(16'000, 1000), 1, 768'001),
       "Codec: implausible sample rate of 768001 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto samples = decode_audio(c.body);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), (ListenFailure{ListenFailure::Kind::rejected, c.error}));
  }
}

TEST(DecodeAudio, AFileCutShortKeepsWhatCameBeforeTheCut) {
  const std::string wav = testing::pcm16_wav(std::vector<std::int16_t>(16'000, 1000), 1, 16'000);
  auto samples = decode_audio(wav.substr(0, 44 + 2 * 6'000 + 1));
  ASSERT_TRUE(samples) << samples.error().text;
  EXPECT_EQ(samples->size(), 6'000u);
}

TEST(DecodeAudio, ARejectedPacketIsLoggedOnceAndDecodingGoesOn) {
  TempFolder folder;
  std::vector<std::string> args = sine_input(16'000, 4.0);
  args.insert(args.end(), {"-c:a", "adpcm_ms"});
  std::string wav = ffmpeg_output(folder, "a.wav", args);
  // Blocks of 1,024 bytes, four to a packet; a predictor index above 6 makes the decoder
  // refuse the block, the second of the fifth packet (blocks 16 to 19).
  const std::size_t data = wav.find("data") + 8;
  ASSERT_NE(data, std::string::npos + 8);
  wav[data + 17 * 1024] = '\x09';

  ScopedLineCapture lines;
  auto samples = decode_audio(wav);
  ASSERT_TRUE(samples) << samples.error().text;
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[kivo-whisper] Skipping undecodable audio packet: Invalid data found when processing input"}));
  // 32 blocks of 2,036 samples. The decoder takes a packet block by block: block 16 is
  // decoded, the refusal of block 17 drops the rest of its packet, the next packet decodes.
  EXPECT_EQ(samples->size(), 59'044u);
}

// The CRC of an Ogg page: polynomial 0x04c11db7, not reflected, starting at zero.
std::uint32_t ogg_crc(std::string_view page) {
  std::uint32_t crc = 0;
  for (unsigned char byte : page) {
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// Replaces the start of the first packet on page `index` and seals the page again.
void overwrite_ogg_packet(std::string& file, int index, std::string_view bytes) {
  std::size_t at = 0;
  for (int i = 0; i < index; ++i) {
    const auto segments = static_cast<unsigned char>(file[at + 26]);
    std::size_t size = 27 + segments;
    for (unsigned s = 0; s < segments; ++s) size += static_cast<unsigned char>(file[at + 27 + s]);
    at += size;
  }
  ASSERT_EQ(file.compare(at, 4, "OggS"), 0);
  const auto segments = static_cast<unsigned char>(file[at + 26]);
  std::size_t size = 27 + segments;
  for (unsigned s = 0; s < segments; ++s) size += static_cast<unsigned char>(file[at + 27 + s]);
  file.replace(at + 27 + segments, bytes.size(), bytes);
  for (int i = 0; i < 4; ++i) file[at + 22 + i] = '\0';
  std::string crc;
  append_le(crc, ogg_crc(std::string_view(file).substr(at, size)), 4);
  file.replace(at + 22, 4, crc);
}

TEST(DecodeAudio, ARejectedOpusPacketEndsTheRequest) {
  TempFolder folder;
  std::vector<std::string> args = sine_input(48'000, 1.0);
  args.insert(args.end(), {"-c:a", "libopus", "-f", "ogg"});
  std::string ogg = ffmpeg_output(folder, "a.ogg", args);
  // Page 0 is the Opus header, page 1 the tags; the first audio packet starts page 2. Code 3
  // with a count of no frames is no Opus packet.
  overwrite_ogg_packet(ogg, 2, std::string("\xfb\x00", 2));

  ScopedLineCapture lines;
  auto samples = decode_audio(ogg);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error(), (ListenFailure{ListenFailure::Kind::rejected, "Opus packet decode failed: corrupted stream"}));
  EXPECT_TRUE(lines.lines().empty());
}

TEST(DecodeAudio, AnOpusTrackOfMoreThanTwoChannelsEndsTheWorkAbnormally) {
  TempFolder folder;
  std::vector<std::string> args = sine_input(48'000, 0.5);
  args.insert(args.end(), {"-ac", "6", "-c:a", "libopus", "-mapping_family", "1", "-f", "ogg"});
  const std::string ogg = ffmpeg_output(folder, "a.ogg", args);
  auto samples = decode_audio(ogg);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error(), (ListenFailure{ListenFailure::Kind::abnormal,
                                            "an Opus track of 6 channels cannot be decoded (one or two are)"}));
}

TEST(DecodeAudio, ThirtyMinutesAtMost) {
  // Unsigned 8-bit silence at 1 kHz: 1.8 MB of upload that asks for 115 MB of samples.
  struct Case {
    const char* what;
    std::size_t samples;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly 1800 s", 1'800'000, true},
      {"one sample more", 1'800'001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto samples = decode_audio(testing::wav_file(1, 1, 1'000, 8, std::string(c.samples, '\x80')));
    if (c.accepted) {
      ASSERT_TRUE(samples) << samples.error().text;
      EXPECT_EQ(samples->size(), 28'800'000u);
    } else {
      ASSERT_FALSE(samples);
      EXPECT_EQ(samples.error(), (ListenFailure{ListenFailure::Kind::abnormal, "audio is longer than 1800 s"}));
    }
  }
}

TEST(DecodeAudio, ALongCompressedUploadEndsAtTheLimit) {
  // 31 minutes of Opus silence at 6 kb/s: half a megabyte on the wire.
  TempFolder folder;
  const std::string ogg =
      ffmpeg_output(folder, "long.ogg",
                    {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono:nb_samples=48000", "-t", "1860", "-c:a", "libopus",
                     "-b:a", "6k", "-compression_level", "0", "-frame_duration", "60", "-f", "ogg"});
  ASSERT_LT(ogg.size(), 1'000'000u);
  auto samples = decode_audio(ogg);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error(), (ListenFailure{ListenFailure::Kind::abnormal, "audio is longer than 1800 s"}));
}

}  // namespace
}  // namespace kivo::whisper
