/*
 * Checks the text lookups at their edges: the first and last codes, gaps in the numbering, values
 * with an empty text, and values outside each table. The error and depot lookups are called
 * directly, while the task names need FillTaskTypeNames first. The tests keep three results apart,
 * namely a real text, an empty but non-null text, and null.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "ProductManager.h"
#include "core/ProductLookups.h"

namespace Rovanel {
namespace {

TEST(ErrorDescriptions, EveryCode) {
  EXPECT_STREQ(ProductManager::GetErrorDescription(EProductErrorCode_Success), "Success");
  EXPECT_STREQ(ProductManager::GetErrorDescription(static_cast<EProductErrorCode>(59)),
               "Mismatch between the actual and expect data hash");
  EXPECT_STREQ(ProductManager::GetErrorDescription(EProductErrorCode_Aborted), "Aborted by user");
  EXPECT_STREQ(ProductManager::GetErrorDescription(EProductErrorCode_Pending), "Asynchronous task is still pending");
  // An empty text is a result of its own here: neither null nor "Unknown Error".
  for (int code : {10, 39}) {
    const char* text = ProductManager::GetErrorDescription(static_cast<EProductErrorCode>(code));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }
  // The list covers the gap at 41 to 43, values past 59, and negatives. The lookup casts to
  // unsigned, so -1 becomes 4294967295 and INT32_MIN becomes 2147483648, and both reach the
  // default branch.
  for (int64_t code : std::initializer_list<int64_t>{41, 42, 43, 60, 61, 1000, -1, INT32_MIN})
    EXPECT_STREQ(ProductManager::GetErrorDescription(static_cast<EProductErrorCode>(code)), "Unknown Error") << code;

  // How each text ends: a blank for 6, a full stop for these, a letter for the rest.
  const std::set<int> fullStop{7, 16, 38, 40, 44, 45, 46, 47};
  // The loop also passes through 41, 42 and 43. They return "Unknown Error", which ends in a
  // letter and so meets the last rule without a special case.
  for (int code = 0; code <= 59; ++code) {
    // These two texts are empty and have no last character to look at.
    if (code == 10 || code == 39) continue;
    std::string text = ProductManager::GetErrorDescription(static_cast<EProductErrorCode>(code));
    // This has to stop the test, not just record a failure, because back() on an empty string is
    // undefined.
    ASSERT_FALSE(text.empty()) << code;
    char last = text.back();
    if (code == 6)
      EXPECT_EQ(last, ' ');
    else if (fullStop.count(code))
      EXPECT_EQ(last, '.') << code;
    else
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(last))) << code << ": " << text;
  }
}

TEST(TaskTypeNames, FilledByTheProductManagerStart) {
  // Called directly, so the test needs no running product manager. The table is global, so the
  // names stay filled for any test that runs later in the same process.
  FillTaskTypeNames();
  EXPECT_STREQ(ProductManager::GetTaskTypeString(ERVNTaskType_Invalid), "Invalid");
  EXPECT_STREQ(ProductManager::GetTaskTypeString(ERVNTaskType_RVSRequest), "RVSRequest");
  EXPECT_STREQ(ProductManager::GetTaskTypeString(ERVNTaskType_GetClientInfo), "GetClientInfo");
  EXPECT_STREQ(ProductManager::GetTaskTypeString(ERVNTaskType_AuthorizeUserOnDevice), "AuthorizeUserOnDevice");
  // These types have a row holding an empty string, so the result is a usable pointer, unlike type
  // 26 below.
  for (int empty : {7, 8, 9, 12}) {
    const char* name = ProductManager::GetTaskTypeString(static_cast<ERVNTaskType>(empty));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
  }
  // Past the table, or the kind without a row: null, never a read past the end.
  EXPECT_EQ(ProductManager::GetTaskTypeString(static_cast<ERVNTaskType>(26)), nullptr);
  // 28 is the number of rows and so the first index past the end. It would catch a bound written
  // as "less than or equal".
  EXPECT_EQ(ProductManager::GetTaskTypeString(static_cast<ERVNTaskType>(28)), nullptr);
  // -1 wraps to a huge unsigned index and fails the same upper bound check.
  EXPECT_EQ(ProductManager::GetTaskTypeString(static_cast<ERVNTaskType>(-1)), nullptr);
}

TEST(DepotNames, Lookups) {
  EXPECT_STREQ(ProductManager::GetDepotRegionString(Region_All), "Region_All");
  EXPECT_STREQ(ProductManager::GetDepotRegionString(Region_NorthAmerica), "Region_NorthAmerica");
  EXPECT_STREQ(ProductManager::GetDepotRegionString(Region_Europe), "Region_Europe");
  // Region_MAX is 3 and has a row in the table, yet the lookup stops before it. This line holds
  // that limit in place.
  EXPECT_EQ(ProductManager::GetDepotRegionString(Region_MAX), nullptr);
  EXPECT_EQ(ProductManager::GetDepotRegionString(static_cast<EDepotRegion>(-1)), nullptr);
  EXPECT_STREQ(ProductManager::GetDepotArchitectureString(Architecture_All), "Architecture_All");
  EXPECT_STREQ(ProductManager::GetDepotArchitectureString(Architecture_64bit), "Architecture_64bit");
  // 3 is the first value past the three architecture names. The platform check below tests the
  // same edge.
  EXPECT_EQ(ProductManager::GetDepotArchitectureString(static_cast<EDepotArchitecture>(3)), nullptr);
  EXPECT_STREQ(ProductManager::GetDepotPlatformString(Platform_Windows), "Platform_Windows");
  EXPECT_STREQ(ProductManager::GetDepotPlatformString(Platform_Mac), "Platform_Mac");
  EXPECT_EQ(ProductManager::GetDepotPlatformString(static_cast<EDepotPlatform>(3)), nullptr);
}

}  // namespace
}  // namespace Rovanel
