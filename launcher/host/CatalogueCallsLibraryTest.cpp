// The product, branch and entitlement calls over the real library, signed in
// over HTTPS against the platform simulator: what the page reads is what the
// platform's catalogue holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "SimulatorHarness.h"
#include "browser/Json.h"
#include "games/TaskWaitContext.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientHandler.h"
#include "os/TestFolder.h"

// Linked only where the library's product manager is built.
__attribute__((weak)) LibraryApi& TesselcoreLibrary();

namespace {

using namespace Rovanel;

TEST(CatalogueCallsWithLibrary, ThePageReadsThePlatformsCatalogue) {
  // A weak function without a definition has a null address, so this test must come before the
  // first call through it.
  if (&TesselcoreLibrary == nullptr) GTEST_SKIP() << "the library's product manager is not linked here";
  compat::TestFolder folder;
  std::string content = folder / "catalogue";
  std::filesystem::create_directories(content + "/game");
  std::ofstream(content + "/game/game.exe", std::ios::binary) << std::string(4096, 'g');
  // Both products have the same layout, with numbers derived from the product: 7 has entitlement
  // 70, branch 71, build 700 and depot 7000. Only 70 is granted, so 8 serves as the
  // counterexample. The temporary stream closes at the end of the statement, so the file is
  // complete before the simulator is given its path.
  std::ofstream(content + "/catalogue.json")
      << "{\"entitlements\":[70],\"products\":[{\"id\":7,\"name\":\"Seven\",\"entitlement\":70,"
         "\"branches\":[{\"id\":71,\"name\":\"live\",\"build\":700,\"branch_type\":1}],"
         "\"builds\":[{\"id\":700,\"depots\":[{\"id\":7000,\"bytes_per_chunk\":32768,\"folder\":\"game\"}]}]},"
         "{\"id\":8,\"name\":\"Eight\",\"entitlement\":80,"
         "\"branches\":[{\"id\":81,\"name\":\"live\",\"build\":800,\"branch_type\":1}],"
         "\"builds\":[{\"id\":800,\"depots\":[{\"id\":8000,\"bytes_per_chunk\":32768,\"folder\":\"game\"}]}]}]}";
  Rovanel::testing::Simulator sim({"--catalogue", content + "/catalogue.json"});
  // The canned sign-in reply grants entitlement 70, in agreement with the catalogue, and names the
  // account acc-7 that the second reply describes.
  sim.Fixture("[{\"path\":\"/rvn-user/auth\",\"method\":\"POST\",\"json\":{\"token\":\"session-token\","
              "\"session_id\":\"session-1\",\"entitlement_ids\":[70],\"lumo_token\":[\"t\",\"acc-7\",\"signed in\"]}},"
              "{\"path\":\"/rvn-user/rvs/vestra_lumo/accounts/me\",\"json\":{\"account\":{\"id\":\"acc-7\","
              "\"username\":\"Player\",\"email_address\":\"player@example.com\"}}}]");
  // These point the services, the build information, the key pin and the CA file at the simulator.
  // They are set before the library is obtained and initialised.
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
  // The recording page stands in for the browser, and its lines are printed if the product never
  // arrives.
  launcher.page.Set(&page);
  launcher.programFolder = folder / "program/";
  library.Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  library.SetProductConfigDirPath((folder / "config/").c_str());
  library.SetIntermediateProductDir((folder / "downloads/").c_str());

  // Signing in is asynchronous: the lambda starts the task with the handle it is given, and the
  // static callback receives this context's key to tell which wait has finished.
  TaskWaitContext signIn(launcher, "auth_credentials");
  EProductErrorCode signedIn = signIn.StartAndWait([&](TaskHandle& handle) {
    return library.AuthorizeUser("Player", "password", handle, &TaskWaitContext::OnTaskDone, signIn.CallbackKey());
  });
  // An assertion, because everything below depends on the signed-in user's entitlements.
  ASSERT_EQ(signedIn, EProductErrorCode_Success);

  GameManagerSettings settings;
  settings.gameStateFile = folder / "clientgame.dat";
  settings.appDataFolder = folder / "user";
  settings.makePlatform = [] { return std::make_unique<NullPlatform>(); };
  {
    // The inner scope destroys the client, the game and then the manager before library.Shutdown,
    // since the manager works over that library.
    GameManager manager(launcher, settings);
    manager.SetSignedInUser("Player");
    ASSERT_TRUE(manager.RefreshGames());
    // The game's information operation fetches the product and its branches.
    std::shared_ptr<GameObject> game = manager.GetGame(7);
    ASSERT_TRUE(game);
    // Waits for the name and the main branch together, because the calls below read both. A
    // thousand rounds of 10 ms give it about ten seconds, and each round drives the manager with
    // Tick.
    for (int tick = 0; tick < 1000 && (game->GetProductName().empty() || game->mainBranch.load() == 0); ++tick) {
      manager.Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(game->GetProductName(), "Seven") << ::testing::PrintToString(page.Lines());
    ClientHandler::Settings handlerSettings;
    handlerSettings.services = &launcher;
    handlerSettings.games = &manager;
    auto client = std::make_shared<ClientHandler>(handlerSettings);
    // Builds a call as the page would, the request number and then the ids as text, and returns
    // the same list once the reply has replaced it. For {"71", "7"} the list [1,"71","7"] becomes
    // [1,0,"",true]. A call that was queued instead fails the expectation.
    auto call = [&](const char* name, std::vector<std::string> ids) {
      compat::browser::ListValue list;
      list.SetInt(0, 1);
      for (size_t i = 0; i < ids.size(); ++i) list.SetString(i + 1, ids[i]);
      EXPECT_TRUE(client->ExecuteExtensionCall(FindClientExtensionId(name), list)) << name;
      return compat::browser::WriteJson(compat::browser::Value(list));
    };
    // One product, although the catalogue lists two: product 8 is not entitled.
    EXPECT_EQ(call("ClientExtensionGetProductsCount", {}), R"([1,0,"",1])");
    EXPECT_EQ(call("ClientExtensionEntitledToProduct", {"7"}), R"([1,0,"",true])");
    EXPECT_EQ(call("ClientExtensionEntitledToProduct", {"8"}), R"([1,0,"",false])");
    // The branch id comes first and the product id second.
    EXPECT_EQ(call("ClientExtensionEntitledToBranch", {"71", "7"}), R"([1,0,"",true])");
    EXPECT_EQ(call("ClientExtensionEntitledToBranch", {"81", "8"}), R"([1,0,"",false])");
    EXPECT_EQ(call("ClientExtensionGetProductSpec", {"7"}), R"([1,0,"","7","Seven"])");
    EXPECT_EQ(call("ClientExtensionGetBranchesCount", {"7"}), R"([1,0,"",1])");
    EXPECT_EQ(call("ClientExtensionGetActiveBranchesCount", {"7"}), R"([1,0,"",1])");
    std::string branches = call("ClientExtensionGetBranchesList", {"7"});
    // Searches for fragments because the branch record may hold further fields, but
    // active_build_id must follow id directly.
    EXPECT_NE(branches.find(R"("id":"71","active_build_id":"700")"), std::string::npos) << branches;
    EXPECT_NE(branches.find(R"("name":"live")"), std::string::npos) << branches;
    std::string main = call("ClientExtensionGetMainBranchesList", {"7"});
    EXPECT_NE(main.find(R"("id":"71")"), std::string::npos) << main;
    // Cuts from the last comma to check the final entry: the main branch's id, here the bare
    // number 71 and not text as in the record.
    EXPECT_EQ(main.substr(main.rfind(',')), ",71]") << main;
    // The manager stops first, while the library it uses is still running.
    manager.Shutdown();
  }
  library.Shutdown();
}

}  // namespace
