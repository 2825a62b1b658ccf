/*
 * Exercises the channel that carries stream events from a producing thread to a consumer, which
 * may block, poll or await on an executor. The stream's end is not an event: it shows as an empty
 * optional once the queue is drained and the last sender is gone, or once the receiver is closed.
 * In the other direction, a closed or destroyed receiver makes sends return false, which is how a
 * producer learns that nobody listens.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bin/inference/stream_events.hpp"

namespace kivo::inference {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Turns an event into one comparable string; an empty optional becomes "end", which keeps the
// stream's end distinct from a StreamDone event, "done".
std::string describe(const std::optional<StreamEvent>& event) {
  if (!event) return "end";
  if (const auto* token = std::get_if<StreamToken>(&*event)) return "token " + std::to_string(token->seq) + " " + token->text;
  if (const auto* error = std::get_if<StreamError>(&*event)) return "error " + error->message;
  return "done";
}

TEST(EventChannel, DeliversInOrderThenEndsWhenTheSenderGoes) {
  EventChannelPair channel = make_event_channel();
  EXPECT_TRUE(channel.sender.send(StreamToken{"a", 1}));
  EXPECT_TRUE(channel.sender.send(StreamToken{"", 2}));
  EXPECT_TRUE(channel.sender.send(StreamDone{}));
  // Assigning an empty sender drops the only one. The three queued events must still come out
  // before the end is reported, so the loop below finishes instead of blocking.
  channel.sender = EventSender();
  std::vector<std::string> seen;
  while (std::optional<StreamEvent> event = channel.receiver.next_blocking()) seen.push_back(describe(event));
  EXPECT_EQ(seen, (std::vector<std::string>{"token 1 a", "token 2 ", "done"}));
  EXPECT_EQ(channel.receiver.next_blocking(), std::nullopt);
}

TEST(EventChannel, SendsFailOnceTheReceiverIsGone) {
  EventChannelPair channel = make_event_channel();
  EXPECT_TRUE(channel.sender.receiver_alive());
  channel.receiver.close();
  EXPECT_FALSE(channel.sender.send(StreamToken{"x", 1}));
  EXPECT_FALSE(channel.sender.receiver_alive());

  EventChannelPair dropped = make_event_channel();
  { EventReceiver gone = std::move(dropped.receiver); }
  EXPECT_FALSE(dropped.sender.send(StreamDone{}));
  EXPECT_FALSE(EventSender().send(StreamDone{}));
}

TEST(EventChannel, CopiedSendersKeepTheStreamOpen) {
  EventChannelPair channel = make_event_channel();
  EventSender copy = channel.sender;
  channel.sender = EventSender();
  // An open but empty channel gives the same empty optional as an ended one. The send through the
  // copy below is what shows that the stream was still open.
  EXPECT_EQ(channel.receiver.try_next(), std::nullopt);
  EXPECT_TRUE(copy.send(StreamError{"late"}));
  copy = EventSender();
  EXPECT_EQ(describe(channel.receiver.next_blocking()), "error late");
  EXPECT_EQ(channel.receiver.next_blocking(), std::nullopt);
}

TEST(EventChannel, AwaitedOnAnExecutorWhileAnotherThreadSends) {
  EventChannelPair channel = make_event_channel();
  asio::io_context io;
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (true) {
          std::optional<StreamEvent> event = co_await channel.receiver.next();
          seen.push_back(describe(event));
          if (!event) break;
        }
      },
      asio::detached);
  // The sender is moved, not copied: a copy left in this frame would keep the stream open, and the
  // task would never see "end".
  std::thread worker([sender = std::move(channel.sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)sender.send(StreamToken{"one", 1});
    std::this_thread::sleep_for(20ms);
    (void)sender.send(StreamToken{"two", 2});
    (void)sender.send(StreamDone{});
    std::this_thread::sleep_for(20ms);
    sender = EventSender();
  });
  // run() must not return while the task waits on the worker.
  io.run();
  worker.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"token 1 one", "token 2 two", "done", "end"}));
}

TEST(EventChannel, AWaitCanBeCancelledAndTheStreamStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  EventChannelPair channel = make_event_channel();
  asio::io_context io;
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        // The operator cancels whichever wait loses, and the index tells which one won: 0 for the
        // event, 1 for the timer. Nothing has been sent yet, so the 30 ms timer wins and next() is
        // cancelled.
        auto first = co_await (channel.receiver.next() || timer.async_wait(asio::use_awaitable));
        seen.push_back(first.index() == 1 ? "timed out" : "event");
        (void)channel.sender.send(StreamToken{"after", 1});
        seen.push_back(describe(co_await channel.receiver.next()));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"timed out", "token 1 after"}));
}

TEST(EventChannel, ClosingWhileATaskWaitsEndsItsWait) {
  EventChannelPair channel = make_event_channel();
  asio::io_context io;
  std::string seen;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { seen = describe(co_await channel.receiver.next()); }, asio::detached);
  // poll() runs the task up to its wait without blocking, so close() meets a task already
  // suspended. The wait has to count as outstanding work: otherwise poll() would stop the context,
  // and run() would return without resuming the task.
  io.poll();
  channel.receiver.close();
  io.run();
  EXPECT_EQ(seen, "end");
  EXPECT_FALSE(channel.sender.send(StreamDone{}));
}

}  // namespace
}  // namespace kivo::inference
