// Feeds arbitrary bytes to the multipart/form-data reader. The first line, when there is one,
// is taken as a Content-Type value; the rest is the body, read with its boundary or with "XyZ".
// Aborts when:
// - a part's content is not a piece of the body, or more parts come out than the limit allows;
// - reading every part's content and skipping every part see different parts or end
//   differently (skipping and reading must find the same boundaries);
// - an error does not stay for the next call;
// - read_multipart_file's file is not what walking the parts finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace {

using namespace kivo::http;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Walk {
  std::vector<MultipartPart> parts;
  std::vector<std::string_view> contents;  // of the parts read, in order
  std::optional<std::string> error;
};

bool same(const MultipartPart& a, const MultipartPart& b) {
  return a.name == b.name && a.file_name == b.file_name && a.content_type == b.content_type;
}

Walk walk(std::string_view body, const std::string& boundary, MultipartLimits limits, bool read) {
  Walk w;
  MultipartForm form(body, boundary, false, limits);
  for (;;) {
    auto part = form.next_part();
    if (!part) {
      w.error = part.error();
      break;
    }
    if (!*part) break;
    w.parts.push_back(**part);
    if (w.parts.size() > limits.max_parts) die("more parts than the limit", body);
    if (!read) continue;
    auto content = form.read_content();
    if (!content) {
      w.error = content.error();
      break;
    }
    if (content->data() < body.data() || content->data() + content->size() > body.data() + body.size()) {
      die("content outside the body", body);
    }
    w.contents.push_back(*content);
  }
  if (w.error) {
    auto again = form.next_part();
    if (again || again.error() != *w.error) die("error did not stay", *w.error);
  }
  return w;
}

void check(std::string_view body, const std::string& boundary, MultipartLimits limits) {
  const Walk reading = walk(body, boundary, limits, true);
  const Walk skipping = walk(body, boundary, limits, false);
  if (reading.error != skipping.error) die("reading and skipping end differently", reading.error.value_or("(end)"));
  if (reading.parts.size() != skipping.parts.size()) die("reading and skipping see different part counts", body);
  for (std::size_t i = 0; i < reading.parts.size(); ++i) {
    if (!same(reading.parts[i], skipping.parts[i])) die("reading and skipping see different parts", body);
  }

  MultipartForm form(body, boundary, false, limits);
  auto file = read_multipart_file(form);
  std::size_t index = 0;
  while (index < reading.parts.size() && reading.parts[index].name != "file") ++index;
  if (file) {
    if (index >= reading.contents.size()) die("a file where walking finds none", body);
    if (file->bytes != reading.contents[index]) die("file bytes differ from the part's content", body);
    if (file->file_name != reading.parts[index].file_name.value_or("attachment.bin")) die("file name differs", body);
  } else if (index < reading.contents.size()) {
    die("no file where walking finds one", file.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string boundary = "XyZ";
  const std::size_t nl = input.find('\n');
  if (nl != std::string_view::npos && nl < 200) {
    if (auto found = multipart_boundary(input.substr(0, nl))) {
      if (found->empty() || found->size() > 70 || found->find('\r') != std::string::npos) die("unusable boundary", *found);
      boundary = std::move(*found);
      input.remove_prefix(nl + 1);
    }
  }
  check(input, boundary, MultipartLimits{});
  check(input, boundary, MultipartLimits{.max_parts = 3, .max_header_bytes = 64});
  return 0;
}
