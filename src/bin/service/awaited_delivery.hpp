// The services' form of http::await_value (http/awaited_delivery.hpp): the value handed over
// is a Result. Any coroutine on an asio executor.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/awaited_delivery.hpp"
#include "platform/result.hpp"

namespace kivo::service {

template <class T>
using Deliver = http::DeliverValue<Result<T>>;

template <class T, class Start>
boost::asio::awaitable<Result<T>> await_delivery(Start start) {
  return http::await_value<Result<T>>(std::move(start));
}

}  // namespace kivo::service
