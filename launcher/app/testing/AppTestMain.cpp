// The application's tests run with one application object of the launcher's
// own class, on the off-screen platform, without starting a mode.
#include <gtest/gtest.h>

#include "app/testing/AppTesting.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  TestApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
