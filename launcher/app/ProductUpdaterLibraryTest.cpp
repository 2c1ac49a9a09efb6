// A real self-update over HTTPS against the simulator: the self-update thread
// downloads a newer launcher build with the library as shipped and announces
// it; the updater, started as the launcher restarts through it, installs the
// build and starts the new launcher.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Logger.h"
#include "SimulatorHarness.h"
#include "app/ProductUpdater.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/TaskWaitContext.h"
#include "os/TestFolder.h"

namespace fs = std::filesystem;
using namespace Rovanel;

namespace {

using compat::ReadAll;

// Both launchers are shell scripts that write one word to the file "launched" beside them: "old"
// from the installed one, "new" from the build in the catalogue. The content of that file at the
// end therefore tells which launcher the updater started.
TEST(ProductUpdaterWithLibrary, NewerLauncherIsDownloadedInstalledByTheUpdaterAndRuns) {
  compat::TestFolder root;
  const std::string program = root / "program/";
  fs::create_directories(program);
  // The XDG rules want the runtime directory to be accessible to its owner alone, hence mkdir with
  // 0700.
  mkdir((root / "run").c_str(), 0700);
  compat::ScopedEnvironment runtime("XDG_RUNTIME_DIR", root / "run");
  compat::ScopedEnvironment home("HOME", root / "home");
  compat::ScopedEnvironment data("XDG_DATA_HOME", root / "data");
  compat::ScopedEnvironment registry("QUORIN_REGISTRY_ROOT", root / "registry");
  compat::ScopedEnvironment qpa("QT_QPA_PLATFORM", "offscreen");
  // The updater inherits this variable through fork and exec. In a build that checks for leaks, a
  // leak inside these libraries would otherwise turn its exit status non-zero and fail the check
  // on WEXITSTATUS.
  std::ofstream(root / "lsan.supp") << "leak:libqoffscreen.so\nleak:libfontconfig.so\nleak:__pthread_getattr_np\n";
  compat::ScopedEnvironment lsan("LSAN_OPTIONS", "fast_unwind_on_malloc=0:suppressions=" + (root / "lsan.supp"));
  fs::copy_file(QUORIN_UPDATER_PROGRAM, program + "QuorinUpdater");
  std::ofstream(program + "QuorinLauncher") << "#!/bin/sh\necho old > \"$(dirname \"$0\")/launched\"\n";
  fs::permissions(program + "QuorinLauncher", fs::perms::owner_all);

  // Only the launcher's product: the updater's own check fails and its half
  // of the pass stops, so the updater program under test stays in place.
  const std::string catalogue = root / "catalogue.json";
  // Product 1 with branch 1 matches the defaults of ProductUpdateSettings, so the settings below
  // need no ids. Entitlement 10 has to appear here and in the sign-in answer, which ties the
  // account to the product.
  std::ofstream(catalogue)
      << "{\"entitlements\":[10],\"products\":[{\"id\":1,\"name\":\"Quorin Launcher\",\"entitlement\":10,"
         "\"branches\":[{\"id\":1,\"name\":\"main\",\"build\":100,\"branch_type\":1}],"
         "\"builds\":[{\"id\":100,\"depots\":[{\"id\":1000,\"bytes_per_chunk\":32768,\"files\":["
         "{\"name\":\"QuorinLauncher\",\"text\":\"#!/bin/sh\\necho new > \\\"$(dirname \\\"$0\\\")/launched\\\"\\n\"}"
         "]}]}]}]}";
  // The simulator starts before the next four variables are set because its address, pin and
  // certificate file come from the running instance.
  Rovanel::testing::Simulator sim({"--catalogue", catalogue});
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());

  LibraryApi& library = TesselcoreLibrary();
  OfflineMode offline;
  LauncherServices launcher;
  launcher.library = &library;
  launcher.offline = &offline;
  launcher.programFolder = program;
  Logger::SetDefaultLogFilePath((root / "library.log").c_str());
  library.Initialize(1, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  library.SetProductConfigDirPath(program.c_str());
  library.SetIntermediateProductDir((program + "downloads/").c_str());

  // A signed-in player, as the session thread leaves it.
  sim.Fixture("[{\"path\":\"/rvn-user/auth\",\"method\":\"POST\",\"json\":{\"token\":\"session-token\","
              "\"session_id\":\"session-1\",\"entitlement_ids\":[10],\"lumo_token\":[\"t\",\"acc-7\",\"signed in\"]}},"
              "{\"path\":\"/rvn-user/rvs/vestra_lumo/accounts/me\",\"json\":{\"account\":{\"id\":\"acc-7\","
              "\"username\":\"Player\",\"email_address\":\"player@example.com\"}}}]");
  // The lambda only starts the sign-in; the context waits for the callback and returns the result,
  // so the asynchronous call reads as a plain one.
  TaskWaitContext signIn(launcher, "auth_credentials");
  EProductErrorCode signedIn = signIn.StartAndWait([&](TaskHandle& handle) {
    return library.AuthorizeUser("Player", "password", handle, &TaskWaitContext::OnTaskDone, signIn.CallbackKey());
  });
  ASSERT_EQ(signedIn, EProductErrorCode_Success);

  ProductUpdateSettings settings;
  settings.programFolder = program;
  // Ten minutes for both lengths is far beyond the 60 second wait below, so the thread makes one
  // pass and the count of exactly 1 holds.
  settings.sleepMs = settings.announcedSleepMs = 600000;
  ProductUpdateHooks hooks;
  hooks.isOffline = [] { return false; };
  hooks.isSignedIn = [] { return false; };
  hooks.branchSize = [](const DownloadBranchParams&) { return uint64_t{0}; };
  // Declared outside the updater's block, because the hook writes to it from the updater's thread
  // and it must outlive that thread.
  std::atomic<int> passes{0};
  hooks.enableDownloadQueue = [&] { passes.fetch_add(1); };
  {
    ProductUpdater updater(launcher, settings, hooks);
    updater.Start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (passes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(passes.load(), 1);
    // Stopping joins the thread, so the announced flag read next is final.
    updater.Stop();
    // FAIL returns from the test at once, so this path has to shut the library down itself.
    if (!updater.IsAnnounced()) {
      library.Shutdown();
      FAIL() << "no launcher build was announced:\n" << ReadAll(root / "library.log");
    }
  }
  library.Shutdown();
  ASSERT_TRUE(fs::exists(program + "update.ready"));

  // The launcher restarts through the updater.
  pid_t pid = fork();
  if (pid == 0) {
    // The codes 120 and 121 tell a failed chdir from a failed exec. _exit keeps the forked child
    // from running the test process's exit handlers.
    if (chdir(program.c_str()) != 0) _exit(120);
    execl((program + "QuorinUpdater").c_str(), "QuorinUpdater", static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(program + "logs/UpdaterLog.log");
  // The new launcher is not a child of this process and may still be starting when the updater has
  // exited, so its file is polled for instead of waited on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(program + "launched") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadAll(program + "launched"), "new\n") << ReadAll(program + "logs/UpdaterLog.log");
  EXPECT_FALSE(fs::exists(program + "update.ready"));
}

}  // namespace
