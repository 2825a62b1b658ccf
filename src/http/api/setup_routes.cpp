/*
 * Serves the setup status as JSON and the root certificate in two forms as file downloads. Each
 * handler runs its setup operation on the blocking pool and builds the reply after resuming. Both
 * certificate handlers pass their Result to one helper, which turns either outcome into a reply,
 * so their headers and failure answers stay alike.
 */
#include "http/api/setup_routes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "commands/setup/device_trust.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;

// Takes the result by value so the file or the error text can be moved into the body. `file_name`
// goes into the header without quotes, so it must hold no spaces or semicolons.
Reply download(Result<std::string> file, std::string_view content_type, std::string_view file_name) {
  Reply reply;
  if (!file) {
    reply.response.result(503);
    reply.response.set(bhttp::field::cache_control, "no-store");
    reply.response.body() = std::move(file.error());
    return reply;
  }
  reply.response.result(200);
  reply.response.set(bhttp::field::content_type, content_type);
  reply.response.set(bhttp::field::content_disposition, std::string("attachment; filename=") + std::string(file_name));
  reply.response.set(bhttp::field::cache_control, "no-store");
  reply.response.body() = std::move(*file);
  return reply;
}

// Turns the bytes into a string so that both certificate forms reach download() as the same Result
// type; an error passes through with its text unchanged.
Result<std::string> ca_pem_text() {
  auto bytes = setup::download_ca_pem();
  if (!bytes) return fail(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

boost::asio::awaitable<Reply> http_setup_status(RouteRequest&) {
  json::Value status = co_await run_blocking([] { return setup::setup_status(); });
  co_return json_value_response(status);
}

boost::asio::awaitable<Reply> http_download_mobileconfig(RouteRequest&) {
  auto profile = co_await run_blocking([] { return setup::download_mobileconfig(); });
  co_return download(std::move(profile), "application/x-apple-aspen-config", "KIVO.mobileconfig");
}

boost::asio::awaitable<Reply> http_download_ca_pem(RouteRequest&) {
  auto pem = co_await run_blocking([] { return ca_pem_text(); });
  co_return download(std::move(pem), "application/x-pem-file", "KIVO-rootCA.pem");
}

}  // namespace

void add_setup_routes(RouteGroup& public_group) {
  public_group.add(Verb::get, "/api/setup/status", http_setup_status, Input::none);
  public_group.add(Verb::get, "/api/setup/cert.mobileconfig", http_download_mobileconfig, Input::none);
  public_group.add(Verb::get, "/api/setup/cert.pem", http_download_ca_pem, Input::none);
}

}  // namespace kivo::http::api
