/*
 * Checks the bounded text copy at its edges: an exact fit, one byte too few, a cut inside a
 * multi-byte character, a missing buffer and a source without a NUL. The first test runs a table
 * through the string_view form; the others also call the pointer, array and BoundedText forms.
 */
#include "core/TextCopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Rovanel {
namespace {

// For "a€" in 4 bytes the cut starts at index 3 and steps back over 0xAC and 0x82 to the lead byte
// at index 1, which leaves "a".
TEST(TextCopy, FitsEmptiesOrCutsAtACharacter) {
  struct Case {
    const char* text;
    size_t size;
    TextOverflow overflow;
    const char* expected;
    bool whole;
  } cases[] = {
      {"abc", 4, TextOverflow::Empty, "abc", true},
      {"abc", 4, TextOverflow::Cut, "abc", true},
      {"abcd", 4, TextOverflow::Empty, "", false},
      {"abcd", 4, TextOverflow::Cut, "abc", false},
      {"", 1, TextOverflow::Cut, "", true},
      {"abc", 1, TextOverflow::Cut, "", false},
      // "é" is two bytes, "€" three: a cut never keeps part of one.
      {"ab\xC3\xA9", 4, TextOverflow::Cut, "ab", false},
      {"a\xE2\x82\xAC", 3, TextOverflow::Cut, "a", false},
      {"a\xE2\x82\xAC", 4, TextOverflow::Cut, "a", false},
      {"a\xE2\x82\xAC", 5, TextOverflow::Cut, "a\xE2\x82\xAC", true},
      {"\xC3\xA9\xC3\xA9", 4, TextOverflow::Cut, "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
    char out[8];
    // Filled with a byte other than NUL, so the text compares equal only if the copy wrote its own
    // terminator.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(CopyTextBounded(c.text, out, c.size, c.overflow), c.whole);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(TextCopy, NoBufferIsLeftAloneAndNoTextIsEmpty) {
  char out[4] = "xyz";
  EXPECT_FALSE(CopyTextBounded("abc", out, 0, TextOverflow::Cut));
  EXPECT_STREQ(out, "xyz");
  EXPECT_FALSE(CopyTextBounded("abc", 3, nullptr, 4));
  // A null source counts as length 0 whatever length is passed, so this is a whole copy.
  EXPECT_TRUE(CopyTextBounded(nullptr, 3, out, sizeof out));
  EXPECT_STREQ(out, "");
}

TEST(TextCopy, BetweenRecordFieldsTheSourceEndsAtItsNulOrItsArray) {
  char source[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no NUL
  char wide[8];
  EXPECT_TRUE(CopyTextBounded(wide, source));
  EXPECT_STREQ(wide, "abcdef");
  char narrow[4];
  EXPECT_FALSE(CopyTextBounded(narrow, source, TextOverflow::Cut));
  EXPECT_STREQ(narrow, "abc");
  const char shortText[6] = "ab";
  // The source array has 6 bytes but its text only 2, so it fits in 4.
  EXPECT_TRUE(CopyTextBounded(narrow, shortText));
  EXPECT_STREQ(narrow, "ab");
  EXPECT_EQ(BoundedText(source, sizeof source), "abcdef");
  EXPECT_EQ(BoundedText(nullptr, 5), "");
}

}  // namespace
}  // namespace Rovanel
