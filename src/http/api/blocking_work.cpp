#include "http/api/blocking_work.hpp"

namespace kivo::http::api {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(2);  // never joined: requests may still wait on it at exit
  return *pool;
}

// The services behind the model calls take one request at a time or share their cores, so
// more threads would only wait there; these let a few sessions' calls be under way at once.
boost::asio::thread_pool& model_pool() {
  static auto* pool = new boost::asio::thread_pool(4);  // never joined, as above
  return *pool;
}

}  // namespace kivo::http::api
