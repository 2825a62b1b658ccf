#include "platform/heap_tuning.hpp"

#include <malloc.h>

namespace kivo::platform {

void release_large_blocks_promptly() {
  // Setting the threshold also turns off the C library's moving of it (and of the trim limit).
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace kivo::platform
