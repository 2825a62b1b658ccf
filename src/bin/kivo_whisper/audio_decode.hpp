// The first stage of a /listen request: the uploaded bytes of a recording in any container
// and codec the decoder kit (FFmpeg's demuxers and decoders, libopus for Opus) reads, to
// 16 kHz mono samples for the model.
//
// The container is recognised from the bytes alone (no name, no media type), read through a
// 64 KiB buffer over the body. Its default audio track is decoded packet by packet: Opus with
// libopus at 48 kHz whatever the container declares, everything else with FFmpeg's decoder for
// the track. Samples are converted, mixed down and resampled as they come (audio_samples.hpp),
// so memory grows with the output only, and decoding stops at kMaxAudioSeconds of audio.
//
// Failures, answered 400: "Probe: " + the reader's text, "No track", "Codec: " + the text
// (an implausible declared sample rate among them),
// "Opus packet decode failed: " + the Opus text, "No audio samples". A packet FFmpeg's
// decoder refuses is logged ("Skipping undecodable audio packet: " + the text) and skipped; a
// read error ends the stream, what came before it being used. Abnormal ends, answered 500: an
// Opus track with other than one or two channels, and audio longer than kMaxAudioSeconds.
//
// Blocking; any thread, one call per thread at a time.
#pragma once

#include <string>
#include <vector>

#include "bin/kivo_whisper/listen_failure.hpp"
#include "platform/result.hpp"

namespace kivo::whisper {

// Thirty minutes: a compressed upload within the body limit can hold days of audio, and at
// 64 KB per second of 16 kHz samples its decoding would take the service down with it.
inline constexpr unsigned kMaxAudioSeconds = 1800;

// Declared sample rates outside these bounds are refused ("Codec: implausible sample rate of
// <n> Hz", 400): no recorder writes them, and a tiny one multiplies the output (at 1000 Hz
// each input sample becomes 16; at 1 Hz, 16000).
inline constexpr unsigned kMinSampleRate = 1000;
inline constexpr unsigned kMaxSampleRate = 768000;

// The recording's samples at 16 kHz, mono; never empty.
Result<std::vector<float>, ListenFailure> decode_audio(std::string body);

}  // namespace kivo::whisper
