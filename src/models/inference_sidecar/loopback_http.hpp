// A blocking HTTP/1.1 client for the model services on this machine's loopback interface
// (libcurl): one request at a time per client, each bounded by the client's limit for the
// whole exchange, never through a proxy whatever the environment says. A bearer token goes
// in the Authorization header; a token holding a control character is sent as the empty
// token, so no header can be smuggled in with it.
//
// A client may be kept and shared between threads (its requests then take turns) or built
// for one call. Errors are the library's own texts, e.g. "Couldn't connect to server: Failed
// to connect to 127.0.0.1 port 8000 after 0 ms: Couldn't connect to server".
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
  std::string body;
};

class LoopbackHttpClient {
 public:
  explicit LoopbackHttpClient(std::chrono::milliseconds limit);
  ~LoopbackHttpClient();
  LoopbackHttpClient(const LoopbackHttpClient&) = delete;
  LoopbackHttpClient& operator=(const LoopbackHttpClient&) = delete;

  // GET `url`; with `bearer` set, "Authorization: Bearer <token>".
  Result<HttpAnswer> get(const std::string& url, std::optional<std::string_view> bearer = std::nullopt);
  // POST `url` with `json_body` as application/json, or with no body at all.
  Result<HttpAnswer> post(const std::string& url, std::optional<std::string_view> json_body,
                          std::optional<std::string_view> bearer = std::nullopt);

 private:
  Result<HttpAnswer> exchange(const std::string& url, bool post, std::optional<std::string_view> body,
                              std::optional<std::string_view> bearer);

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  void* handle_ = nullptr;  // CURL*, kept for its connection between requests
};

}  // namespace kivo::models
