/*
 * Checks that two generated session identifiers differ and that the first has the GUID text shape:
 * 36 characters, hyphens at offsets 8, 13, 18 and 23, lowercase hex digits.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "Platform.h"
#include "net/NetworkSettings.h"

namespace Rovanel {
namespace {

TEST(PlatformIdentity, SessionIdentifierIsARandomGuid) {
  GenerateSessionID();
  std::string first = GetSessionId();
  GenerateSessionID();
  std::string second = GetSessionId();
  ASSERT_EQ(first.size(), 36u);
  EXPECT_NE(first, second);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(first[i], '-');
  for (char c : first) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << first;
}

}  // namespace
}  // namespace Rovanel
