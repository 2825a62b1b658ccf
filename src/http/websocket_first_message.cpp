#include "http/websocket_first_message.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::http {
namespace {

namespace asio = boost::asio;

struct FirstMessage {
  explicit FirstMessage(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool decided = false;
  std::optional<WebSocket::Message> message;
};

}  // namespace

asio::awaitable<std::optional<WebSocket::Message>> first_message_within(std::shared_ptr<WebSocket> socket,
                                                                        std::chrono::milliseconds limit) {
  auto waiting = std::make_shared<FirstMessage>(socket->executor());
  waiting->wake.expires_after(limit);
  // The observer may not call into the socket; it posts the decision to the socket's executor.
  socket->observe_control([weak = std::weak_ptr<FirstMessage>(waiting), executor = socket->executor()](
                              WebSocket::Control, std::string_view) {
    asio::post(executor, [weak] {
      auto live = weak.lock();
      if (!live || live->decided) return;
      live->decided = true;
      live->wake.cancel();
    });
  });
  asio::co_spawn(
      socket->executor(),
      [socket, waiting]() -> asio::awaitable<void> {
        auto message = co_await socket->read();
        if (waiting->decided) co_return;
        waiting->decided = true;
        if (message) waiting->message = std::move(*message);
        waiting->wake.cancel();
      },
      asio::detached);
  // The read may have completed already, inside co_spawn; then there is nothing to wait for
  // (all of this runs on the socket's executor, so nothing comes between test and wait).
  if (!waiting->decided) {
    auto [ec] = co_await waiting->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  waiting->decided = true;
  socket->observe_control(nullptr);
  co_return std::move(waiting->message);
}

}  // namespace kivo::http
