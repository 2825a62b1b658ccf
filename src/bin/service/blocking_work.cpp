#include "bin/service/blocking_work.hpp"

namespace kivo::service {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(2);  // never joined: requests may still wait on it at exit
  return *pool;
}

}  // namespace kivo::service
