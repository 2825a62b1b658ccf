// A blocking HTTP/1.1 client for the model services on this machine's loopback interface
// (libcurl): one request at a time per client, each bounded by the client's limit for the
// whole exchange, never through a proxy whatever the environment says. A bearer token goes
// in the Authorization header; a token holding a control character is sent as the empty
// token, so no header can be smuggled in with it.
//
// A client may be kept and shared between threads (its requests then take turns) or built
// for one call. Errors are the library's own texts, e.g. "Couldn't connect to server: Failed
// to connect to 127.0.0.1 port 8000 after 0 ms: Couldn't connect to server".
//
// Bodies go out as application/json, or as raw bytes with no Content-Type at all (a
// recording for the speech-to-text service); never with "Expect: 100-continue".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::models {

struct HttpAnswer {
  long status = 0;
  std::string reason;  // the status line's reason phrase ("OK"), "" when it has none
  std::string body;
};

class LoopbackHttpClient {
 public:
  // `limit` bounds a whole exchange; `connect_limit`, when given, the connection alone.
  explicit LoopbackHttpClient(std::chrono::milliseconds limit,
                              std::optional<std::chrono::milliseconds> connect_limit = std::nullopt);
  ~LoopbackHttpClient();
  LoopbackHttpClient(const LoopbackHttpClient&) = delete;
  LoopbackHttpClient& operator=(const LoopbackHttpClient&) = delete;

  // GET `url`; with `bearer` set, "Authorization: Bearer <token>".
  Result<HttpAnswer> get(const std::string& url, std::optional<std::string_view> bearer = std::nullopt);
  // POST `url` with `json_body` as application/json, or with no body at all.
  Result<HttpAnswer> post(const std::string& url, std::optional<std::string_view> json_body,
                          std::optional<std::string_view> bearer = std::nullopt);
  // POST `url` with `bytes` as they are and no Content-Type header.
  Result<HttpAnswer> post_bytes(const std::string& url, std::string_view bytes,
                                std::optional<std::string_view> bearer = std::nullopt);

  // Makes the library's handle now rather than at the first request; the error says it could
  // not be made. Requests make it themselves when this was not called.
  Status open();

  // `value` percent-encoded for a query (every byte but letters, digits and "-._~").
  static std::string escape_query_value(std::string_view value);

 private:
  enum class Body { none, json, raw };
  Result<HttpAnswer> exchange(const std::string& url, bool post, Body kind, std::string_view body,
                              std::optional<std::string_view> bearer);
  Status open_locked();

  std::chrono::milliseconds limit_;
  std::optional<std::chrono::milliseconds> connect_limit_;
  std::mutex mutex_;
  void* handle_ = nullptr;  // CURL*, kept for its connection between requests
};

}  // namespace kivo::models
