#include "bin/inference/stream_events.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::inference {

namespace asio = boost::asio;

namespace detail {

using EventHandler = asio::any_completion_handler<void(std::optional<StreamEvent>)>;

// A task suspended in next(): its handler and its executor, kept busy so the executor's
// run() does not return while the task waits on the worker.
struct Waiter {
  EventHandler handler;
  asio::any_io_executor work;
};

// Completes a waiter on its own executor. The cancellation slot is cleared there, before the
// handler runs, never inside a cancellation callback. The executor that keeps the context busy
// travels with the handler and is let go on the context's own thread: released here, after the
// post, it could reach a context the answer has already let its owner tear down.
void complete(Waiter waiter, std::optional<StreamEvent> value) {
  const asio::any_io_executor target = asio::prefer(waiter.work, asio::execution::outstanding_work.untracked);
  asio::post(target, [work = std::move(waiter.work), handler = std::move(waiter.handler),
                      value = std::move(value)]() mutable {
    asio::cancellation_slot slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(value));
  });
}

struct EventChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<StreamEvent> queue;
  int senders = 0;
  bool receiver_alive = true;
  std::optional<Waiter> waiter;
};

// The channels with a task waiting on one execution context. When that context shuts down
// (a runtime torn down while a generation still runs), its waiting tasks are taken out of
// their channels and dropped with it, so the worker's next send finds no waiter and never
// posts to a context that is gone.
class PendingWaiters : public asio::execution_context::service {
 public:
  using key_type = PendingWaiters;
  static inline asio::execution_context::id id;

  explicit PendingWaiters(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<EventChannel>& channel) {
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [](const std::weak_ptr<EventChannel>& c) { return c.expired(); });
    channels_.push_back(channel);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<EventChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      channels.swap(channels_);
    }
    for (const std::weak_ptr<EventChannel>& weak : channels) {
      std::shared_ptr<EventChannel> channel = weak.lock();
      if (!channel) continue;
      std::optional<Waiter> dropped;
      {
        std::lock_guard lock(channel->mutex);
        dropped.swap(channel->waiter);
      }
      // Destroying the handler destroys the waiting task (and its receiver) outside the lock.
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<EventChannel>> channels_;
};

struct SenderHold {
  explicit SenderHold(std::shared_ptr<EventChannel> c) : channel(std::move(c)) {
    std::lock_guard lock(channel->mutex);
    ++channel->senders;
  }
  ~SenderHold() {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(channel->mutex);
      if (--channel->senders == 0) {
        waiter.swap(channel->waiter);
        channel->changed.notify_all();
      }
    }
    if (waiter) complete(std::move(*waiter), std::nullopt);
  }
  SenderHold(const SenderHold&) = delete;
  SenderHold& operator=(const SenderHold&) = delete;
  std::shared_ptr<EventChannel> channel;
};

}  // namespace detail

namespace {

std::atomic<bool> g_observed{false};
std::mutex g_observer_mutex;
std::function<void(const StreamEvent&)> g_observer;

void observe(const StreamEvent& event) {
  if (!g_observed.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_observer_mutex);
  if (g_observer) g_observer(event);
}

}  // namespace

ScopedSendObserver::ScopedSendObserver(std::function<void(const StreamEvent&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
  g_observed.store(true);
}

ScopedSendObserver::~ScopedSendObserver() {
  std::lock_guard lock(g_observer_mutex);
  g_observed.store(false);
  g_observer = nullptr;
}

bool EventSender::send(StreamEvent event) const {
  if (!hold_) return false;
  observe(event);
  detail::EventChannel& channel = *hold_->channel;
  std::optional<detail::Waiter> waiter;
  {
    std::lock_guard lock(channel.mutex);
    if (!channel.receiver_alive) return false;
    if (channel.waiter) {
      waiter.swap(channel.waiter);
    } else {
      channel.queue.push_back(std::move(event));
      channel.changed.notify_all();
      return true;
    }
  }
  detail::complete(std::move(*waiter), std::move(event));
  return true;
}

bool EventSender::receiver_alive() const {
  if (!hold_) return false;
  std::lock_guard lock(hold_->channel->mutex);
  return hold_->channel->receiver_alive;
}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept : channel_(std::move(other.channel_)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
  if (!channel_) return;
  std::optional<detail::Waiter> waiter;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->queue.clear();
    waiter.swap(channel_->waiter);
    channel_->changed.notify_all();
  }
  if (waiter) detail::complete(std::move(*waiter), std::nullopt);
}

std::optional<StreamEvent> EventReceiver::try_next() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  StreamEvent event = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return event;
}

std::optional<StreamEvent> EventReceiver::next_blocking() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] {
    return !channel_->queue.empty() || channel_->senders == 0 || !channel_->receiver_alive;
  });
  if (channel_->queue.empty()) return std::nullopt;
  StreamEvent event = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return event;
}

asio::awaitable<std::optional<StreamEvent>> EventReceiver::next() {
  std::shared_ptr<detail::EventChannel> channel = channel_;
  if (!channel) co_return std::nullopt;
  {
    std::lock_guard lock(channel->mutex);
    if (!channel->queue.empty()) {
      StreamEvent event = std::move(channel->queue.front());
      channel->queue.pop_front();
      co_return event;
    }
    if (channel->senders == 0 || !channel->receiver_alive) co_return std::nullopt;
  }
  auto initiate = [channel](auto handler) {
    asio::any_io_executor work =
        asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                     asio::execution::outstanding_work.tracked);
    detail::Waiter waiter{detail::EventHandler(std::move(handler)), std::move(work)};
    // The type-erased handler forwards its caller's cancellation to a slot of its own; that
    // slot is the one to fill here and to clear at completion.
    asio::cancellation_slot slot = waiter.handler.get_cancellation_slot();
    std::optional<StreamEvent> ready;
    bool finished = false;
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->queue.empty()) {
        ready = std::move(channel->queue.front());
        channel->queue.pop_front();
        finished = true;
      } else if (channel->senders == 0 || !channel->receiver_alive) {
        finished = true;
      } else {
        if (slot.is_connected()) {
          std::weak_ptr<detail::EventChannel> weak = channel;
          slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            std::shared_ptr<detail::EventChannel> c = weak.lock();
            if (!c) return;
            std::optional<detail::Waiter> taken;
            {
              std::lock_guard lock(c->mutex);
              taken.swap(c->waiter);
            }
            if (taken) detail::complete(std::move(*taken), std::nullopt);
          });
        }
        asio::execution_context& context = asio::query(waiter.work, asio::execution::context);
        channel->waiter.emplace(std::move(waiter));
        asio::use_service<detail::PendingWaiters>(context).add(channel);
        return;
      }
    }
    if (finished) detail::complete(std::move(waiter), std::move(ready));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<StreamEvent>)>(
      std::move(initiate), asio::use_awaitable);
}

EventChannelPair make_event_channel() {
  auto channel = std::make_shared<detail::EventChannel>();
  auto hold = std::make_shared<detail::SenderHold>(channel);
  return EventChannelPair{EventSender(std::move(hold)), EventReceiver(std::move(channel))};
}

}  // namespace kivo::inference
