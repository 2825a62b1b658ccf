#include "mesh/hub_connections.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "mesh/client_registry.hpp"

namespace kivo::mesh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

}  // namespace

asio::awaitable<bool> MeshClientSink::send_text(std::string text) {
  co_return co_await asio::co_spawn(executor(), send_on_strand(Frame::text, std::move(text)), asio::use_awaitable);
}

asio::awaitable<bool> MeshClientSink::send_close() {
  co_return co_await asio::co_spawn(executor(), send_on_strand(Frame::close, {}), asio::use_awaitable);
}

asio::awaitable<bool> MeshClientSink::send_on_strand(Frame frame, std::string text) {
  auto self = shared_from_this();
  co_await lock_.lock(executor());
  // A peer that takes no frame for kSendLimit is dead: closing the socket fails this write
  // and the connection's receive, so the connection ends and nobody waits on it again.
  asio::steady_timer limit(executor(), kSendLimit);
  limit.async_wait([self](boost::system::error_code ec) {
    if (!ec) beast::get_lowest_layer(self->stream_).close();
  });
  boost::system::error_code ec;
  if (frame == Frame::text) {
    stream_.text(true);
    co_await stream_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await stream_.async_close(beast::websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  }
  limit.cancel();
  lock_.unlock();
  co_return !ec;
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
