// The language-model request and the translation, speech and download requests: their
// defaults, the shortest arrays each accepts, byte lists, the 32-bit number fields, the
// text reader of the socket frames, arguments and the list readers.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "records/inference_request.hpp"
#include "records/speech_requests.hpp"

namespace kivo::records {
namespace {

using testing::check_text_cases;
using testing::check_value_cases;
using testing::parse_json;
using testing::ReadCase;

// The direct text of a request for which only the prompt was given. Cases compare against it
// whole, so one match proves that the other eight fields took their defaults. Its key order is
// also the order of the array form's positions.
constexpr std::string_view kOnlyPrompt =
    R"({"prompt":"x","system":"","maxTokens":2048,"temperature":0.7,"persona":"","stream":false,"imageB64":null,)"
    R"("requestId":null,"modelId":"medgemma"})";

// Reads requests from already parsed values, so the errors carry no line or column.
TEST(InferenceRequest, ReadingCases) {
  // An array may stop after the prompt, since what follows has a default or is optional; a tenth
  // element is refused. Keys match exactly, so max_tokens, model_id, image_b64 and MaxTokens count
  // as unknown and are dropped without an error, leaving the defaults. An integer temperature of 1
  // is accepted and written as 1.0, and an empty requestId stays an empty string, distinct from
  // null.
  const ReadCase cases[] = {
      {R"(["x"])", std::string(kOnlyPrompt)},
      {R"({"prompt":"x"})", std::string(kOnlyPrompt)},
      {"{}", "error: missing field `prompt`"},
      {"[]", "error: invalid length 0, expected struct InferenceRequest with 9 elements"},
      // `maxTokens` is unsigned 32-bit: refused below 0 and above 4294967295.
      {R"({"prompt":"x","maxTokens":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"x","maxTokens":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt":"x","maxTokens":4294967295,"temperature":1,"stream":true,"imageB64":"iVBO","requestId":""})",
       R"({"prompt":"x","system":"","maxTokens":4294967295,"temperature":1.0,"persona":"","stream":true,)"
       R"("imageB64":"iVBO","requestId":"","modelId":"medgemma"})"},
      // Optional: null is none. Defaulted: null is refused.
      {R"({"prompt":"x","imageB64":null,"requestId":null})", std::string(kOnlyPrompt)},
      {R"({"prompt":"x","modelId":null})", "error: invalid type: null, expected a string"},
      {R"({"prompt":"x","max_tokens":100,"model_id":"m","image_b64":"i","MaxTokens":1})", std::string(kOnlyPrompt)},
      {R"(["p","s",5,0.5,"doc",true,null,"req_1","m"])",
       R"({"prompt":"p","system":"s","maxTokens":5,"temperature":0.5,"persona":"doc","stream":true,"imageB64":null,)"
       R"("requestId":"req_1","modelId":"m"})"},
      {R"(["p","s",5,0.5,"doc",true,null,"req_1","m",1])", "error: invalid length 10, expected fewer elements in array"},
      {R"("x")", R"(error: invalid type: string "x", expected struct InferenceRequest)"},
  };
  check_value_cases([](const json::Value& v) { return read_inference_request_seq(v); }, cases);
}

// Covers the paths around the value reader: raw socket text, a named command argument, a bare
// object, and writing the request out again.
TEST(InferenceRequest, SocketTextArgumentsAndWriting) {
  const ReadCase frames[] = {
      {R"( {"prompt":"x"} )", std::string(kOnlyPrompt)},
      {R"({"prompt":"x","prompt":"y"})", "error: duplicate field `prompt` at line 1 column 22"},
      {R"({"prompt":"x"} {"prompt":"y"})", "error: trailing characters at line 1 column 16"},
      {R"(["p","s",5,0.5,"doc",true,null,"req_1","m",1])", "error: trailing characters at line 1 column 44"},
      {R"({"maxTokens":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {"{\n\"system\":\"s\"\n}", "error: missing field `prompt` at line 3 column 1"},
  };
  check_text_cases([](std::string_view text) { return read_inference_request(text); }, frames);

  // The argument reader looks up the key in the command's arguments and puts the command and
  // argument names in front of the record's own error.
  EXPECT_EQ(parse_inference_request_arg("inference_complete", "request", parse_json(R"({"request":{"system":"s"}})")).error(),
            "invalid args `request` for command `inference_complete`: missing field `prompt`");
  // An argument may use the array form too, with the same defaults filled in.
  EXPECT_EQ(parse_inference_request_arg("inference_stream", "request", parse_json(R"({"request":["x"]})"))->maxTokens, 2048u);
  // The object reader returns the bare message, with neither a command prefix nor a position.
  EXPECT_EQ(read_inference_request_object(json::Object()).error(), "missing field `prompt`");

  auto request = read_inference_request_seq(parse_json(R"(["x"])"));
  ASSERT_TRUE(request);
  // Compared with the float 0.7f, not the double 0.7, which is a different number and would not be
  // equal.
  EXPECT_EQ(request->temperature, 0.7f);
  EXPECT_EQ(request->modelId, "medgemma");
  EXPECT_EQ(inference_request_to_json(*request), kOnlyPrompt);
  // The forwarded text reads back as the same request.
  InferenceRequest full{"p\n\"q\"", "s", 1, 1.25f, "doc", true, "img", "req_1", "m"};
  // The prompt holds a newline and quotes to exercise escaping in both directions. The temperature
  // 1.25 is exact in binary, so equality does not depend on rounding.
  EXPECT_EQ(*read_inference_request(inference_request_to_json(full)), full);
}

// Single and batch translation share one layout: the text or texts, then source, which defaults to
// "en", then the required target.
TEST(SpeechRequests, TranslationCases) {
  // With the default in the middle, an array cannot leave out source and still give target. For
  // ["hi"] the text is taken from position 0, source at position 1 falls back to its default, and
  // target is missing at position 2, so the error says length 2 although the array has one
  // element. For an array that is too long the number is the real length, 4 in the last array
  // case. The keys source_lang and lang are unknown here and do not set source.
  const ReadCase translate[] = {
      {R"({"text":"hi","target":"es"})", R"({"text":"hi","source":"en","target":"es"})"},
      {R"({"text":"hi","target":"es","source_lang":"fr","lang":"de"})", R"({"text":"hi","source":"en","target":"es"})"},
      {R"({"text":"hi","target":"es","source":null})", "error: invalid type: null, expected a string"},
      {R"({"text":"hi"})", "error: missing field `target`"},
      {R"({"target":"es"})", "error: missing field `text`"},
      {"[]", "error: invalid length 0, expected struct TranslateRequest with 3 elements"},
      {R"(["hi"])", "error: invalid length 2, expected struct TranslateRequest with 3 elements"},
      {R"(["hi","fr"])", "error: invalid length 2, expected struct TranslateRequest with 3 elements"},
      {R"(["hi","fr","es"])", R"({"text":"hi","source":"fr","target":"es"})"},
      {R"(["hi","fr","es","x"])", "error: invalid length 4, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct TranslateRequest"},
  };
  check_value_cases([](const json::Value& v) { return translate_request_from_value(v); }, translate);

  // An empty list of texts is a valid request, but one element of the wrong type refuses the whole
  // batch. The one-element array again reports length 2, because target is the first required
  // position found empty.
  const ReadCase batch[] = {
      {R"({"texts":[],"target":"es"})", R"({"texts":[],"source":"en","target":"es"})"},
      {R"({"texts":["hi",1],"target":"es"})", "error: invalid type: integer `1`, expected a string"},
      {R"({"target":"es"})", "error: missing field `texts`"},
      {R"({"texts":["a"]})", "error: missing field `target`"},
      {R"([["a","b"]])", "error: invalid length 2, expected struct BatchTranslateRequest with 3 elements"},
      {R"([["a","b"],"en","es"])", R"({"texts":["a","b"],"source":"en","target":"es"})"},
  };
  check_value_cases([](const json::Value& v) { return batch_translate_request_from_value(v); }, batch);
  // The generic argument reader takes the record type as its template argument and adds the same
  // prefix as the request-specific readers.
  EXPECT_EQ(parse_record_arg<TranslateRequest>("translate_text", "request", parse_json(R"({"request":{"text":"hi"}})")).error(),
            "invalid args `request` for command `translate_text`: missing field `target`");
}

// Only the text is required for a single synthesis, and only the segments for a multiple one;
// voice, speed and lang of the former and speed of the latter have defaults.
TEST(SpeechRequests, SynthesisCases) {
  // Because the text comes first, the array form may stop right after it. A whole-number speed
  // such as 2 is accepted and written as 2.0.
  const ReadCase single[] = {
      {R"({"text":"hi"})", R"({"text":"hi","voice":"af_heart","speed":1.0,"lang":""})"},
      {R"(["hi"])", R"({"text":"hi","voice":"af_heart","speed":1.0,"lang":""})"},
      {R"(["hi","v",2,"en"])", R"({"text":"hi","voice":"v","speed":2.0,"lang":"en"})"},
      {R"({"voice":"v"})", "error: missing field `text`"},
      {"[]", "error: invalid length 0, expected struct SynthesizeRequest with 4 elements"},
      {R"(["hi","v",1,"en",0])", "error: invalid length 5, expected fewer elements in array"},
  };
  check_value_cases([](const json::Value& v) { return synthesize_request_from_value(v); }, single);

  // Segments may mix the array and object forms within one list, and both are written as objects.
  // A segment has no defaults, so text and lang must both be there, and its error comes up
  // unchanged without saying which segment failed. The input [[]] is one element, an empty
  // segments list, and therefore valid, while [] lacks that element.
  const ReadCase multi[] = {
      {R"({"segments":[]})", R"({"segments":[],"speed":1.0})"},
      {R"({"segments":[["hola","es"],{"lang":"en","text":"hi"}],"speed":1.5})",
       R"({"segments":[{"text":"hola","lang":"es"},{"text":"hi","lang":"en"}],"speed":1.5})"},
      {R"({"segments":[{"text":"a","lang":"en"},{"lang":"es"}]})", "error: missing field `text`"},
      {R"({"segments":[{"text":"a"}]})", "error: missing field `lang`"},
      {R"({"segments":[["a"]]})", "error: invalid length 1, expected struct SynthSegment with 2 elements"},
      {R"({"segments":{"text":"a","lang":"en"}})", "error: invalid type: map, expected a sequence"},
      {R"({"segments":["a"]})", R"(error: invalid type: string "a", expected struct SynthSegment)"},
      {R"({"speed":1})", "error: missing field `segments`"},
      {"[]", "error: invalid length 0, expected struct MultiSynthRequest with 2 elements"},
      {"[[]]", R"({"segments":[],"speed":1.0})"},
  };
  check_value_cases([](const json::Value& v) { return multi_synth_request_from_value(v); }, multi);

  // For an empty object the first missing field in declaration order is named, so text is reported
  // before lang.
  const ReadCase segments[] = {
      {"{}", "error: missing field `text`"},
      {R"({"text":"a"})", "error: missing field `lang`"},
      {R"(["a","en"])", R"({"text":"a","lang":"en"})"},
      {"[]", "error: invalid length 0, expected struct SynthSegment with 2 elements"},
  };
  check_value_cases([](const json::Value& v) { return read_synth_segment_seq(v); }, segments);
  // The second entry fails and the good first one is not returned: the list reader gives either
  // the whole list or an error.
  EXPECT_EQ(synth_segments_from_value(parse_json(R"([["a","en"],["b"]])")).error(),
            "invalid length 1, expected struct SynthSegment with 2 elements");
  EXPECT_EQ(synth_segments_from_value(parse_json("{}")).error(), "invalid type: map, expected a sequence");
  // The wrappers for the two speech commands apply the same defaults and the same error prefix as
  // the generic reader.
  EXPECT_EQ(read_synthesize_request("tts_synthesize", "request", parse_json(R"({"request":{"text":"hi"}})"))->voice, "af_heart");
  EXPECT_EQ(read_multi_synth_request("tts_synthesize_multi", "request", parse_json(R"({"request":{}})")).error(),
            "invalid args `request` for command `tts_synthesize_multi`: missing field `segments`");
}

// Audio travels as a list of numbers from 0 to 255. The three records differ in what is required
// besides it and in where the defaulted fields stand in the array form.
TEST(SpeechRequests, SpeechTranslationCases) {
  // These records use snake_case keys, so targetLang is ignored and target_lang remains "en". The
  // inference request has it the other way round, with camelCase keys. The values 0 and 255 are
  // the accepted ends of a byte, and 256 is refused rather than wrapped to 0.
  const ReadCase stream[] = {
      {R"({"audio_data":[]})", R"({"audio_data":[],"target_lang":"en","source_lang":"auto","speed":1.0})"},
      {R"({"audio_data":[256]})", "error: invalid value: integer `256`, expected u8"},
      {R"({"audio_data":[1],"targetLang":"es","lang":"es"})",
       R"({"audio_data":[1],"target_lang":"en","source_lang":"auto","speed":1.0})"},
      {R"([[0,255],"es","fr",1.5])", R"({"audio_data":[0,255],"target_lang":"es","source_lang":"fr","speed":1.5})"},
      {"{}", "error: missing field `audio_data`"},
      {"[[7]]", R"({"audio_data":[7],"target_lang":"en","source_lang":"auto","speed":1.0})"},
      {"[]", "error: invalid length 0, expected struct TranslateStreamRequest with 4 elements"},
  };
  check_value_cases([](const json::Value& v) { return translate_stream_request_from_value(v); }, stream);

  // The three required fields come first, so an array needs at least three elements; with two,
  // segment_id is the one missing at position 2. When several keys are absent, the first in
  // declaration order is reported: an object with only segment_id names session_id. The id must
  // fit 32 unsigned bits, so 4294967295 passes and 4294967296 does not.
  const ReadCase live[] = {
      {R"(["s-1",[1,2],3])",
       R"({"session_id":"s-1","audio_data":[1,2],"segment_id":3,"target_lang":"en","source_lang":"auto","speed":1.0})"},
      {R"(["s-1",[1,2]])", "error: invalid length 2, expected struct LiveSegmentRequest with 6 elements"},
      {R"({"session_id":"s","audio_data":[],"segment_id":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"session_id":"s","audio_data":[],"segment_id":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"segment_id":1})", "error: missing field `session_id`"},
      {R"({"session_id":"s","segment_id":1})", "error: missing field `audio_data`"},
      {R"({"session_id":"s","audio_data":[]})", "error: missing field `segment_id`"},
      {R"({"session_id":"s","audio_data":[],"segment_id":4294967295,"target_lang":"es","source_lang":"fr","speed":0.5})",
       R"({"session_id":"s","audio_data":[],"segment_id":4294967295,"target_lang":"es","source_lang":"fr","speed":0.5})"},
  };
  check_value_cases([](const json::Value& v) { return live_segment_request_from_value(v); }, live);

  // The mode sits between source_lang and speed in the array form, so a speed given there must be
  // the fifth element. Audio as a base64 string is refused, since only a list of bytes is read.
  const ReadCase chunks[] = {
      {R"({"audio_data":[9]})",
       R"({"audio_data":[9],"target_lang":"en","source_lang":"auto","mode":"subtitles","speed":1.0})"},
      {R"([[9],"es","fr","full",2])",
       R"({"audio_data":[9],"target_lang":"es","source_lang":"fr","mode":"full","speed":2.0})"},
      {R"({"audio_data":"AAE="})", R"(error: invalid type: string "AAE=", expected a sequence)"},
      {R"({"mode":"full"})", "error: missing field `audio_data`"},
      {R"([[9],"es","fr","full",2,0])", "error: invalid length 6, expected fewer elements in array"},
  };
  check_value_cases([](const json::Value& v) { return call_translate_chunk_from_value(v); }, chunks);

  EXPECT_EQ(*vec_byte_from_value(parse_json("[0,7,255]")), (std::vector<std::uint8_t>{0, 7, 255}));
  // This reader's error is a structure whose message is compared, while the record readers above
  // return the text itself.
  EXPECT_EQ(vec_byte_from_value(parse_json("[300]")).error().message, "invalid value: integer `300`, expected u8");
}

// Both fields of a download are required. Only their presence and type are checked, so empty
// strings are accepted.
TEST(SpeechRequests, DownloadCases) {
  // The output has pack first even where the input has url first, and pack is likewise the one
  // reported when both are missing. Unknown keys may hold nested values; "extra" is skipped whole.
  const ReadCase cases[] = {
      {R"({"url":"http://x/a.tar.gz","pack":"ai","extra":{"deep":[1]}})", R"({"pack":"ai","url":"http://x/a.tar.gz"})"},
      {R"({"url":"u"})", "error: missing field `pack`"},
      {"{}", "error: missing field `pack`"},
      {R"({"pack":"ai"})", "error: missing field `url`"},
      {R"({"pack":"ai","url":null})", "error: invalid type: null, expected a string"},
      {R"({"pack":"","url":""})", R"({"pack":"","url":""})"},
      {"[]", "error: invalid length 0, expected struct DownloadRequest with 2 elements"},
      {R"(["ai"])", "error: invalid length 1, expected struct DownloadRequest with 2 elements"},
      {R"(["ai","u","x"])", "error: invalid length 3, expected fewer elements in array"},
      {R"("ai")", R"(error: invalid type: string "ai", expected struct DownloadRequest)"},
  };
  check_value_cases([](const json::Value& v) { return download_request_from_value(v); }, cases);

  // An empty list is a valid result, not an error.
  EXPECT_TRUE(download_requests_from_value(parse_json("[]"))->empty());
  // Entries may mix both forms; the second one, given as an object, is the one looked at.
  EXPECT_EQ(download_requests_from_value(parse_json(R"([["ai","u"],{"pack":"stt","url":"v"}])"))->at(1).pack, "stt");
  // One incomplete entry fails the whole list, so no partial set of downloads comes back.
  EXPECT_EQ(download_requests_from_value(parse_json(R"([["ai","u"],{"pack":"stt"}])")).error(), "missing field `url`");
  // A single record is not taken as a list of one.
  EXPECT_EQ(download_requests_from_value(parse_json(R"({"pack":"ai","url":"u"})")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_download_request_object(*parse_json(R"({"pack":"ai"})").as_object()).error(), "missing field `url`");
  // This reader takes only the arguments: the key "request" and the command name that appear in
  // the error are fixed inside it.
  EXPECT_EQ(parse_download_request_arg(parse_json(R"({"request":["ai"]})")).error(),
            "invalid args `request` for command `distribution_download`: invalid length 1, expected struct DownloadRequest "
            "with 2 elements");
  // The generic reader accepts a vector type too, and a list error gets the same prefix as a
  // record error.
  EXPECT_EQ(parse_record_arg<std::vector<DownloadRequest>>("distribution_download_all", "requests",
                                                            parse_json(R"({"requests":{"pack":"ai","url":"u"}})")).error(),
            "invalid args `requests` for command `distribution_download_all`: invalid type: map, expected a sequence");
}

// The readers ending in _seq accept an object as well as an array, and for an object they must
// give the same record as the matching object reader.
TEST(SpeechRequests, ObjectReadersMatchTheValueReaders) {
  // One object carries the keys of all nine records. Each reader picks its own and ignores the
  // rest, which works because shared names such as text and lang hold strings wherever they are
  // used.
  const json::Value v = parse_json(
      R"({"text":"hi","target":"es","texts":["a"],"segments":[["a","en"]],"audio_data":[1],"session_id":"s",)"
      R"("segment_id":2,"lang":"en","pack":"ai","url":"u"})");
  // A reference into v, so v has to outlive the comparisons below.
  const json::Object& o = *v.as_object();
  EXPECT_EQ(*read_translate_request_object(o), *read_translate_request_seq(v));
  EXPECT_EQ(*read_batch_translate_request_object(o), *read_batch_translate_request_seq(v));
  EXPECT_EQ(*read_synthesize_request_object(o), *read_synthesize_request_seq(v));
  EXPECT_EQ(*read_multi_synth_request_object(o), *read_multi_synth_request_seq(v));
  EXPECT_EQ(*read_synth_segment_object(o), *read_synth_segment_seq(v));
  EXPECT_EQ(*read_translate_stream_request_object(o), *read_translate_stream_request_seq(v));
  EXPECT_EQ(*read_live_segment_request_object(o), *read_live_segment_request_seq(v));
  EXPECT_EQ(*read_call_translate_chunk_object(o), *read_call_translate_chunk_seq(v));
  EXPECT_EQ(*read_download_request_object(o), *read_download_request_seq(v));
  // Equality alone would also hold if both readers skipped lang and left it empty; this checks
  // that the value was really read.
  EXPECT_EQ(read_synthesize_request_seq(v)->lang, "en");
}

// Every reply has two forms: direct text with keys in declaration order, and a value whose keys
// come out sorted.
TEST(SpeechReplies, WrittenForms) {
  TranslateResponse t{"hola", "en", "es"};
  EXPECT_EQ(translate_response_to_json(t), R"({"translated":"hola","source":"en","target":"es"})");
  // The same reply now starts with source, because sorting moves translated to the end.
  EXPECT_EQ(json::write_compact(translate_response_to_value(t)), R"({"source":"en","target":"es","translated":"hola"})");
  // The translations stay in list order in both forms; only object keys are sorted.
  BatchTranslateResponse b{{"uno", "dos"}, "en", "es"};
  EXPECT_EQ(batch_translate_response_to_json(b), R"({"translations":["uno","dos"],"source":"en","target":"es"})");
  EXPECT_EQ(json::write_compact(batch_translate_response_to_value(b)), R"({"source":"en","target":"es","translations":["uno","dos"]})");
  // A reply without audio still has both audio keys, with an empty string and 0 rather than null.
  TranslateStreamResponse s{"hello", "en", "hola", "es", "hello", "", 0};
  EXPECT_EQ(translate_stream_response_to_json(s),
            R"({"transcript":"hello","source_lang":"en","translation":"hola","target_lang":"es","english":"hello",)"
            R"("audio_base64":"","audio_chunks":0})");
  // The data prefix contains slashes, which are written unescaped.
  s.audio_base64 = "data:audio/wav;base64,UklGRg==";
  s.audio_chunks = 1;
  EXPECT_EQ(translate_stream_response_to_json(s), R"({"transcript":"hello","source_lang":"en","translation":"hola","target_lang":"es","english":"hello",)"
       R"("audio_base64":"data:audio/wav;base64,UklGRg==","audio_chunks":1})");
}

}  // namespace
}  // namespace kivo::records
