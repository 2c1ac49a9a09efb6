/*
 * Runs single game objects against a scripted library and a page that records what it is told, and
 * compares their texts, queue entries and saved values with fixed expectations. Each test gets a
 * new harness over its own temporary folder and adds its game through it. Starting an operation
 * only installs it in the game; the harness's Update then moves it forward, and its end is
 * reported and the operation dropped there too. Manager calls that start or abort are made under
 * the manager's write lock, which is let go before the next update.
 */
#include "games/GameObject.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "games/InformationOperations.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

class GameObjectTest : public ::testing::Test {
 protected:
  GameObjectTest() : harness_(folder_.Path()) {}

  // The numbers recur in the expected texts: product 7, main branch 71. A test that passes no kind
  // gets a game without data.
  std::shared_ptr<GameObject> Game(int kind = GameObject::kNone) { return harness_.AddGame(7, 71, kind, "Seven"); }
  // Takes the manager's write lock itself and drops it on return, so a caller must not already
  // hold it.
  bool Start(GameObject& game, GameOperation::Type type) {
    WriteLock lock(harness_.Manager().Lock());
    return game.StartOperation(type, false);
  }
  // The document only lends its allocator: the strings and members of values live in its memory.
  // It is declared first so that it is destroyed after values.
  std::string Json(const GameObject& game) {
    rapidjson::Document document;
    rapidjson::Value values;
    game.WriteGameValues(values, document.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    values.Accept(writer);
    return buffer.GetString();
  }

  // Declared before harness_, whose constructor takes the folder's path. Destruction runs the
  // other way round, so the folder outlives the harness.
  compat::TestFolder folder_;
  GameHarness harness_;
};

TEST_F(GameObjectTest, TheStateTextOfAnIdleGame) {
  struct Case {
    int kind;
    int queued;
    bool update;
    bool preload;
    const char* text;
  };
  auto game = Game();
  // Queued 4, 10 and 8 are kDownload, kSwitchBranchDownload and kVerify. A queued operation
  // outranks the update flag: kind 3 with the flag reads "update_available", but with 4 queued as
  // well it reads "update_queued". The same queued 4 reads "download_queued" for kind 0, because
  // there is nothing installed to update. A kind outside the known ones, such as 7, falls back to
  // "no_data".
  for (const Case& c : {Case{3, 0, false, false, "ready"}, Case{3, 0, true, false, "update_available"},
                        Case{3, 4, true, false, "update_queued"}, Case{3, 10, false, false, "update_queued"},
                        Case{0, 4, false, false, "download_queued"}, Case{1, 10, false, false, "download_queued"},
                        Case{3, 8, false, false, "verify_queued"}, Case{1, 0, false, false, "downloaded"},
                        Case{2, 0, false, true, "preloaded"}, Case{0, 0, false, true, "preload_available"},
                        Case{0, 0, true, false, "no_data"}, Case{7, 0, false, false, "no_data"}}) {
    // One game serves all rows, so all four fields are stored each round and nothing carries over
    // from the row before.
    game->installKind.store(c.kind);
    game->queuedOperation.store(c.queued);
    game->updateAvailable.store(c.update);
    game->preloadAvailable.store(c.preload);
    EXPECT_EQ(game->GetStateName(), c.text) << c.kind << " " << c.queued;
  }
}

TEST_F(GameObjectTest, InformationOperationsKeepTheIdleText) {
  auto game = Game(GameObject::kInstalled);
  // No update runs in this test, so each operation is replaced by the next start before it has
  // done any work.
  ASSERT_TRUE(Start(*game, GameOperation::kGetInfo));
  EXPECT_EQ(game->GetStateName(), "ready");
  ASSERT_TRUE(Start(*game, GameOperation::kCheckLatest));
  EXPECT_EQ(game->GetStateName(), "ready");
  // This flag alone separates the two checks: the same operation type is silent without it and
  // gets its own state text with it.
  game->userRequestedCheck.store(true);
  ASSERT_TRUE(Start(*game, GameOperation::kCheckLatest));
  EXPECT_EQ(game->GetStateName(), "checking_for_update");
  ASSERT_TRUE(Start(*game, GameOperation::kDownload));
  EXPECT_EQ(game->GetStateName(), "downloading");
  // Only changes reach the page.
  EXPECT_EQ(harness_.page.With("state 7"),
            (std::vector<std::string>{"state 7 ready", "state 7 checking_for_update", "state 7 downloading"}));
}

TEST_F(GameObjectTest, AnOperationAbortedBeforeItStartedIsReportedFailed) {
  auto game = Game();
  ASSERT_TRUE(Start(*game, GameOperation::kDownload));
  {
    WriteLock lock(harness_.Manager().Lock());
    // No update has started the download, so the abort ends it on the spot, from new to failed,
    // without a library task to wait for.
    EXPECT_TRUE(game->AbortOperation(false));
  }
  EXPECT_EQ(game->CurrentOperation()->GetState(), GameOperation::kFailed);
  // The failed operation stays in place until this update, which reports it to the page and then
  // lets it go.
  harness_.Update(*game);
  EXPECT_TRUE(harness_.page.Has("finished 7 downloading 0 {}"));
  EXPECT_EQ(game->CurrentOperation(), nullptr);
  EXPECT_TRUE(harness_.library.TasksOf(ERVNTaskType_DownloadBranch).empty());
  // Types beyond the last are refused.
  EXPECT_FALSE(Start(*game, static_cast<GameOperation::Type>(12)));
}

TEST_F(GameObjectTest, AnInstallOrRepairThatCannotAbortIsNotReplaced) {
  auto game = Game(GameObject::kDownloaded);
  ASSERT_TRUE(Start(*game, GameOperation::kInstall));
  // Until this update the install is merely new. The update gives it its library task, and from
  // then on a start of another type and an abort request are both turned down.
  harness_.Update(*game);
  EXPECT_EQ(harness_.library.TasksOf(ERVNTaskType_InstallBranch).size(), 1u);
  EXPECT_FALSE(Start(*game, GameOperation::kEULA));
  {
    WriteLock lock(harness_.Manager().Lock());
    EXPECT_FALSE(game->RequestAbort());
  }
  // Ends the task that could not be aborted, so that it is not left open when the fixture is torn
  // down.
  harness_.library.Complete(harness_.library.TasksOf(ERVNTaskType_InstallBranch)[0].handle,
                            EProductErrorCode_Success);
}

TEST_F(GameObjectTest, AFinishedCheckThatFindsAnUpdateSendsTheGameToTheQueue) {
  auto game = Game(GameObject::kInstalled);
  // The check itself succeeds; latest = false is its finding, meaning that a newer build exists.
  harness_.library.AutoComplete(ERVNTaskType_BranchLatestCheck, EProductErrorCode_Success,
                                [](ScriptedLibrary::Task& task) { task.latest = false; });
  ASSERT_TRUE(Start(*game, GameOperation::kCheckLatest));
  // The check may need several updates to finish. The limit of 100 rounds makes one that never
  // ends fail the expectations below instead of hanging the test.
  for (int i = 0; i < 100 && game->CurrentOperation() != nullptr; ++i) {
    harness_.Update(*game);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(game->updateAvailable.load());
  // The update is only queued: the game is in the manager's list and shows it, but no download
  // task has been started.
  EXPECT_EQ(harness_.Manager().GetQueueList(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(game->GetStateName(), "update_queued");
  EXPECT_TRUE(harness_.library.TasksOf(ERVNTaskType_DownloadBranch).empty());
}

TEST_F(GameObjectTest, GameValuesAreWrittenInOrderAndReadBack) {
  auto game = Game(GameObject::kInstalled);
  game->installFolder = InstallFolder("C:\\Games\\Seven");
  game->startMenuShortcut = true;
  game->switchTarget.store(72);
  game->setupLaunchConfigs = {3, 4};
  game->queuedOperation.store(GameOperation::kVerify);
  // A quote in the key and a backslash in the value show that both sides are escaped in the
  // output.
  game->SetCachedValue("a\"b", "c\\d");
  // The whole text is compared, so member order and absent members count as well. The verify
  // queued above does not appear: there is no "queue_operation" member.
  EXPECT_EQ(Json(*game),
            "{\"version\":14,\"id\":7,\"state\":3,\"install_dir\":\"C:\\\\Games\\\\Seven\",\"shortcut_start\":true,"
            "\"shortcut_desktop\":false,\"has_run_install_setup\":false,\"has_installed_firewalls\":false,"
            "\"auto_update\":true,\"main_branch\":71,\"switch_branch\":72,\"fts_launch_configs\":[3,4],"
            "\"preload_available\":false,\"update_available\":false,\"game_values\":{\"a\\\"b\":\"c\\\\d\"}}");

  rapidjson::Document older;
  // The older form splits the folder in two: "/games/" and "eight/x" are joined and come out as
  // "\games\eight\x". Operation 6 is kUninstall and 4 is kDownload. The cached value "n" is a
  // number, not a string, and is dropped while "k" is kept.
  older.Parse(
      "{\"version\":13,\"id\":8,\"state\":3,\"root_dir\":\"/games/\",\"relative_dir\":\"eight/x\","
      "\"operation\":6,\"queue_operation\":4,\"auto_update\":false,\"main_branch\":81,\"game_values\":{\"k\":\"v\",\"n\":1}}");
  // Built with id 0, so the 8 expected below can only have come from the values read.
  GameObject eight(harness_.Manager(), 0);
  EXPECT_TRUE(eight.ReadGameValues(older));
  EXPECT_EQ(eight.productId, 8u);
  EXPECT_EQ(eight.installFolder.Text(), "\\games\\eight\\x");
  EXPECT_EQ(eight.requestedOperation, GameOperation::kUninstall);
  EXPECT_EQ(eight.queuedOperation.load(), GameOperation::kDownload);
  EXPECT_FALSE(eight.autoUpdate);
  EXPECT_EQ(eight.CachedValues(), (std::map<std::string, std::string>{{"k", "v"}}));
  std::string written = Json(eight);
  EXPECT_EQ(written.find("installer_digests"), std::string::npos);  // none kept: none written
  EXPECT_NE(written.find("\"version\":14"), std::string::npos);

  // The digests of fetched installers come back from the file; one that is
  // no SHA-256 text is not taken.
  const std::string digest(64, 'a');
  rapidjson::Document withDigests;
  withDigests.Parse(("{\"version\":14,\"id\":9,\"state\":3,\"installer_digests\":{\"setup.bin\":\"" + digest +
                     "\",\"short.bin\":\"abc\"}}").c_str());
  GameObject nine(harness_.Manager(), 0);
  EXPECT_TRUE(nine.ReadGameValues(withDigests));
  DependencySpecification setup, shortOne;
  std::snprintf(setup.installer_link, sizeof(setup.installer_link), "https://cdn/setup.bin");
  std::snprintf(shortOne.installer_link, sizeof(shortOne.installer_link), "https://cdn/short.bin");
  EXPECT_EQ(nine.GetInstallerDigest(setup), digest);
  EXPECT_EQ(nine.GetInstallerDigest(shortOne), "");
  // The closing brace right after the first digest shows that the refused "short.bin" entry is not
  // written back either.
  EXPECT_NE(Json(nine).find("\"installer_digests\":{\"setup.bin\":\"" + digest + "\"}"), std::string::npos);
  EXPECT_NE(written.find("\"install_dir\":\"\\\\games\\\\eight\\\\x\""), std::string::npos);
  EXPECT_EQ(written.find("root_dir"), std::string::npos);

  struct Bad {
    const char* json;
    bool result;
    int kind;
  };
  // A missing version or version 12 is refused with the kind at 3. Under version 14 an id that is
  // a string or absent is refused too, but leaves the kind at 0.
  for (const Bad& c : {Bad{"{\"id\":8,\"state\":3}", false, 3}, Bad{"{\"version\":12,\"id\":8,\"state\":3}", false, 3},
                       Bad{"{\"version\":14,\"id\":\"8\",\"state\":3}", false, 0},
                       Bad{"{\"version\":14,\"state\":3}", false, 0}}) {
    GameObject other(harness_.Manager(), 0);
    other.installKind.store(3);
    rapidjson::Document document;
    document.Parse(c.json);
    EXPECT_EQ(other.ReadGameValues(document), c.result) << c.json;
    EXPECT_EQ(other.installKind.load(), c.kind) << c.json;
  }
}

TEST_F(GameObjectTest, OnlyThePersistentUninstallIsKeptAsTheRunningOperation) {
  auto seven = Game(GameObject::kInstalled);
  ASSERT_TRUE(Start(*seven, GameOperation::kUninstall));
  EXPECT_NE(Json(*seven).find("\"operation\":6"), std::string::npos);
  auto eight = harness_.AddGame(8, 81, GameObject::kInstalled);
  ASSERT_TRUE(Start(*eight, GameOperation::kDownload));
  // The opening quote belongs to the search text: it keeps a "queue_operation" member from
  // matching.
  EXPECT_EQ(Json(*eight).find("\"operation\""), std::string::npos);
}

TEST_F(GameObjectTest, IconPathsStayInTheIconFolder) {
  struct Case {
    const char* link;
    std::string path;
  };
  std::string icons = folder_.Path() + "/program/icons/7";
  auto game = Game();
  for (const Case& c : {Case{"https://cdn/img/seven.png", icons + "/seven.png"}, Case{"", ""},
                        Case{"seven.png", icons + "seven.png"}, Case{"https://cdn/img/..", ""},
                        Case{"https://cdn/img/", ""}}) {
    harness_.library.AddProduct(7, "Seven", 71, c.link);
    EXPECT_EQ(game->GetIconPath(), c.path) << c.link;
  }
}

TEST_F(GameObjectTest, TheDiagnosticDescription) {
  auto game = Game();
  // A game with no data has no description, whatever its name and id.
  EXPECT_EQ(game->Describe(), "");
  game->installKind.store(GameObject::kInstalled);
  game->installFolder = InstallFolder("C:\\G");
  game->autoUpdate = false;
  game->queuedOperation.store(GameOperation::kVerify);
  EXPECT_EQ(game->Describe(),
            "Seven\r\n------------------------------\r\nID: 7\r\nState: Installed\r\nInstall Directory: C:\\G\r\n"
            "Start Menu Shortcut: 0\r\nDesktop Shortcut: 0\r\nRun Install Setup: 0\r\nInstalled Firewalls: 0\r\n"
            "Auto Update: 0\r\nMain Branch: 71\r\nSwitch Branch: 0\r\nPreload Available: 0\r\n"
            "Update Available: 0\r\nOperation: None\r\nQueued Operation: Validate\r\n\r\n\r\n");
}

TEST_F(GameObjectTest, BranchListsFollowTypesAndTheDownloadSwitch) {
  ScriptedLibrary& library = harness_.library;
  auto game = Game();
  library.AddBranch(7, 72, 2);                 // optional content
  library.AddBranch(7, 73, 3);                 // optional, never listed for download
  library.AddBranch(7, 74, 1);                 // another main branch
  library.AddBranch(7, 75, 2, false, false);   // optional, download switched off
  library.AddBranch(8, 82, 2);                 // another product's
  // With false only the game's own main branch joins the type 2 branches; with true the other main
  // branch, 74, joins too. Branch 75 has its download switched off and is still listed here, but
  // GetDownloadBranches leaves it out.
  EXPECT_EQ(game->GetBranchIds(false), (std::vector<uint64_t>{71, 72, 75}));
  EXPECT_EQ(game->GetBranchIds(true), (std::vector<uint64_t>{71, 72, 74, 75}));
  EXPECT_EQ(game->GetDownloadBranches(false), (std::vector<uint64_t>{71, 72}));
  std::vector<uint64_t> optional;
  for (const auto& branch : game->GetOptionalContentBranches()) optional.push_back(branch.id);
  EXPECT_EQ(optional, (std::vector<uint64_t>{72, 73, 75}));

  EXPECT_TRUE(game->LanguageMatches());
  library.AddBranch(7, 76, 2, false, true, Language_German);
  EXPECT_FALSE(game->LanguageMatches());

  // No main branch yet: the product's default becomes it.
  game->mainBranch.store(0);
  library.AddProduct(7, "Seven", 74);
  // The call both uses and stores the new default. Branch 71 drops out because it is no longer the
  // chosen main branch, and 76, added for the language test, now shows up among the optional ones.
  EXPECT_EQ(game->GetBranchIds(false), (std::vector<uint64_t>{72, 74, 75, 76}));
  EXPECT_EQ(game->mainBranch.load(), 74u);
}

}  // namespace
