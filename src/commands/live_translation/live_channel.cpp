/*
 * Implements a many-to-one message queue over one shared state guarded by its mutex. Senders keep
 * a count there, the receiver clears a flag when it goes, and a poll that finds nothing leaves a
 * callback. The next post or the last release takes that callback out under the lock and runs it
 * after unlocking, so it may poll again at once.
 */
#include "commands/live_translation/live_channel.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace kivo::commands::live {
namespace detail {

struct ChannelState {
  std::mutex mutex;
  std::deque<LiveOutputMessage> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> wake;
};

}  // namespace detail

namespace {

void call(std::function<void()> wake) {
  // Calling an empty std::function throws, and wake is empty whenever no poll is waiting.
  if (wake) wake();
}

}  // namespace

LiveSender::LiveSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

LiveSender::LiveSender(const LiveSender& other) : state_(other.state_), failure_mark_(other.failure_mark_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

LiveSender& LiveSender::operator=(const LiveSender& other) {
  if (this == &other) return *this;
  LiveSender copy(other);
  *this = std::move(copy);
  return *this;
}

// The sender count stays as it is: the source is left with a null state_, which release() skips.
LiveSender::LiveSender(LiveSender&& other) noexcept
    : state_(std::move(other.state_)), failure_mark_(std::move(other.failure_mark_)) {}

LiveSender& LiveSender::operator=(LiveSender&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  failure_mark_ = std::move(other.failure_mark_);
  return *this;
}

LiveSender::~LiveSender() { release(); }

void LiveSender::release() {
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wake = std::exchange(state_->wake, {});
  }
  state_.reset();
  call(std::move(wake));
}

Status LiveSender::send(LiveOutputMessage message) const {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
      if (failure_mark_) failure_mark_->store(true);
      return fail("Live translation channel closed");
    }
    state_->queue.push_back(std::move(message));
    wake = std::exchange(state_->wake, {});
  }
  call(std::move(wake));
  return {};
}

LiveSender LiveSender::marking_failures(std::shared_ptr<std::atomic<bool>> mark) const {
  LiveSender copy(*this);
  copy.failure_mark_ = std::move(mark);
  return copy;
}

LiveReceiver& LiveReceiver::operator=(LiveReceiver&& other) noexcept {
  if (this == &other) return *this;
  // Takes over the old channel, so that its destructor closes it on return, as if the receiver had
  // gone.
  LiveReceiver gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}

LiveReceiver::~LiveReceiver() {
  if (!state_) return;
  // Declared before the lock, so the discarded messages are destroyed after the mutex is free.
  std::deque<LiveOutputMessage> discarded;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->wake = {};
  discarded.swap(state_->queue);
}

LiveReceiver::Poll LiveReceiver::poll(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    LiveOutputMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
  }
  if (state_->senders == 0) return Closed{};
  // Stored under the same lock as the queue check, so no post can slip in between and go
  // unannounced.
  state_->wake = std::move(wake);
  return Empty{};
}

std::pair<LiveSender, LiveReceiver> live_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  LiveSender sender(state);
  return {std::move(sender), LiveReceiver(std::move(state))};
}

}  // namespace kivo::commands::live
