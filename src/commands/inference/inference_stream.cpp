/*
 * Sends one prompt to the model service over a WebSocket and passes each token to the app as an
 * event while the calling thread blocks. The path is onboarding flag, readiness check, address and
 * token, connection, one request frame, then a read loop in which classify decides what each frame
 * means. The loop ends by returning an error, by a done frame or by the connection closing, and
 * the tests after it tell a complete answer from an empty or broken one. The tokens travel only in
 * events; the returned value carries just the model and a status. All state is local to the call.
 */
#include "commands/inference/inference_stream.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "commands/inference/inference_events.hpp"
#include "commands/inference/request_id.hpp"
#include "commands/inference/service_request.hpp"
#include "commands/setup/onboarding.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "platform/exception_text.hpp"
#include "platform/log.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kLog = "app_lib::commands::inference";
constexpr std::string_view kTokenEvent = "inference-token";

// Kept in pieces because the resolver takes host and port apart, while the handshake takes them
// joined again, with the path beside them.
struct SocketAddress {
  std::string host;  // "127.0.0.1"
  std::string port;  // "8000"
  std::string path;  // "/inference/ws"
};

// "ws://host:port/path" from the service's base URL.
Result<SocketAddress> socket_address() {
  std::string url = models::inference_base_url();
  if (!url.starts_with("http://")) return fail("the service address is not an http:// URL: " + url);
  url = "ws://" + url.substr(7) + "/inference/ws";
  const std::string_view rest = std::string_view(url).substr(5);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  // Tested before the pieces are cut: without a colon, colon + 1 would wrap to 0 and the whole
  // authority would pass as the port.
  if (colon == std::string_view::npos || slash == std::string_view::npos) return fail("no port in " + url);
  return SocketAddress{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
                       std::string(rest.substr(slash))};
}

// A carriage return or line feed in the value would end the header line early, so control bytes
// are refused; tab is allowed, and so are bytes from 0x80 up. Those pass only because the loop
// reads unsigned char: as signed values they would be negative and fall below 0x20. The error
// names the byte but not the value, which here contains the token.
Status check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(fmt::format("the value holds the control byte 0x{:02x}", c));
  }
  return {};
}

// One frame as the command reads it.
struct Frame {
  // The default is skipped, so a frame that classify does not recognise neither ends the stream
  // nor counts as a token.
  enum class Kind { skipped, error, done, token } kind = Kind::skipped;
  std::string text;  // the error text, the done frame's model, or the token
  json::Value seq;   // a token frame's `seq`, copied (null when missing)
};

// The order of the tests decides when a frame has several members: error wins over done, and done
// over token. A member of the wrong type is passed over, so {"error":null,"token":"a"} is still a
// token. The texts are copied out because the parsed document ends with this function.
Frame classify(std::string_view text) {
  Frame frame;
  auto parsed = json::parse(text);
  if (!parsed) return frame;
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return frame;
  if (const json::Value* error = object->find("error"); error && error->as_string()) {
    return {Frame::Kind::error, *error->as_string(), {}};
  }
  // Compared with a true value rather than tested for presence: {"done":false,"token":"Hi"} must
  // go on to the token test and not end the stream.
  if (const json::Value* done = object->find("done"); done && done->as_bool() == std::optional<bool>(true)) {
    const json::Value* model = object->find("model");
    return {Frame::Kind::done, model && model->as_string() ? *model->as_string() : std::string(), {}};
  }
  if (const json::Value* token = object->find("token"); token && token->as_string()) {
    const json::Value* seq = object->find("seq");
    return {Frame::Kind::token, *token->as_string(), seq ? *seq : json::Value()};
  }
  return frame;
}

// {"request_id":...,"seq":...,"token":...}, the keys in sorted order as every value here.
std::string token_payload(const std::string& request_id, const json::Value& seq, const std::string& token) {
  // The two strings go through write_string for their quotes and escapes, while seq goes through
  // write_compact because it may be any JSON value; a frame without one gives "seq":null.
  std::string out = "{\"request_id\":";
  json::write_string(request_id, out);
  out += ",\"seq\":";
  json::write_compact(seq, out);
  out += ",\"token\":";
  json::write_string(token, out);
  out += '}';
  return out;
}

}  // namespace

Result<json::Value> run_inference_stream(runtime::AppHandle& app, const records::InferenceRequest& request) {
  const platform::SteadyTime started_at = platform::steady_now();
  const std::string request_id = normalize_request_id(request.requestId);
  const bool has_image = request.imageB64.has_value();
  // The length of the base64 text, not of the decoded image.
  const std::size_t image_bytes = has_image ? request.imageB64->size() : 0;

  auto start_fields = request_start_fields(request, request_id, "stream");
  start_fields.push_back({"image_bytes_b64", std::to_string(image_bytes)});
  inference_event("request_start", start_fields);

  if (!setup::ONBOARDING_COMPLETE.load()) {
    inference_event("request_rejected", {{"request_id", request_id}, {"reason", "onboarding_incomplete"}});
    return fail(std::string(kOnboardingIncomplete));
  }

  // Only logs; the caller returns its own error afterwards, because the text for the user often
  // differs from the one in the log.
  const auto failed = [&](std::string_view stage, std::vector<startup::EventField> extra) {
    std::vector<startup::EventField> fields{{"request_id", request_id}, {"stage", std::string(stage)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    inference_event("request_failed", fields);
  };

  const platform::SteadyTime readiness_started_at = platform::steady_now();
  Status ready;
  // An exception becomes a failed Status, so both kinds of failure take the same path below and
  // request_failed is logged for each.
  try {
    ready = models::require_inference_ready();
  } catch (...) {
    ready = fail("Model readiness check failed: " + platform::exception_text(std::current_exception()));
  }
  if (!ready) {
    failed("readiness", {{"elapsed_ms", millis_text(started_at)}, {"error", ready.error()}});
    return fail(std::move(ready.error()));
  }
  const std::uint64_t readiness_ms = millis_since(readiness_started_at);

  const std::string token = models::sidecar_token_or_empty();
  // prompt_len is in bytes, whereas prompt_chars in the event counts characters, so the two differ
  // for text outside ASCII. The image size is cut to whole KB: 1500 bytes show as 1.
  log::info(kLog, "[proxy] REQ {} \u2192 sidecar: has_image={} image_len={}KB prompt_len={}", request_id, has_image,
            image_bytes / 1024, request.prompt.size());

  auto address = socket_address();
  if (!address) return fail("Inference WebSocket request setup failed: " + address.error());
  const std::string authorization = "Bearer " + token;
  if (Status header = check_header_value(authorization); !header) {
    return fail("Inference WebSocket authorization setup failed: " + header.error());
  }

  asio::io_context io;
  // The stream uses io, so io is declared first and destroyed last. Only blocking calls are made
  // on it, and so io.run() is not needed.
  websocket::stream<tcp::socket> ws(io);
  // The decorator is called during the handshake, not here, and holds a reference, so
  // authorization has to live until then.
  ws.set_option(websocket::stream_base::decorator(
      [&authorization](websocket::request_type& upgrade) { upgrade.set(beast::http::field::authorization, authorization); }));

  const platform::SteadyTime connect_started_at = platform::steady_now();
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(address->host, address->port, ec);
  // Each step runs only if the one before left ec clear, so the first failure stays in ec and is
  // reported once for the whole chain.
  if (!ec) asio::connect(ws.next_layer(), endpoints, ec);
  // Small writes go out at once instead of waiting to be combined with later ones.
  if (!ec) ws.next_layer().set_option(tcp::no_delay(true), ec);
  if (!ec) ws.handshake(address->host + ":" + address->port, address->path, ec);
  if (ec) {
    std::string error = "Inference WebSocket connect failed: " + ec.message();
    failed("socket_connect", {{"elapsed_ms", millis_text(started_at)}, {"error", error}});
    return fail(std::move(error));
  }
  const std::uint64_t connect_ms = millis_since(connect_started_at);

  // The frame type must be set before the write: the request is JSON and goes out as a text
  // message.
  ws.text(true);
  ws.write(asio::buffer(socket_request_frame(request, request_id)), ec);
  if (ec) return fail("Inference WebSocket request send failed: " + ec.message());

  const platform::SteadyTime generation_started_at = platform::steady_now();
  // Empty until the first token, which keeps "none yet" apart from a first token at 0 ms.
  std::optional<std::uint64_t> first_token_ms;
  std::uint32_t tokens = 0;
  bool done = false;
  std::string model;

  beast::flat_buffer buffer;
  for (;;) {
    // A read appends to the buffer, so without this the second frame would be parsed together with
    // the first and would not be valid JSON.
    buffer.clear();
    ws.read(buffer, ec);
    // Not an error by itself: done is still false here, and the tests after the loop decide what
    // the caller hears.
    if (ec == websocket::error::closed || ec == asio::error::eof) break;
    if (ec) {
      // The process check adds its finding to the log and the event, while the caller gets a
      // shorter text. Its own exceptions are caught so that a failing check does not hide the
      // interruption being reported.
      std::string diagnostic;
      try {
        diagnostic = models::check_inference_sidecar_process();
      } catch (...) {
        diagnostic = "diagnostic task failed: " + platform::exception_text(std::current_exception());
      }
      log::error(kLog, "[proxy] REQ {} WebSocket failed after {} tokens: {}; {}", request_id, tokens, ec.message(),
                 diagnostic);
      failed("socket_stream", {{"tokens", std::to_string(tokens)},
                               {"elapsed_ms", millis_text(started_at)},
                               {"error", ec.message() + "; " + diagnostic}});
      return fail(fmt::format("The local model response was interrupted after {} tokens. Please retry.", tokens));
    }
    std::string text = beast::buffers_to_string(buffer.data());
    // The WebSocket library checks text frames for valid UTF-8 but not binary ones, so those are
    // repaired before parsing.
    if (ws.got_binary()) text = text::utf8_with_replacement(std::move(text));
    Frame frame = classify(text);
    if (frame.kind == Frame::Kind::error) {
      log::error(kLog, "[proxy] REQ {} model error: {}", request_id, frame.text);
      // Tokens emitted before this frame are not taken back; the app has already received the
      // partial answer when the error returns.
      failed("model",
             {{"tokens", std::to_string(tokens)}, {"elapsed_ms", millis_text(started_at)}, {"error", frame.text}});
      return fail(std::move(frame.text));
    }
    if (frame.kind == Frame::Kind::done) {
      done = true;
      model = std::move(frame.text);
      log::info(kLog, "[proxy] REQ {} COMPLETE tokens={} total_ms={} transport=websocket", request_id, tokens,
                millis_since(generation_started_at));
      break;
    }
    if (frame.kind == Frame::Kind::token) {
      // Counted from the start of the call: 300 ms of readiness, 5 ms of connecting and 200 ms of
      // generation give about 505.
      if (!first_token_ms) first_token_ms = millis_since(started_at);
      // Counts token frames as they arrive, including one whose text is empty; no total is taken
      // from the service.
      ++tokens;
      app.emit_json_text(kTokenEvent, token_payload(request_id, frame.seq, frame.text));
    }
  }

  // Comes before the done test, so a connection that closes without any token gets this message as
  // well, rather than one about an interruption after 0 tokens.
  if (tokens == 0) {
    failed("zero_tokens", {{"elapsed_ms", millis_text(started_at)}});
    return fail("The local model completed without producing a response.");
  }
  if (!done) {
    failed("socket_closed_before_done", {{"tokens", std::to_string(tokens)}, {"elapsed_ms", millis_text(started_at)}});
    return fail(
        fmt::format("The local model connection closed before completion after {} tokens. Please retry.", tokens));
  }

  const auto generation = platform::steady_now() - generation_started_at;
  const float seconds = std::chrono::duration<float>(generation).count();
  // The floor of 0.001 s keeps the division finite: 40 tokens in 2 s give 20, and one token in no
  // measurable time gives 1000.
  const float tokens_per_sec = static_cast<float>(tokens) / std::max(seconds, 0.001f);
  log::info(kLog, "[proxy] Streamed {} tokens in {:.2f}s ({:.2f} tok/s)", tokens, seconds, tokens_per_sec);
  // At least one token has arrived by this point, so first_token_ms has a value and its fallback
  // is not used. The model is empty if the done frame did not name one.
  inference_event("request_complete", {{"request_id", request_id},
                                       {"mode", "stream"},
                                       {"readiness_ms", std::to_string(readiness_ms)},
                                       {"connect_ms", std::to_string(connect_ms)},
                                       {"first_token_ms", std::to_string(first_token_ms.value_or(0))},
                                       {"generation_ms", millis_text(generation_started_at)},
                                       {"elapsed_ms", millis_text(started_at)},
                                       {"tokens", std::to_string(tokens)},
                                       {"tokens_per_sec", fmt::format("{:.2f}", tokens_per_sec)},
                                       {"model", model}});

  // The closing event has the same name as the token events, so a listener tells it apart by
  // `done`; it carries no seq and an empty token. It is sent only on success: after a failure the
  // listener gets no closing event, and the end shows only in the returned error.
  std::string final_event = "{\"done\":true,\"model\":";
  json::write_string(model, final_event);
  final_event += ",\"request_id\":";
  json::write_string(request_id, final_event);
  final_event += ",\"token\":\"\"}";
  app.emit_json_text(kTokenEvent, final_event);

  json::Object result;
  result.set("model", model);
  result.set("status", "complete");
  return json::Value(std::move(result));
}

}  // namespace kivo::commands
