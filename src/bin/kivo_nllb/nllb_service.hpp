// The translation API behind the service-token check (bin/service/sidecar_auth.hpp):
//
//   GET  /health     200 {"ready": <translator in its slot>, "service": "kivo_nllb"}, no token
//                    needed; HEAD alike. Takes no lock: it answers while a translation runs.
//   POST /translate  body {"text", "source", "target"}, three strings, other keys ignored:
//                    200 {"source_lang", "target_lang", "translated"}; before the handler the
//                    plain-text refusals of bin/service/service_body.hpp (415, 413 past
//                    2,097,152 bytes, 400, 422); from it {"error": text} with 400 for an
//                    unsupported code, 503 for a translator not loaded, 500 for the rest,
//                    "Task: <why>" among them when the work on the blocking pool did not
//                    return.
//   any other path   401 without the token, else an empty 404.
//
// The translation runs on the blocking pool (blocking_pool.hpp) under the translator's one
// lock, so translations take turns while the listener keeps answering. Nothing is logged per
// request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "bin/service/service_body.hpp"
#include "bin/service/sidecar_auth.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/result.hpp"
#include "records/record_decl.hpp"

namespace kivo::nllb {

// The body of POST /translate. Separate from the desktop program's record of the same name:
// here all three fields are required.
struct TranslateRequest {
  std::string text;
  std::string source;
  std::string target;
};

}  // namespace kivo::nllb

namespace kivo::records {

template <>
struct Record<nllb::TranslateRequest> {
  static constexpr std::string_view name = "TranslateRequest";
  static constexpr auto fields = std::tuple{
      required("text", &nllb::TranslateRequest::text),
      required("source", &nllb::TranslateRequest::source),
      required("target", &nllb::TranslateRequest::target),
  };
};

}  // namespace kivo::records

namespace kivo::nllb {

inline constexpr std::size_t kTranslateBodyLimit = 2'097'152;

// The body read as a TranslateRequest; the error says whether it is no JSON or the wrong shape.
Result<TranslateRequest, service::BodyReadError> parse_translate_request(std::string_view body);

// The status of a translation's error text: 400 when it begins "Unsupported language code",
// else 503 when it holds "not loaded", else 500.
int translation_error_status(std::string_view text);

// The answer of a translation: the outer error is why the work did not return (500 "Task: "
// + it), the inner one the translation's own error text.
http::Reply translate_reply(const Result<Result<TranslateResponse>>& outcome);

boost::asio::awaitable<http::Reply> nllb_health_handler(http::RouteRequest& request);
boost::asio::awaitable<http::Reply> translate_handler(http::RouteRequest& request);

// The two routes.
http::RouteGroup nllb_routes();

// The whole handler the listener serves: the routes behind the token check.
http::Handler nllb_service_handler(std::shared_ptr<service::SidecarTokenCache> tokens);

// The skeleton's server options with the translation body limit.
http::ServerOptions nllb_server_options();

}  // namespace kivo::nllb
