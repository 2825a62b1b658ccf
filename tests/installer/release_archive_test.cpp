// The release archive's unpacking into a staging folder: the path rules, the limits, the
// reader's refusals, progress lines and what lands on disk. Archives are written by python3's
// zipfile; declared sizes and checksums are patched into its headers where a case needs them.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/release_archive.hpp"
#include "installer/staged_release.hpp"
#include "platform/mode_files.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::unstamped;

// python3 with `z` a zipfile.ZipFile writing `path`; `body` adds the entries. `patch(name,
// size=, crc=)` rewrites an entry's declared size or checksum in both of its headers.
std::string make_zip(const fs::path& path, const std::string& body) {
  // The body lands between opening and closing z, so its lines start at column 0, and it needs no
  // final newline because the tail begins with one. patch() only queues a change. The headers are
  // rewritten after z.close(), once they exist, so a body may call it before or after the writestr
  // it concerns. A name the archive lacks stops the script at the infos lookup. The entry's data
  // stays untouched, which is how header and content come to disagree.
  const std::string script = R"(import struct, sys, zipfile
path = sys.argv[1]
z = zipfile.ZipFile(path, 'w')
def exe(name, data):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0o100755 << 16
    z.writestr(info, data)
patches = []
def patch(name, size=None, crc=None):
    patches.append((name, size, crc))
)" + body + R"(
z.close()
data = bytearray(open(path, 'rb').read())
infos = {i.filename: i for i in zipfile.ZipFile(path).infolist()}
cd = data.find(b'PK\x01\x02')
for name, size, crc in patches:
    local = infos[name].header_offset
    at = cd
    while True:
        n = struct.unpack_from('<H', data, at + 28)[0]
        if data[at + 46:at + 46 + n].decode() == name: break
        at = data.find(b'PK\x01\x02', at + 4)
    if size is not None:
        struct.pack_into('<I', data, local + 22, size)
        struct.pack_into('<I', data, at + 24, size)
    if crc is not None:
        struct.pack_into('<I', data, local + 14, crc)
        struct.pack_into('<I', data, at + 16, crc)
open(path, 'wb').write(data)
)";
  auto run = kivo::testing::run_program("/usr/bin/python3", {"-c", script, path.string()});
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The script's
  // stderr goes into the failure text, so a Python mistake in a body is readable there.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return slurp(path);
}

// Everything below `folder`: "path" for a folder ("/" after it), "path=content" for a file.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(entry.path(), folder).string();
    out.push_back(entry.is_directory() ? rel + "/" : rel + "=" + slurp(entry.path()));
  }
  // Directory iteration has no fixed order, so the sort is what lets callers write out an exact
  // list. "A/" comes before "A/b.txt=one", and an empty file shows as "big=".
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReleaseEntryPath, SplitsTheWindowsWay) {
  struct Case {
    std::string name;
    std::string expected;  // the relative path, or the error text
  };
  // Both slashes separate, and empty or "." parts after the first drop out: a\\.\b/ splits into a,
  // "", ".", b, "" and joins as a/b. A separator or "." at the start is refused, as is a leading
  // drive letter with its colon, or ".." as a whole part anywhere; "..a" and a later "b:c" pass.
  // The persistent names are compared with the whole first part, ignoring case, so "modelsx/y" and
  // "resources/models/x" pass.
  const std::vector<Case> cases = {
      {"a", "a"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"a\\b", "a/b"},
      {"a\\\\.\\b/", "a/b"},
      {"resources/models/x", "resources/models/x"},
      {"modelsx/y", "modelsx/y"},
      {"a/b:c", "a/b:c"},
      {"..a/b..", "..a/b.."},
      {"\xc3\x89t\xc3\xa9/x", "\xc3\x89t\xc3\xa9/x"},
      {"", "unsafe archive path: "},
      {"../evil.dll", "unsafe archive path: ../evil.dll"},
      {"a/../../b", "unsafe archive path: a/../../b"},
      {"a/..", "unsafe archive path: a/.."},
      {"C:/x", "unsafe archive path: C:/x"},
      {"C:x", "unsafe archive path: C:x"},
      {"z:", "unsafe archive path: z:"},
      {"/abs", "unsafe archive path: /abs"},
      {"\\abs", "unsafe archive path: \\abs"},
      {"\\\\server\\share\\x", "unsafe archive path: \\\\server\\share\\x"},
      {"./a", "unsafe archive path: ./a"},
      {".", "unsafe archive path: ."},
      {".\\a", "unsafe archive path: .\\a"},
      {"Models/x", "release archive may not replace persistent data: Models/x"},
      {"PATIENTS/y", "release archive may not replace persistent data: PATIENTS/y"},
      {"models", "release archive may not replace persistent data: models"},
      {"a//.//", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = release_entry_path(c.name);
    EXPECT_EQ(path ? *path : path.error(), c.expected);
  }
}

// Members are built in the order written: env takes its variables from root, and the log is opened
// with them in place. The zip lies outside staging, so tree(staging) sees nothing but what was
// unpacked.
struct Extraction : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  InstallLog log = open_install_log();
  fs::path staging = root / "staging";
  fs::path zip = root.temp / "release.zip";

  void SetUp() override { fs::create_directories(staging); }
  std::string lines() const { return unstamped(slurp(root.log_path())); }
};

// Entries are handled in archive order and nothing is rolled back, so a caller that gets an error
// still has a partly filled staging folder to deal with.
TEST_F(Extraction, RefusesAnArchiveAtTheFirstBadEntry) {
  struct Case {
    std::string body;
    std::string error;
    std::vector<std::string> on_disk;  // what the entries before the refused one left
  };
  // The error quotes the name as the archive spells it, while duplicates are found on the cleaned
  // path without regard to case. "a/./b" therefore collides with "a/b", and the last case shows
  // that the folding reaches beyond ASCII. The backslash case is escaped twice, once for C++ and
  // once for Python, and names the entry \abs.
  const std::vector<Case> cases = {
      {"z.writestr('ok.txt', 'a')\nz.writestr('C:x', 'b')", "unsafe archive path: C:x", {"ok.txt=a"}},
      {"z.writestr('../evil.dll', 'b')", "unsafe archive path: ../evil.dll", {}},
      {"z.writestr('\\\\abs', 'b')", "unsafe archive path: \\abs", {}},
      {"z.writestr('./a', 'b')", "unsafe archive path: ./a", {}},
      {"z.writestr('Models/x', 'b')", "release archive may not replace persistent data: Models/x", {}},
      {"z.writestr('A/b.txt', 'one')\nz.writestr('a/B.TXT', 'two')", "duplicate archive path: a/B.TXT",
       {"A/", "A/b.txt=one"}},
      {"z.writestr('a/b', 'one')\nz.writestr('a/./b', 'two')", "duplicate archive path: a/./b", {"a/", "a/b=one"}},
      {"z.writestr('\xc3\x89/x', 'one')\nz.writestr('\xc3\xa9/x', 'two')", "duplicate archive path: \xc3\xa9/x",
       {"\xc3\x89/", "\xc3\x89/x=one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts from an empty folder; a file left by the previous one would show up in
    // tree().
    fs::remove_all(staging);
    fs::create_directories(staging);
    // The archive is handed over as its bytes, not as a path.
    auto size = extract_release_archive(make_zip(zip, c.body), staging, log);
    EXPECT_EQ(size ? "ok" : size.error(), c.error);
    EXPECT_EQ(tree(staging), c.on_disk);
  }
}

// The five named entries and 115 bulk files make 120, enough to pass the progress marks at 50 and
// 100 but not a third one.
TEST_F(Extraction, WritesFilesFoldersAndModes) {
  const std::string body = R"(z.writestr('resources/', '')
z.writestr('resources/index.html', '<html>')
z.writestr('runtime/lib/libx.so', 'elf')
exe('kivo-triage', '#!/bin/sh\n')
z.writestr('a\\b.txt', 'back')
for i in range(115): z.writestr('bulk/%03d' % i, 'x' * i)
)";
  auto size = extract_release_archive(make_zip(zip, body), staging, log);
  ASSERT_TRUE(size) << size.error();
  // 6 + 3 + 10 + 4 bytes, and 0 + 1 + ... + 114 for the bulk entries.
  EXPECT_EQ(*size, 6578u);
  EXPECT_EQ(slurp(staging / "resources/index.html"), "<html>");
  EXPECT_EQ(slurp(staging / "runtime/lib/libx.so"), "elf");
  EXPECT_EQ(slurp(staging / "a/b.txt"), "back");
  EXPECT_EQ(slurp(staging / "bulk/114"), std::string(114, 'x'));
  // The execute bits come from the mode that exe() stores in the entry's external attributes. A
  // plain writestr records 0600 for a file, so the 0644 expected next is set by the unpacking, not
  // copied from the archive.
  EXPECT_EQ(mode_of(staging / "kivo-triage"), 0755u);
  EXPECT_EQ(mode_of(staging / "resources/index.html"), 0644u);
  // Only "resources" has an entry of its own; the other folders are made on the way to the files
  // inside them and must get the same mode.
  for (const char* folder : {"resources", "runtime", "runtime/lib", "bulk", "a"}) {
    EXPECT_EQ(mode_of(staging / folder), 0755u) << folder;
  }
  EXPECT_EQ(lines(), "[INFO] Extracting 120 entries into " + staging.string() +
                         "\n[INFO] Extracted 50/120 entries\n[INFO] Extracted 100/120 entries\n"
                         "[INFO] Extraction complete: 120 entries, 6578 bytes uncompressed\n");
}

TEST_F(Extraction, EmptyArchivesAndFewEntriesLogNoProgress) {
  struct Case {
    std::string body;
    std::string lines;
  };
  // 49 is the largest count below the first progress mark, so just the opening and closing lines
  // are expected.
  const std::vector<Case> cases = {
      {"", "Extraction complete: 0 entries, 0 bytes uncompressed"},
      {"for i in range(49): z.writestr('f%d' % i, '')", "Extraction complete: 49 entries, 0 bytes uncompressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Opening the log again starts it over. Without this the second case would also read the first
    // one's lines.
    log = open_install_log();
    auto size = extract_release_archive(make_zip(zip, c.body), staging, log);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, 0u);
    const std::string count = c.body.empty() ? "0" : "49";
    EXPECT_EQ(lines(), "[INFO] Extracting " + count + " entries into " + staging.string() + "\n[INFO] " + c.lines + "\n");
  }
}

// 10000 entries is the highest count accepted. One more is refused up front, before the
// "Extracting" line is logged, hence the empty log and the empty staging folder.
TEST_F(Extraction, CountsEntriesBeforeWritingAny) {
  auto refused = extract_release_archive(make_zip(zip, "for i in range(10001): z.writestr('f%d' % i, '')"), staging, log);
  EXPECT_EQ(refused ? "ok" : refused.error(), "archive has too many entries: 10001");
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(lines(), "");
  auto taken = extract_release_archive(make_zip(zip, "for i in range(10000): z.writestr('f%d' % i, '')"), staging, log);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(fs::exists(staging / "f9999"));
}

TEST_F(Extraction, DeclaredSizesAreLimitedBeforeAnEntryIsWritten) {
  // "big" declares more than it holds. 2 + 2147483646 = exactly 2 GiB passes the limit (and
  // the reader then finds the data short); one declared byte more fails before "big" is made.
  struct Case {
    // The width of the header field that patch() overwrites, so the value fits its four bytes.
    std::uint32_t declared;
    bool ours;  // the limit's error, rather than the reader's
    std::vector<std::string> on_disk;
  };
  // The limit is 2147483648 bytes and the total may equal it. With 2147483647 declared, the sum is
  // 2147483649, and the refusal comes before "big" is created. In the passing case the file is
  // created and stays behind empty when the reader fails.
  const std::vector<Case> cases = {
      {2147483646, false, {"big=", "first=a", "second=b"}},
      {2147483647, true, {"first=a", "second=b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    fs::remove_all(staging);
    fs::create_directories(staging);
    const std::string body = "z.writestr('first', 'a')\nz.writestr('second', 'b')\nz.writestr('big', 'c')\n"
                             "patch('big', size=" + std::to_string(c.declared) + ")";
    auto size = extract_release_archive(make_zip(zip, body), staging, log);
    ASSERT_FALSE(size);
    // The reader's wording is not pinned; the comparison only tells whether the limit's own
    // message came back.
    EXPECT_EQ(size.error() == "archive exceeds the 2 GiB expanded-size limit", c.ours) << size.error();
    EXPECT_EQ(tree(staging), c.on_disk);
  }
}

TEST_F(Extraction, AnEntryHoldingMoreThanItDeclaresIsStoppedAtItsDeclaredSize) {
  // A million bytes declared as 10: the limit above counted 10, so the file may not
  // grow past them, stored or deflated.
  for (const std::string type : {"zipfile.ZIP_STORED", "zipfile.ZIP_DEFLATED"}) {
    SCOPED_TRACE(type);
    fs::remove_all(staging);
    fs::create_directories(staging);
    const std::string body = "z.writestr('first', 'a')\nz.writestr('big', 'c' * 1000000, compress_type=" + type +
                             ")\npatch('big', size=10)";
    auto size = extract_release_archive(make_zip(zip, body), staging, log);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), "archive entry holds more than its declared 10 bytes: big");
    // How much of the entry reaches the disk before the stop is left open; the rule is that it is
    // never more than declared.
    EXPECT_LE(fs::file_size(staging / "big"), 10u);
    EXPECT_EQ(slurp(staging / "first"), "a");
  }
}

TEST_F(Extraction, ReaderFailuresKeepTheirPrefixAndWhatWasWritten) {
  put(zip, "not a zip archive\n");
  auto text = extract_release_archive(slurp(zip), staging, log);
  ASSERT_FALSE(text);
  // What follows the prefix is the reader's own text, so it is not compared.
  EXPECT_EQ(text.error().substr(0, 10), "zip open: ");

  // A checksum that does not match: the entry's file is made, the reader's error comes back
  // without a prefix of ours.
  auto bad = extract_release_archive(make_zip(zip, "z.writestr('x.txt', 'payload')\npatch('x.txt', crc=1)"), staging, log);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(fs::is_regular_file(staging / "x.txt"));
  EXPECT_FALSE(bad.error().starts_with("zip ")) << bad.error();
  // Seventeen characters cover "[INFO] Extracting", which is logged before the entry that fails.
  EXPECT_EQ(lines().substr(0, 17), "[INFO] Extracting");
}

}  // namespace
}  // namespace kivo::installer

namespace kivo::installer {
namespace {

TEST(FixtureRelease, IsEmbeddedExtractsAndPassesValidation) {
  const std::string zip = kivo::testing::slurp(KIVO_FIXTURE_ZIP);
  // An empty string is found in any text, so without this check the search below would pass for a
  // missing fixture.
  ASSERT_FALSE(zip.empty());
  // The executable carries the archive's bytes as they are.
  EXPECT_NE(kivo::testing::slurp(KIVO_SETUP_FIXTURE_PATH).find(zip), std::string::npos);
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  InstallLog log;
  const std::filesystem::path staging = root / "staging";
  std::filesystem::create_directories(staging);
  auto size = extract_release_archive(zip, staging, log);
  ASSERT_TRUE(size) << size.error();
  // Unpacking and validation run on the same folder, so the fixture has to satisfy both in the
  // order an install needs them.
  auto valid = validate_staged_release(staging);
  EXPECT_TRUE(valid) << valid.error().text;
  EXPECT_EQ(kivo::testing::slurp(staging / "kivo_nllb"), "#!/bin/sh\necho kivo_nllb\n");
  EXPECT_EQ(kivo::testing::mode_of(staging / "kivo_nllb"), 0755u);
  EXPECT_EQ(kivo::testing::slurp(staging / "dependencies/runtime.list"), "kivo-test-runtime\n");
  EXPECT_TRUE(std::filesystem::is_directory(staging / "runtime/espeak-ng-data"));
}

}  // namespace
}  // namespace kivo::installer
