#include <gtest/gtest.h>

#include "commands/distribution/download_url.hpp"
#include "commands/distribution/test_seam.hpp"

namespace kivo::distribution {
namespace {

const std::string kRefusedHost = ". Allowed hosts: [\"packs.kivo-field.invalid\", \"object-storage.invalid\", "
                                 "\"model-hub.invalid\", \"files.model-hub.invalid\"]";

TEST(DownloadUrl, Policy) {
  struct Case {
    std::string url;
    std::string verdict;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"https://packs.kivo-field.invalid/stt.tar.gz", ""},
      {"https://object-storage.invalid/bucket/ai.tar.gz", ""},
      {"https://model-hub.invalid/x/voice.tar.gz", ""},
      {"https://files.model-hub.invalid/x", ""},
      // any further labels with a dot in front of an allowed name
      {"https://eu.cdn.object-storage.invalid/ai.tar.gz", ""},
      // the parser gives scheme and host in lower case
      {"HTTPS://PACKS.Kivo-Field.INVALID/stt.tar.gz", ""},
      {"https://user:secret@packs.kivo-field.invalid:8443/stt.tar.gz?x=1#f", ""},
      {"http://h/voice.tar.gz", "Refusing non-HTTPS download URL: scheme=http"},
      {"ftp://packs.kivo-field.invalid/stt.tar.gz", "Refusing non-HTTPS download URL: scheme=ftp"},
      {"file:///etc/passwd", "Refusing non-HTTPS download URL: scheme=file"},
      {"HTTP://packs.kivo-field.invalid/x", "Refusing non-HTTPS download URL: scheme=http"},
      {"https://:443/stt.tar.gz", "Download URL has no host"},
      {"https://user@/stt.tar.gz", "Download URL has no host"},
      // without a host the scheme still decides first
      {"http://:443/stt.tar.gz", "Refusing non-HTTPS download URL: scheme=http"},
      // the parser skips the extra slash: the first path segment is the host
      {"https:///stt.tar.gz", "Refusing download from non-allowlisted host: stt.tar.gz" + kRefusedHost},
      // a letter, not a dot, right before the allowed name
      {"https://evilobject-storage.invalid/ai.tar.gz",
       "Refusing download from non-allowlisted host: evilobject-storage.invalid" + kRefusedHost},
      {"https://packs.kivo-field.invalid.example.com/stt.tar.gz",
       "Refusing download from non-allowlisted host: packs.kivo-field.invalid.example.com" + kRefusedHost},
      {"https://invalid/stt.tar.gz", "Refusing download from non-allowlisted host: invalid" + kRefusedHost},
      {"https://localhost:8443/stt.tar.gz", "Refusing download from non-allowlisted host: localhost" + kRefusedHost},
      {"https://127.0.0.1/stt.tar.gz", "Refusing download from non-allowlisted host: 127.0.0.1" + kRefusedHost},
      {"packs.kivo-field.invalid/stt.tar.gz", "Invalid download URL: Bad scheme"},
      {"", "Invalid download URL: Bad scheme"},
      {"https:stt.tar.gz", "Invalid download URL: Unsupported number of slashes following scheme"},
      {"https://packs.kivo-field.invalid:99999/x", "Invalid download URL: Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto verdict = validate_download_url(c.url);
    EXPECT_EQ(verdict ? std::string() : verdict.error(), c.verdict);
  }
}

TEST(DownloadUrl, TheTestSeamAddsItsHostsAfterTheBuiltInList) {
  testing::ScopedPackSeam seam(testing::PackSeam{{}, {"localhost"}, "", {}, {}});
  EXPECT_TRUE(validate_download_url("https://localhost:4443/stt.tar.gz"));
  auto refused = validate_download_url("https://example.com/stt.tar.gz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Refusing download from non-allowlisted host: example.com. Allowed hosts: [\"packs.kivo-field.invalid\", "
            "\"object-storage.invalid\", \"model-hub.invalid\", \"files.model-hub.invalid\", \"localhost\"]");
}

}  // namespace
}  // namespace kivo::distribution
