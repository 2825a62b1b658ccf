// The hub's socket table and the sending half of each device's hub WebSocket.
//
// Every connection runs on a strand of its own; its stream is only touched there. A
// MeshClientSink is that connection's stream with the lock that lets one frame out at a time;
// any coroutine may send through it (the send hops onto the strand). There is no outbound
// queue: a sender waits for the lock and for its frame, at most kSendLimit, after which the
// connection is taken for dead and its socket closed.
//
// MeshHubConnections maps connection ids to sinks behind a blocking reader/writer lock that
// is held only for in-memory work, never across a send: broadcasts take a copy of the entries
// and send after releasing it, so one slow peer never holds off the table's writers. Lock
// order: the table lock, then the device registry's; never the other way.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "mesh/strand_mutex.hpp"

namespace kivo::mesh {

using MeshWsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

inline constexpr std::chrono::seconds kSendLimit{10};

class MeshClientSink : public std::enable_shared_from_this<MeshClientSink> {
 public:
  explicit MeshClientSink(MeshWsStream stream) : stream_(std::move(stream)) {}

  // The stream, for the connection's own receive loop (on the strand only).
  MeshWsStream& stream() { return stream_; }
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // From any executor: one text frame, written whole within kSendLimit. False when it was
  // not (the socket is then closed, so the connection ends).
  boost::asio::awaitable<bool> send_text(std::string text);
  // From any executor: a close frame without status code or reason, same limit.
  boost::asio::awaitable<bool> send_close();

 private:
  enum class Frame { text, close };
  boost::asio::awaitable<bool> send_on_strand(Frame frame, std::string text);

  MeshWsStream stream_;
  StrandMutex lock_;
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
