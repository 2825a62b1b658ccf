#include "commands/distribution/pack_download.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/distribution/download_url.hpp"
#include "commands/distribution/pack_archive.hpp"
#include "commands/distribution/pack_catalogue.hpp"
#include "commands/distribution/progress_events.hpp"
#include "commands/distribution/test_seam.hpp"
#include "platform/file_streams.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/steady_clock.hpp"
#include "platform/threads.hpp"
#include "storage/data_dirs.hpp"
#include "text/hex.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t kRehashChunk = 1024 * 1024;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;
constexpr std::size_t kHashBatch = 1024 * 1024;
constexpr std::size_t kHashDepth = 8;
constexpr std::size_t kExtractStack = 4 * 1024 * 1024;

struct Limits {
  milliseconds connect{30'000};
  milliseconds idle{60'000};
  std::string ca_file;  // empty: the system store
  bool direct = false;  // never through a proxy (the loopback test server)
#if KIVO_DISTRIBUTION_TEST_SEAM
  std::vector<std::string> connect_to;  // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
#endif
};

Limits transfer_limits() {
  Limits limits;
#if KIVO_DISTRIBUTION_TEST_SEAM
  if (const auto* seam = testing::active_pack_seam()) {
    limits.connect = seam->connect_limit;
    limits.idle = seam->idle_limit;
    limits.ca_file = seam->ca_file;
    limits.direct = true;
    limits.connect_to = seam->connect_to;
  }
#endif
  return limits;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &size);
    return text::to_hex_lower(std::span<const std::uint8_t>(digest.data(), size));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of the body on a thread of its own, so hashing overlaps with receiving and the
// download runs at the speed of the network, not of receiving plus hashing. Bytes are copied
// into 1 MiB batches; at most kHashDepth batches wait, so memory stays flat whatever the
// archive's size. Order is kept: one producer, one consumer, a FIFO.
class BackgroundSha {
 public:
  explicit BackgroundSha(Sha256& sha) : sha_(sha) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread: hash on the caller's
    }
  }
  ~BackgroundSha() { finish(); }
  BackgroundSha(const BackgroundSha&) = delete;
  BackgroundSha& operator=(const BackgroundSha&) = delete;

  void feed(const char* data, std::size_t size) {
    if (inline_) {
      sha_.update(data, size);
      return;
    }
    while (size > 0) {
      if (current_.capacity() < kHashBatch) current_.reserve(kHashBatch);
      const std::size_t take = std::min(size, kHashBatch - current_.size());
      current_.append(data, take);
      data += take;
      size -= take;
      if (current_.size() == kHashBatch) push();
    }
  }

  // Hands over what is left and waits until every byte is in the digest.
  void finish() {
    if (inline_ || !worker_.joinable()) return;
    if (!current_.empty()) push();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  void push() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.size() < kHashDepth; });
    queued_.push_back(std::move(current_));
    current_ = spare_.empty() ? std::string() : std::move(spare_.back());
    if (!spare_.empty()) spare_.pop_back();
    current_.clear();
    lock.unlock();
    changed_.notify_all();
  }

  void run() {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !queued_.empty(); });
        if (queued_.empty()) return;
        batch = std::move(queued_.front());
        queued_.pop_front();
      }
      changed_.notify_all();
      sha_.update(batch.data(), batch.size());
      std::lock_guard lock(mutex_);
      if (spare_.size() < kHashDepth) spare_.push_back(std::move(batch));
    }
  }

  Sha256& sha_;
  bool inline_ = false;
  std::string current_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  std::thread worker_;  // last: started once the rest exists
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Paths deleted when the attempt ends in failure; dismissed when it succeeds.
class CleanupList {
 public:
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  void dismiss() { paths_.clear(); }
  ~CleanupList() {
    for (const fs::path& path : paths_) (void)storage::remove_path_if_exists(path);
  }

 private:
  std::vector<fs::path> paths_;
};

#if KIVO_DISTRIBUTION_TEST_SEAM
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
#endif

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// One attempt's transfer: the state the libcurl callbacks share.
struct Transfer {
  runtime::AppHandle* app = nullptr;
  std::string pack;
  fs::path partial;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool resumed = false;
  std::uint64_t last_percent = 0;
  Sha256 sha;
  CURL* curl = nullptr;

  bool decided = false;               // the answer's status and headers have been judged
  std::optional<std::string> error;   // our own reason to end the attempt
  std::optional<platform::OutputStream> out;
  std::optional<BackgroundSha> hasher;  // from the first body byte on
  std::string reason;                 // reason phrase of the last status line
  std::uint64_t written_back = 0;     // file offset up to which writeback has been started
  platform::SteadyTime last_byte{};   // anything received, headers included
  milliseconds idle_limit{};
  bool stalled = false;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::string content_range() const {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
      return {};
    }
    const std::string_view value(header->value != nullptr ? header->value : "");
    return is_visible_ascii(value) ? std::string(value) : std::string();
  }

  std::string status_text(long code) const {
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string url = effective != nullptr ? effective : "";
    if (reason.empty()) return fmt::format("HTTP status {} for URL {}", code, url);
    return fmt::format("HTTP status {} {} for URL {}", code, reason, url);
  }

  // How the answer continues the partial archive; false (with `error` set) ends the attempt.
  bool decide() {
    decided = true;
    const long code = status();
    if (code >= 400 && code <= 599) {
      error = "Model server rejected " + pack + ": " + status_text(code);
      return false;
    }
    if (bytes_done > 0 && code == 206) {
      resumed = true;
      const std::string range = content_range();
      const std::string prefix = fmt::format("bytes {}-", bytes_done);
      const std::string suffix = fmt::format("/{}", bytes_total);
      if (!range.starts_with(prefix) || !range.ends_with(suffix) || range.size() < prefix.size() + suffix.size()) {
        error = "Model server returned an invalid resume range for " + pack + ": " + range;
        return false;
      }
    } else if (bytes_done > 0) {
      // The server ignored the range: its body is the whole archive.
      resumed = false;
      bytes_done = 0;
      sha.reset();
      if (auto removed = storage::remove_path_if_exists(partial); !removed) {
        error = removed.error();
        return false;
      }
    }
    const std::uint64_t expected = bytes_total - bytes_done;
    curl_off_t declared = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) != expected) {
      error = fmt::format("Model pack size changed for {}: expected {} response bytes, server reported {}", pack,
                          expected, declared);
      return false;
    }
    auto opened = platform::OutputStream::open_append(partial);
    if (!opened) {
      error = opened.error().text();
      return false;
    }
    out.emplace(std::move(*opened));
    hasher.emplace(sha);
    written_back = bytes_done;
    last_percent = bytes_done * 100 / bytes_total;
    return true;
  }

  bool take(const char* data, std::size_t size) {
    if (auto written = out->write({data, size}); !written) {
      error = written.error().text();
      return false;
    }
    hasher->feed(data, size);
    bytes_done += size;
    // The final flush of a multi-gigabyte archive would otherwise write it all at once.
    if (bytes_done - written_back >= kWritebackStep) {
      out->start_writeback(written_back, bytes_done - written_back);
      written_back = bytes_done;
    }
    const std::uint64_t percent = bytes_done * 100 / bytes_total;
    if (percent != last_percent) {
      last_percent = percent;
      emit_distribution_progress(app, progress_payload(pack, bytes_done, bytes_total, percent, resumed));
    }
    // A server sending more than the archive would otherwise fill the disk; what came is kept
    // (the next attempt deletes an oversize partial archive).
    if (bytes_done > bytes_total) {
      error = fmt::format("Download truncated: expected {} bytes, got {}", bytes_total, bytes_done);
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_byte = platform::steady_now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t.reason.clear();
    const std::size_t code = line.find(' ');
    const std::size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (phrase != std::string_view::npos) t.reason = std::string(line.substr(phrase + 1));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_byte = platform::steady_now();
  if (t.error) return 0;
  if (!t.decided && !t.decide()) return 0;
  if (!t.take(data, size * count)) return 0;
  return size * count;
}

// Called at least once a second while the transfer runs, also while nothing arrives.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (platform::steady_now() - t.last_byte > t.idle_limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Feeds the partial archive already on disk into the digest.
Status rehash(const fs::path& partial, Sha256& sha) {
  auto in = platform::InputStream::open(partial);
  if (!in) return fail(in.error().text());
  std::vector<char> buffer(kRehashChunk);
  for (;;) {
    auto got = in->read(buffer);
    if (!got) return fail(got.error().text());
    if (*got == 0) break;
    sha.update(buffer.data(), *got);
  }
  return {};
}

// GET the rest of the archive into the partial file; updates `t` as bytes arrive.
Status fetch(Transfer& t, const std::string& url) {
  init_curl_once();
#if KIVO_DISTRIBUTION_TEST_SEAM
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;  // outlives the handle that points at it
#endif
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("Download request failed for " + t.pack + ": the HTTP client could not be created");
  CURL* curl = handle.get();
  t.curl = curl;
  const Limits limits = transfer_limits();
  t.idle_limit = limits.idle;

  char error_text[CURL_ERROR_SIZE] = {};
  const std::string range = fmt::format("{}-", t.bytes_done);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A redirect to plain http (or anything else) is refused, not followed.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (t.bytes_done > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  if (!limits.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.ca_file.c_str());
  if (limits.direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");
#if KIVO_DISTRIBUTION_TEST_SEAM
  for (const std::string& rule : limits.connect_to) {
    curl_slist* longer = curl_slist_append(connect_to.get(), rule.c_str());
    if (longer == nullptr) return fail("Download request failed for " + t.pack + ": the HTTP client could not be created");
    (void)connect_to.release();
    connect_to.reset(longer);
  }
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
#endif
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  t.last_byte = platform::steady_now();
  const CURLcode code = curl_easy_perform(curl);
  if (t.hasher) t.hasher->finish();
  if (t.error) return fail(*t.error);
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(t.stalled ? CURLE_OPERATION_TIMEDOUT : code);
    if (t.stalled) {
      text += fmt::format(": no data received for {} milliseconds", t.idle_limit.count());
    } else if (error_text[0] != '\0') {
      text += ": ";
      text += error_text;
    }
    // Before the first body byte a final answer may still be judged (a rejected status);
    // without one this is a failure to get a response at all.
    const long status = t.status();
    const bool answered = (status >= 200 && status <= 299) || (status >= 400 && status <= 599);
    if (!t.decided && answered && !t.decide()) return fail(*t.error);
    if (!t.decided) return fail("Download request failed for " + t.pack + ": " + text);
    return fail(text);
  }
  // An answer without a body never reached on_body.
  if (!t.decided && !t.decide()) return fail(*t.error);
  if (t.hasher) t.hasher->finish();
  if (auto synced = t.out->sync(); !synced) return fail(synced.error().text());
  if (auto closed = t.out->close(); !closed) return fail(closed.error().text());
  return {};
}

// The extraction on a thread of its own, so the long file-bound work does not add to what the
// task pool's workers carry; the download waits for it.
Status extract_off_pool(const fs::path& archive, const fs::path& staging) {
  Status result = fail("Extraction task failed: it did not run");
  auto ran = platform::run_on_new_thread("kivo-extract", kExtractStack, [&] {
    try {
      result = extract_pack_archive(archive, staging);
    } catch (const std::exception& e) {
      result = fail(std::string("Extraction task failed: ") + e.what());
    } catch (...) {
      result = fail("Extraction task failed: unknown exception");
    }
  });
  if (!ran) return fail("Extraction task failed: " + ran.error().text());
  return result;
}

}  // namespace

Status download_pack(runtime::AppHandle* app, const std::string& pack, const std::string& url) {
  if (auto valid = validate_download_url(url); !valid) return valid;
  auto spec = pack_spec(pack);
  if (!spec) return fail(std::move(spec.error()));

  const fs::path models = storage::models_dir();
  if (auto made = platform::make_directories(models); !made) {
    return fail("Failed to create models dir: " + made.error().text());
  }
  const fs::path partial = models / ("." + pack + ".tar.gz.part");
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail("Could not create model staging area: " + uuid.error().text());
  const fs::path staging = models / (".model-staging-" + pack + "-" + *uuid);
  if (auto made = platform::make_new_directory(staging); !made) {
    return fail("Could not create model staging area: " + made.error().text());
  }

  CleanupList cleanup;
  cleanup.add(staging);
  emit_distribution_progress(app, start_payload(pack));

  Transfer t;
  t.app = app;
  t.pack = pack;
  t.partial = partial;
  t.bytes_total = spec->archive_size;
  if (auto existing = platform::file_status(partial)) {
    if (existing->size > t.bytes_total) {
      if (auto removed = storage::remove_path_if_exists(partial); !removed) return removed;
    } else if (existing->size > 0) {
      t.bytes_done = existing->size;
      if (auto hashed = rehash(partial, t.sha); !hashed) return hashed;
    }
  }

  if (t.bytes_done != t.bytes_total) {
    if (auto fetched = fetch(t, url); !fetched) return fetched;
  }
  if (t.bytes_done != t.bytes_total) {
    return fail(fmt::format("Download truncated: expected {} bytes, got {}", t.bytes_total, t.bytes_done));
  }

  const std::string digest = t.sha.hex();
  if (!equal_ignoring_ascii_case(digest, spec->archive_sha256)) {
    (void)storage::remove_path_if_exists(partial);
    (void)storage::remove_path_if_exists(staging);
    return fail("SHA-256 verification failed for " + pack + ": expected " + spec->archive_sha256 + ", got " + digest);
  }

  emit_distribution_progress(app, extracting_payload(pack));
  if (auto extracted = extract_off_pool(partial, staging); !extracted) return extracted;
  if (auto verified = verify_pack_files(staging, *spec); !verified) return verified;
  if (auto promoted = promote_staged_pack(models, staging, *spec); !promoted) return promoted;

  if (auto removed = storage::remove_path_if_exists(partial); !removed) return removed;
  if (auto removed = storage::remove_path_if_exists(staging); !removed) return removed;
  cleanup.dismiss();
  return {};
}

}  // namespace kivo::distribution
