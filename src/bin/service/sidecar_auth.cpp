#include "bin/service/sidecar_auth.hpp"

#include <chrono>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/crypto.h>

#include "http/route_match.hpp"
#include "platform/files.hpp"
#include "storage/service_token.hpp"
#include "text/unicode_text.hpp"

namespace kivo::service {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kScheme = "Bearer ";
constexpr std::size_t kTokenChars = 64;
constexpr auto kRereadInterval = std::chrono::seconds(1);

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// The token file as it is now, bypassing the process-wide cell (which keeps the first token
// it saw): the rule of storage::sidecar_token() for a valid file, the file's text trimmed of
// white space and 64 bytes long.
std::optional<std::string> read_token_file() {
  auto content = platform::read_file(storage::sidecar_token_path());
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*content);
  if (trimmed.size() != kTokenChars) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string_view> first_authorization(const http::RequestMessage& message) {
  const auto it = message.find(bhttp::field::authorization);
  if (it == message.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!is_header_text(value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> first_authorization(const http::Request& request) {
  // The parsed value has its trailing blanks trimmed, which would let "Bearer <token> " pass.
  if (request.raw_authorization) {
    if (!is_header_text(*request.raw_authorization)) return std::nullopt;
    return *request.raw_authorization;
  }
  return first_authorization(request.message);
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization || authorization->size() < kScheme.size() || !authorization->starts_with(kScheme)) return false;
  const std::string_view presented = authorization->substr(kScheme.size());
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

bool SidecarTokenCache::sidecar_token_check(std::optional<std::string_view> authorization) {
  if (!authorization || !authorization->starts_with(kScheme)) return false;
  std::lock_guard lock(mutex_);
  if (!token_) {
    auto token = storage::sidecar_token();
    if (!token) return false;
    token_ = std::move(*token);
  }
  if (bearer_matches(authorization, *token_)) return true;
  if (!may_reread(platform::now())) return false;
  auto fresh = read_token_file();
  if (!fresh || *fresh == *token_) return false;
  token_ = std::move(*fresh);
  return bearer_matches(authorization, *token_);
}

bool SidecarTokenCache::may_reread(platform::SystemTime now) {
  // A clock set back counts as time gone by, so a re-read is never put off for long.
  if (last_reread_ && now >= *last_reread_ && now - *last_reread_ < kRereadInterval) return false;
  last_reread_ = now;
  return true;
}

namespace {

boost::asio::awaitable<http::Reply> check_then_route(std::shared_ptr<const http::Handler> router,
                                                    std::shared_ptr<SidecarTokenCache> tokens, http::Request request) {
  const auto target = request.message.target();
  const http::TargetParts parts = http::split_target(std::string_view(target.data(), target.size()));
  if (parts.path != "/health" && !tokens->sidecar_token_check(first_authorization(request))) {
    http::Reply refused;
    refused.response.result(bhttp::status::unauthorized);
    co_return refused;
  }
  auto answering = (*router)(std::move(request));
  http::Reply reply = co_await std::move(answering);
  co_return reply;
}

}  // namespace

// A plain lambda that hands its shared state to the coroutine by value: no coroutine frame
// refers to the lambda object, whichever copy of the handler is called.
http::Handler sidecar_auth_middleware(http::Handler router, std::shared_ptr<SidecarTokenCache> tokens) {
  auto inner = std::make_shared<const http::Handler>(std::move(router));
  return [inner = std::move(inner), tokens = std::move(tokens)](http::Request request) {
    return check_then_route(inner, tokens, std::move(request));
  };
}

}  // namespace kivo::service
