// Runs the built `kivo-probe json` with bytes on standard input, as a shell user would.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  std::string out;
  int exit_code = -1;
};

ProbeRun run_probe(const std::string& args, std::string_view input) {
  fs::path in = fs::temp_directory_path() / ("kivo-probe-json-" + std::to_string(std::random_device{}()) + ".in");
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::string command = std::string("'") + KIVO_PROBE_PATH + "' " + args + " < '" + in.string() + "' 2>/dev/null";
  ProbeRun run;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
    int status = pclose(pipe);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  fs::remove(in);
  return run;
}

TEST(ProbeJson, RewritesOrReportsTheError) {
  struct Case {
    std::string args;
    std::string input;
    std::string out;
    int exit_code;
  };
  const Case cases[] = {
      {"json pretty", R"({"b":1,"a":[]})", "{\n  \"a\": [],\n  \"b\": 1\n}", 0},
      {"json compact", " { \"b\" : 1.50, \"a\" : [ -0, 1E2 ] } \n", R"({"a":[-0.0,100.0],"b":1.5})", 0},
      {"json compact", "\"\\u0001\\t\\\"\\\\\xC3\xA9\"", "\"\\u0001\\t\\\"\\\\\xC3\xA9\"", 0},
      {"json compact", "[1] x", "error: trailing characters at line 1 column 5", 1},
      {"json compact", "[1,]", "error: trailing comma at line 1 column 4", 1},
      {"json pretty", "", "error: EOF while parsing a value at line 1 column 0", 1},
      {"json", "{}", "error: usage: kivo-probe json compact|pretty", 1},
      {"json tidy", "{}", "error: usage: kivo-probe json compact|pretty", 1},
  };
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args, c.input);
    EXPECT_EQ(run.out, c.out) << c.args << " <<< " << c.input;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << " <<< " << c.input;
  }
}

}  // namespace
