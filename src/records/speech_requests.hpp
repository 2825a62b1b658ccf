// What the front end asks of the translation service, the speech output, the live and call
// speech translation and the model-pack download, each the `request` argument of its
// commands (and, for translation and speech output, the body of an HTTP route); with the
// translation replies. The readers check kinds and integer ranges only: empty texts and
// lists, a speed of 0, negative or infinite, and unknown language codes are all read; the
// commands judge them.
//
// Audio is a byte list: a JSON array of integers 0 to 255 (never base64 text).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"
#include "records/record_engine.hpp"
#include "records/service_defaults.hpp"

namespace kivo::records {

// ---- translation (translate_text, translate_batch)

struct TranslateRequest {
  std::string text;
  std::string source;  // language codes
  std::string target;
  friend bool operator==(const TranslateRequest&, const TranslateRequest&) = default;
};

struct BatchTranslateRequest {
  std::vector<std::string> texts;  // each translated from `source` to `target`
  std::string source;
  std::string target;
  friend bool operator==(const BatchTranslateRequest&, const BatchTranslateRequest&) = default;
};

// ---- speech output (tts_synthesize, tts_synthesize_multi)

struct SynthesizeRequest {
  std::string text;
  std::string voice;
  float speed = 0;  // 1.0 is normal
  std::string lang;
  friend bool operator==(const SynthesizeRequest&, const SynthesizeRequest&) = default;
};

struct SynthSegment {
  std::string text;
  std::string lang;
  friend bool operator==(const SynthSegment&, const SynthSegment&) = default;
};

// The segments are spoken in list order into one recording.
struct MultiSynthRequest {
  std::vector<SynthSegment> segments;
  float speed = 0;
  friend bool operator==(const MultiSynthRequest&, const MultiSynthRequest&) = default;
};

// ---- speech translation (translate_stream_oneshot / _live, translate_live_segment,
// call_translate_chunk); `source_lang` "auto" leaves the language to be detected

struct TranslateStreamRequest {
  std::vector<std::uint8_t> audio_data;
  std::string target_lang;
  std::string source_lang;
  float speed = 0;
  friend bool operator==(const TranslateStreamRequest&, const TranslateStreamRequest&) = default;
};

// One segment of a live-translation session.
struct LiveSegmentRequest {
  std::string session_id;
  std::vector<std::uint8_t> audio_data;
  std::uint32_t segment_id = 0;
  std::string target_lang;
  std::string source_lang;
  float speed = 0;
  friend bool operator==(const LiveSegmentRequest&, const LiveSegmentRequest&) = default;
};

struct CallTranslateChunk {
  std::vector<std::uint8_t> audio_data;
  std::string target_lang;
  std::string source_lang;
  std::string mode;  // "subtitles"; "full" also translates and speaks
  float speed = 0;
  friend bool operator==(const CallTranslateChunk&, const CallTranslateChunk&) = default;
};

// ---- model packs (distribution_download, each element of distribution_download_all)

struct DownloadRequest {
  std::string pack;  // the pack's id in the catalogue, checked by the download
  std::string url;   // where its archive is fetched from
  friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
};

// ---- replies, written only

struct TranslateResponse {
  std::string translated;
  std::string source;
  std::string target;
  friend bool operator==(const TranslateResponse&, const TranslateResponse&) = default;
};

struct BatchTranslateResponse {
  std::vector<std::string> translations;  // one per text of the request, in its order
  std::string source;
  std::string target;
  friend bool operator==(const BatchTranslateResponse&, const BatchTranslateResponse&) = default;
};

// The reply of translate_stream_oneshot.
struct TranslateStreamResponse {
  std::string transcript;
  std::string source_lang;  // as speech recognition reported it
  std::string translation;
  std::string target_lang;
  std::string english;       // the heard text in English, from which the translation is made
  std::string audio_base64;  // the spoken translation; empty when there is none
  std::uint32_t audio_chunks = 0;  // 1 with audio, else 0
  friend bool operator==(const TranslateStreamResponse&, const TranslateStreamResponse&) = default;
};

template <>
struct Record<TranslateRequest> {
  static constexpr std::string_view name = "TranslateRequest";
  static constexpr auto fields = std::tuple{
      required("text", &TranslateRequest::text),
      defaulted("source", &TranslateRequest::source, "en"),
      required("target", &TranslateRequest::target),
  };
};

template <>
struct Record<BatchTranslateRequest> {
  static constexpr std::string_view name = "BatchTranslateRequest";
  static constexpr auto fields = std::tuple{
      required("texts", &BatchTranslateRequest::texts),
      defaulted("source", &BatchTranslateRequest::source, "en"),
      required("target", &BatchTranslateRequest::target),
  };
};

template <>
struct Record<SynthesizeRequest> {
  static constexpr std::string_view name = "SynthesizeRequest";
  static constexpr auto fields = std::tuple{
      required("text", &SynthesizeRequest::text),
      defaulted("voice", &SynthesizeRequest::voice, "af_heart"),
      defaulted("speed", &SynthesizeRequest::speed, 1.0f),
      defaulted("lang", &SynthesizeRequest::lang),
  };
};

template <>
struct Record<SynthSegment> {
  static constexpr std::string_view name = "SynthSegment";
  static constexpr auto fields = std::tuple{
      required("text", &SynthSegment::text),
      required("lang", &SynthSegment::lang),
  };
};

template <>
struct Record<MultiSynthRequest> {
  static constexpr std::string_view name = "MultiSynthRequest";
  static constexpr auto fields = std::tuple{
      required("segments", &MultiSynthRequest::segments),
      defaulted("speed", &MultiSynthRequest::speed, 1.0f),
  };
};

template <>
struct Record<TranslateStreamRequest> {
  static constexpr std::string_view name = "TranslateStreamRequest";
  static constexpr auto fields = std::tuple{
      required("audio_data", &TranslateStreamRequest::audio_data),
      defaulted("target_lang", &TranslateStreamRequest::target_lang, "en"),
      defaulted("source_lang", &TranslateStreamRequest::source_lang, "auto"),
      defaulted("speed", &TranslateStreamRequest::speed, 1.0f),
  };
};

template <>
struct Record<LiveSegmentRequest> {
  static constexpr std::string_view name = "LiveSegmentRequest";
  static constexpr auto fields = std::tuple{
      required("session_id", &LiveSegmentRequest::session_id),
      required("audio_data", &LiveSegmentRequest::audio_data),
      required("segment_id", &LiveSegmentRequest::segment_id),
      defaulted("target_lang", &LiveSegmentRequest::target_lang, &default_lang_en),
      defaulted("source_lang", &LiveSegmentRequest::source_lang, &default_source_lang_auto),
      defaulted("speed", &LiveSegmentRequest::speed, 1.0f),
  };
};

template <>
struct Record<CallTranslateChunk> {
  static constexpr std::string_view name = "CallTranslateChunk";
  static constexpr auto fields = std::tuple{
      required("audio_data", &CallTranslateChunk::audio_data),
      defaulted("target_lang", &CallTranslateChunk::target_lang, "en"),
      defaulted("source_lang", &CallTranslateChunk::source_lang, "auto"),
      defaulted("mode", &CallTranslateChunk::mode, "subtitles"),
      defaulted("speed", &CallTranslateChunk::speed, 1.0f),
  };
};

template <>
struct Record<DownloadRequest> {
  static constexpr std::string_view name = "DownloadRequest";
  static constexpr auto fields = std::tuple{
      required("pack", &DownloadRequest::pack),
      required("url", &DownloadRequest::url),
  };
};

template <>
struct Record<TranslateResponse> {
  static constexpr std::string_view name = "TranslateResponse";
  static constexpr auto fields = std::tuple{
      required("translated", &TranslateResponse::translated),
      required("source", &TranslateResponse::source),
      required("target", &TranslateResponse::target),
  };
};

template <>
struct Record<BatchTranslateResponse> {
  static constexpr std::string_view name = "BatchTranslateResponse";
  static constexpr auto fields = std::tuple{
      required("translations", &BatchTranslateResponse::translations),
      required("source", &BatchTranslateResponse::source),
      required("target", &BatchTranslateResponse::target),
  };
};

template <>
struct Record<TranslateStreamResponse> {
  static constexpr std::string_view name = "TranslateStreamResponse";
  static constexpr auto fields = std::tuple{
      required("transcript", &TranslateStreamResponse::transcript),
      required("source_lang", &TranslateStreamResponse::source_lang),
      required("translation", &TranslateStreamResponse::translation),
      required("target_lang", &TranslateStreamResponse::target_lang),
      required("english", &TranslateStreamResponse::english),
      required("audio_base64", &TranslateStreamResponse::audio_base64),
      required("audio_chunks", &TranslateStreamResponse::audio_chunks),
  };
};

// ---- value readers: an array in the array form, an object by its members, any other kind
// refused as "struct Name"; the value stays with the caller. The _from_value names are the
// same readers.

Result<TranslateRequest> read_translate_request_seq(const json::Value& value);
Result<BatchTranslateRequest> read_batch_translate_request_seq(const json::Value& value);
Result<SynthesizeRequest> read_synthesize_request_seq(const json::Value& value);
Result<MultiSynthRequest> read_multi_synth_request_seq(const json::Value& value);
Result<SynthSegment> read_synth_segment_seq(const json::Value& value);
Result<TranslateStreamRequest> read_translate_stream_request_seq(const json::Value& value);
Result<LiveSegmentRequest> read_live_segment_request_seq(const json::Value& value);
Result<CallTranslateChunk> read_call_translate_chunk_seq(const json::Value& value);
Result<DownloadRequest> read_download_request_seq(const json::Value& value);

inline Result<TranslateRequest> translate_request_from_value(const json::Value& v) {
  return read_translate_request_seq(v);
}
inline Result<BatchTranslateRequest> batch_translate_request_from_value(const json::Value& v) {
  return read_batch_translate_request_seq(v);
}
inline Result<SynthesizeRequest> synthesize_request_from_value(const json::Value& v) {
  return read_synthesize_request_seq(v);
}
inline Result<MultiSynthRequest> multi_synth_request_from_value(const json::Value& v) {
  return read_multi_synth_request_seq(v);
}
inline Result<TranslateStreamRequest> translate_stream_request_from_value(const json::Value& v) {
  return read_translate_stream_request_seq(v);
}
inline Result<LiveSegmentRequest> live_segment_request_from_value(const json::Value& v) {
  return read_live_segment_request_seq(v);
}
inline Result<CallTranslateChunk> call_translate_chunk_from_value(const json::Value& v) {
  return read_call_translate_chunk_seq(v);
}
inline Result<DownloadRequest> download_request_from_value(const json::Value& v) { return read_download_request_seq(v); }

// ---- object readers: the object form alone, from the members of an object

Result<TranslateRequest> read_translate_request_object(const json::Object& object);
Result<BatchTranslateRequest> read_batch_translate_request_object(const json::Object& object);
Result<SynthesizeRequest> read_synthesize_request_object(const json::Object& object);
Result<MultiSynthRequest> read_multi_synth_request_object(const json::Object& object);
Result<SynthSegment> read_synth_segment_object(const json::Object& object);
Result<TranslateStreamRequest> read_translate_stream_request_object(const json::Object& object);
Result<LiveSegmentRequest> read_live_segment_request_object(const json::Object& object);
Result<CallTranslateChunk> read_call_translate_chunk_object(const json::Object& object);
Result<DownloadRequest> read_download_request_object(const json::Object& object);

// ---- lists: each element by its record's value reader; the first bad one fails them all

Result<std::vector<SynthSegment>> synth_segments_from_value(const json::Value& value);
Result<std::vector<DownloadRequest>> download_requests_from_value(const json::Value& value);

// ---- command arguments

// `request` of distribution_download.
Result<DownloadRequest> parse_download_request_arg(CallArgs args);
// The argument `key` (`request`) of `command` (tts_synthesize, tts_synthesize_multi).
Result<SynthesizeRequest> read_synthesize_request(std::string_view command, std::string_view key, CallArgs args);
Result<MultiSynthRequest> read_multi_synth_request(std::string_view command, std::string_view key, CallArgs args);

// ---- writing the replies

// Compact in declaration order (the desktop replies).
std::string translate_response_to_json(const TranslateResponse& response);
std::string batch_translate_response_to_json(const BatchTranslateResponse& response);
std::string translate_stream_response_to_json(const TranslateStreamResponse& response);
// The object values, keys sorted (the HTTP replies).
json::Value translate_response_to_value(const TranslateResponse& response);
json::Value batch_translate_response_to_value(const BatchTranslateResponse& response);

}  // namespace kivo::records
