#include "bin/kivo_whisper/listen_service.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <semaphore>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bin/kivo_whisper/audio_decode.hpp"
#include "bin/kivo_whisper/audio_samples.hpp"
#include "bin/kivo_whisper/own_thread.hpp"
#include "bin/kivo_whisper/whisper_model.hpp"
#include "bin/service/service_router.hpp"
#include "http/answers.hpp"
#include "records/query_string.hpp"

namespace kivo::whisper {

namespace {

using Outcome = Result<ListenResponse, ListenFailure>;

// The router's answer to a body past the limit, as the other model services give it.
constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// Each run holds up to half an hour of samples and keeps every core busy: more at once only
// share the cores and add their memory. The rest wait on their own threads, in no fixed order.
std::counting_semaphore<kMaxTranscriptionsAtOnce>& run_slots() {
  static auto* slots = new std::counting_semaphore<kMaxTranscriptionsAtOnce>(kMaxTranscriptionsAtOnce);  // never destroyed: runs may end after exit begins
  return *slots;
}

// How often a request waiting for its turn looks whether its client is still there.
constexpr std::chrono::milliseconds kTurnLook{100};

// A turn among the runs, held until it is dropped; a request whose client goes while it waits
// gets none.
class RunSlot {
 public:
  explicit RunSlot(const RunStop& stop) {
    if (!stop) {
      run_slots().acquire();
      held_ = true;
      return;
    }
    while (!stop()) {
      if (!run_slots().try_acquire_for(kTurnLook)) continue;
      // The client may have gone while the turn came.
      if (stop()) {
        run_slots().release();
        return;
      }
      held_ = true;
      return;
    }
  }
  ~RunSlot() {
    if (held_) run_slots().release();
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

Outcome stopped() { return rejected(std::string(kRunStopped)); }

}  // namespace

bool fast_flag(std::string_view value) {
  if (value == "1") return true;
  if (value.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] - 'A' + 'a') : value[i];
    if (c != kTrue[i]) return false;
  }
  return true;
}

ListenParams read_listen_params(std::string_view query) {
  const std::map<std::string, std::string> pairs = records::read_query_map(query);
  ListenParams params;
  if (auto it = pairs.find("lang"); it != pairs.end()) params.lang = it->second;
  if (auto it = pairs.find("fast"); it != pairs.end()) params.fast = fast_flag(it->second);
  return params;
}

json::Value listen_response_value(const ListenResponse& response) {
  json::Object object;
  object.set("duration_seconds", json::Value(static_cast<double>(response.duration_seconds)));
  object.set("language", json::Value(response.language));
  object.set("text", json::Value(response.text));
  return json::Value(std::move(object));
}

Outcome whisper_decode_and_transcribe(std::string body, std::string lang, bool fast, const RunStop& stop) {
  const RunSlot slot(stop);
  if (!slot.held()) return stopped();
  auto model = whisper_load_model();
  if (!model) return rejected(std::move(model.error()));
  auto samples = decode_audio(std::move(body));
  if (!samples) return tl::unexpected(std::move(samples.error()));
  const float level = signal_level(*samples);
  if (level < kSilenceLevel) return ListenResponse{"", std::move(lang), duration_of(samples->size())};
  if (stop && stop()) return stopped();
  return transcribe(**model, *samples, lang, fast, stop);
}

http::Reply listen_reply(const Result<Outcome>& outcome) {
  if (!outcome) return http::json_error_response(500, "Task failed: " + outcome.error());
  if (!*outcome) {
    const ListenFailure& failure = outcome->error();
    if (failure.kind == ListenFailure::Kind::abnormal) return http::json_error_response(500, "Task failed: " + failure.text);
    return http::json_error_response(400, failure.text);
  }
  return http::json_value_response(listen_response_value(**outcome));
}

boost::asio::awaitable<http::Reply> whisper_health_handler(http::RouteRequest&) {
  json::Object object;
  object.set("ready", json::Value(whisper_model_loaded()));
  object.set("service", json::Value("kivo_whisper"));
  co_return http::json_value_response(json::Value(std::move(object)));
}

boost::asio::awaitable<http::Reply> whisper_listen_handler(http::RouteRequest& request) {
  if (request.request.body_too_large) co_return http::plain_text_response(413, kBodyTooLarge);
  ListenParams params = read_listen_params(request.query);
  RunStop stop;
  if (request.request.client) stop = [client = request.request.client] { return client->gone(); };
  std::function<Outcome()> work = [body = std::move(request.request.message.body()), params = std::move(params),
                                   stop = std::move(stop)]() mutable {
    return whisper_decode_and_transcribe(std::move(body), std::move(params.lang), params.fast, stop);
  };
  const Result<Outcome> outcome = co_await run_on_own_thread<Outcome>("kivo-listen", std::move(work));
  co_return listen_reply(outcome);
}

http::RouteGroup whisper_routes() {
  http::RouteGroup routes;
  routes.add(http::Verb::get, "/health", whisper_health_handler, http::Input::none);
  routes.add(http::Verb::post, "/listen", whisper_listen_handler);
  return routes;
}

http::Handler whisper_service_handler(std::shared_ptr<service::SidecarTokenCache> tokens) {
  return service::build_service_handler(whisper_routes(), std::move(tokens));
}

}  // namespace kivo::whisper
