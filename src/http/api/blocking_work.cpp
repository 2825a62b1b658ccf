#include "http/api/blocking_work.hpp"

namespace kivo::http::api {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(2);  // never joined: requests may still wait on it at exit
  return *pool;
}

}  // namespace kivo::http::api
