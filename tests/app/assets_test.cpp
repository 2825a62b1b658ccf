// The embedded front end: exact lookup, the serving rules of the window's requests, content
// types, and the content security policy placed in every page.
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include "app/app_config.hpp"

namespace kivo::app {
namespace {

// The upper-case tag name and its attribute make the policy insertion match head without regard to
// case and go past the tag's closing bracket, not just past its name.
const unsigned char kIndex[] = "<!doctype html><html><HEAD data-x=\"1\"><title>t</title></head><body></body></html>";
const unsigned char kAbout[] = "<html><body>about</body></html>";
// The size field holds NUL bytes, so lengths have to come from sizeof; strlen would end this body
// after 5 bytes.
const unsigned char kWav[] = "RIFF\x24\x00\x00\x00WAVEfmt ";
const unsigned char kPng[] = "\x89PNG\r\n\x1a\n....";
const unsigned char kJs[] = "export {};";
const unsigned char kBlob[] = "\x00\x01";

// Each size is sizeof less one, which drops the literal's closing NUL. The .js and .json entries
// share the same bytes, so their different content types can come only from the path.
const AssetEntry kEntries[] = {
    {"/index.html", kIndex, sizeof kIndex - 1},
    {"/data/sounds/message alert.wav", kWav, sizeof kWav - 1},
    {"/about.html", kAbout, sizeof kAbout - 1},
    {"/brand-logo.png", kPng, sizeof kPng - 1},
    {"/assets/index-CMOhrIPi.js", kJs, sizeof kJs - 1},
    {"/locales/fr.json", kJs, sizeof kJs - 1},
    {"/data/SYSTEM_CONTEXT.md", kBlob, sizeof kBlob - 1},
};

TEST(AssetTableTest, LookupIsExactAndCaseSensitive) {
  AssetTable table(kEntries);
  ASSERT_TRUE(table.lookup("/brand-logo.png"));
  EXPECT_EQ(table.lookup("/brand-logo.png")->size(), sizeof kPng - 1);
  EXPECT_FALSE(table.lookup("/Brand-logo.png"));
  EXPECT_FALSE(table.lookup("/brand-logo.pn"));
  EXPECT_FALSE(table.lookup("brand-logo.png"));
  EXPECT_TRUE(table.lookup("/data/sounds/message alert.wav"));
}

TEST(AssetTableTest, RequestsAreServedByTheirRules) {
  AssetTable table(kEntries);
  struct Case {
    std::string path;
    std::string key;
    std::string type;
    // True when the index page is sent in place of what the path names; a plain slash counts as
    // such a case.
    bool fell_back;
  };
  // Paths are percent-decoded before lookup, so %20 finds the key with a space. /about is answered
  // by /about.html, which is no fall-back, while /About.html differs in case, misses, and ends at
  // the index page. The malformed escape in /%zz leads there too instead of failing.
  const Case cases[] = {
      {"/data/sounds/message%20alert.wav", "/data/sounds/message alert.wav", "audio/wav", false},
      {"/", "/index.html", "text/html", true},
      {"/patient", "/index.html", "text/html", true},
      {"/lookup", "/index.html", "text/html", true},
      {"/About.html", "/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", false},
      {"/brand-logo.png", "/brand-logo.png", "image/png", false},
      {"/assets/index-CMOhrIPi.js", "/assets/index-CMOhrIPi.js", "text/javascript", false},
      {"/locales/fr.json", "/locales/fr.json", "application/json", false},
      {"/data/SYSTEM_CONTEXT.md", "/data/SYSTEM_CONTEXT.md", "application/octet-stream", false},
      {"/%zz", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(table, c.path, "default-src 'self'");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->fell_back, c.fell_back);
  }
  EXPECT_FALSE(serve_asset(AssetTable({}), "/", "x")) << "no index page: nothing to answer with";
  EXPECT_EQ(serve_asset(table, "/brand-logo.png", "p")->body, std::string(reinterpret_cast<const char*>(kPng), sizeof kPng - 1))
      << "non-HTML files are served byte for byte";
}

TEST(AssetTableTest, HtmlGetsThePolicyRightAfterItsHead) {
  AssetTable table(kEntries);
  // Double quotes in the policy have to be escaped because the attribute itself is in double
  // quotes; single quotes pass unchanged.
  auto served = serve_asset(table, "/index.html", "default-src 'self'; img-src \"x\"");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body,
            "<!doctype html><html><HEAD data-x=\"1\"><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'self'; img-src &quot;x&quot;\"><title>t</title></head><body></body></html>");
  // Without a head tag the meta element goes to the very front of the text.
  EXPECT_EQ(with_policy_meta("<p>no head</p>", "p"),
            "<meta http-equiv=\"Content-Security-Policy\" content=\"p\"><p>no head</p>");
  // The header tag starts with the same letters as head, so the match must also look at what
  // follows the name.
  EXPECT_EQ(with_policy_meta("<header></header><head>", "p"),
            "<header></header><head><meta http-equiv=\"Content-Security-Policy\" content=\"p\">");
}

TEST(AssetTableTest, ContentTypesBySignature) {
  struct Case {
    std::string_view body;
    std::string_view type;
  };
  // The path has no extension, so the body alone decides. A string_view made from a literal ends
  // at its first NUL, so the two font bodies are four bytes long and differ in the fourth. WAV and
  // WebP both start with RIFF; the format name at offset 8 tells them apart.
  const Case cases[] = {
      {"\xff\xd8\xff\xe0", "image/jpeg"},   {"GIF89a", "image/gif"},  {"RIFF....WEBPVP8", "image/webp"},
      {"wOFF\x00\x01", "font/woff"},        {"wOF2\x00\x01", "font/woff2"}, {"OggS", "audio/ogg"},
      {"ID3\x04", "audio/mpeg"},            {"%PDF-1.7", "application/pdf"}, {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for("/blob", c.body), c.type) << c.type;
  // The extension is matched without regard to case, and with an empty body nothing else can give
  // the type.
  EXPECT_EQ(content_type_for("/Icon.ICO", ""), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("/icon-192.svg", ""), "image/svg+xml");
  EXPECT_EQ(content_type_for("/assets/index-BwbjvfhE.css", ""), "text/css");
  EXPECT_EQ(content_type_for("/dir.js/file", "OggS"), "audio/ogg") << "a dot in a folder name is no extension";
}

TEST(AppConfigTest, PolicyCarriesEveryDirectiveAndTheShellHashes) {
  AssetTable table(kEntries);
  const std::string scripts[] = {"", "window.x = 1;"};
  AppContext context = generated_app_context(table, scripts);
  ASSERT_EQ(context.global_script_hashes.size(), 2u);
  EXPECT_EQ(context.global_script_hashes[0], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The opening quote and sha256- take 8 characters, the base64 form of a 32-byte digest 44, and
  // the closing quote 1, which makes 53.
  EXPECT_EQ(context.global_script_hashes[0].size(), 53u);
  const std::string policy = context.policy_for_page("/index.html");
  EXPECT_NE(policy.find("script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' 'sha256-"),
            std::string::npos);
  // The search text runs from one semicolon to the next, so an extra source at either end of the
  // list fails the test as well.
  EXPECT_NE(policy.find("; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:7778 ws://127.0.0.1:7778 "
                        "ws://127.0.0.1:7779 data: blob:; "),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("frame-ancestors"), std::string::npos) << "has no effect inside a page";
  EXPECT_EQ(content_security_policy().size(), 13u);
  EXPECT_EQ(context.window.title, "KIVO Fieldkit");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.width, 1280.0);
  EXPECT_EQ(context.window.height, 800.0);
}

TEST(EmbeddedAssetsTest, TheBuiltInFrontEndHasAnIndexPageAndRootedKeys) {
  const AssetTable& table = embedded_assets();
  ASSERT_TRUE(table.lookup("/index.html"));
  // Lookup is exact and request paths start with a slash, so a key without one could not be
  // reached by its own path.
  for (const auto& entry : table.entries()) EXPECT_EQ(entry.key.front(), '/') << entry.key;
  auto served = serve_asset(table, "/", "default-src 'self'");
  ASSERT_TRUE(served);
  EXPECT_NE(served->body.find("<meta http-equiv=\"Content-Security-Policy\""), std::string::npos);
  EXPECT_NE(served->body.find("KIVO Fieldkit"), std::string::npos);
}

}  // namespace
}  // namespace kivo::app
