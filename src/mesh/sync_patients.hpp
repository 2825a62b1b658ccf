// The patients of the hub's "sync": every readable patient file of the data directory, as
// stored, in the order the listing yields them, each as its compact JSON text.
//
// Each new hub connection gets the whole store, so the texts are kept between connections,
// one per patient file, keyed by the file's identity (inode, size, modification time). Every
// call lists the directory and looks at each file's identity afresh, then reads and decrypts
// only the files that are new or whose identity moved: a file replaced, rewritten or removed
// by anyone, this program or another, shows at the next "sync".
//
// Stale copies: a file rewritten in place within one tick of the file system's clock can keep
// its identity. A text is therefore kept only when its file's modification time was at least
// platform::kCoarseClockNs old when the identity was taken; a younger one is read again at
// every call until it is old enough.
//
// What is kept is the clear text of the records the hub would otherwise decrypt at every
// connection: at most kKeptTextBytes of it. Past that the remaining files are read at each
// call and not kept, so the memory stays bounded whatever the store holds. Texts of files that
// left the directory, or that no longer read, are dropped at the next call. Nothing kept ever
// goes to a log; the only log line is the warning naming an unreadable file and why.
//
// The cache follows data_dir(): a different directory starts it afresh. Any thread; one lock,
// held for the whole call (only the hub's sync builders call it), never while any other lock
// is wanted.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kivo::mesh {

// About 13,000 records of the 10 KB a treated casualty's file holds: a mass-casualty store is
// kept whole, and a store of larger records still costs no more than this.
inline constexpr std::size_t kKeptTextBytes = 128u << 20;

struct SyncPatients {
  // One patient document's compact JSON per readable file, in listing order; shared with the
  // cache, never changed.
  std::vector<std::shared_ptr<const std::string>> texts;
  std::size_t bytes = 0;  // the sum of the texts' sizes
};

SyncPatients read_sync_patients();

// The bytes of record text kept now.
std::size_t kept_sync_patient_bytes();

}  // namespace kivo::mesh
