/*
 * Answers the health probes from a report that models::get_health gives anew for each request. One
 * handler serves two paths with the whole report, the other boils the report down to a ready or
 * waiting answer.
 */
#include "http/api/health_routes.hpp"

#include "http/answers.hpp"
#include "json/json_value.hpp"
#include "models/health.hpp"
#include "records/model_replies.hpp"

namespace kivo::http::api {
namespace {

boost::asio::awaitable<Reply> http_health(RouteRequest&) {
  co_return json_value_response(records::health_response_to_value(models::get_health()));
}

boost::asio::awaitable<Reply> http_health_ready(RouteRequest&) {
  // The report is taken once, so the four flags, the status text and the HTTP code agree: with
  // only tts_ready false, the answer is "waiting" with 503.
  const models::HealthReport report = models::get_health();
  const bool ready = report.llm_ready && report.tts_ready && report.stt_ready && report.translation_ready;
  json::Object answer;
  answer.set("llm_ready", report.llm_ready);
  answer.set("native", true);
  answer.set("status", ready ? "ready" : "waiting");
  answer.set("stt_ready", report.stt_ready);
  answer.set("translation_ready", report.translation_ready);
  answer.set("tts_ready", report.tts_ready);
  co_return json_value_response(answer, ready ? 200 : 503);
}

}  // namespace

void add_health_routes(RouteGroup& public_group) {
  public_group.add(Verb::get, "/health", http_health, Input::none);
  public_group.add(Verb::get, "/api/health", http_health, Input::none);
  public_group.add(Verb::get, "/health/ready", http_health_ready, Input::none);
}

}  // namespace kivo::http::api
