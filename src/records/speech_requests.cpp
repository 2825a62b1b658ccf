/*
 * Gives the generic record engine plain functions for the speech, translation and download
 * records. Value readers pass through seq and object readers through object; both reduce an engine
 * error to its message, without position or path. Command arguments go to the engine's argument
 * reader instead, and replies are only written. Which fields are required and what the others
 * default to is set by the Record specialisations in the header, so a change there alters what
 * these functions accept.
 */
#include "records/speech_requests.hpp"

#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

namespace {

// Takes more than arrays: the whole value goes to the engine, which also reads the object form. R
// cannot be deduced from the argument, so each caller names it, and it may be a vector of records.
template <class R>
Result<R> seq(const json::Value& value) {
  return with_message(read_record_from_value<R>(value));
}

// Starts from members already taken out of their value, so the array form cannot occur here.
template <class R>
Result<R> object(const json::Object& members) {
  return with_message(read_record_from_object<R>(members));
}

}  // namespace

Result<TranslateRequest> read_translate_request_seq(const json::Value& v) { return seq<TranslateRequest>(v); }
Result<BatchTranslateRequest> read_batch_translate_request_seq(const json::Value& v) {
  return seq<BatchTranslateRequest>(v);
}
Result<SynthesizeRequest> read_synthesize_request_seq(const json::Value& v) { return seq<SynthesizeRequest>(v); }
Result<MultiSynthRequest> read_multi_synth_request_seq(const json::Value& v) { return seq<MultiSynthRequest>(v); }
Result<SynthSegment> read_synth_segment_seq(const json::Value& v) { return seq<SynthSegment>(v); }
Result<TranslateStreamRequest> read_translate_stream_request_seq(const json::Value& v) {
  return seq<TranslateStreamRequest>(v);
}
Result<LiveSegmentRequest> read_live_segment_request_seq(const json::Value& v) { return seq<LiveSegmentRequest>(v); }
Result<CallTranslateChunk> read_call_translate_chunk_seq(const json::Value& v) { return seq<CallTranslateChunk>(v); }
Result<DownloadRequest> read_download_request_seq(const json::Value& v) { return seq<DownloadRequest>(v); }

Result<TranslateRequest> read_translate_request_object(const json::Object& o) { return object<TranslateRequest>(o); }
Result<BatchTranslateRequest> read_batch_translate_request_object(const json::Object& o) {
  return object<BatchTranslateRequest>(o);
}
Result<SynthesizeRequest> read_synthesize_request_object(const json::Object& o) { return object<SynthesizeRequest>(o); }
Result<MultiSynthRequest> read_multi_synth_request_object(const json::Object& o) { return object<MultiSynthRequest>(o); }
Result<SynthSegment> read_synth_segment_object(const json::Object& o) { return object<SynthSegment>(o); }
Result<TranslateStreamRequest> read_translate_stream_request_object(const json::Object& o) {
  return object<TranslateStreamRequest>(o);
}
Result<LiveSegmentRequest> read_live_segment_request_object(const json::Object& o) {
  return object<LiveSegmentRequest>(o);
}
Result<CallTranslateChunk> read_call_translate_chunk_object(const json::Object& o) {
  return object<CallTranslateChunk>(o);
}
Result<DownloadRequest> read_download_request_object(const json::Object& o) { return object<DownloadRequest>(o); }

// The result is either the complete vector or one error; elements read before a bad one are not
// returned.
Result<std::vector<SynthSegment>> synth_segments_from_value(const json::Value& v) {
  return seq<std::vector<SynthSegment>>(v);
}
Result<std::vector<DownloadRequest>> download_requests_from_value(const json::Value& v) {
  return seq<std::vector<DownloadRequest>>(v);
}

// Command and key are fixed here, while the two readers below take both from their caller.
Result<DownloadRequest> parse_download_request_arg(CallArgs args) {
  return parse_record_arg<DownloadRequest>("distribution_download", "request", args);
}
Result<SynthesizeRequest> read_synthesize_request(std::string_view command, std::string_view key, CallArgs args) {
  return parse_record_arg<SynthesizeRequest>(command, key, args);
}
Result<MultiSynthRequest> read_multi_synth_request(std::string_view command, std::string_view key, CallArgs args) {
  return parse_record_arg<MultiSynthRequest>(command, key, args);
}

// The engine learns the fields from the Record tuple, so reordering that tuple reorders the keys
// in this text. The value form below sorts its keys and is not affected.
std::string translate_response_to_json(const TranslateResponse& r) { return record_to_json(r); }
std::string batch_translate_response_to_json(const BatchTranslateResponse& r) { return record_to_json(r); }
std::string translate_stream_response_to_json(const TranslateStreamResponse& r) { return record_to_json(r); }
json::Value translate_response_to_value(const TranslateResponse& r) { return record_to_value(r); }
json::Value batch_translate_response_to_value(const BatchTranslateResponse& r) { return record_to_value(r); }

}  // namespace kivo::records
