// The multipart/form-data reader: boundaries from Content-Type, the parts of a form in order,
// the one uploaded file, and the bounds that keep hostile forms cheap.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::http {
namespace {

using namespace std::string_literals;

// An empty `boundary` means the Content-Type must be refused. A refused header and a usable
// boundary are thus compared in one step, as two optionals.
struct BoundaryCase {
  std::string content_type;
  std::optional<std::string> boundary;
};

TEST(MultipartBoundary, OnlyFormDataWithAUsableBoundary) {
  // Seventy characters is the longest boundary taken. The list uses this string once as it stands
  // and once with one more `b`, so both sides of the limit are checked.
  const std::string seventy(70, 'b');
  const std::vector<BoundaryCase> cases = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"Multipart/Form-Data; BOUNDARY=\"a b\"", "a b"},
      {"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
      {"multipart/form-data; boundary=abc ; ", "abc"},
      {"multipart/form-data; boundary=\"'()+_,-./:=?\"", "'()+_,-./:=?"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data;", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ab \"", std::nullopt},  // may not end in a space
      {"multipart/form-data; boundary=ab@c", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},
      {"multipart/form-data boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT rather than ASSERT, so one failing header does not hide the others. The header text is
  // printed because the loop gives no other clue to the case.
  for (const BoundaryCase& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

// Lines joined with CRLF, as a form body is written.
std::string crlf(const std::vector<std::string>& lines) {
  // CRLF goes between lines only, so the last line has none. A body that must end in CRLF passes
  // an empty last element: {"--XyZ--", ""} gives "--XyZ--\r\n". In the same way, two empty
  // elements after a header line are the blank line that closes the headers and then an empty
  // content.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// One body and what reading it must give. The alternative held by `want` decides whether
// expect_file demands success or failure, so a case cannot ask for both.
struct FileCase {
  std::string label;
  std::string body;
  std::variant<UploadedFile, std::string> want;  // the file, or the error text
};

// The braces fill the fields by position: the file name first, then the bytes.
UploadedFile file(std::string name, std::string bytes) { return UploadedFile{std::move(name), std::move(bytes)}; }

// Checks one result against the alternative its case holds. A failed ASSERT returns from this
// function only, so a caller's loop still goes on to its next case. ASSERT also needs a function
// that returns void.
void expect_file(const FileCase& c, Result<UploadedFile> got) {
  if (const auto* want = std::get_if<UploadedFile>(&c.want)) {
    // The text after << is evaluated only when the check fails, so error() is called only on a
    // result that holds an error. The check must also stop here, because the next lines read the
    // value.
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
    EXPECT_EQ(got->file_name, want->file_name) << c.label;
    EXPECT_EQ(got->bytes, want->bytes) << c.label;
  } else {
    // The mirror of the branch above: the file name is read for the message only if a file came
    // back against expectation, and error() is reached only once there is one.
    ASSERT_FALSE(got.has_value()) << c.label << ": got " << got->file_name;
    EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.label;
  }
}

// The line carries no CRLF of its own. crlf() adds it in the lists, and the tests that build
// bodies by hand append it themselves. Its 61 characters also count in the header size test, which
// takes them from size() and so follows a change here.
const std::string kFileHeader = R"(Content-Disposition: form-data; name="file"; filename="a.png")";

TEST(ReadMultipartFile, PicksThePartNamedFile) {
  // Two prefixes tell where reading failed. Errors met while finding or skipping parts start with
  // "Invalid multipart data: ", and errors in the content of the file part itself with "Unable to
  // read uploaded file: ". Only a whole CRLF, then the dashes and the boundary, ends a content:
  // "a--XyZ b", "--Xy" and a lone CR before "--XyZ" all stay in the bytes. Contents with a NUL
  // need the s suffix, as a plain literal would end there.
  const std::vector<FileCase> cases = {
      {"text part, then the file",
       crlf({"--XyZ", R"(Content-Disposition: form-data; name="caption")", "", "hello", "--XyZ", kFileHeader,
             "Content-Type: image/png", "", "\x89PNG\r\n\x1a\n\0bytes"s, "--XyZ--", ""}),
       file("a.png", "\x89PNG\r\n\x1a\n\0bytes"s)},
      {"no file part", crlf({"--XyZ", R"(Content-Disposition: form-data; name="caption")", "", "hello", "--XyZ--"}),
       "No file was provided"s},
      {"no parts at all", "--XyZ--\r\n", "No file was provided"s},
      {"file part without a file name",
       crlf({"--XyZ", R"(Content-Disposition: form-data; name="file")", "", "raw", "--XyZ--"}), file("attachment.bin", "raw")},
      {"an empty file name is kept as sent",
       crlf({"--XyZ", R"(Content-Disposition: form-data; name="file"; filename="")", "", "raw", "--XyZ--"}), file("", "raw")},
      {"name with a capital letter is another field",
       crlf({"--XyZ", R"(Content-Disposition: form-data; name="File"; filename="a.png")", "", "x", "--XyZ--"}),
       "No file was provided"s},
      {"the first file part wins and later parts are not read",
       crlf({"--XyZ", kFileHeader, "", "first", "--XyZ", "Broken header line", "", "second"}), file("a.png", "first")},
      {"empty content", crlf({"--XyZ", kFileHeader, "", "", "--XyZ--"}), file("a.png", "")},
      {"content holding boundary look-alikes",
       crlf({"--XyZ", kFileHeader, "", "a--XyZ b", "--Xy", "\r--XyZ", "--XyZ--"}), file("a.png", "a--XyZ b\r\n--Xy\r\n\r--XyZ")},
      {"preamble, padding after boundaries, epilogue",
       crlf({"This is a preamble", "--XyZ \t", kFileHeader, "", "data", "--XyZ--", "epilogue"}), file("a.png", "data")},
      {"header names, disposition type and parameter names in any case, token values",
       crlf({"--XyZ", "content-DISPOSITION: Form-Data; NAME=file; FileName=b.txt", "", "t", "--XyZ--"}), file("b.txt", "t")},
      {"quoted-string escapes in the file name",
       crlf({"--XyZ", R"(Content-Disposition: form-data; name="file"; filename="say \"hi\" \\ there.txt")", "", "t", "--XyZ--"}),
       file(R"(say "hi" \ there.txt)", "t")},
      {"file name with a semicolon and UTF-8 as sent",
       crlf({"--XyZ", "Content-Disposition: form-data; name=\"file\"; filename=\"a;b Jos\xC3\xA9.txt\"", "", "t", "--XyZ--"}),
       file("a;b Jos\xC3\xA9.txt", "t")},
      {"filename* alone is ignored",
       crlf({"--XyZ", "Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''x.txt", "", "t", "--XyZ--"}),
       file("attachment.bin", "t")},
      {"filename beside filename*",
       crlf({"--XyZ", "Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''x.txt; filename=\"y.txt\"", "", "t",
             "--XyZ--"}),
       file("y.txt", "t")},
      {"a disposition other than form-data names no field",
       crlf({"--XyZ", R"(Content-Disposition: attachment; name="file"; filename="a.png")", "", "x", "--XyZ--"}),
       "No file was provided"s},
      {"a part without headers is skipped", crlf({"--XyZ", "", "anonymous", "--XyZ", kFileHeader, "", "f", "--XyZ--"}),
       file("a.png", "f")},
      {"unknown part headers are skipped",
       crlf({"--XyZ", "X-Extra: 1", kFileHeader, "Content-Transfer-Encoding: binary", "", "f", "--XyZ--"}), file("a.png", "f")},
      {"file part cut short", crlf({"--XyZ", kFileHeader, "", "no end"}),
       "Unable to read uploaded file: closing boundary missing"s},
      {"skipped part cut short", crlf({"--XyZ", R"(Content-Disposition: form-data; name="note")", "", "no end"}),
       "Invalid multipart data: closing boundary missing"s},
      {"no opening boundary", "just text", "Invalid multipart data: no opening boundary"s},
      {"empty body", "", "Invalid multipart data: no opening boundary"s},
      {"another boundary", crlf({"--Other", kFileHeader, "", "f", "--Other--"}), "Invalid multipart data: no opening boundary"s},
      {"boundary run on", crlf({"--XyZW", kFileHeader, "", "f", "--XyZ--"}),
       "Invalid multipart data: unexpected characters after a boundary"s},
      {"body ends after a boundary", "--XyZ", "Invalid multipart data: body ends after a boundary"s},
      {"headers without their blank line", crlf({"--XyZ", kFileHeader}), "Invalid multipart data: body ends inside part headers"s},
      {"folded header line", crlf({"--XyZ", R"(Content-Disposition: form-data;)", R"( name="file")", "", "f", "--XyZ--"}),
       "Invalid multipart data: folded part header line"s},
      {"header line without a colon", crlf({"--XyZ", "Content-Disposition form-data", "", "f", "--XyZ--"}),
       "Invalid multipart data: part header line without a name"s},
      {"header name with a space", crlf({"--XyZ", "Content Disposition: form-data; name=file", "", "f", "--XyZ--"}),
       "Invalid multipart data: malformed part header name"s},
      {"bare line feed inside a header", crlf({"--XyZ", "Content-Disposition: form-data; name=a\nX: 1", "", "f", "--XyZ--"}),
       "Invalid multipart data: control character in a part header"s},
      {"two Content-Disposition headers", crlf({"--XyZ", R"(Content-Disposition: form-data; name="note")", kFileHeader, "", "f"}),
       "Invalid multipart data: repeated Content-Disposition header"s},
      {"two Content-Type headers", crlf({"--XyZ", kFileHeader, "Content-Type: a/b", "content-type: c/d", "", "f"}),
       "Invalid multipart data: repeated Content-Type header"s},
      {"a parameter given twice",
       crlf({"--XyZ", R"(Content-Disposition: form-data; name="note"; name="file")", "", "f", "--XyZ--"}),
       "Invalid multipart data: malformed Content-Disposition: repeated parameter `name`"s},
      {"unterminated quoted value", crlf({"--XyZ", R"(Content-Disposition: form-data; name="file)", "", "f", "--XyZ--"}),
       "Invalid multipart data: malformed Content-Disposition: unterminated quoted value of `name`"s},
      {"parameter without a value", crlf({"--XyZ", R"(Content-Disposition: form-data; name)", "", "f", "--XyZ--"}),
       "Invalid multipart data: malformed Content-Disposition: parameter `name` without a value"s},
      {"text after a quoted value", crlf({"--XyZ", R"(Content-Disposition: form-data; name="file"x)", "", "f", "--XyZ--"}),
       "Invalid multipart data: malformed Content-Disposition: expected `;` between parameters"s},
  };
  for (const FileCase& c : cases) {
    // Each case needs a form of its own, since a form moves forward through its body and keeps an
    // error once it has met one.
    MultipartForm form(c.body, "XyZ");
    expect_file(c, read_multipart_file(form));
  }
}

TEST(ReadMultipartFile, BodyOverTheLimitCannotBeRead) {
  // The flag alone makes the difference. The same empty body without it is reported as having no
  // opening boundary.
  MultipartForm form("", "XyZ", /*body_too_large=*/true);
  auto got = read_multipart_file(form);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Unable to read uploaded file: length limit exceeded");
}

// A small part whose name is never `file`, so read_multipart_file has to skip it. The CRLF at the
// end belongs to the boundary that follows, which leaves "v" as the content and lets parts be
// joined simply by appending them.
std::string note_part(int i) { return "--XyZ\r\nContent-Disposition: form-data; name=\"n" + std::to_string(i) + "\"\r\n\r\nv\r\n"; }

TEST(ReadMultipartFile, PartCountIsBounded) {
  std::string within;
  // 255 skipped parts and the file make 256, the highest count allowed, so the file is still
  // found.
  for (int i = 0; i < 255; ++i) within += note_part(i);
  within += "--XyZ\r\n" + kFileHeader + "\r\n\r\nf\r\n--XyZ--";
  MultipartForm ok(within, "XyZ");
  // expect_file uses only the label and the wanted result. The body is passed because it stands
  // between them in FileCase.
  expect_file({"256 parts", within, file("a.png", "f")}, read_multipart_file(ok));

  std::string over;
  // One more skipped part makes the file the 257th. The refusal shows that skipped parts count
  // too, and that the bound holds even when the next part is the wanted one.
  for (int i = 0; i < 256; ++i) over += note_part(i);
  over += "--XyZ\r\n" + kFileHeader + "\r\n\r\nf\r\n--XyZ--";
  MultipartForm refused(over, "XyZ");
  expect_file({"257 parts", over, "Invalid multipart data: more than 256 parts"s}, read_multipart_file(refused));
}

TEST(ReadMultipartFile, HeaderBytesPerPartAreBounded) {
  // The header block, its closing blank line included: the disposition line and its CRLF,
  // "X-Pad: " + pad + CRLF, then CRLF.
  const std::string disposition = kFileHeader + "\r\n";
  auto body_with_block = [&](std::size_t block) {
    // The numbers taken off are the 7 characters of "X-Pad: ", its CRLF and the blank line's CRLF.
    // With a disposition line of 63 bytes, a block of 16384 needs 16310 bytes of padding. `block`
    // must be at least 74, or the unsigned subtraction wraps round.
    const std::string pad(block - disposition.size() - 7 - 2 - 2, 'p');
    return "--XyZ\r\n" + disposition + "X-Pad: " + pad + "\r\n\r\nf\r\n--XyZ--";
  };
  // Exactly at the default limit, so the block is read: the bound is inclusive.
  const std::string at_limit = body_with_block(16384);
  MultipartForm ok(at_limit, "XyZ");
  expect_file({"16384 header bytes", at_limit, file("a.png", "f")}, read_multipart_file(ok));

  // A single byte more of padding is enough for a refusal.
  const std::string over = body_with_block(16385);
  MultipartForm refused(over, "XyZ");
  expect_file({"16385 header bytes", over, "Invalid multipart data: part headers longer than 16384 bytes"s},
              read_multipart_file(refused));

  const std::string small = body_with_block(200);
  // A block of 200 bytes against a limit of 199 shows that the caller's limits replace the
  // defaults and that the error text names the limit in force. The file is the first part, so
  // max_parts = 1 is not what refuses it.
  MultipartForm tight(small, "XyZ", false, MultipartLimits{.max_parts = 1, .max_header_bytes = 199});
  expect_file({"own limits", small, "Invalid multipart data: part headers longer than 199 bytes"s}, read_multipart_file(tight));
}

TEST(MultipartFormParts, EachPartInOrderThenTheEnd) {
  // The three parts differ on purpose: one has a name only, one has a file name and a type with
  // extra blanks around it, and one has no headers at all.
  const std::string body = crlf({"--XyZ", R"(Content-Disposition: form-data; name="caption")", "", "hello", "--XyZ",
                                 kFileHeader, "Content-Type:  image/png ", "", "PNG", "--XyZ", "", "none", "--XyZ--"});
  MultipartForm form(body, "XyZ");

  auto first = form.next_part();
  // There are two layers to check. The outer result tells whether parsing failed, and the inner
  // optional is empty once the form has ended. Both must hold before the part's fields are read.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->name, "caption");
  EXPECT_EQ((*first)->file_name, std::nullopt);
  EXPECT_EQ((*first)->content_type, std::nullopt);
  auto caption = form.read_content();
  ASSERT_TRUE(caption.has_value());
  EXPECT_EQ(*caption, "hello");

  auto second = form.next_part();  // read_content not called: skipped
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->name, "file");
  EXPECT_EQ((*second)->file_name, "a.png");
  // The blanks on both sides of the sent value are gone.
  EXPECT_EQ((*second)->content_type, "image/png");

  auto third = form.next_part();
  ASSERT_TRUE(third.has_value() && third->has_value());
  // A part without headers is still handed out. Its name is absent, not an empty string, and its
  // content can be read like any other.
  EXPECT_EQ((*third)->name, std::nullopt);
  auto none = form.read_content();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "none");

  // Asked twice, because the end must be repeatable: a further call gives the empty optional again
  // and no error.
  for (int i = 0; i < 2; ++i) {
    auto end = form.next_part();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  // With no part open, read_content fails instead of returning empty bytes, so this cannot be
  // mistaken for a part with no content.
  auto after_end = form.read_content();
  ASSERT_FALSE(after_end.has_value());
  EXPECT_EQ(after_end.error(), "no part is open");
}

TEST(MultipartFormParts, AnErrorStays) {
  // The headers are whole and only the closing boundary is missing. next_part therefore succeeds,
  // and the fault shows only when the content is read.
  MultipartForm form("--XyZ\r\nX: 1\r\n\r\ncut", "XyZ");
  auto part = form.next_part();
  ASSERT_TRUE(part.has_value() && part->has_value());
  auto content = form.read_content();
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error(), "closing boundary missing");
  // The failed read leaves the form in error. next_part repeats the same text and does not report
  // a normal end, so a caller that ignored the first failure cannot take a cut form for a whole
  // one. The text has no prefix here, as read_multipart_file is what adds it.
  auto next = form.next_part();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "closing boundary missing");
}

}  // namespace
}  // namespace kivo::http
