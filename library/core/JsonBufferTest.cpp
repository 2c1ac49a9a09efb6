#include "core/JsonBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace Rovanel {
namespace {

std::vector<char> Bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Nesting costs heap, not stack: 100,000 levels from a hostile reply or a
// damaged cache file are a malformed document (or a parsed one), never a crash.
TEST(JsonBuffer, DeepNestingIsNoCrash) {
  const size_t depth = 100000;
  struct Case {
    std::string text;
    bool malformed;
  } cases[] = {
      {std::string(depth, '['), true},
      {"{\"a\":" + std::string(depth, '['), true},
      {std::string(depth, '[') + std::string(depth, ']'), false},
  };
  for (const Case& c : cases) {
    std::vector<char> reply = Bytes(c.text);
    JsonDocument document;
    EXPECT_EQ(ParseJsonBuffer(reply, document), -1);
    EXPECT_EQ(document.HasParseError(), c.malformed) << c.text.substr(0, 8);
  }
}

TEST(JsonBuffer, LengthFormParsesWhereTheBytesLie) {
  const std::string text = "HTTP/1.1 200 OK\r\n\r\n{\"a\":[1,2]}   ";
  JsonDocument document;
  EXPECT_EQ(ParseJsonBuffer(text.data(), text.size(), document), 18);
  ASSERT_TRUE(document.IsObject());
  EXPECT_EQ(document["a"].Size(), 2u);
  // Not terminated: the parse stops at the given size, not at a later NUL.
  const char unterminated[] = {'{', '"', 'a', '"', ':', '1', '}', 'x', 'x'};
  EXPECT_EQ(ParseJsonBuffer(unterminated, 7, document), -1);
  EXPECT_FALSE(document.HasParseError());
  EXPECT_EQ(ParseJsonBuffer(unterminated, 6, document), -1);
  EXPECT_TRUE(document.HasParseError());
  // A NUL ends the text, as in the terminated form.
  const char withNul[] = {'{', '}', '\0', 'x'};
  EXPECT_EQ(ParseJsonBuffer(withNul, 4, document), -1);
  EXPECT_TRUE(document.IsObject());
  EXPECT_FALSE(document.HasParseError());
}

}  // namespace
}  // namespace Rovanel
