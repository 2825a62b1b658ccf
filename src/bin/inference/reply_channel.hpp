// A channel for one value, from the worker to a thread that waits for it (the warm-up's
// readiness, a one-shot answer). A sender dropped without sending closes the channel, and the
// waiter learns that the worker never answered. Any thread; one sender, one receiver.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo::inference {

template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool closed = false;
};

template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // The first value sent is kept; the channel is closed afterwards.
  void send(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->value = std::move(value);
    state_->closed = true;
    state_->changed.notify_all();
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
  }
  std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  // Blocks until the value arrives (none: the sender was dropped without one).
  std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->closed; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// The text a waiter reports when the sender went away without a value.
inline constexpr const char* kClosedChannelText = "receiving on a closed channel";

}  // namespace kivo::inference
