// The shell's tests run with one application object, on the off-screen
// platform; listing the tests needs none.
#include <gtest/gtest.h>

#include <QApplication>

#include "shell/ShellResources.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication application(argc, argv);
  InitShellResources();
  return RUN_ALL_TESTS();
}
