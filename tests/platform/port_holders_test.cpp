// Who holds a port, read from a process table laid out by the test (the /proc seam); ending a
// process only ever aims at one other process; the loopback probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_connect.hpp"
#include "platform/port_holders.hpp"
#include "platform/process_kill.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempFolder;
using kivo::testing::put;

// Placed before the lines of each table below, so the reader has to get past a line that is not a
// socket.
constexpr std::string_view kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line of the kernel's table: local and remote "ADDR:PORT" in hex, state in hex, inode.
std::string tcp_line(std::string_view local, std::string_view remote, std::string_view state, std::string_view inode) {
  // Split at blanks, the inode is the tenth field. The fields between the state and the inode are
  // fixed filler, there so that the reader has to count to the right place.
  return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(SocketTableTest, OnlyListeningSocketsOnTheLocalPortCount) {
  // 7778 is 1E62; 17778 is 4572.
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::uint64_t> inodes;
  };
  const Case cases[] = {
      {"listening on loopback", tcp_line("0100007F:1E62", "00000000:0000", "0A", "555"), {555}},
      {"listening on every address", tcp_line("00000000:1E62", "00000000:0000", "0A", "556"), {556}},
      {"ipv6 any address",
       tcp_line("00000000000000000000000000000000:1E62", "00000000000000000000000000000000:0000", "0A", "557"),
       {557}},
      {"another port ending in the same digits", tcp_line("0100007F:4572", "00000000:0000", "0A", "558"), {}},
      {"established, not listening", tcp_line("0100007F:1E62", "0100007F:9C40", "01", "559"), {}},
      {"port only at the remote end", tcp_line("0100007F:9C40", "0100007F:1E62", "0A", "560"), {}},
      {"inode 0", tcp_line("0100007F:1E62", "00000000:0000", "0A", "0"), {}},
      {"malformed lines",
       "garbage\n   1: 0100007F:zz62 00000000:0000 0A 0 0 0 0 0 561\n   2: 0100007F 00000000:0000 0A 0 0 0 0 0 562\n",
       {}},
      {"several, last line without a line end",
       tcp_line("0100007F:1E62", "00000000:0000", "0A", "563") + tcp_line("0100007F:1E63", "00000000:0000", "0A", "1") +
           "   2: 0100007F:1E62 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 564 1",
       {563, 564}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors are compared in order, so inodes come back as the table lists them: 563 before
    // 564 in the last case.
    EXPECT_EQ(listening_socket_inodes(std::string(kTcpHeading) + c.table, 7778), c.inodes);
  }
}

// A process table of the test's own under a temporary folder.
class FakeProcTest : public ::testing::Test {
 protected:
  FakeProcTest() : root_(temp_ / "proc") { fs::create_directories(root_ / "net"); }

  void tcp(const std::string& lines) { put(root_ / "net" / "tcp", std::string(kTcpHeading) + lines); }
  void tcp6(const std::string& lines) { put(root_ / "net" / "tcp6", std::string(kTcpHeading) + lines); }
  // The user line is passed whole, with its line end, so a test can shorten it or leave it out.
  void process(const std::string& pid, const std::string& exe, const std::vector<std::string>& fds,
               const std::string& uid_line = "Uid:\t1000\t1000\t1000\t1000\n") {
    const fs::path dir = root_ / pid;
    fs::create_directories(dir / "fd");
    fs::create_symlink(exe, dir / "exe");
    // A symbolic link stores its target as plain text, so "socket:[555]" needs no such file. The
    // links dangle, and a reader has to read the link itself instead of following it.
    for (std::size_t i = 0; i < fds.size(); ++i) fs::create_symlink(fds[i], dir / "fd" / std::to_string(i));
    // The Gid line holds zeros on purpose: a reader that took the wrong line would report user 0.
    put(dir / "status", "Name:\tx\nUmask:\t0022\n" + uid_line + "Gid:\t0\t0\t0\t0\n");
  }

  // The order of these three members matters: the folder must exist before the path is built on
  // it, and the redirected process root, declared last, is undone before the folder is deleted.
  TempFolder temp_;
  fs::path root_;
  ScopedProcRoot proc_{root_};
};

// Port 7778 is open through two sockets, 555 in the IPv4 table and 666 in the IPv6 one, so holders
// from both tables have to be merged for one port.
TEST_F(FakeProcTest, HoldersOfTheListeningSocketsInAscendingOrderOnce) {
  tcp(tcp_line("0100007F:1E62", "00000000:0000", "0A", "555") + tcp_line("0100007F:1E63", "00000000:0000", "0A", "777"));
  tcp6(tcp_line("00000000000000000000000000000000:1E62", "00000000000000000000000000000000:0000", "0A", "666"));
  process("300", "/usr/bin/a", {"/dev/null", "socket:[666]", "socket:[555]"});  // both sockets, listed once
  process("20", "/usr/bin/b", {"pipe:[555]", "socket:[555]"});                 // a forked sharer
  // 1E63 is port 7779, held here through 777. "socket:[5555]" contains 555 but is another socket,
  // so this process must not show up under 7778.
  process("40", "/usr/bin/c", {"socket:[777]", "socket:[5555]", "anon_inode:[eventfd]"});
  process("41", "/usr/bin/d", {});
  fs::create_directories(root_ / "self");  // not a process id
  put(root_ / "cmdline", "x");
  const std::vector<std::uint16_t> ports{7778, 7779, 7780};
  // A port that was asked about keeps its entry when nobody holds it: 7780 maps to an empty list.
  EXPECT_EQ(listening_process_ids(ports).value(),
            (PortHolders{{7778, {20, 300}}, {7779, {40}}, {7780, {}}}));
  const std::vector<std::uint16_t> one{7779};
  EXPECT_EQ(listening_process_ids(one).value(), (PortHolders{{7779, {40}}}));
}

TEST_F(FakeProcTest, OneProcessOnSeveralPorts) {
  // 1E64 is 7780. The descriptors come in the opposite order to the table lines, so the match has
  // to go by inode, not by position.
  tcp(tcp_line("0100007F:1E62", "00000000:0000", "0A", "1") + tcp_line("00000000:1E64", "00000000:0000", "0A", "2"));
  process("7", "/opt/kivo/kivo-triage", {"socket:[2]", "socket:[1]"});
  const std::vector<std::uint16_t> ports{7778, 7779, 7780};
  EXPECT_EQ(listening_process_ids(ports).value(), (PortHolders{{7778, {7}}, {7779, {}}, {7780, {7}}}));
}

TEST_F(FakeProcTest, OneTableIsEnoughButNoneIsAnError) {
  // No tcp file is written here, and the lookup still succeeds with tcp6 alone.
  tcp6(tcp_line("00000000000000000000000000000001:1E62", "00000000000000000000000000000000:0000", "0A", "9"));
  process("12", "/x/y", {"socket:[9]"});
  const std::vector<std::uint16_t> ports{7778};
  EXPECT_EQ(listening_process_ids(ports).value(), (PortHolders{{7778, {12}}}));
  // With both tables gone an empty answer would look like a free port, so the call has to fail
  // instead.
  fs::remove(root_ / "net" / "tcp6");
  auto none = listening_process_ids(ports);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ENOENT);
}

TEST_F(FakeProcTest, ImageNameIsTheWholeFileNameWithoutTheDeletedMark) {
  struct Case {
    const char* pid;
    const char* exe;
    const char* name;
  };
  // The name comes from the target of the exe link. The kernel adds " (deleted)" once the program
  // file has been removed, and just that ending is cut: a blank or a dot inside the name stays.
  const Case cases[] = {
      {"10", "/opt/kivo/kivo_inference_gpu", "kivo_inference_gpu"},  // longer than the kernel's 15-byte name
      {"11", "/opt/kivo/kivo_nllb (deleted)", "kivo_nllb"},
      {"12", "/opt/kivo/kivo nllb", "kivo nllb"},
      {"13", "/usr/bin/python3.11", "python3.11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    process(c.pid, c.exe, {});
    EXPECT_EQ(process_image_name(static_cast<std::uint32_t>(std::stoul(c.pid))).value(), c.name);
  }
  auto gone = process_image_name(99);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENOENT);
}

TEST_F(FakeProcTest, EffectiveUserIsTheSecondUidValue) {
  // The four values are the real, effective, saved and file system ids. Here the real id is 1000
  // and the effective one 0, so taking the first would give the wrong user.
  process("10", "/a", {}, "Uid:\t1000\t0\t1000\t1000\n");
  process("11", "/a", {}, "Uid:\t1000\n");
  process("12", "/a", {}, "");
  EXPECT_EQ(process_effective_user(10).value(), 0u);
  // A line with one value, no Uid line and no process at all have to be errors. A default of 0
  // would pass for root.
  EXPECT_FALSE(process_effective_user(11));
  EXPECT_FALSE(process_effective_user(12));
  EXPECT_FALSE(process_effective_user(13));
}

TEST(KillProcessTest, NeverAimsAtAGroupEveryoneOrItself) {
  std::vector<std::uint32_t> asked;
  // Takes the place of the real signal: it notes the id it is given, and its return value is used
  // as the error code, with 0 for success.
  ScopedKillHook hook([&](std::uint32_t pid) {
    asked.push_back(pid);
    return pid == 4243 ? EPERM : 0;
  });
  // To the kill call, 0 means the caller's own process group, -1 every process it may signal, and
  // other negative numbers a group. As a signed int, INT_MAX + 1 turns negative and 0xFFFFFFFF
  // becomes -1, so these ids have to be refused before the conversion.
  for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(INT_MAX) + 1u,
                            0xFFFFFFFFu}) {
    SCOPED_TRACE(pid);
    auto refused = kill_process(pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EINVAL);
  }
  // The refusals came before the hook, so no signal would have been sent.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(kill_process(4242));
  auto failed = kill_process(4243);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EPERM);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{4242, 4243}));
}

TEST(LoopbackProbeTest, AnswersOnlyWhileSomethingListens) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so the kernel picks a free one, and getsockname below
  // reads back which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  EXPECT_FALSE(loopback_port_answers(port, std::chrono::milliseconds(150))) << "bound but not listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  // Nothing here calls accept. The kernel completes the connection into the listen queue, and that
  // is enough for the probe.
  EXPECT_TRUE(loopback_port_answers(port, std::chrono::milliseconds(150)));
  ::close(fd);
  EXPECT_FALSE(loopback_port_answers(port, std::chrono::milliseconds(150)));
}

}  // namespace
}  // namespace kivo::platform
