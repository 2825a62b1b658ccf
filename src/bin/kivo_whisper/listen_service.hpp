// The speech-to-text API behind the service-token check (bin/service/sidecar_auth.hpp):
//
//   GET  /health  200 {"ready": <model loaded>, "service": "kivo_whisper"}, no token needed;
//   POST /listen  ?lang=<text>&fast=<flag>, body = the recording's bytes (any content type):
//                 200 {"duration_seconds", "language", "text"}; 400 {"error"} when decoding or
//                 transcription failed; 500 {"error": "Task failed: ..."} when the work stopped
//                 abnormally; 413 in plain text for a body over 52,428,800 bytes.
//
// Each /listen request is decoded and transcribed on a thread of its own (own_thread.hpp), over
// the one shared model; at most kMaxTranscriptionsAtOnce of them decode and transcribe at a
// time, the others wait for a turn. The work of a request whose client closed the connection
// ends at its next step, so a caller that gave up frees the cores for the next.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bin/kivo_whisper/listen_failure.hpp"
#include "bin/kivo_whisper/transcription.hpp"
#include "bin/service/sidecar_auth.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::whisper {

struct ListenParams {
  std::string lang = "auto";  // as sent, untrimmed; "auto" when the key is absent
  bool fast = false;
  friend bool operator==(const ListenParams&, const ListenParams&) = default;
};

inline constexpr std::ptrdiff_t kMaxTranscriptionsAtOnce = 2;

// True only for "1" and for four letters that read "true" once A-Z are lowered.
bool fast_flag(std::string_view value);

// The raw query (after "?") percent-decoded into the two keys; other keys are ignored and of
// a repeated key the last value counts.
ListenParams read_listen_params(std::string_view query);

// Keys in sorted order; the duration as the float widened to double, null when not finite.
json::Value listen_response_value(const ListenResponse& response);

// The work behind /listen: a turn among the runs, the shared model, the recording decoded to
// 16 kHz mono, the silence gate (a level below 0.005 answers text "" and the language as sent
// without running the model), then the transcription. Once `stop` answers true (the client
// has gone) the work ends at its next step: a request still waiting for its turn never runs,
// and a run ends within a step of the model, failing with kRunStopped.
Result<ListenResponse, ListenFailure> whisper_decode_and_transcribe(std::string body, std::string lang, bool fast,
                                                                    const RunStop& stop = {});

// The answer of a request: 200, 400 or 500 as above. The outer error is the description of
// work that did not finish (an exception it let escape, a thread that did not start): 500.
http::Reply listen_reply(const Result<Result<ListenResponse, ListenFailure>>& outcome);

boost::asio::awaitable<http::Reply> whisper_health_handler(http::RouteRequest& request);
boost::asio::awaitable<http::Reply> whisper_listen_handler(http::RouteRequest& request);

// The two routes.
http::RouteGroup whisper_routes();

// The whole handler the listener serves: the routes behind the token check.
http::Handler whisper_service_handler(std::shared_ptr<service::SidecarTokenCache> tokens);

}  // namespace kivo::whisper
