// An asynchronous mutex for coroutines that all run on one strand: waiting suspends the
// coroutine instead of a thread, and the lock passes to waiters in the order they came.
// Only ever touched from that strand, so it needs no lock of its own.
#pragma once

#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::mesh {

class StrandMutex {
 public:
  // Resumes holding the lock.
  boost::asio::awaitable<void> lock(boost::asio::any_io_executor strand) {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto turn = std::make_shared<boost::asio::steady_timer>(strand, boost::asio::steady_timer::time_point::max());
    waiters_.push_back(turn);
    boost::system::error_code woken;  // the cancel of unlock(): the lock is ours now
    co_await turn->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
  }

  // Hands the lock straight to the longest waiter, so nobody can overtake it.
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
  }

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace kivo::mesh
