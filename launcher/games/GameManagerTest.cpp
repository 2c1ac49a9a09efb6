/*
 * Drives a GameManager through Google Test cases, with a scripted library and page standing in for
 * the real services. A case adds games or signs a user in, calls the manager, then ticks it until
 * the library has been asked for the expected task. The case answers that task itself or lets a
 * prepared answer do it, so it decides when each step ends. Results are read back from the queue
 * list, the games' state names, the page's messages and the state files on disk.
 */
#include "games/GameManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "games/LauncherStateFiles.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

// The harness is built on the path of a temporary folder, so each case has its own state files and
// a fresh manager.
class GameManagerTest : public ::testing::Test {
 protected:
  GameManagerTest() : harness_(folder_.Path()) {}

  GameManager& Manager() { return harness_.Manager(); }
  ScriptedLibrary& Library() { return harness_.library; }
  // Counts the tasks of a type started so far, finished ones included. That is why a second
  // download is awaited as a count of 2 and not as a return to 1.
  size_t TaskCount(ERVNTaskType type) { return Library().TasksOf(type).size(); }
  // The last task of the type, once it has started.
  TaskHandle Task(ERVNTaskType type, size_t nth) { return Library().WaitForTask(type, nth); }
  int RunningType(GameObject& game) {
    GameOperation* operation = game.CurrentOperation();
    return operation != nullptr ? operation->GetType() : 0;
  }
  // A failed read is recorded by EXPECT but does not stop the case; the caller then goes on with
  // whatever the document holds.
  rapidjson::Document UserFile() {
    rapidjson::Document data;
    EXPECT_TRUE(ReadStateFile(Library(), Manager().UserStateFilePath(), data));
    return data;
  }

  // Must stay declared before harness_: members are built in this order and destroyed in reverse,
  // so the folder exists for as long as the harness uses its path.
  compat::TestFolder folder_;
  GameHarness harness_;
};

// Follows two queued games through download and install. The queue serves the head's whole chain
// before the next game gets its first task.
TEST_F(GameManagerTest, QueuedGamesDownloadOneWholeChainAtATime) {
  harness_.AnswerInformationTasks();
  auto seven = harness_.AddGame(7, 71);
  auto eight = harness_.AddGame(8, 81);
  // Both games are queued while the queue is still disabled, so the tick below has work it could
  // wrongly start.
  Manager().QueueDownload(7);
  Manager().QueueDownload(8);
  EXPECT_TRUE(harness_.page.Has("state 7 download_queued"));
  // Nothing is served before the product update thread enables the queue.
  Manager().Tick();
  EXPECT_EQ(TaskCount(ERVNTaskType_DownloadBranch), 0u);
  Manager().SetQueueEnabled(true);

  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 1; }));
  // Game 7 was added with main branch 71, so the branch number tells which game a task belongs to.
  EXPECT_EQ(Library().Tasks()[Task(ERVNTaskType_DownloadBranch, 0)].branch, 71u);
  Library().Complete(Task(ERVNTaskType_DownloadBranch, 0), EProductErrorCode_Success);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_InstallBranch) == 1; }));
  // The second game waits while the first installs.
  EXPECT_EQ(TaskCount(ERVNTaskType_DownloadBranch), 1u);
  // The entry of game 7 stays at the head through its install and leaves only when the chain ends;
  // the list is {8} further down.
  EXPECT_EQ(Manager().GetQueueList(), (std::vector<uint64_t>{7, 8}));

  Library().Complete(Task(ERVNTaskType_InstallBranch, 0), EProductErrorCode_Success);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 2; }));
  EXPECT_EQ(Library().Tasks()[Task(ERVNTaskType_DownloadBranch, 1)].branch, 81u);
  EXPECT_EQ(Manager().GetQueueList(), (std::vector<uint64_t>{8}));
  EXPECT_EQ(seven->installKind.load(), GameObject::kInstalled);
  EXPECT_EQ(seven->GetStateName(), "ready");
  EXPECT_EQ(eight->GetStateName(), "downloading");
}

// Queueing a game that already runs at the head is not ignored. Its download is aborted and the
// entry starts over behind the others.
TEST_F(GameManagerTest, TheHeadQueuedAgainGoesToTheTailAbortsItsDownloadAndDownloadsLater) {
  harness_.AnswerInformationTasks();
  auto seven = harness_.AddGame(7, 71);
  harness_.AddGame(8, 81);
  Manager().SetQueueEnabled(true);
  Manager().QueueDownload(7);
  Manager().QueueDownload(8);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 1; }));
  TaskHandle first = Task(ERVNTaskType_DownloadBranch, 0);

  // Game 7 is at the head with its download running, so {7, 8} becomes {8, 7}.
  Manager().QueueDownload(7);
  EXPECT_EQ(Manager().GetQueueList(), (std::vector<uint64_t>{8, 7}));
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 2; }));
  EXPECT_EQ(Library().Aborted(), (std::vector<TaskHandle>{first}));
  // The fields are the product, the operation's state name, the success flag and the result JSON.
  // The 0 says that the aborted download did not complete.
  EXPECT_TRUE(harness_.page.Has("finished 7 downloading 0 {}"));
  EXPECT_EQ(Library().Tasks()[Task(ERVNTaskType_DownloadBranch, 1)].branch, 81u);
  // The aborted operation ends, but the new queue entry must survive it; the state name now comes
  // from that entry.
  EXPECT_EQ(seven->GetStateName(), "download_queued");

  Library().Complete(Task(ERVNTaskType_DownloadBranch, 1), EProductErrorCode_Success);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_InstallBranch) == 1; }));
  Library().Complete(Task(ERVNTaskType_InstallBranch, 0), EProductErrorCode_Success);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 3; }));
  // The third download is for branch 71 again: game 7 starts over once the chain of game 8 is
  // through.
  EXPECT_EQ(Library().Tasks()[Task(ERVNTaskType_DownloadBranch, 2)].branch, 71u);
}

// After a logout the ticks end the running download and leave game 8, still waiting in the queue,
// without a task.
TEST_F(GameManagerTest, SignedOutTicksAbortWhatRunsAndStartNothing) {
  harness_.AnswerInformationTasks();
  auto seven = harness_.AddGame(7, 71);
  harness_.AddGame(8, 81);
  Manager().SetQueueEnabled(true);
  Manager().QueueDownload(7);
  Manager().QueueDownload(8);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 1; }));
  Manager().Logout();
  for (int i = 0; i < 5; ++i) Manager().Tick();
  EXPECT_EQ(Library().Aborted().front(), Task(ERVNTaskType_DownloadBranch, 0));
  // The failed operation is still the current one. A game update would have reported and dropped
  // it, and this dereference relies on that not having happened.
  EXPECT_EQ(seven->CurrentOperation()->GetState(), GameOperation::kFailed);
  EXPECT_EQ(TaskCount(ERVNTaskType_DownloadBranch), 1u);
}

// Two installed games give two checks per round, so the counts go 2, 4, 6: at the start, after an
// hour and when forced.
TEST_F(GameManagerTest, EveryGameChecksForUpdatesHourlyAndWhenForced) {
  harness_.AnswerInformationTasks();
  harness_.AddGame(7, 71, GameObject::kInstalled);
  harness_.AddGame(8, 81, GameObject::kInstalled);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_BranchLatestCheck) == 2; }));
  // Each then fetches its information once.
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_GetProductInfo) == 2; }));
  // These ticks run with the clock standing still, to show that ticking alone brings no new check.
  for (int i = 0; i < 20; ++i) Manager().Tick();
  harness_.now += 3599;
  for (int i = 0; i < 20; ++i) Manager().Tick();
  EXPECT_EQ(TaskCount(ERVNTaskType_BranchLatestCheck), 2u);
  // 3599 seconds were not enough; this one makes it 3600 and the next round is due.
  harness_.now += 1;
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_BranchLatestCheck) == 4; }));
  // The information is fetched again after the second check too, two games in two rounds making
  // four.
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_GetProductInfo) == 4; }));
  // The clock has not moved since the last round, so only the force can cause these two checks.
  Manager().SetForceCheck();
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_BranchLatestCheck) == 6; }));
}

// A positive number of places moves an entry towards the head, a negative one towards the tail,
// and a move too far stops at the end. In {1, 2, 3, 4}, index 2 with 7 places puts 3 first, and
// index 1 with -5 puts 2 last. An index outside the list or a move of 0 changes nothing.
TEST_F(GameManagerTest, MovingAndRemovingQueueEntries) {
  for (uint64_t product : {1, 2, 3, 4}) harness_.AddGame(product, product * 10);
  struct Case {
    int index, places;
    std::vector<uint64_t> after;
  };
  for (const Case& c : {Case{2, 1, {1, 3, 2, 4}}, Case{1, -5, {1, 3, 4, 2}}, Case{2, 7, {3, 1, 2, 4}},
                        Case{3, 0, {1, 2, 3, 4}}, Case{4, 1, {1, 2, 3, 4}}, Case{-1, 1, {1, 2, 3, 4}}}) {
    // Queueing a game again sends it to the tail, so queueing all four in order restores {1, 2, 3,
    // 4} whatever the last case left.
    for (uint64_t product : {1, 2, 3, 4}) Manager().QueueDownload(product);
    Manager().MoveQueueItem(c.index, c.places);
    EXPECT_EQ(Manager().GetQueueList(), c.after) << c.index << " " << c.places;
  }
  // The last case left {1, 2, 3, 4}: index 0 takes out 1, and index 9 is past the end and ignored.
  Manager().RemoveQueueItem(0);
  Manager().RemoveQueueItem(9);
  EXPECT_EQ(Manager().GetQueueList(), (std::vector<uint64_t>{2, 3, 4}));
  // The removed game's entry is cleared at the next tick.
  Manager().SetQueueEnabled(true);
  Manager().Tick();
  EXPECT_EQ(Manager().GetGame(1)->queuedOperation.load(), 0);
}

// Unlike queueing again, a move keeps the download's task: it is paused, not aborted, and can go
// on later.
TEST_F(GameManagerTest, MovingARunningDownloadPausesIt) {
  harness_.AnswerInformationTasks();
  harness_.AddGame(7, 71);
  harness_.AddGame(8, 81);
  Manager().SetQueueEnabled(true);
  Manager().QueueDownload(7);
  Manager().QueueDownload(8);
  ASSERT_TRUE(harness_.TickUntil([&] { return TaskCount(ERVNTaskType_DownloadBranch) == 1; }));
  Manager().MoveQueueItem(0, -1);
  EXPECT_EQ(Manager().GetQueueList(), (std::vector<uint64_t>{8, 7}));
  EXPECT_EQ(Library().Paused(), (std::vector<TaskHandle>{Task(ERVNTaskType_DownloadBranch, 0)}));
  // The paused operation is still current, so the name comes from it and not from the queue entry.
  EXPECT_EQ(Manager().GetGame(7)->GetStateName(), "download_paused");
}

// Saves one manager's state and loads it into a second one, covering three kinds of game:
// installed with a switch pending, downloaded but not installed, and merely queued.
TEST_F(GameManagerTest, GamesQueueAndTextsSurviveARestart) {
  auto seven = harness_.AddGame(7, 71, GameObject::kInstalled);
  harness_.AddGame(8, 81, GameObject::kDownloaded);
  harness_.AddGame(9, 91);
  seven->installFolder = InstallFolder("C:\\Games\\Seven");
  seven->SetCachedValue("favourite", "1");
  seven->switchTarget.store(72);
  Manager().QueueDownload(9);
  // The quotes check that texts are escaped on the way into JSON and come back unchanged.
  Manager().GlobalStrings()["news"] = "seen \"today\"";
  Manager().cachedUrls["https://cdn/a.png"] = true;
  Manager().cachedUrls["https://cdn/b.png"] = false;
  // The second id is the largest 64-bit value, which would be lost if ids passed through a signed
  // or floating-point number.
  Manager().SetEntitlementIds({5, 18446744073709551615ull});
  Manager().SetCountryCode("gb");
  Manager().SaveGameData();

  // Shares services and settings with the first manager and therefore reads the file that one just
  // wrote.
  GameManager restarted(harness_.services, harness_.settings);
  restarted.LoadGameData();
  auto games = restarted.GetGames();
  ASSERT_EQ(games.size(), 3u);
  EXPECT_EQ(games[0]->productId, 7u);
  EXPECT_EQ(games[0]->installFolder.Text(), "C:\\Games\\Seven");
  EXPECT_EQ(games[0]->GetCachedValue("favourite"), "1");
  EXPECT_EQ(games[0]->installKind.load(), GameObject::kInstalled);
  EXPECT_EQ(restarted.GlobalStrings()["news"], "seen \"today\"");
  EXPECT_EQ(restarted.cachedUrls, (std::map<std::string, bool>{{"https://cdn/a.png", true}, {"https://cdn/b.png", false}}));
  EXPECT_EQ(restarted.GetEntitlementIds(), (std::vector<uint64_t>{5, 18446744073709551615ull}));
  EXPECT_EQ(restarted.GetCountryCode(), "gb");
  // 9 was queued; 8 (downloaded, nothing running) is queued again for its
  // install chain; 7 switches branch.
  EXPECT_EQ(restarted.GetQueueList(), (std::vector<uint64_t>{9, 8, 7}));
  EXPECT_EQ(games[0]->queuedOperation.load(), GameOperation::kSwitchBranchDownload);
}

// Each case writes the data part of a state file and loads it into a new manager. Games and queue
// are brought into line with each other, and a value that does not fit is dropped without losing
// the rest.
TEST_F(GameManagerTest, TheGameStateFileIsReadWithCare) {
  struct Case {
    const char* what;
    std::string data;
    std::vector<uint64_t> games;
    std::vector<uint64_t> queue;
    std::string country;
  };
  std::string product7 = "{\"version\":14,\"id\":7,\"state\":0}";
  // The game itself says it is queued; the loader must put it in the list even where
  // download_queue is absent.
  std::string queued8 = "{\"version\":14,\"id\":8,\"state\":0,\"queue_operation\":4}";
  for (const Case& c : {
           Case{"a queue entry without a game", "{\"products\":[" + product7 + "],\"download_queue\":[{\"id\":5},{\"id\":7}]}",
                {7}, {7}, "us"},
           Case{"a queued game the queue does not list", "{\"products\":[" + product7 + "," + queued8 + "]}", {7, 8}, {8},
                "us"},
           Case{"a three-letter country", "{\"products\":[],\"country_code\":\"gbr\"}", {}, {}, "us"},
           Case{"a two-letter country", "{\"country_code\":\"fr\"}", {}, {}, "fr"},
           Case{"an element without id", "{\"products\":[{\"version\":14,\"state\":3}," + product7 + "]}", {7}, {}, "us"},
       }) {
    // The wrapper carries the version the loader accepts, so only the data part differs between
    // cases.
    ASSERT_TRUE(WriteStateFile(Library(), harness_.settings.gameStateFile, "{\"version\":2,\"data\":" + c.data + "}"));
    GameManager manager(harness_.services, harness_.settings);
    manager.LoadGameData();
    std::vector<uint64_t> games;
    for (auto& game : manager.GetGames()) games.push_back(game->productId);
    EXPECT_EQ(games, c.games) << c.what;
    EXPECT_EQ(manager.GetQueueList(), c.queue) << c.what;
    EXPECT_EQ(manager.GetCountryCode(), c.country) << c.what;
  }
}

// Neither file may stop the start: the manager comes up with no games and the default country, and
// its next save replaces the file with a readable one.
TEST_F(GameManagerTest, AFileOfAnotherVersionOrDamagedIsIgnoredAndRewritten) {
  unsigned char machine[16];
  Library().PlatformGetUniqueMachineGUID(machine);
  // Encrypted with this machine's own key, so the version number is the only thing wrong. Product
  // 7 is in it to show up in GetGames() if the file were taken after all.
  std::string otherVersion = EncryptStateText(
      StateFileKey(machine), "{\"version\":3,\"data\":{\"products\":[{\"version\":14,\"id\":7}]}}");
  for (const std::string& bytes : {otherVersion, std::string(48, '\x5a')}) {
    std::ofstream(harness_.settings.gameStateFile, std::ios::binary | std::ios::trunc) << bytes;
    GameManager manager(harness_.services, harness_.settings);
    manager.LoadGameData();
    EXPECT_TRUE(manager.GetGames().empty());
    EXPECT_EQ(manager.GetCountryCode(), "us");
    manager.SaveGameData();
    rapidjson::Document data;
    EXPECT_TRUE(ReadStateFile(Library(), harness_.settings.gameStateFile, data));
  }
}

// Each account keeps its own entry in one file, found again at sign-in, while the access token
// belongs to whoever is signed in now.
TEST_F(GameManagerTest, UsersOfOneMachineShareTheUserFile) {
  Library().SetAccessToken("token-a");
  harness_.SignIn("acc-a", "Ann");
  Manager().SetOfflineCredentials("Ann", "pw-a");
  Manager().UserStrings()["theme"] = "dark";
  Manager().RememberAccessToken();
  Manager().SaveGameData();  // the texts go in from the second save on
  struct stat info {};
  ASSERT_EQ(stat(harness_.settings.appDataFolder.c_str(), &info), 0);
  // The mask leaves the permission bits only: the folder and the file are open to their owner and
  // to nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(Manager().UserStateFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Manager().Logout();
  // There was no save after the logout, so the logout itself must have written the emptied token.
  rapidjson::Document data = UserFile();
  EXPECT_STREQ(data["access"].GetString(), "");
  ASSERT_EQ(data["users"].Size(), 1u);
  EXPECT_STREQ(data["users"][0]["account"].GetString(), "acc-a");

  Library().SetAccessToken("token-b");
  harness_.SignIn("acc-b", "Bob");
  Manager().RememberAccessToken();
  // Again no explicit save: signing in and remembering the token have to bring the file up to
  // date.
  data = UserFile();
  EXPECT_STREQ(data["access"].GetString(), "token-b");
  ASSERT_EQ(data["users"].Size(), 2u);
  EXPECT_STREQ(data["users"][0]["name"].GetString(), "Ann");
  // What the file keeps for the offline sign-in is a hash of name and password, not the password
  // as typed.
  EXPECT_EQ(data["users"][0]["offlineauth"].GetString(),
            HashOfflineCredentials(Library(), "Ann", "pw-a", OfflineHashForm::kPlain));
  EXPECT_STREQ(data["users"][0]["user_data"]["theme"].GetString(), "dark");
  EXPECT_STREQ(data["users"][1]["name"].GetString(), "Bob");
  // Ann's texts must not carry over to the next user of the same manager.
  EXPECT_FALSE(data["users"][1].HasMember("user_data"));

  // Signing in again as Ann takes her texts back.
  Manager().Logout();
  harness_.SignIn("acc-a", "Ann");
  EXPECT_EQ(Manager().UserStrings()["theme"], "dark");
  EXPECT_EQ(Manager().GetOfflineAuth(), HashOfflineCredentials(Library(), "Ann", "pw-a", OfflineHashForm::kPlain));
}

TEST_F(GameManagerTest, OfflineSignInNeedsTheSavedNameAsTyped) {
  harness_.SignIn("acc-a", "Ann");
  Manager().SetOfflineCredentials("Ann", "pw-a");
  Manager().SaveGameData();
  Manager().Logout();

  // The hash does not see the case; the name check does, and it leaves the
  // manager signed out.
  EXPECT_FALSE(Manager().CheckOfflineLogin("ann", "pw-a"));
  EXPECT_FALSE(Manager().IsSignedIn());
  EXPECT_FALSE(Manager().CheckOfflineLogin("Ann", "wrong"));
  EXPECT_FALSE(Manager().IsSignedIn());
  // A refused sign-in must not load any entitlements.
  EXPECT_TRUE(Library().EntitlementLoads().empty());

  EXPECT_TRUE(Manager().CheckOfflineLogin("Ann", "pw-a"));
  EXPECT_TRUE(Manager().IsSignedIn());
  // Only name and password were typed; the account id comes from the saved user entry.
  EXPECT_EQ(Library().EntitlementLoads(), (std::vector<std::string>{"acc-a"}));
}

TEST_F(GameManagerTest, LogoutForgetsTheOfflineSignIn) {
  harness_.SignIn("acc-a", "Ann");
  Manager().SetOfflineCredentials("Ann", "pw-a");
  Manager().SetOfflineSignIn(true);
  // Without a page the renewal cannot be delivered, so it is still pending when the logout comes.
  harness_.services.page.Set(nullptr);
  Manager().ReauthorizeFromOffline();
  EXPECT_TRUE(Manager().IsReauthorizationPending());
  Manager().Logout();
  // The page is back before the last attempt, so a request that was wrongly kept would be recorded
  // here.
  harness_.services.page.Set(&harness_.page);
  EXPECT_FALSE(Manager().IsOfflineSignIn());
  EXPECT_FALSE(Manager().IsReauthorizationPending());
  Manager().ReauthorizeFromOffline();
  Manager().Tick();
  EXPECT_TRUE(harness_.page.requests.empty());
}

// The renewal waits through ticks without a page and is sent once, on the first tick that finds
// one.
TEST_F(GameManagerTest, AnOfflineSignInIsRenewedOnceTheBrowserClientIsThere) {
  harness_.SignIn("acc-a", "Ann");
  Manager().SetOfflineCredentials("Ann", "pw-a");
  Manager().SetOfflineSignIn(true);
  harness_.services.page.Set(nullptr);
  Manager().ReauthorizeFromOffline();
  Manager().Tick();
  EXPECT_TRUE(Manager().IsReauthorizationPending());
  harness_.services.page.Set(&harness_.page);
  Manager().Tick();
  EXPECT_FALSE(Manager().IsReauthorizationPending());
  ASSERT_EQ(harness_.page.requests.size(), 1u);
  const ExtensionRequest& request = harness_.page.requests[0];
  EXPECT_EQ(request.marker, kExtensionRequestMarker);
  EXPECT_EQ(request.message->GetName(), "ClientExtensionAuthorizeUserFromOffline");
  // The first argument is an empty value; the name and the password as typed follow.
  EXPECT_EQ(request.message->Arguments(),
            (std::vector<ExtensionValue>{ExtensionValue(), std::string("Ann"), std::string("pw-a")}));
}

// The file name is the user name with dots and slashes turned into underscores, plus the extension
// of the link's last segment without its query. "../../etc/x" becomes "______etc_x", which cannot
// leave the avatar folder. A dot in an earlier segment, as in "p.d/me", gives no extension, and
// "toolong" is refused.
TEST_F(GameManagerTest, TheAvatarIsStoredUnderTheUsersFolderWithAPlainName) {
  struct Case {
    const char* url;
    const char* name;
    const char* file;  // "" : no avatar
  };
  for (const Case& c : {Case{"https://cdn/p/me.png", "Ann", "Ann.png"},
                        Case{"https://cdn/p/me.JPEG?size=2", "../../etc/x", "______etc_x.JPEG"},
                        Case{"https://cdn/p.d/me", "Ann", ""},
                        Case{"https://cdn/p/me.toolong", "Ann", ""},
                        Case{"https://cdn/p/me.p/ng", "Ann", ""},
                        Case{"https://cdn/p/me.png", "..", "__.png"}}) {
    // Set anew for each case, so that every download the manager starts succeeds with the same
    // body.
    Library().AutoComplete(ERVNTaskType_DownloadFile, EProductErrorCode_Success,
                           [](ScriptedLibrary::Task& task) { task.body = "picture"; });
    Library().SetCurrentUser("acc", c.name, "", c.url);
    Manager().SetSignedInUser(c.name);
    std::string avatar = Manager().GetCurrentUser().avatar;
    if (*c.file == '\0') {
      EXPECT_EQ(avatar, "") << c.url;
      continue;
    }
    EXPECT_EQ(avatar, harness_.settings.appDataFolder + "/avatar/" + c.file) << c.url;
    EXPECT_EQ(compat::ReadAll(avatar), "picture");
  }
  // A failed download leaves no avatar.
  Library().AutoComplete(ERVNTaskType_DownloadFile, EProductErrorCode_ResourceNotFound);
  Library().SetCurrentUser("acc", "Ann", "", "https://cdn/p/me.png");
  Manager().SetSignedInUser("Ann");
  EXPECT_STREQ(Manager().GetCurrentUser().avatar, "");
}

TEST_F(GameManagerTest, ProductsOfTheLauncherItselfAreNoGames) {
  Library().AddProduct(900, "Launcher");
  Library().AddProduct(901, "Updater");
  Library().AddProduct(7, "Seven");
  harness_.SignIn();
  EXPECT_TRUE(Manager().RefreshGames());
  ASSERT_EQ(Manager().GetGames().size(), 1u);
  EXPECT_EQ(Manager().GetGames()[0]->productId, 7u);
  // A product the account no longer lists keeps its game.
  Library().SetEntitled(7, false);
  // A refresh adds games but does not take them away, so the count stays at 1.
  EXPECT_TRUE(Manager().RefreshGames());
  EXPECT_EQ(Manager().GetGames().size(), 1u);
}

}  // namespace
