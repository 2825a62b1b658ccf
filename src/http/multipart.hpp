// A bounded reader of multipart/form-data bodies (parts separated by "--" boundary lines,
// each with its own header block), over a body the server layer already holds in memory.
//
// - The form is read part by part, on demand: a part's content is found only when it is read
//   or skipped, and nothing after the part a caller stops at is looked at.
// - Hostile input stays linear: at most `max_parts` parts, at most `max_header_bytes` of
//   header block per part, and the boundary search never scans a byte more than a few times.
// - Part headers: Content-Disposition ("form-data" with `name` and `filename`) and
//   Content-Type are read, every other header is skipped. `filename*` is ignored: form clients
//   send the plain `filename` (UTF-8) and nothing else. Names and file names are given exactly
//   as sent, after quoted-string unescaping; they are not checked as UTF-8.
// - Lines end in CRLF; folded header lines and control characters in a header are refused.
//
// A form borrows its body: the body must outlive the form. One form serves one request on one
// thread; the functions here keep no other state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::http {

// The boundary of a Content-Type value "multipart/form-data; boundary=..." (type and parameter
// names in any letter case, the value a token or a quoted string of 1 to 70 of the characters
// a boundary may have); none for any other value.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartLimits {
  std::size_t max_parts = 256;
  std::size_t max_header_bytes = 16 * 1024;
};

struct MultipartPart {
  std::optional<std::string> name;       // none: no form-data Content-Disposition or no `name`
  std::optional<std::string> file_name;  // the `filename` parameter
  std::optional<std::string> content_type;
};

class MultipartForm {
 public:
  // `body_too_large`: the server layer dropped a body over its limit, so `body` is empty and
  // no part of it can be read.
  MultipartForm(std::string_view body, std::string boundary, bool body_too_large = false, MultipartLimits limits = {});

  // The headers of the next part (the current one's content is skipped unread); none once the
  // closing boundary is reached. The error is the parser's reason, and stays for later calls.
  Result<std::optional<MultipartPart>> next_part();

  // The content of the part next_part last gave, up to the line break before the next
  // boundary. Fails when that boundary never comes.
  Result<std::string_view> read_content();

  bool body_too_large() const { return body_too_large_; }

 private:
  enum class State { start, content, delimiter, done, failed };

  std::size_t find_delimiter(std::size_t from) const;
  Result<std::optional<MultipartPart>> fail(std::string reason);
  Status after_delimiter();
  Result<MultipartPart> read_headers();

  std::string_view body_;
  std::string boundary_;
  bool body_too_large_;
  MultipartLimits limits_;
  State state_ = State::start;
  std::size_t pos_ = 0;
  std::size_t parts_ = 0;
  std::string error_;
};

struct UploadedFile {
  std::string file_name;
  std::string bytes;
};

// The form's part named exactly "file": its file name as sent ("attachment.bin" when the part
// has none) and its bytes; the parts before it are skipped, those after it not read. Fails
// with "Invalid multipart data: <reason>", "No file was provided" or "Unable to read uploaded
// file: <reason>" (a body over the server's limit is "length limit exceeded").
Result<UploadedFile> read_multipart_file(MultipartForm& form);

}  // namespace kivo::http
