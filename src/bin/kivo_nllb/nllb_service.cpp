/*
 * Serves the two routes of the translation API: it turns a request body into a job and the job's
 * result into a reply. A translation request is parsed, moved into a closure, run on the blocking
 * pool and awaited by the coroutine, so the thread serving connections is not held meanwhile. What
 * comes back has two levels, the pool's result around the translation's own, and both are folded
 * into one status and JSON body. The health route shares only the translator's slot with this path
 * and reads nothing but its filled flag.
 */
#include "bin/kivo_nllb/nllb_service.hpp"

#include <functional>
#include <utility>

#include "bin/kivo_nllb/blocking_pool.hpp"
#include "bin/service/service_router.hpp"
#include "http/answers.hpp"
#include "json/json_value.hpp"
#include "records/record_engine.hpp"

namespace kivo::nllb {

namespace {

using Outcome = Result<TranslateResponse>;

json::Value translate_response_value(const TranslateResponse& response) {
  json::Object object;  // written in key order
  object.set("source_lang", json::Value(response.source_lang));
  object.set("target_lang", json::Value(response.target_lang));
  object.set("translated", json::Value(response.translated));
  return json::Value(std::move(object));
}

}  // namespace

Result<TranslateRequest, service::BodyReadError> parse_translate_request(std::string_view body) {
  auto read = records::read_record_tracking_path<TranslateRequest>(body);
  if (!read) return tl::unexpected(service::body_read_error(read.error()));
  return std::move(*read);
}

// The prefix is tested first because that error quotes the caller's code: "Unsupported language
// code: not loaded" must give 400, and would give 503 if the search ran first.
int translation_error_status(std::string_view text) {
  if (text.starts_with("Unsupported language code")) return 400;
  if (text.find("not loaded") != std::string_view::npos) return 503;
  return 500;
}

// The outer result is tested before it is dereferenced: *outcome is the translation's own result,
// and **outcome is the response, reached only when both levels succeeded.
http::Reply translate_reply(const Result<Outcome>& outcome) {
  if (!outcome) return http::json_error_response(500, "Task: " + outcome.error());
  if (!*outcome) return http::json_error_response(translation_error_status(outcome->error()), outcome->error());
  return http::json_value_response(translate_response_value(**outcome));
}

boost::asio::awaitable<http::Reply> nllb_health_handler(http::RouteRequest&) {
  json::Object object;
  object.set("ready", json::Value(translator_state().filled()));
  object.set("service", json::Value("kivo_nllb"));
  co_return http::json_value_response(json::Value(std::move(object)));
}

// A refused body is answered at once, before any work is queued.
boost::asio::awaitable<http::Reply> translate_handler(http::RouteRequest& route) {
  auto request = service::read_service_body(route.request, &parse_translate_request);
  if (!request) co_return std::move(request.error());
  // The closure owns the request's strings, since nllb_translate_text takes views of them and runs
  // on another thread.
  std::function<Outcome()> work = [request = std::move(*request)] {
    return nllb_translate_text(request.text, request.source, request.target);
  };
  // Named before it is awaited: a temporary in a co_await expression is not always carried
  // over whole into the coroutine by the compiler.
  auto translating = run_blocking_task<Outcome>(nllb_blocking_pool(), std::move(work));
  const Result<Outcome> outcome = co_await std::move(translating);
  co_return translate_reply(outcome);
}

http::RouteGroup nllb_routes() {
  http::RouteGroup routes;
  routes.add(http::Verb::get, "/health", nllb_health_handler, http::Input::none);
  routes.add(http::Verb::post, "/translate", translate_handler);
  return routes;
}

http::Handler nllb_service_handler(std::shared_ptr<service::SidecarTokenCache> tokens) {
  return service::build_service_handler(nllb_routes(), std::move(tokens));
}

// Starts from the options common to the services, so only the body limit differs here.
http::ServerOptions nllb_server_options() {
  http::ServerOptions options = service::service_server_options();
  options.body_limit = kTranslateBodyLimit;
  return options;
}

}  // namespace kivo::nllb
