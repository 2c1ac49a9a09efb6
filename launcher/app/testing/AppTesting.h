#pragma once
// The application object of the tests: the launcher's own class, with the
// arguments a test wants, never started as a whole.

#include "app/QtClientApplication.h"

class TestApplication : public QtClientApplication {
 public:
  TestApplication(int& argc, char** argv) : QtClientApplication(argc, argv) {}
  static TestApplication& Get() { return *static_cast<TestApplication*>(Instance()); }
  using QtClientApplication::ShowSetupWindow;
  using QtClientApplication::UninstallAllGamesInto;
  using QtClientApplication::UseArguments;
  using QtClientApplication::startBounds_;
};
