/*
 * Takes a multipart upload with an audio part and an optional language part, has it transcribed on
 * the model pool and answers the transcript as JSON. The form is read to its end first, then a
 * model-call slot is claimed, then the work runs, and the slot is held until the handler finishes.
 * The rest decodes the language text to UTF-8: a byte order mark decides first, then the part's
 * charset, then plain UTF-8, with ICU doing the conversions.
 */
#include "http/api/stt_routes.hpp"

#include <unicode/ucnv.h>

#include <cctype>
#include <exception>
#include <memory>
#include <vector>

#include "commands/stt/stt_commands.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/session_slots.hpp"
#include "http/readers.hpp"
#include "records/model_replies.hpp"
#include "text/unicode_text.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;

// Keeps the length, so offsets found in the lowered copy also fit the original. The cast to
// unsigned char matters: std::tolower is undefined for other negative values than EOF.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The `charset` parameter of a Content-Type value, quotes removed; none without one.
std::optional<std::string> charset_of(std::string_view content_type) {
  const std::string lowered = lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lowered.find("charset", at)) != std::string::npos) {
    std::size_t before = at;
    while (before > 0 && (lowered[before - 1] == ' ' || lowered[before - 1] == '\t')) --before;
    std::size_t after = at + 7;
    while (after < lowered.size() && (lowered[after] == ' ' || lowered[after] == '\t')) ++after;
    // Counts only as a parameter name, with ";" before and "=" after. In "text/plain;
    // charset=Shift_JIS" the word is at 12, ";" at 10 and "=" at 19, so the value starts at 20, in
    // its original case.
    if (before > 0 && lowered[before - 1] == ';' && after < lowered.size() && lowered[after] == '=') {
      std::string_view value = content_type.substr(after + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (value.starts_with('"')) {
        value.remove_prefix(1);
        return std::string(value.substr(0, value.find('"')));
      }
      const std::size_t end = value.find_first_of("; \t");
      return std::string(value.substr(0, end));
    }
    at += 7;
  }
  return std::nullopt;
}

std::optional<std::string> checked_utf8(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// `bytes` in the character set ICU knows as `converter`, to UTF-8; none for a byte sequence
// that set does not have.
std::optional<std::string> convert_to_utf8(UConverter* converter, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU's default callback would put a substitution character in place of bad bytes; with STOP
  // they become an error, and the caller gets none.
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<UChar> units(bytes.size() * 2 + 2);
  const int32_t length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  UConverter* utf8 = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> closer(utf8, &ucnv_close);
  // A UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair 4 for its two units, so
  // "€", one unit, gets 3 + 1 bytes; resize then cuts to what was written.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  const int32_t written =
      ucnv_fromUChars(utf8, out.data(), static_cast<int32_t>(out.size()), units.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> decode_with(const char* charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset, &status);
  if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> closer(converter, &ucnv_close);
  return convert_to_utf8(converter, bytes);
}

struct Listened {
  // Starts as a failure, so work that threw leaves nothing that could pass for a transcript.
  Result<records::TranscriptionResult> result = fail(std::string());
  std::string fault;  // the blocking work's own failure, when it had one
};

awaitable<Reply> http_stt_health(RouteRequest&) { co_return json_value_response(commands::stt_health()); }

awaitable<Reply> http_stt_listen(RouteRequest& request) {
  auto form = open_multipart(request.request);
  if (!form) co_return std::move(form.error());
  if (form->body_too_large()) co_return json_error_response(400, "Invalid STT form data: length limit exceeded");
  std::optional<std::string> audio;
  std::optional<std::string> language;
  // Parts with other names are passed over, and a repeated name replaces the earlier value.
  // Unreadable audio ends the request, while a language that cannot be read or decoded is ignored,
  // leaving any earlier one in place.
  for (;;) {
    auto part = form->next_part();
    if (!part) co_return json_error_response(400, "Invalid STT form data: " + part.error());
    if (!*part) break;
    const MultipartPart& header = **part;
    if (header.name == "audio") {
      auto content = form->read_content();
      if (!content) co_return json_error_response(400, "Unable to read STT audio: " + content.error());
      audio = std::string(*content);
    } else if (header.name == "language") {
      auto content = form->read_content();
      if (!content) continue;
      if (auto decoded = decode_form_text(*content, header.content_type)) language = std::move(decoded);
    }
  }
  // Only a missing part is refused here; an audio part with no bytes goes on to the operation.
  if (!audio) co_return json_error_with_message(400, "No audio data provided for STT");

  // The work refers to this frame's locals, which outlive the wait (init-captures of strings
  // in a temporary handed to co_await are miscompiled by GCC 12).
  SessionSlots::Ticket slot;
  // Claimed after the form is read, so a slow upload holds no slot; as a local of this frame the
  // ticket is released on every return below.
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  Listened listened = co_await run_model_work([&audio, &language] {
    Listened out;
    try {
      out.result = commands::transcribe_audio(*audio, language);
    } catch (const std::exception& e) {
      out.fault = e.what();
    } catch (...) {
      out.fault = "unknown failure";
    }
    return out;
  });
  if (!listened.fault.empty()) co_return json_error_response(500, "Task: " + listened.fault);
  const auto& result = listened.result;
  if (!result) co_return json_error_response(status_for_error(result.error()), result.error());
  co_return json_value_response(records::transcription_result_to_value(*result));
}

}  // namespace

std::optional<std::string> decode_form_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  // A byte order mark outranks the declared charset: FF FE 68 00 becomes "h" whatever the
  // Content-Type says.
  if (bytes.starts_with("\xEF\xBB\xBF")) return checked_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2));
  if (bytes.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2));
  const std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset) return checked_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset->c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return checked_utf8(bytes);  // not a known character set
  std::unique_ptr<UConverter, decltype(&ucnv_close)> closer(converter, &ucnv_close);
  const std::string canonical = lower_ascii(ucnv_getName(converter, &status));
  // Compared by ICU's canonical name so that aliases such as "utf8" also take the strict check
  // instead of a conversion.
  if (canonical == "utf-8") return checked_utf8(bytes);
  return convert_to_utf8(converter, bytes);
}

void add_stt_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/stt/health", http_stt_health, Input::none);
  protected_group.add(Verb::post, "/stt/listen", http_stt_listen);
}

}  // namespace kivo::http::api
