#include "mesh/hub_connections.hpp"

#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh/client_registry.hpp"

namespace kivo::mesh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

}  // namespace

// Holds the connection while its write is in flight. Destroyed without being called (the
// runtime went away with the write pending), it drops the queue: the senders waiting there
// may hold this connection themselves, which would otherwise keep itself alive for good.
class MeshClientSink::WriteHandler {
 public:
  explicit WriteHandler(SinkPtr self) : self_(std::move(self)) {}
  WriteHandler(WriteHandler&&) = default;
  WriteHandler& operator=(WriteHandler&&) = delete;
  ~WriteHandler() {
    if (!self_) return;
    std::deque<Outgoing> abandoned;
    abandoned.swap(self_->queue_);
  }

  void operator()(boost::system::error_code ec, std::size_t = 0) {
    SinkPtr self = std::move(self_);
    self->on_written(ec);
  }

 private:
  SinkPtr self_;
};

MeshClientSink::MeshClientSink(MeshWsStream stream) : stream_(std::move(stream)), watchdog_(stream_.get_executor()) {}

asio::awaitable<bool> MeshClientSink::send_text(std::string text) {
  auto send = async_send(Frame::text, std::move(text), TextParts(), asio::use_awaitable);
  const bool sent = co_await std::move(send);
  co_return sent;
}

asio::awaitable<bool> MeshClientSink::send_text(TextParts parts) {
  auto send = async_send(Frame::text, std::string(), std::move(parts), asio::use_awaitable);
  const bool sent = co_await std::move(send);
  co_return sent;
}

asio::awaitable<bool> MeshClientSink::send_close() {
  auto send = async_send(Frame::close, std::string(), TextParts(), asio::use_awaitable);
  const bool sent = co_await std::move(send);
  co_return sent;
}

void MeshClientSink::enqueue(Outgoing out) {
  // The one hop of a send from elsewhere; a sender already on the strand queues in place.
  asio::dispatch(executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
    self->queue_.push_back(std::move(out));
    if (!self->writing_) self->write_front();
  });
}

void MeshClientSink::write_front() {
  writing_ = true;
  deadline_ = std::chrono::steady_clock::now() + kSendLimit;
  if (!watchdog_armed_) arm_watchdog();
  Outgoing& out = queue_.front();  // stays put while later frames join the back
  if (out.frame == Frame::text && !out.parts.empty()) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(out.parts.size());
    for (const auto& part : out.parts) buffers.push_back(asio::buffer(*part));
    stream_.text(true);
    stream_.async_write(std::move(buffers), WriteHandler(shared_from_this()));
  } else if (out.frame == Frame::text) {
    stream_.text(true);
    stream_.async_write(asio::buffer(out.text), WriteHandler(shared_from_this()));
  } else {
    stream_.async_close(beast::websocket::close_reason{}, WriteHandler(shared_from_this()));
  }
}

void MeshClientSink::on_written(boost::system::error_code ec) {
  Outgoing written = std::move(queue_.front());
  queue_.pop_front();
  if (ec) {
    // The stream is broken: nothing behind this frame can go out either.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    std::deque<Outgoing> abandoned;
    abandoned.swap(queue_);
    writing_ = false;
    finish(std::move(written.done), false);
    for (Outgoing& out : abandoned) finish(std::move(out.done), false);
    return;
  }
  // The next write is under way before the sender hears back, so whatever the sender queues
  // now goes behind what was already queued.
  if (queue_.empty()) {
    writing_ = false;
  } else {
    write_front();
  }
  finish(std::move(written.done), true);
}

// Armed when a write starts and it is not armed already; on firing it either finds the frame
// being written past its deadline or looks again at that frame's deadline. An idle connection
// leaves it unarmed, so a frame costs a clock read, not a timer.
void MeshClientSink::arm_watchdog() {
  watchdog_armed_ = true;
  watchdog_.expires_at(deadline_);
  // Weak: a watchdog keeps no connection alive; a pending write does that.
  watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock()) self->on_watchdog(ec);
  });
}

void MeshClientSink::on_watchdog(boost::system::error_code ec) {
  watchdog_armed_ = false;
  if (ec || !writing_) return;
  if (std::chrono::steady_clock::now() < deadline_) {
    arm_watchdog();
    return;
  }
  // A peer that took no frame for kSendLimit is dead: closing the socket fails this write
  // and the connection's receive, so the connection ends and nobody waits on it again.
  beast::get_lowest_layer(stream_).close();
}

void MeshClientSink::finish(Done done, bool sent) {
  const auto ex = asio::get_associated_executor(done, executor());
  asio::dispatch(ex, [done = std::move(done), sent]() mutable { std::move(done)(sent); });
}

void MeshHubConnections::insert(const std::string& id, SinkPtr sink) {
  SinkPtr replaced;  // released after the lock
  std::unique_lock lock(mutex_);
  auto [it, inserted] = sinks_.try_emplace(id, sink);
  if (!inserted) replaced = std::exchange(it->second, std::move(sink));
}

MeshHubConnections::Removal MeshHubConnections::remove_own(const std::string& id, const MeshClientSink* sink) {
  std::unique_lock lock(mutex_);
  auto it = sinks_.find(id);
  if (it == sinks_.end()) return Removal::absent;
  if (it->second.get() != sink) return Removal::taken_over;
  sinks_.erase(it);
  return Removal::removed;
}

void MeshHubConnections::drop_failed(const Entries& failed) {
  std::unique_lock lock(mutex_);
  for (const auto& [id, sink] : failed) {
    auto it = sinks_.find(id);
    if (it == sinks_.end() || it->second != sink) continue;
    sinks_.erase(it);
    remove_mesh_client(id);
  }
}

std::vector<SinkPtr> MeshHubConnections::take(const std::vector<std::string>& ids) {
  std::unique_lock lock(mutex_);
  std::vector<SinkPtr> taken;
  for (const std::string& id : ids) {
    if (auto node = sinks_.extract(id)) taken.push_back(std::move(node.mapped()));
  }
  return taken;
}

SinkPtr MeshHubConnections::find(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = sinks_.find(id);
  return it == sinks_.end() ? nullptr : it->second;
}

MeshHubConnections::Entries MeshHubConnections::entries() const {
  std::shared_lock lock(mutex_);
  return Entries(sinks_.begin(), sinks_.end());
}

std::size_t MeshHubConnections::size() const {
  std::shared_lock lock(mutex_);
  return sinks_.size();
}

}  // namespace kivo::mesh
