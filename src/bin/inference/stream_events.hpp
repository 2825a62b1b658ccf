// The event stream of one streamed request, from the worker thread to the HTTP or WebSocket
// side: zero or more Token events in seq order, then one Error or Done (a job that dies
// leaves the stream without a final event; the receiver then sees the end).
//
// The channel is unbounded: EventSender::send never blocks and never waits for the client.
// It answers false once the receiver is gone (destroyed or close()d), which the job takes as
// a disconnected client. The stream ends for the receiver when every sender is gone.
// Senders may be copied and used from any thread; one receiver, used from one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace kivo::inference {

struct StreamToken {
  std::string text;   // UTF-8; may be empty (a character still incomplete)
  std::uint32_t seq;  // 1 for the first piece, no gaps
  friend bool operator==(const StreamToken&, const StreamToken&) = default;
};
struct StreamError {
  std::string message;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};
struct StreamDone {
  friend bool operator==(const StreamDone&, const StreamDone&) = default;
};
using StreamEvent = std::variant<StreamToken, StreamError, StreamDone>;

namespace detail {
struct EventChannel;
struct SenderHold;
}  // namespace detail

struct EventChannelPair;
EventChannelPair make_event_channel();

class EventSender {
 public:
  EventSender() = default;  // sends nothing: every send fails
  // False once the receiver is gone; the event is then dropped.
  bool send(StreamEvent event) const;
  bool receiver_alive() const;

 private:
  friend EventChannelPair make_event_channel();
  explicit EventSender(std::shared_ptr<detail::SenderHold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<detail::SenderHold> hold_;
};

class EventReceiver {
 public:
  EventReceiver() = default;  // an ended stream
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();  // close()s

  // The next event, waiting as long as needed; none when the stream has ended (every sender
  // gone). Awaited on any asio executor; the wait honours per-operation cancellation (it then
  // completes with none and the stream stays usable). One wait at a time.
  boost::asio::awaitable<std::optional<StreamEvent>> next();

  // The same, blocking the calling thread (tests, and collectors on the worker thread after
  // the producer has finished).
  std::optional<StreamEvent> next_blocking();

  // The next event if one is queued now; none when nothing is queued or the stream ended.
  std::optional<StreamEvent> try_next();

  // Every later send fails and queued events are dropped.
  void close();

 private:
  friend EventChannelPair make_event_channel();
  explicit EventReceiver(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::EventChannel> channel_;
};

struct EventChannelPair {
  EventSender sender;
  EventReceiver receiver;
};

// Test seam: while alive, `observer` is called on the sending thread with each event as it is
// sent, before the receiver can see it (so a test sees what held at that moment). Not nested.
class ScopedSendObserver {
 public:
  explicit ScopedSendObserver(std::function<void(const StreamEvent&)> observer);
  ~ScopedSendObserver();
  ScopedSendObserver(const ScopedSendObserver&) = delete;
  ScopedSendObserver& operator=(const ScopedSendObserver&) = delete;
};

}  // namespace kivo::inference
