// download_pack: one attempt at fetching a pack archive over HTTPS and installing it.
//
// The bytes received so far live in the partial archive M/.<pack>.tar.gz.part and survive a
// failed attempt; the next one re-hashes them (1 MiB reads) and asks only for the rest with
// "Range: bytes=<n>-", accepting a 206 only when its Content-Range continues the same file
// ("bytes <n>-…/<archive size>"). Body chunks go straight to the file and into the running
// SHA-256, so no archive is ever held in memory. The finished archive must have the
// catalogue's length and digest; then it is unpacked (on a thread of its own, off the task
// pool) into a fresh staging folder M/.model-staging-<pack>-<uuid>, checked file by file and
// promoted with rollback (pack_archive.hpp). The staging folder never outlives the attempt.
//
// Time limits: 30 s to connect (TLS included) and 60 s without a single byte end the attempt
// like a transport failure; a slow transfer that keeps delivering is never cut. Redirects are
// followed to https URLs only. Nothing here starts a warm-up.
//
// Events "distribution-progress": start once the staging folder exists, progress at each
// change of whole percent, extracting after the digest matched; complete and error are the
// caller's. Blocking on the calling thread (a task-pool worker); the caller holds the
// download gate, which makes this the only writer of the partial archive and the pack entries.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::distribution {

// `app` may be null (no events). Errors: the URL policy texts; "Unknown pack: <id>";
// "Failed to create models dir: ", "Could not create model staging area: " + OS text;
// "Download request failed for <pack>: " + the client's text (no answer, or none in time);
// "Model server rejected <pack>: HTTP status <code> <reason> for URL <url>" (400 to 599);
// "Model server returned an invalid resume range for <pack>: " + the Content-Range header;
// "Model pack size changed for <pack>: expected N response bytes, server reported M";
// "Download truncated: expected T bytes, got D"; "SHA-256 verification failed for <pack>:
// expected <digest>, got <digest>"; the extraction, file check and promotion texts; a file
// or stream failure as the OS's or the client's text alone. Only the digest mismatch, an
// oversize partial archive and a server ignoring the range delete the partial archive.
Status download_pack(runtime::AppHandle* app, const std::string& pack, const std::string& url);

}  // namespace kivo::distribution
