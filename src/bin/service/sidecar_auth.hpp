// The service-token check in front of every route of a model service. Whatever the method,
// only the path "/health" passes without it; every other request, routed or not, needs the first
// Authorization header to be exactly "Bearer " + the token of <data>/.sidecar_token, and is
// answered 401 with an empty body (and no headers of the check's own) otherwise.
//
// The token is the process-wide one of storage::sidecar_token() at first. A service can
// outlive the kivo-triage that started it and be reused by the next one, which writes a new
// token: on a mismatch the cache reads the file again, at most once a second, and from then
// on holds the file's token when it is valid (64 bytes once white space is trimmed).
//
// Any thread; the cache takes its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "platform/clock.hpp"

namespace kivo::service {

// The first Authorization header; none when absent or when its value holds a byte other than
// tab or 32-126.
std::optional<std::string_view> first_authorization(const http::RequestMessage& message);

// As above, from the field's bytes as they came over the wire when the server layer kept
// them (HTTP/1), so a blank after the token still counts; else from the parsed header.
std::optional<std::string_view> first_authorization(const http::Request& request);

// True when `authorization` is "Bearer " + `token` exactly. Every byte of equal lengths is
// compared, whatever the first difference; a length mismatch is answered at once.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);

class SidecarTokenCache {
 public:
  // True when `authorization` carries the service token (see above). A token that cannot be
  // read yet answers false and is tried again at the next call.
  bool sidecar_token_check(std::optional<std::string_view> authorization);

 private:
  bool may_reread(platform::SystemTime now);

  std::mutex mutex_;
  std::optional<std::string> token_;  // none until the first successful read
  std::optional<platform::SystemTime> last_reread_;
};

// The router behind the token check (sidecar_auth_middleware); the cache is shared by every
// request of the listener.
http::Handler sidecar_auth_middleware(http::Handler router, std::shared_ptr<SidecarTokenCache> tokens);

}  // namespace kivo::service
