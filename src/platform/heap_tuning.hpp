// How the process's heap treats large blocks (recordings, WAV answers and their base64 texts,
// a few MB each and many at once when several devices speak together).
#pragma once

namespace kivo::platform {

// Blocks of 128 KiB and more get mappings of their own, handed back to the system as soon as
// they are freed. Left to itself, the C library raises that limit after the first such block
// is freed, and later ones land in the per-thread heaps, which keep freed space: resident
// memory then grows by a whole burst and stays there. Call once, early in main.
void release_large_blocks_promptly();

}  // namespace kivo::platform
