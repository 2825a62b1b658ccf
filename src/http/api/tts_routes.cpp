#include "http/api/tts_routes.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/tts/tts_commands.hpp"
#include "http/answers.hpp"
#include "http/readers.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;
using Synthesis = Result<commands::tts::SynthesisResponse>;

// One thread: syntheses run one at a time whatever the number of threads, and a second one
// would only hold a thread waiting for the lock.
boost::asio::thread_pool& synthesis_worker() {
  static auto* pool = new boost::asio::thread_pool(1);  // never joined: requests may still wait on it at exit
  return *pool;
}

// `work` on the synthesis worker; the request's task resumes on its own executor with the
// result. A failure thrown out of the work becomes its error text.
template <class Work>
awaitable<Synthesis> on_synthesis_worker(Work work) {
  co_return co_await boost::asio::co_spawn(
      synthesis_worker(),
      [work = std::move(work)]() mutable -> awaitable<Synthesis> {
        try {
          co_return work();
        } catch (const std::exception& e) {
          co_return fail(std::string("TTS synthesis failed: ") + e.what());
        }
      },
      boost::asio::use_awaitable);
}

const json::Value* member(const json::Value& body, std::string_view key) {
  const json::Object* object = body.as_object();
  return object ? object->find(key) : nullptr;
}

std::string string_or(const json::Value& body, std::string_view key, std::string_view fallback) {
  const json::Value* value = member(body, key);
  return value && value->as_string() ? *value->as_string() : std::string(fallback);
}

float speed_of(const json::Value& body) {
  const json::Value* value = member(body, "speed");
  const auto number = value ? value->as_f64() : std::nullopt;
  return number ? static_cast<float>(*number) : 1.0f;
}

std::vector<records::SynthSegment> segments_of(const json::Value& body) {
  std::vector<records::SynthSegment> segments;
  const json::Value* value = member(body, "segments");
  const json::Array* array = value ? value->as_array() : nullptr;
  if (array == nullptr) return segments;
  for (const json::Value& element : *array) segments.push_back({string_or(element, "text", ""), string_or(element, "lang", "en")});
  return segments;
}

awaitable<Reply> http_tts_synthesize(RouteRequest& request) {
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  records::SynthesizeRequest synthesize{string_or(*body, "text", ""), string_or(*body, "voice", "af_heart"),
                                        speed_of(*body), string_or(*body, "lang", "")};
  // By reference: the request lives in this frame until the work is done (init-captures of
  // strings in a temporary handed to co_await are miscompiled by GCC 12).
  Synthesis result = co_await on_synthesis_worker([&synthesize] { return commands::tts::tts_synthesize(synthesize); });
  co_return json_response(result);
}

awaitable<Reply> http_tts_synthesize_multi(RouteRequest& request) {
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  records::MultiSynthRequest multi{segments_of(*body), speed_of(*body)};
  Synthesis result = co_await on_synthesis_worker([&multi] { return commands::tts::tts_synthesize_multi(multi); });
  co_return json_response(result);
}

awaitable<Reply> http_tts_health(RouteRequest&) { co_return json_value_response(commands::tts::tts_health()); }
awaitable<Reply> http_tts_voices(RouteRequest&) { co_return json_value_response(commands::tts::tts_voices()); }
awaitable<Reply> http_tts_queue_status(RouteRequest&) { co_return json_value_response(commands::tts::tts_queue_status()); }

}  // namespace

void add_tts_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/tts/health", http_tts_health, Input::none);
  protected_group.add(Verb::get, "/tts/voices", http_tts_voices, Input::none);
  protected_group.add(Verb::post, "/tts/synthesize", http_tts_synthesize);
  protected_group.add(Verb::post, "/tts/synthesize-multi", http_tts_synthesize_multi);
  protected_group.add(Verb::get, "/tts/queue-status", http_tts_queue_status, Input::none);
}

}  // namespace kivo::http::api
