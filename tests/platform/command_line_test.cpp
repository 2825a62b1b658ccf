// The registered uninstall command split into its arguments.
#include <gtest/gtest.h>

#include "platform/command_line.hpp"

namespace kivo::platform {
namespace {

using Args = std::vector<std::string>;

// The first argument, the program path, follows other rules than the rest: in it a backslash is an
// ordinary character and a quote only switches grouping on or off. In later arguments backslashes
// count only before a quote. An even run gives half as many and the quote groups, an odd run gives
// half, rounded down, and a literal quote, so three backslashes and a quote become one backslash
// and a quote.
TEST(SplitCommandLine, FollowsTheQuotingAndBackslashRules) {
  struct Case {
    std::string name;
    std::string line;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"a quoted program path with a space, then a switch", R"("/opt/a b/uninstall" --uninstall)",
       {"/opt/a b/uninstall", "--uninstall"}},
      {"three backslashes and a quote, doubled quotes inside quotes, an empty pair at the end",
       R"(x a\\\"b "a""b" "")", {"x", R"(a\"b)", R"(a"b)", ""}},
      {"backslashes in the program path are literal and quotes toggle", R"(C:\a\"b c"\d e)", {R"(C:\a\b c\d)", "e"}},
      {"the program path ends at a tab", "prog\targ", {"prog", "arg"}},
      {"runs of separators count as one, trailing ones add nothing", "p  a \t b  ", {"p", "a", "b"}},
      {"two backslashes before a quote: one backslash, the quote groups", R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {"four backslashes before a quote", R"(p a\\\\"b")", {"p", R"(a\\b)"}},
      {"backslashes before anything else stay", R"(p a\\b\ c\)", {"p", R"(a\\b\)", R"(c\)"}},
      {"an empty pair between arguments is an empty argument", R"(p "" x)", {"p", "", "x"}},
      {"a quote left open keeps the rest, spaces included", R"(p "a b)", {"p", "a b"}},
      {"a doubled quote at the very end stays open", R"(p "a"")", {"p", R"(a")"}},
      {"a lone quote at the end is an empty argument", R"(p ")", {"p", ""}},
      {"quotes in the middle of an argument", R"(p a"b c"d)", {"p", "ab cd"}},
      {"an empty program path before arguments", R"("" a)", {"", "a"}},
      {"a line starting with a space has an empty program path", " a", {"", "a"}},
      {"a NUL ends the line", std::string("p a\0b", 5), {"p", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback program "/own" is in no expected list. A line that starts with a space or an
    // empty pair must therefore give an empty program path, not the fallback.
    EXPECT_EQ(split_command_line(c.line, "/own"), c.expected);
  }
}

TEST(SplitCommandLine, AnEmptyLineIsTheProgramAlone) {
  EXPECT_EQ(split_command_line("", "/opt/kivo/kivo_setup"), Args{"/opt/kivo/kivo_setup"});
  // The explicit length of 3 keeps the NUL and what follows it in the view. The line ends at the
  // NUL, so it counts as empty and the "a" after it is not an argument.
  EXPECT_EQ(split_command_line(std::string_view("\0 a", 3), "/own"), Args{"/own"});
}

}  // namespace
}  // namespace kivo::platform
