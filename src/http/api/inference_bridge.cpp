#include "http/api/inference_bridge.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "commands/setup/onboarding.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/generation_owners.hpp"
#include "http/websocket_first_message.hpp"
#include "http/websocket_limits.hpp"
#include "json/float_format.hpp"
#include "json/json_write.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "platform/exception_text.hpp"
#include "records/inference_request.hpp"
#include "text/unicode_text.hpp"

namespace kivo::http::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Control = WebSocket::Control;

constexpr std::size_t kPromptLimit = 50'000;
constexpr std::size_t kSystemLimit = 100'000;
constexpr std::uint32_t kMaxTokensCap = 2048;
constexpr std::string_view kForcedModel = "medgemma";
// Pings and pongs of the service waiting for their turn to the device; past this many the
// service's further ones are not passed on (it learns nothing from the device's answers).
constexpr std::size_t kMaxPendingControls = 16;

using ServiceStream = websocket::stream<FrameLimitStream<beast::tcp_stream>>;

std::mutex readiness_mutex;
std::function<Status()> readiness_override;

Status check_readiness() {
  std::function<Status()> check;
  {
    std::lock_guard lock(readiness_mutex);
    check = readiness_override;
  }
  if (!check) return models::require_inference_ready();
  // Whatever decided readiness, the token goes only to a holder of the port that is ours.
  if (Status ready = check(); !ready) return ready;
  return models::require_own_inference_listener();
}

std::string error_frame(std::string_view text) {
  std::string out = "{\"error\":";
  json::write_string(text, out);
  out += '}';
  return out;
}

// The service's request; the keys are written in their sorted order.
std::string forwarded_frame(const records::InferenceRequest& request) {
  std::string out = "{\"image_b64\":";
  if (request.imageB64) {
    json::write_string(*request.imageB64, out);
  } else {
    out += "null";
  }
  out += ",\"max_tokens\":";
  out += std::to_string(request.maxTokens);
  out += ",\"model_id\":";
  json::write_string(request.modelId, out);
  out += ",\"prompt\":";
  json::write_string(request.prompt, out);
  out += ",\"request_id\":";
  if (request.requestId) {
    json::write_string(*request.requestId, out);
  } else {
    out += "null";
  }
  out += ",\"system\":";
  json::write_string(request.system, out);
  out += ",\"temperature\":";
  json::format_f32(request.temperature, out);
  out += '}';
  return out;
}

struct ServiceAddress {
  std::string host;
  std::string port;
  std::string target;
};

// The service's socket from its base address: "http://" becomes "ws://", "/inference/ws" is
// appended.
Result<ServiceAddress> service_address(const std::string& base_url) {
  constexpr std::string_view kScheme = "http://";
  if (!base_url.starts_with(kScheme)) return fail("the service address is not an http:// URL: " + base_url);
  const std::string_view rest = std::string_view(base_url).substr(kScheme.size());
  const std::string url = "ws://" + std::string(rest) + "/inference/ws";
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view base_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  ServiceAddress address;
  address.host = std::string(authority.substr(0, colon));
  address.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  address.target = std::string(base_path) + "/inference/ws";
  if (address.host.empty()) return fail("no host in " + url);
  if (address.port.empty()) return fail("an empty port in " + url);
  return address;
}

Status check_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return fail(fmt::format("the value holds the control byte 0x{:02x}", byte));
    }
  }
  return {};
}

// The service's pings and pongs, passed on to the device while the relay waits for the
// service's next message. The relay lets them out before it writes that message, so the device
// sees everything in the service's order and has at most one write and one control frame in
// flight.
class ControlForward : public std::enable_shared_from_this<ControlForward> {
 public:
  ControlForward(std::shared_ptr<WebSocket> device, std::shared_ptr<ServiceStream> service)
      : device_(std::move(device)), service_(std::move(service)), idle_(device_->executor()) {}

  // On the strand, from the service stream's control callback.
  void push(Control kind, std::string_view payload) {
    if (stopped_ || failed_ || pending_.size() >= kMaxPendingControls) return;
    pending_.emplace_back(kind, std::string(payload));
    if (sending_) return;
    sending_ = true;
    asio::co_spawn(device_->executor(), drain(shared_from_this()), asio::detached);
  }

  // Until every frame pushed so far is out; false once one of them could not be written.
  asio::awaitable<bool> wait_idle() {
    while (sending_) {
      idle_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return !failed_;
  }

  bool failed() const { return failed_; }

  void stop() {
    stopped_ = true;
    pending_.clear();
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<ControlForward> self) {
    while (!self->stopped_ && !self->pending_.empty()) {
      auto [kind, payload] = std::move(self->pending_.front());
      self->pending_.pop_front();
      auto sent = kind == Control::ping ? co_await self->device_->ping(std::move(payload))
                                        : co_await self->device_->pong(std::move(payload));
      if (!sent) {
        // The device is gone: failing the relay's pending read from the service ends the
        // exchange now rather than at the service's next frame.
        self->failed_ = true;
        self->pending_.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(*self->service_).socket().close(ignored);
        break;
      }
    }
    self->sending_ = false;
    self->idle_.cancel();
  }

  std::shared_ptr<WebSocket> device_;
  std::shared_ptr<ServiceStream> service_;
  asio::steady_timer idle_;
  std::deque<std::pair<Control, std::string>> pending_;
  bool sending_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

struct Exchange {
  std::shared_ptr<WebSocket> device;
  std::shared_ptr<ServiceStream> service;
  std::shared_ptr<ControlForward> controls;
  std::string owner;
};

// The bridge's own failure: one frame, whether or not it can be written; the drop follows.
asio::awaitable<void> refuse(Exchange& x, std::string_view text) {
  auto written = co_await x.device->write(error_frame(text), false);
  (void)written;
}

asio::awaitable<Status> readiness() {
  try {
    co_return co_await run_blocking([]() -> Status {
      try {
        return check_readiness();
      } catch (...) {
        return fail("Model readiness check failed: " + platform::exception_text(std::current_exception()));
      }
    });
  } catch (...) {
    co_return fail("Model readiness check failed: " + platform::exception_text(std::current_exception()));
  }
}

// Connects and upgrades; the error is the WebSocket client's.
asio::awaitable<beast::error_code> open_service(ServiceStream& service, const ServiceAddress& address) {
  tcp::resolver resolver(service.get_executor());
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return resolve_error;
  beast::tcp_stream& leg = beast::get_lowest_layer(service);
  auto [connect_error, endpoint] = co_await leg.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (connect_error) co_return connect_error;
  // One small frame per token: each goes out at once rather than waiting for company.
  beast::error_code ignored;
  leg.socket().set_option(tcp::no_delay(true), ignored);
  auto [handshake_error] = co_await service.async_handshake(address.host + ":" + address.port, address.target,
                                                            asio::as_tuple(asio::use_awaitable));
  co_return handshake_error;
}

// Service to device until the service's side ends or a write to the device fails.
asio::awaitable<void> relay(Exchange& x) {
  beast::flat_buffer buffer;
  for (;;) {
    const beast::error_code ec = co_await read_websocket_message(*x.service, buffer);
    if (x.controls->failed()) co_return;
    if (ec == websocket::error::closed) {
      if (!co_await x.controls->wait_idle()) co_return;
      auto closed = co_await x.device->close(websocket::close_reason());
      (void)closed;
      co_return;
    }
    if (ec) {
      if (!co_await x.controls->wait_idle()) co_return;
      co_await refuse(x, "Inference stream interrupted: " + ec.message());
      co_return;
    }
    const bool binary = x.service->got_binary();
    std::string data = beast::buffers_to_string(buffer.data());
    release_large_buffer(buffer);
    if (!co_await x.controls->wait_idle()) co_return;
    auto written = co_await x.device->write(std::move(data), binary);
    if (!written) co_return;
  }
}

asio::awaitable<void> run_exchange(Exchange& x) {
  std::optional<WebSocket::Message> first = co_await first_message_within(x.device, kInferenceRequestFrameLimit);
  if (!first) co_return;
  // Nothing more is read from the device, and the idle limit counts from the last read: it
  // would cut a long answer off however steadily its frames go out.
  x.device->set_idle_limit(std::nullopt);

  auto forwarded = prepare_inference_request(first->data, first->binary);
  if (!forwarded) co_return co_await refuse(x, forwarded.error());
  if (!setup::ONBOARDING_COMPLETE.load()) {
    co_return co_await refuse(x, "Models are not ready; complete setup on the KIVO host first.");
  }
  Status ready = co_await readiness();
  if (!ready) co_return co_await refuse(x, ready.error());

  auto address = service_address(models::inference_base_url());
  if (!address) co_return co_await refuse(x, "Inference WebSocket request setup failed: " + address.error());
  const std::string authorization = "Bearer " + models::sidecar_token_or_empty();
  if (Status valid = check_header_value(authorization); !valid) {
    co_return co_await refuse(x, "Inference authorization setup failed: " + valid.error());
  }
  x.service->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& upgrade) {
    upgrade.set(beast::http::field::authorization, authorization);
  }));
  apply_websocket_limits(*x.service);
  if (const beast::error_code ec = co_await open_service(*x.service, *address)) {
    co_return co_await refuse(x, "Inference WebSocket connect failed: " + ec.message());
  }

  x.service->text(true);
  auto [send_error, sent] = co_await x.service->async_write(asio::buffer(*forwarded), asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (send_error) co_return co_await refuse(x, "Inference request send failed: " + send_error.message());
  const GenerationOwnership running(x.owner);

  x.service->control_callback(
      [weak = std::weak_ptr<ControlForward>(x.controls)](websocket::frame_type kind, beast::string_view payload) {
        auto live = weak.lock();
        if (!live || kind == websocket::frame_type::close) return;
        live->push(kind == websocket::frame_type::ping ? Control::ping : Control::pong,
                   std::string_view(payload.data(), payload.size()));
      });
  co_await relay(x);
}

// Both connections end without a close frame: the service sees its client go, which stops a
// generation still running.
void drop(Exchange& x) {
  x.controls->stop();
  x.service->control_callback();
  beast::error_code ignored;
  beast::get_lowest_layer(*x.service).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*x.service).close();
  x.device->drop();
}

}  // namespace

Result<std::string> prepare_inference_request(std::string_view frame, bool binary) {
  auto request = binary ? records::read_inference_request(text::utf8_with_replacement(std::string(frame)))
                        : records::read_inference_request(frame);
  if (!request) return fail("Invalid inference request: " + request.error());
  request->modelId = std::string(kForcedModel);
  if (request->maxTokens == 0) request->maxTokens = 1;
  if (request->maxTokens > kMaxTokensCap) request->maxTokens = kMaxTokensCap;
  if (text::code_point_count(request->prompt) > kPromptLimit || text::code_point_count(request->system) > kSystemLimit) {
    return fail("Inference request is too large");
  }
  return forwarded_frame(*request);
}

asio::awaitable<void> inference_socket_bridge(std::shared_ptr<WebSocket> device, std::string owner) {
  Exchange x;
  x.owner = std::move(owner);
  x.service = std::make_shared<ServiceStream>(device->executor());
  x.device = std::move(device);
  x.controls = std::make_shared<ControlForward>(x.device, x.service);
  try {
    co_await run_exchange(x);
  } catch (const std::exception&) {
    // A wait cut short as the runtime stops; the exchange is over either way.
  }
  drop(x);
}

ScopedInferenceReadinessCheck::ScopedInferenceReadinessCheck(std::function<Status()> check) {
  std::lock_guard lock(readiness_mutex);
  previous_ = std::exchange(readiness_override, std::move(check));
}

ScopedInferenceReadinessCheck::~ScopedInferenceReadinessCheck() {
  std::lock_guard lock(readiness_mutex);
  readiness_override = std::move(previous_);
}

}  // namespace kivo::http::api
