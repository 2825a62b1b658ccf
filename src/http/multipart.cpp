/*
 * Reads a multipart/form-data body that is already whole in memory, one part at a time.
 * multipart_boundary takes the boundary from a Content-Type value, and a MultipartForm given that
 * boundary walks the body with a forward cursor, pos_, and a state that says whether it stands at
 * a delimiter or in a part's content. next_part parses the headers of the next part; the caller
 * then either takes the bytes with read_content or calls next_part again to skip them. A parse
 * error is kept in the form and returned again by later calls. read_multipart_file runs this loop
 * for an upload and takes the first part named "file".
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivo::http {

namespace {

// The CRLF belongs to the delimiter, not to the content before it: with boundary XY, "hi\r\n--XY"
// ends a part whose content is "hi".
constexpr std::string_view kDelimiterLead = "\r\n--";
constexpr std::size_t kMaxBoundary = 70;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// Changes A to Z alone, whatever the locale, so bytes of non-ASCII text pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal takes its length from `a` and would read past a
  // shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

struct Parameter {
  std::string name;  // lower-cased
  std::string value;
};

// The `; name=value` list after a media or disposition type (`text` starts at the first ";" or
// is empty). Values are tokens, or quoted strings whose backslash escapes are undone; empty
// entries and a final ";" are let through, a name given twice is not.
Result<std::vector<Parameter>> parse_parameters(std::string_view text) {
  std::vector<Parameter> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_ows = [&] {
    while (i < n && is_ows(text[i])) ++i;
  };
  for (;;) {
    skip_ows();
    if (i == n) return out;
    if (text[i] != ';') return fail("expected `;` between parameters");
    ++i;
    skip_ows();
    if (i == n) return out;
    // The second ";" is left in place for the next round to take as its separator, so ";;a=1"
    // yields just a=1.
    if (text[i] == ';') continue;
    const std::size_t name_start = i;
    while (i < n && is_tchar(text[i])) ++i;
    if (i == name_start) return fail("parameter without a name");
    Parameter p{lowered(text.substr(name_start, i - name_start)), {}};
    skip_ows();
    if (i == n || text[i] != '=') return fail(fmt::format("parameter `{}` without a value", p.name));
    ++i;
    skip_ows();
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last byte escapes nothing; leaving the loop with `closed` still
          // false reports the value as unterminated.
          if (i == n) break;
          c = text[i++];
        }
        // An escaped character lands here without being tested as a closing quote, so "a\"b" in
        // quotes becomes a"b. Whatever follows the closing quote must be blanks, a ";" or the end,
        // which the next round checks.
        p.value += c;
      }
      if (!closed) return fail(fmt::format("unterminated quoted value of `{}`", p.name));
    } else {
      // An unquoted value runs to the next ";" and loses its outer blanks: `filename=my file ;
      // x=1` gives "my file". It may be empty.
      const std::size_t value_start = i;
      while (i < n && text[i] != ';') ++i;
      p.value = std::string(trim_ows(text.substr(value_start, i - value_start)));
    }
    for (const Parameter& seen : out) {
      if (seen.name == p.name) return fail(fmt::format("repeated parameter `{}`", p.name));
    }
    out.push_back(std::move(p));
  }
}

// `name` must be given in lower case, since the stored names are. The pointer refers into `params`
// and is good only while that vector lives unchanged.
const Parameter* find_parameter(const std::vector<Parameter>& params, std::string_view name) {
  for (const Parameter& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The type before the first ";" and the parameters after it.
struct TypedValue {
  std::string_view type;
  std::string_view parameters;
};

TypedValue split_type(std::string_view value) {
  const std::size_t semi = value.find(';');
  if (semi == std::string_view::npos) return {trim_ows(value), {}};
  // The parameters keep their leading ";", which parse_parameters expects: `form-data; name="a"`
  // splits into `form-data` and `; name="a"`. Both are views into `value`.
  return {trim_ows(value.substr(0, semi)), value.substr(semi)};
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const TypedValue typed = split_type(content_type);
  if (!iequals(typed.type, "multipart/form-data")) return std::nullopt;
  auto params = parse_parameters(typed.parameters);
  if (!params) return std::nullopt;
  const Parameter* boundary = find_parameter(*params, "boundary");
  if (boundary == nullptr) return std::nullopt;
  const std::string& b = boundary->value;
  // No boundary character is a CR, which is what keeps the delimiter search linear.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return std::nullopt;
  if (!std::all_of(b.begin(), b.end(), is_boundary_char)) return std::nullopt;
  return b;
}

MultipartForm::MultipartForm(std::string_view body, std::string boundary, bool body_too_large, MultipartLimits limits)
    : body_(body), boundary_(std::move(boundary)), body_too_large_(body_too_large), limits_(limits) {}

// The next CRLF "--" boundary at or after `from`. Bytes that match a boundary's start hold no
// CR, so the next candidate begins past them: every byte is compared a bounded number of
// times, however the body repeats near-boundaries.
std::size_t MultipartForm::find_delimiter(std::size_t from) const {
  const std::size_t b = boundary_.size();
  for (;;) {
    const std::size_t at = body_.find(kDelimiterLead, from);
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t tail = at + kDelimiterLead.size();
    std::size_t k = 0;
    while (k < b && tail + k < body_.size() && body_[tail + k] == boundary_[k]) ++k;
    if (k == b) return at;
    // With boundary ab and body "\r\n--a\r\n--ab", the try at 0 matches one character and fails at
    // the CR; the search resumes at 1 and finds the delimiter at 5.
    from = at + 1;
  }
}

// Makes the error permanent: the state becomes failed and the reason is stored for later calls. It
// hides kivo::fail inside the class, so helpers that merely report an error name that one in full
// and leave the state to their caller.
Result<std::optional<MultipartPart>> MultipartForm::fail(std::string reason) {
  state_ = State::failed;
  error_ = reason;
  return tl::unexpected(std::move(reason));
}

// At the byte after a boundary: "--" closes the form, padding and CRLF open a part.
Status MultipartForm::after_delimiter() {
  // Tested before padding is skipped, so the closing "--" must touch the boundary. Whatever
  // follows it is never looked at.
  if (body_.substr(pos_, 2) == "--") {
    state_ = State::done;
    return {};
  }
  while (pos_ < body_.size() && is_ows(body_[pos_])) ++pos_;
  if (body_.substr(pos_, 2) == "\r\n") {
    pos_ += 2;
    return {};
  }
  return kivo::fail(pos_ >= body_.size() ? "body ends after a boundary" : "unexpected characters after a boundary");
}

Result<MultipartPart> MultipartForm::read_headers() {
  // The budget is counted afresh for each part and includes line ends and the closing blank line.
  // With pos_ at 100 and a limit of 50, the last CRLF must end by offset 150.
  const std::size_t budget_end = std::min(body_.size(), pos_ + limits_.max_header_bytes);
  // The window starts at 0 rather than at pos_, so offsets found in it are also offsets in body_.
  const std::string_view window = body_.substr(0, budget_end);
  MultipartPart part;
  bool seen_disposition = false;
  bool seen_type = false;
  for (;;) {
    const std::size_t eol = window.find("\r\n", pos_);
    if (eol == std::string_view::npos) {
      if (budget_end == body_.size()) return kivo::fail("body ends inside part headers");
      return kivo::fail(fmt::format("part headers longer than {} bytes", limits_.max_header_bytes));
    }
    const std::string_view line = body_.substr(pos_, eol - pos_);
    pos_ = eol + 2;
    // The blank line ends the headers and pos_ already stands past it, on the first byte of
    // content.
    if (line.empty()) return part;
    if (is_ows(line.front())) return kivo::fail("folded part header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return kivo::fail("part header line without a name");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return kivo::fail("malformed part header name");
    const std::string_view value = trim_ows(line.substr(colon + 1));
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
      // below 0x20, refusing UTF-8 file names.
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\t') || u == 0x7f;
    });
    if (control) return kivo::fail("control character in a part header");
    if (iequals(name, "content-disposition")) {
      if (seen_disposition) return kivo::fail("repeated Content-Disposition header");
      seen_disposition = true;
      const TypedValue typed = split_type(value);
      auto params = parse_parameters(typed.parameters);
      if (!params) return kivo::fail("malformed Content-Disposition: " + params.error());
      // Another disposition type is no form field: the part stays nameless and is skipped.
      if (!iequals(typed.type, "form-data")) continue;
      if (const Parameter* p = find_parameter(*params, "name")) part.name = p->value;
      if (const Parameter* p = find_parameter(*params, "filename")) part.file_name = p->value;
    } else if (iequals(name, "content-type")) {
      if (seen_type) return kivo::fail("repeated Content-Type header");
      seen_type = true;
      part.content_type = std::string(value);
    }
  }
}

// Returns a part, an empty optional once the closing delimiter has been passed, or an error. Each
// call first brings the cursor to just after a delimiter, by a route that depends on the state,
// and then goes through the same steps.
Result<std::optional<MultipartPart>> MultipartForm::next_part() {
  switch (state_) {
    case State::failed:
      return tl::unexpected(error_);
    case State::done:
      return std::optional<MultipartPart>();
    case State::start: {
      // A body may open with the boundary directly, so the lead is compared without its CRLF: for
      // boundary XY the cursor lands at 2 + 2 = 4. Otherwise text before the first full delimiter
      // is skipped.
      const std::string_view opening = std::string_view(kDelimiterLead).substr(2);
      if (body_.starts_with(opening) && body_.substr(opening.size(), boundary_.size()) == boundary_) {
        pos_ = opening.size() + boundary_.size();
      } else {
        const std::size_t at = find_delimiter(0);
        if (at == std::string_view::npos) return fail("no opening boundary");
        pos_ = at + kDelimiterLead.size() + boundary_.size();
      }
      state_ = State::delimiter;
      break;
    }
    // The caller did not read the last part, so its content is passed over here.
    case State::content: {
      const std::size_t at = find_delimiter(pos_);
      if (at == std::string_view::npos) return fail("closing boundary missing");
      pos_ = at + kDelimiterLead.size() + boundary_.size();
      state_ = State::delimiter;
      break;
    }
    // read_content has already moved the cursor past the delimiter.
    case State::delimiter:
      break;
  }
  if (auto s = after_delimiter(); !s) return fail(std::move(s.error()));
  if (state_ == State::done) return std::optional<MultipartPart>();
  // Counted after the closing delimiter has been ruled out and before headers are read: with a
  // limit of 2, two parts and a close succeed, and a third part fails unparsed.
  if (++parts_ > limits_.max_parts) return fail(fmt::format("more than {} parts", limits_.max_parts));
  auto part = read_headers();
  if (!part) return fail(std::move(part.error()));
  state_ = State::content;
  return std::optional<MultipartPart>(std::move(*part));
}

// Gives the open part's bytes as a view into the body, to be used while the body lives. It works
// once per part, because it moves on to the next delimiter.
Result<std::string_view> MultipartForm::read_content() {
  if (state_ == State::failed) return tl::unexpected(error_);
  // A call out of turn is reported without failing the form, so next_part can still go on.
  if (state_ != State::content) return kivo::fail("no part is open");
  const std::size_t at = find_delimiter(pos_);
  if (at == std::string_view::npos) {
    (void)fail("closing boundary missing");
    return tl::unexpected(error_);
  }
  const std::string_view content = body_.substr(pos_, at - pos_);
  pos_ = at + kDelimiterLead.size() + boundary_.size();
  state_ = State::delimiter;
  return content;
}

Result<UploadedFile> read_multipart_file(MultipartForm& form) {
  // Checked first because an oversized body arrives empty and would otherwise be reported as
  // lacking an opening boundary.
  if (form.body_too_large()) return fail("Unable to read uploaded file: length limit exceeded");
  for (;;) {
    auto part = form.next_part();
    if (!part) return fail("Invalid multipart data: " + part.error());
    // The outer result holds, but the inner optional is empty: the form ended without a part named
    // "file".
    if (!*part) return fail("No file was provided");
    if ((*part)->name != "file") continue;
    auto content = form.read_content();
    if (!content) return fail("Unable to read uploaded file: " + content.error());
    // The content is copied, so the upload no longer depends on the request body. The default name
    // stands in for a missing filename; an empty one, `filename=""`, is kept as it is.
    return UploadedFile{(*part)->file_name.value_or("attachment.bin"), std::string(*content)};
  }
}

}  // namespace kivo::http
