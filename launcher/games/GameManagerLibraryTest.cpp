// A game downloaded, installed, verified and uninstalled through the game
// manager, with the real library over HTTPS against the platform simulator.

#include <gtest/gtest.h>

#include "Logger.h"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "SimulatorHarness.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/TaskWaitContext.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

// The library as shipped is linked only where its product manager is built;
// until then this stays null and the test says so.
__attribute__((weak)) LibraryApi& TesselcoreLibrary();

namespace {

using namespace Rovanel;

using compat::ReadAll;

// Binary mode keeps every byte as given, and truncation makes a second write to the same path
// replace the first. The temporary stream closes at the end of the statement, so the bytes can be
// read back on return. The parent folder must already exist.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(GameManagerWithLibrary, AGameIsDownloadedInstalledVerifiedAndUninstalled) {
  // A weak function that nothing defines has a null address, and calling it would crash, so this
  // check comes before the first call.
  if (&TesselcoreLibrary == nullptr) {
    GTEST_SKIP() << "the library's product manager is declared but not built yet; this test links and runs once "
                    "it is";
  }
  compat::TestFolder folder;
  std::string content = folder / "catalogue";
  std::filesystem::create_directories(content + "/game/data");
  // The fixed seed gives the same bytes on every run. At 70000 bytes the executable is larger than
  // two of the catalogue's 32768-byte chunks (65536), with 4464 bytes over; the readme's 8000
  // bytes are less than one.
  std::mt19937 random(7);
  std::string executable(70000, '\0');
  for (char& c : executable) c = static_cast<char>(random());
  WriteAll(content + "/game/game.exe", executable);
  std::string readme;
  for (int i = 0; i < 1000; ++i) readme += "read me\n";
  WriteAll(content + "/game/data/readme.txt", readme);
  // The ids chain together: entitlement 70 gives product 7, whose branch 71 points to build 700
  // with depot 7000. The steps below use 7 and 71, and the sign-in reply must grant 70.
  WriteAll(content + "/catalogue.json",
           "{\"entitlements\":[70],\"products\":[{\"id\":7,\"name\":\"Seven\",\"entitlement\":70,"
           "\"branches\":[{\"id\":71,\"name\":\"live\",\"build\":700,\"branch_type\":1}],"
           "\"builds\":[{\"id\":700,\"depots\":[{\"id\":7000,\"bytes_per_chunk\":32768,\"folder\":\"game\"}]}]}]}");

  Rovanel::testing::Simulator sim({"--catalogue", content + "/catalogue.json"});
  sim.Fixture("[{\"path\":\"/rvn-user/auth\",\"method\":\"POST\",\"json\":{\"token\":\"session-token\","
              "\"session_id\":\"session-1\",\"entitlement_ids\":[70],\"lumo_token\":[\"t\",\"acc-7\",\"signed in\"]}},"
              "{\"path\":\"/rvn-user/rvs/vestra_lumo/accounts/me\",\"json\":{\"account\":{\"id\":\"acc-7\","
              "\"username\":\"Player\",\"email_address\":\"player@example.com\"}}}]");
  // These values come from the running simulator, so it has to be constructed first.
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());

  LibraryApi& library = TesselcoreLibrary();
  OfflineMode offline;
  RecordingPage page;
  LauncherServices launcher;
  launcher.library = &library;
  launcher.offline = &offline;
  launcher.page.Set(&page);
  launcher.programFolder = folder / "program/";
  library.Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  Rovanel::Logger::SetDefaultLogFilePath((folder / "library.log").c_str());
  library.SetProductConfigDirPath((folder / "config/").c_str());
  library.SetIntermediateProductDir((folder / "downloads/").c_str());

  TaskWaitContext signIn(launcher, "auth_credentials");
  // The lambda only starts the sign-in; the callback key leads the completion back to this
  // context, whose wait then yields the result code.
  EProductErrorCode signedIn = signIn.StartAndWait([&](TaskHandle& handle) {
    return library.AuthorizeUser("Player", "password", handle, &TaskWaitContext::OnTaskDone, signIn.CallbackKey());
  });
  ASSERT_EQ(signedIn, EProductErrorCode_Success);

  GameManagerSettings settings;
  settings.gameStateFile = folder / "clientgame.dat";
  settings.appDataFolder = folder / "user";
  settings.makePlatform = [] { return std::make_unique<NullPlatform>(); };
  {
    GameManager manager(launcher, settings);
    manager.SetSignedInUser("Player");
    ASSERT_TRUE(manager.IsSignedIn());
    ASSERT_TRUE(manager.RefreshGames());
    std::shared_ptr<GameObject> game = manager.GetGame(7);
    ASSERT_TRUE(game);
    std::string installed = folder / "games/seven";
    {
      // The block releases the write lock before the ticks below, which take it themselves.
      WriteLock lock(manager.Lock());
      game->SetInstallOptions(false, false, installed);
    }
    // The player's choice of the branch to download, as the page makes it.
    ASSERT_TRUE(library.EnableBranchDownload(71, true));
    // The queue starts disabled, and no product update thread runs here to enable it.
    manager.SetQueueEnabled(true);

    // Plays the session thread: up to 12000 ticks with 10 ms pauses, so at least 120 seconds
    // before it gives up. The condition is tested before each tick and once more at the end, so a
    // result of the last tick still counts.
    auto runUntil = [&](const std::function<bool()>& done) {
      for (int tick = 0; tick < 12000 && !done(); ++tick) {
        manager.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return done();
    };
    // Also true before requested work has begun, so each wait pairs it with a sign of the expected
    // result.
    auto idle = [&] { return game->CurrentOperation() == nullptr && manager.GetQueueList().empty(); };

    // The game's information (product and branch records) comes in first,
    // as the page waits for it before it offers the install.
    ASSERT_TRUE(runUntil([&] { return idle() && !game->GetDownloadBranches(false).empty(); }))
        << ::testing::PrintToString(page.Lines()) << ReadAll(folder / "library.log");
    manager.QueueDownload(7);
    ASSERT_TRUE(runUntil([&] { return idle() && game->installKind.load() == GameObject::kInstalled; }))
        << ::testing::PrintToString(page.Lines()) << ReadAll(folder / "library.log");
    EXPECT_TRUE(page.Has("finished 7 downloading 1 {}"));
    EXPECT_TRUE(page.Has("finished 7 installing 1 {}"));
    EXPECT_EQ(ReadAll(installed + "/game.exe"), executable);
    EXPECT_EQ(ReadAll(installed + "/data/readme.txt"), readme);

    // A damaged file is repaired.
    WriteAll(installed + "/data/readme.txt", "damaged");
    manager.VerifyGame(7);
    // The game already counts as installed when this wait starts, so only the page's line shows
    // that the verification ran.
    ASSERT_TRUE(runUntil([&] { return idle() && page.Has("finished 7 verifying 1 {}"); }))
        << ::testing::PrintToString(page.Lines());
    EXPECT_EQ(ReadAll(installed + "/data/readme.txt"), readme);

    {
      WriteLock lock(manager.Lock());
      // Only a request: the ticks that follow carry out the uninstall.
      game->requestedOperation = GameOperation::kUninstall;
    }
    ASSERT_TRUE(runUntil([&] { return idle() && page.Has("finished 7 uninstalling 1 {}"); }))
        << ::testing::PrintToString(page.Lines());
    EXPECT_EQ(game->installKind.load(), GameObject::kNone);
    struct stat info {};
    EXPECT_NE(stat((installed + "/game.exe").c_str(), &info), 0);
    // The page is never cleared, so this covers every step since the sign-in.
    EXPECT_TRUE(page.With("error").empty()) << ::testing::PrintToString(page.Lines());
    manager.Shutdown();
  }
  // Comes after the manager's block, because the manager reaches the library through the
  // launcher's plain pointer.
  library.Shutdown();
}

}  // namespace
