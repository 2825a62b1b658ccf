// The hub's socket table and the sending half of each device's hub WebSocket.
//
// Every connection runs on a strand of its own; its stream is only touched there. A
// MeshClientSink is that connection's stream with its outgoing queue: a send from any
// executor costs one hop onto the strand (none when already there), where the frame joins
// the queue, and one writer, a chain of write handlers on the strand, takes the frames out
// one after another, so they reach the device in the order they were queued. Only the frame
// being written is on the clock: a frame that is not written whole within kSendLimit of its
// start means a dead peer, whose socket is then closed, so it and every frame behind it fail
// and the connection ends. One watchdog timer per connection does that, re-armed only when it
// fires, never set up and cancelled for each frame.
//
// MeshHubConnections maps connection ids to sinks behind a blocking reader/writer lock that
// is held only for in-memory work, never across a send: broadcasts take a copy of the entries
// and send after releasing it, so one slow peer never holds off the table's writers. Lock
// order: the table lock, then the device registry's; never the other way.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kivo::mesh {

using MeshWsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

inline constexpr std::chrono::seconds kSendLimit{10};

// One text frame's bytes as the parts that make it, in order, shared and never changed.
using TextParts = std::vector<std::shared_ptr<const std::string>>;

class MeshClientSink : public std::enable_shared_from_this<MeshClientSink> {
 public:
  explicit MeshClientSink(MeshWsStream stream);

  // The stream, for the connection's own receive loop (on the strand only).
  MeshWsStream& stream() { return stream_; }
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // From any executor: one text frame, written whole within kSendLimit of the start of its
  // write. False when it was not (the socket is then closed, so the connection ends).
  boost::asio::awaitable<bool> send_text(std::string text);
  // The same for a frame given in parts, which the sink holds until the frame is written
  // instead of copying them: a large frame that many connections send (the hub's "sync")
  // is held once, whatever the number of connections.
  boost::asio::awaitable<bool> send_text(TextParts parts);
  // From any executor: a close frame without status code or reason, same limit.
  boost::asio::awaitable<bool> send_close();

  // The field session the connection was opened with (empty: none); set once before the sink
  // enters the table, read-only afterwards.
  void set_session(std::string session) { session_ = std::move(session); }
  const std::string& session() const { return session_; }

 private:
  enum class Frame { text, close };
  using Done = boost::asio::any_completion_handler<void(bool)>;
  struct Outgoing {
    Frame frame;
    std::string text;
    TextParts parts;  // the frame's bytes when not empty, in place of text
    Done done;
  };

  template <typename Token>
  auto async_send(Frame frame, std::string text, TextParts parts, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, Frame kind, std::string payload, TextParts pieces) {
          enqueue(Outgoing{kind, std::move(payload), std::move(pieces), Done(std::move(handler))});
        },
        token, frame, std::move(text), std::move(parts));
  }

  class WriteHandler;

  // From any executor; the rest on the strand only.
  void enqueue(Outgoing out);
  void write_front();
  void on_written(boost::system::error_code ec);
  void arm_watchdog();
  void on_watchdog(boost::system::error_code ec);
  void finish(Done done, bool sent);

  MeshWsStream stream_;
  std::deque<Outgoing> queue_;  // the front is being written while writing_
  bool writing_ = false;
  std::chrono::steady_clock::time_point deadline_;  // of the frame being written
  boost::asio::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  std::string session_;
};

using SinkPtr = std::shared_ptr<MeshClientSink>;

class MeshHubConnections {
 public:
  using Entries = std::vector<std::pair<std::string, SinkPtr>>;

  // Stores the sink under the id, replacing (and releasing) an older connection's.
  void insert(const std::string& id, SinkPtr sink);

  enum class Removal { removed, absent, taken_over };
  // Removes the id only while it still holds this sink; taken_over when a newer connection
  // under the same id holds it, which is then left alone.
  Removal remove_own(const std::string& id, const MeshClientSink* sink);

  // After failed broadcast sends: each pair still present is removed from the table and then
  // from the device registry, under the write lock.
  void drop_failed(const Entries& failed);

  // For the sweep: removes the ids and returns the sinks they held.
  std::vector<SinkPtr> take(const std::vector<std::string>& ids);

  SinkPtr find(const std::string& id) const;
  Entries entries() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, SinkPtr> sinks_;
};

}  // namespace kivo::mesh
