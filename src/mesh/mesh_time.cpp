/*
 * Forwards the text forms to the shared time helpers and computes the epoch seconds itself.
 */
#include "mesh/mesh_time.hpp"

#include "text/local_time.hpp"

namespace kivo::mesh {

std::string registry_time_text(SystemTime t) { return text::utc_rfc3339(t); }

std::int64_t unix_seconds(SystemTime t) {
  // Floor rounds towards the past: half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string local_digits_timestamp(SystemTime t) { return text::local_digits_timestamp(t); }

std::string local_clock_time(SystemTime t) { return text::local_clock_time(t); }

std::string local_nanos_timestamp(SystemTime t) { return text::local_compact_nanos_timestamp(t); }

}  // namespace kivo::mesh
