/*
 * Checks that joined arguments split back unchanged, with blanks, empty texts, quotes and
 * backslash runs among them.
 */
#include "os/CommandLine.h"

#include <gtest/gtest.h>

#include "os/Process.h"

namespace compat {
namespace {

TEST(CommandLineTest, JoinedArgumentsSplitBackAsTheyWere) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "-switch"},
      {"a b", "", "tab\there"},
      {"say \"hi\"", "\"", "\\\""},
      // Backslashes before a quote, and before the closing quote of a folder.
      {"C:\\Games\\My Game\\", "a\\\\\"b", "trail\\\\"},
      {"C:\\no\\blanks\\", "\\\\server\\share"},
  };
  for (const auto& arguments : cases) {
    const std::string text = JoinCommandLine(arguments);
    EXPECT_EQ(SplitCommandLine(text), arguments) << text;
  }
  // Exact texts, because a round trip alone would miss a mistake made alike on both sides.
  // DescribeCommandLine quotes every part here, even one without blanks.
  EXPECT_EQ(JoinCommandLine({"a", "b c", "", "d\"e"}), "a \"b c\" \"\" \"d\\\"e\"");
  EXPECT_EQ(DescribeCommandLine("/games/run", {"x y"}), "\"/games/run\" \"x y\"");
}

}  // namespace
}  // namespace compat
