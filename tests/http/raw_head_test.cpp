// The request head's fields as sent: where the head ends, and a field's value with the blanks
// at its end that the parser would have trimmed.
#include "http/raw_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo::http {
namespace {

TEST(RawHead, TheHeadEndsAtItsFirstBlankLine) {
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::size_t> end;
  } cases[] = {
      {"CRLF", "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\nbody", 24},
      {"blank lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
      {"not complete", "GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"not complete, a CR only", "GET / HTTP/1.1\r\nHost: x\r\n\r", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(head_end(c.bytes), c.end);
  }
}

TEST(RawHead, AFieldValueKeepsItsTrailingBlanks) {
  const std::string head =
      "GET /x HTTP/1.1\r\nHost: a\r\nauthorization:   Bearer t \t\r\nAuthorization: Bearer second\r\n\r\n";
  EXPECT_EQ(raw_field_value(head, "Authorization"), std::optional<std::string>("Bearer t \t"));
  EXPECT_EQ(raw_field_value(head, "host"), std::optional<std::string>("a"));
  EXPECT_EQ(raw_field_value(head, "Cookie"), std::nullopt);
  EXPECT_EQ(raw_field_value("GET / HTTP/1.1\nAuthorization: Bearer t \n\n", "authorization"),
            std::optional<std::string>("Bearer t "));
  // The request line is no field, and nothing after the head's end is read.
  EXPECT_EQ(raw_field_value("Authorization: x HTTP/1.1\r\n\r\nAuthorization: y\r\n", "authorization"), std::nullopt);
}

}  // namespace
}  // namespace kivo::http
