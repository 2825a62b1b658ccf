// Runs the built `kivo-probe json` with bytes on standard input, as a shell user would.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using ProbeRun = kivo::testing::ProgramRun;

// `args` is put on the shell command line as it is (quote what needs quoting).
ProbeRun run_probe(const std::string& args, std::string_view input) {
  return kivo::testing::run_program("/bin/sh", {"-c", std::string("'") + KIVO_PROBE_PATH + "' " + args}, input);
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
