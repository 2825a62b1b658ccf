/*
 * Turns a text into its translation through HTTP exchanges with the local service. A text first
 * passes checks that need no service, is cut into parts when too long, and then meets the shared
 * NLLB_READY flag, which decides whether nllb::ensure runs before the request goes out. The reply
 * is parsed, its error text is looked at before its translation, and language tokens are stripped
 * before the result is tested for being empty. Failures travel back as values, and a batch is a
 * plain loop over the single translation that stops at the first one.
 */
#include "models/nllb_sidecar/nllb_client.hpp"

#include <chrono>
#include <set>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "models/inference_sidecar/loopback_http.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "models/nllb_sidecar/nllb_language_code.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/nllb_sidecar/translation_chunks.hpp"
#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLog = kNllbLogTarget;
// The beginning of the client's error text when nothing accepts the connection. translate
// recognises that case by this prefix alone, so if the wording changed, the second start and
// second request would no longer happen and the failure would go straight to the caller.
constexpr std::string_view kRefused = "Couldn't connect to server";

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// The words of `translated` (split at white space) that are not a language token of the model,
// compared in full lower case, joined with single spaces.
std::string without_language_tokens(std::string_view translated) {
  // Both sides are lower-cased before the comparison, so "ENG_LATN" in a reply matches the table's
  // "eng_Latn".
  std::set<std::string> tokens;
  for (const auto& [code, nllb_code] : nllb_language_code()) tokens.insert(text::to_lower_full(nllb_code));
  std::string out;
  auto take = [&](std::string_view word) {
    // A run of white space yields empty words between its characters; skipping them keeps single
    // spaces in the output. "eng_Latn Hello  world" arrives as "eng_Latn", "Hello", "" and "world"
    // and leaves "Hello world".
    if (word.empty() || tokens.contains(text::to_lower_full(word))) return;
    if (!out.empty()) out += ' ';
    out += word;
  };
  std::size_t start = 0;
  // Steps by whole code points, so white space of several bytes is cut out complete. Ill-formed
  // bytes count as part of the word around them and are kept.
  for (std::size_t at = 0; at < translated.size();) {
    const text::CodePoint point = text::code_point_at(translated, at);
    if (point.value != text::kIllFormed && text::is_white_space(static_cast<char32_t>(point.value))) {
      take(translated.substr(start, at - start));
      start = point.end;
    }
    at = point.end;
  }
  // The last word has no white space after it to trigger the call above. After trailing white
  // space this is an empty word, which take ignores.
  take(translated.substr(start));
  return out;
}

// Built through the JSON writer so that quotes and line breaks in the text are escaped.
std::string request_body(std::string_view text, std::string_view source, std::string_view target) {
  json::Object body;
  body.set("source", json::Value(source));
  body.set("target", json::Value(target));
  body.set("text", json::Value(text));
  return json::write_compact(json::Value(std::move(body)));
}

}  // namespace

namespace nllb {

Result<std::string> translate(std::string_view text, std::string_view source, std::string_view target) {
  log::info(kLog, "[nllb::translate] Requested proxy translation for text length {} from {} to {}", text.size(), source,
            target);
  if (blank(text)) return fail("Translation text is required");
  // The request carries the two-letter codes, not the table's values; the table only serves to
  // refuse an unsupported code before a service is started for it.
  const auto table = nllb_language_code();
  if (!table.contains(std::string(source))) return fail("Unsupported source language code: " + std::string(source));
  if (!table.contains(std::string(target))) return fail("Unsupported target language code: " + std::string(target));
  // The engine would cut a long text and its translation without a word: such a text goes in
  // parts, each translated whole, and the first part that fails fails the text.
  if (text.size() > kTranslationChunkBytes) {
    // Each part goes through translate again, with its own holder check and request. The recursion
    // ends only if translation_chunks keeps every part within kTranslationChunkBytes, counted in
    // bytes. Translations are collected in chunk order because join_translations receives both
    // lists together.
    const std::vector<TranslationChunk> chunks = translation_chunks(text);
    std::vector<std::string> translations;
    for (const TranslationChunk& chunk : chunks) {
      auto translated = translate(chunk.text, source, target);
      if (!translated) return fail(std::move(translated.error()));
      translations.push_back(std::move(*translated));
    }
    return join_translations(chunks, translations);
  }

  // The token and the text go only to the service itself: a program that took the port after
  // the service died is no reason to send them, and a service that is gone is started again.
  if (NLLB_READY.load() && !nllb_listener_is_ours()) {
    log::warn(kLog, "[nllb::translate] Port {} is not held by kivo_nllb any more; starting it again", kNllbPort);
    // Needed for the restart: ready below and nllb::ensure both return at once while the flag is
    // set.
    NLLB_READY.store(false);
  }
  // Called before the first request and again after a refused connection, so it reads the flag
  // afresh each time.
  auto ready = [] () -> Status {
    if (NLLB_READY.load()) return {};
    log::info(kLog, "[nllb::translate] Subprocess not flagged ready, explicitly calling ensure_loaded()...");
    auto ensured = ensure();
    if (!ensured) {
      log::error(kLog, "[nllb::translate] ensure_loaded failed: {}", ensured.error());
      return fail(std::move(ensured.error()));
    }
    log::info(kLog, "[nllb::translate] ensure_loaded succeeded.");
    return {};
  };
  if (Status up = ready(); !up) return fail(std::move(up.error()));

  LoopbackHttpClient client(120s, 5s);
  if (Status opened = client.open(); !opened) return fail("NLLB HTTP client setup failed: " + opened.error());
  log::info(kLog, "[nllb::translate] Sending POST to kivo-nllb:{}...", kNllbPort);
  const platform::SteadyTime sent = platform::steady_now();
  const std::string body_text = request_body(text, source, target);
  auto answer = client.post(nllb_base_url() + "/translate", body_text, sidecar_token_or_empty());
  // Only a refused connection is tried again: the service cannot have received that request, while
  // after other failures, such as a timeout, it may already be at work on it. A second refusal is
  // returned as an ordinary request failure.
  if (!answer && answer.error().starts_with(kRefused)) {
    // The service went away since it was seen ready: once more, from the start.
    NLLB_READY.store(false);
    if (Status up = ready(); !up) return fail(std::move(up.error()));
    answer = client.post(nllb_base_url() + "/translate", body_text, sidecar_token_or_empty());
  }
  if (!answer) {
    log::error(kLog, "[nllb::translate] HTTP network failure: {}", answer.error());
    return fail("NLLB request failed: " + answer.error());
  }
  // Counted from before the first request, so after a refused connection it includes the new start
  // and the second exchange.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - sent).count();
  log::info(kLog, "[nllb::translate] Received HTTP response in {}ms. Status: {}{}{}", elapsed, answer->status,
            answer->reason.empty() ? "" : " ", answer->reason);

  auto body = json::parse(answer->body);
  if (!body) {
    log::error(kLog, "[nllb::translate] Failed to parse JSON body: {}", body.error().text());
    return fail("NLLB response parse: " + body.error().text());
  }
  const json::Object* object = body->as_object();
  const json::Value* error = object ? object->find("error") : nullptr;
  // The body decides the outcome; the HTTP status is only logged. A string `error` wins even when
  // `translated` is present too, and an `error` of another type is passed over.
  if (error && error->as_string()) {
    log::error(kLog, "[nllb::translate] JSON Error returned from kivo-nllb: {}", *error->as_string());
    return fail(*error->as_string());
  }
  const json::Value* translated = object ? object->find("translated") : nullptr;
  // A body that is no object, or a `translated` that is absent or no string, becomes an empty text
  // here and fails at the blank test below. So does a reply holding nothing but language tokens.
  const std::string cleaned =
      without_language_tokens(translated && translated->as_string() ? std::string_view(*translated->as_string()) : "");
  log::info(kLog, "[nllb::translate] Success. Returning translated text length {}.", cleaned.size());
  if (blank(cleaned)) return fail("NLLB completed without producing translated text");
  return cleaned;
}

}  // namespace nllb

Result<std::vector<std::string>> translate_texts(const std::vector<std::string>& texts, std::string_view source,
                                                 std::string_view target) {
  std::vector<std::string> translations;
  // On success the result has one entry per text at the same index, since a failed text returns
  // instead of leaving a gap. A blank text fails the whole batch, because translate refuses it.
  translations.reserve(texts.size());
  for (const std::string& text : texts) {
    auto translated = nllb::translate(text, source, target);
    if (!translated) return fail(std::move(translated.error()));
    translations.push_back(std::move(*translated));
  }
  return translations;
}

}  // namespace kivo::models
