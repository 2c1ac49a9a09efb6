// The code argument is read strictly; the session identifier is optional.

#include "ReporterArguments.h"

#include <gtest/gtest.h>

namespace Quorin {
namespace {

// Each row runs the parser once; the two rows around UINT64_MAX differ by one and pin the overflow
// test to its exact edge.
TEST(ReporterArguments, CodeTable) {
  struct Case {
    const char* text;
    bool parsed;
    uint64_t code;
  } cases[] = {
      {"0", true, 0},
      {"5", true, 5},
      {"3221225477", true, 3221225477u},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5x", false, 0},
      {"0x10", false, 0},
      {"１", false, 0},  // a full-width digit is no digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so both a write on refusal and a missing write on success would show.
    uint64_t code = 12345;
    EXPECT_EQ(ParseErrorCode(c.text, code), c.parsed);
    EXPECT_EQ(code, c.parsed ? c.code : 12345u);  // untouched on a refusal
  }
  uint64_t code = 1;
  EXPECT_FALSE(ParseErrorCode(nullptr, code));
}

// These arrays have no closing null as a real argv does, so the parser must go by argc before it
// reads an element.
TEST(ReporterArguments, CommandLines) {
  const char* none[] = {"QuorinReporter"};
  EXPECT_TRUE(ParseReporterArguments(1, none).missing);
  // The argc test comes first and ends the parse, so the null argv is not read.
  EXPECT_TRUE(ParseReporterArguments(0, nullptr).missing);

  // A code of 0 parses and counts as present, yet asks for no report.
  const char* zero[] = {"QuorinReporter", "0"};
  const ReporterArguments z = ParseReporterArguments(2, zero);
  EXPECT_FALSE(z.missing);
  EXPECT_FALSE(z.report);
  EXPECT_EQ(z.sessionId, nullptr);

  const char* full[] = {"QuorinReporter", "3221225477", "S-1", "ignored"};
  const ReporterArguments f = ParseReporterArguments(4, full);
  EXPECT_TRUE(f.report);
  EXPECT_EQ(f.code, 3221225477u);
  EXPECT_STREQ(f.sessionId, "S-1");
  EXPECT_FALSE(f.sessionFromInput);

  // The dash is taken as a marker and not stored as an identifier, so sessionId stays null.
  const char* piped[] = {"QuorinReporter", "11", "-"};
  const ReporterArguments p = ParseReporterArguments(3, piped);
  EXPECT_TRUE(p.sessionFromInput);
  EXPECT_EQ(p.sessionId, nullptr);
}

}  // namespace
}  // namespace Quorin
