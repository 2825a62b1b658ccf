#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace kivo::platform {
namespace {

// Where the system sets no limit at all, a figure that still leaves every cap derived from it
// meaningful.
constexpr std::size_t kUnlimited = 1u << 20;

std::size_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY || value > kUnlimited) return kUnlimited;
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnlimited;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_count(limit.rlim_cur);
}

std::size_t descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnlimited;
  return as_count(limit.rlim_cur);
}

}  // namespace kivo::platform
