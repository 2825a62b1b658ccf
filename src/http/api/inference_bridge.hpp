// The way phones and tablets reach the language-model service, which listens on the loopback
// interface only and wants the per-launch service token: for each device socket of GET
// /inference/ws (the route has verified the field session and keeps the claims) one exchange:
//
//  1. The first message within 15 s. Silence, a ping, pong or close first, an error or the
//     end of the device's stream end the exchange without a frame.
//  2. The frame read as the front end's InferenceRequest (a binary frame as UTF-8 with
//     U+FFFD for what is ill-formed), normalised and checked (prepare_inference_request).
//  3. Setup of the models completed (ONBOARDING_COMPLETE, read once), then
//     require_inference_ready on the blocking pool (our service, ready, and the holder of the
//     port ours); the bridge never starts the service.
//  4. A socket of its own to ws://127.0.0.1:8000/inference/ws (inference_base_url) with
//     "Authorization: Bearer <service token>", the forwarded frame, then the service's frames
//     to the device unchanged, each written before the next is read: text, binary, pings and
//     pongs as they are, a close frame without code and reason (and the end).
//  5. Both connections dropped; the bridge sends no close frame of its own.
//
// Every failure of its own is one text frame {"error": text} and then the drop:
//   "Invalid inference request: <reader's text>", "Inference request is too large",
//   "Models are not ready; complete setup on the KIVO host first.", the readiness check's
//   text, "Model readiness check failed: <what>", "Inference WebSocket request setup failed:
//   <why>", "Inference authorization setup failed: <why>", "Inference WebSocket connect
//   failed: <error>", "Inference request send failed: <error>", "Inference stream
//   interrupted: <error>" (a read from the service that fails, the service's connection
//   ending without a closing handshake included).
// A device that goes away is noticed at the first frame that cannot be written to it; the
// service then loses its client, which stops that generation only.
//
// Frames the device sends after its request are never read. Both legs keep the limits of
// websocket_limits.hpp (64 MiB a message, 16 MiB a frame); no time limit of the bridge's own
// on the service's leg. Nothing is logged, nothing is kept between exchanges.
//
// One exchange is one task on the device connection's strand; exchanges share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/websocket.hpp"
#include "platform/result.hpp"

namespace kivo::http::api {

inline constexpr std::chrono::milliseconds kInferenceRequestFrameLimit{15'000};

// Runs one exchange on the upgraded device connection to its end. From the moment the request
// has reached the service the exchange counts as a running generation of `owner` (the device's
// client id; generation_owners.hpp).
boost::asio::awaitable<void> inference_socket_bridge(std::shared_ptr<WebSocket> device, std::string owner = {});

// The frame for the service made from the device's request frame: `model_id` "medgemma",
// `max_tokens` 1 for 0 and at most 2048, the rest as the device sent it; compact, sorted
// snake_case keys, absent ids as null, the temperature in the shortest form of its 32-bit
// value. The error is the text the device is shown: "Invalid inference request: ..." or
// "Inference request is too large" (a prompt over 50,000 or a system text over 100,000
// Unicode scalar values). Pure.
Result<std::string> prepare_inference_request(std::string_view frame, bool binary);

// Test seam: while alive, exchanges run `check` in place of require_inference_ready (on the
// blocking pool, as the real one); the check of the port's holder (require_own_inference_listener)
// still follows a success, so no token ever bypasses it.
class ScopedInferenceReadinessCheck {
 public:
  explicit ScopedInferenceReadinessCheck(std::function<Status()> check);
  ~ScopedInferenceReadinessCheck();
  ScopedInferenceReadinessCheck(const ScopedInferenceReadinessCheck&) = delete;
  ScopedInferenceReadinessCheck& operator=(const ScopedInferenceReadinessCheck&) = delete;

 private:
  std::function<Status()> previous_;
};

}  // namespace kivo::http::api
