/*
 * Turns each public call into one blocking libcurl transfer on a single easy handle that is
 * created on first use and kept for later requests. get, post and post_bytes only choose the
 * method and body kind; exchange does the work under the mutex, from resetting the handle to
 * reading the status. The two callbacks fill the answer's body and reason while the transfer runs,
 * and the numeric status is fetched after it succeeds.
 */
#include "models/inference_sidecar/loopback_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kivo::models {
namespace {

// Global set-up must not race between clients on different threads, so call_once lets one caller
// run it while the others wait.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver a body in several pieces, hence append. Returning any count other than the
// bytes received would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The reason phrase of each status line ("HTTP/1.1 200 OK"); the last one (after an interim
// answer) stays.
std::size_t read_status_line(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    std::string& reason = *static_cast<std::string*>(out);
    reason.clear();
    // For "HTTP/1.1 200 OK" code is 8 and phrase is 12, leaving "OK". "HTTP/1.1 200" has no second
    // space, so the reason stays empty.
    const std::size_t code = rest.find(' ');
    const std::size_t phrase = code == std::string_view::npos ? code : rest.find(' ', code + 1);
    if (phrase != std::string_view::npos) reason = std::string(rest.substr(phrase + 1));
  }
  return size * count;
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Owns the header list for one request. libcurl copies each line but not the list itself, so this
// object must outlive the transfer.
class HeaderList {
 public:
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }
  ~HeaderList() { curl_slist_free_all(list_); }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

LoopbackHttpClient::LoopbackHttpClient(std::chrono::milliseconds limit,
                                       std::optional<std::chrono::milliseconds> connect_limit)
    : limit_(limit), connect_limit_(connect_limit) {}

LoopbackHttpClient::~LoopbackHttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpAnswer> LoopbackHttpClient::get(const std::string& url, std::optional<std::string_view> bearer) {
  return exchange(url, false, Body::none, {}, bearer);
}

Result<HttpAnswer> LoopbackHttpClient::post(const std::string& url, std::optional<std::string_view> json_body,
                                            std::optional<std::string_view> bearer) {
  // An empty JSON string still sends the JSON content type; only an absent body leaves it out.
  return exchange(url, true, json_body ? Body::json : Body::none, json_body.value_or(std::string_view()), bearer);
}

Result<HttpAnswer> LoopbackHttpClient::post_bytes(const std::string& url, std::string_view bytes,
                                                  std::optional<std::string_view> bearer) {
  return exchange(url, true, Body::raw, bytes, bearer);
}

Status LoopbackHttpClient::open() {
  std::lock_guard lock(mutex_);
  return open_locked();
}

// The caller must hold mutex_. It is not recursive, so exchange calls this rather than open().
Status LoopbackHttpClient::open_locked() {
  init_library_once();
  if (handle_ == nullptr) handle_ = curl_easy_init();
  if (handle_ == nullptr) return fail("the HTTP client could not be created");
  return {};
}

std::string LoopbackHttpClient::escape_query_value(std::string_view value) {
  init_library_once();
  // The library's escaping needs no handle; NULL is allowed since 7.82.
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Result<HttpAnswer> LoopbackHttpClient::exchange(const std::string& url, bool post, Body kind, std::string_view body,
                                                std::optional<std::string_view> bearer) {
  std::lock_guard lock(mutex_);
  if (Status opened = open_locked(); !opened) return fail(std::move(opened.error()));
  CURL* curl = static_cast<CURL*>(handle_);
  // Clears the previous request's options, including pointers to its finished locals and its POST
  // mode, but keeps live connections for reuse.
  curl_easy_reset(curl);

  HttpAnswer answer;
  char error_text[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  if (bearer) {
    const std::string_view token = has_control_byte(*bearer) ? std::string_view() : *bearer;
    headers.add("Authorization: Bearer " + std::string(token));
  }
  // No "Expect: 100-continue" round trip for a body.
  headers.add("Expect:");
  if (kind == Body::json) headers.add("Content-Type: application/json");
  // Without this the library labels a POST body as a URL-encoded form.
  if (kind == Body::raw) headers.add("Content-Type:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which are unsafe in a multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  if (connect_limit_) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit_->count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_status_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.reason);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The view need not end in a zero byte and raw bytes may contain zeros, so the length is given
    // explicitly.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The body is not copied and must stay valid until the transfer ends. A null pointer would
    // make libcurl ask a read callback for data, hence "" for an empty body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }

  const CURLcode code = curl_easy_perform(curl);
  // Only transport failures count as errors here; a 404 or 500 reply is returned as an ordinary
  // answer for the caller to judge.
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_text[0] != '\0') {
      text += ": ";
      text += error_text;
    }
    return fail(std::move(text));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace kivo::models
