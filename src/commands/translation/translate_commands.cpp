/*
 * Runs translation requests through the client and turns each outcome into a reply or one line of
 * error text. Both translating commands call the client inside `contained`, which reports an
 * exception through a separate string, so they look at that string first and at the result second.
 * translate_status takes no part in this and only reads the ready flag.
 */
#include "commands/translation/translate_commands.hpp"

#include <exception>
#include <string>

#include "models/nllb_sidecar/nllb_client.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "platform/log.hpp"

namespace kivo::commands {
namespace {

constexpr std::string_view kLog = "app_lib::commands::translate";

// The commands already run off the window's thread (a task-pool worker, or the HTTP API's
// blocking pool), so the work runs right here; what a separate worker would add is only the
// containment of a fault, which this gives: the work's exception becomes its description.
template <class Work>
auto contained(Work work, std::string& fault) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown failure";
  }
  // Only gives the caller a failed result of the right type; the reason is in `fault`, which is
  // why the error text is empty.
  return fail(std::string());
}

Result<std::string> translate_text_blocking(std::string text, std::string source, std::string target) {
  log::debug(kLog, "[api::translate_text] Delegating to blocking nllb::translate...");
  return models::nllb::translate(text, source, target);
}

}  // namespace

Result<records::TranslateResponse> translate_text(const records::TranslateRequest& request) {
  log::info(kLog, "[api::translate_text] Received native command request: source={} target={}", request.source,
            request.target);
  std::string fault;
  // The work finishes on this thread before the next statement, so capturing `request` by
  // reference holds.
  Result<std::string> translated =
      contained([&] { return translate_text_blocking(request.text, request.source, request.target); }, fault);
  log::info(kLog, "[api::translate_text] Threadpool join complete. Formatting result...");
  // Must come before the test of `translated`: after a caught exception that is a failure too, but
  // with no text.
  if (!fault.empty()) {
    log::error(kLog, "[api::translate_text] Blocking task pool panicked: {}", fault);
    return fail("Task paniced: " + fault);
  }
  if (!translated) return fail("NLLB native translate failed: " + translated.error());
  // size() counts bytes, so in UTF-8 "né" is logged as 3. It is read before the move below takes
  // the string.
  log::info(kLog, "[api::translate_text] Fully resolved. Dispatched translation of length {}.", translated->size());
  return records::TranslateResponse{std::move(*translated), request.source, request.target};
}

Result<records::BatchTranslateResponse> translate_batch(const records::BatchTranslateRequest& request) {
  std::string fault;
  auto translations =
      contained([&] { return models::translate_texts(request.texts, request.source, request.target); }, fault);
  if (!fault.empty()) return fail("Task panicked: " + fault);
  if (!translations) return fail("NLLB batch translation failed: " + translations.error());
  return records::BatchTranslateResponse{std::move(*translations), request.source, request.target};
}

json::Value translate_status() {
  json::Object answer;
  answer.set("ready", json::Value(models::NLLB_READY.load()));
  return json::Value(std::move(answer));
}

}  // namespace kivo::commands
