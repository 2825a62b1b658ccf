#include "models/inference_sidecar/loopback_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kivo::models {
namespace {

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

class HeaderList {
 public:
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }
  ~HeaderList() { curl_slist_free_all(list_); }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

LoopbackHttpClient::LoopbackHttpClient(std::chrono::milliseconds limit) : limit_(limit) {}

LoopbackHttpClient::~LoopbackHttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpAnswer> LoopbackHttpClient::get(const std::string& url, std::optional<std::string_view> bearer) {
  return exchange(url, false, std::nullopt, bearer);
}

Result<HttpAnswer> LoopbackHttpClient::post(const std::string& url, std::optional<std::string_view> json_body,
                                            std::optional<std::string_view> bearer) {
  return exchange(url, true, json_body, bearer);
}

Result<HttpAnswer> LoopbackHttpClient::exchange(const std::string& url, bool post, std::optional<std::string_view> body,
                                                std::optional<std::string_view> bearer) {
  std::lock_guard lock(mutex_);
  init_library_once();
  if (handle_ == nullptr) handle_ = curl_easy_init();
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return fail("the HTTP client could not be created");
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
  if (body) headers.add("Content-Type: application/json");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string_view data = body.value_or(std::string_view());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.empty() ? "" : data.data());
  }

  const CURLcode code = curl_easy_perform(curl);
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
