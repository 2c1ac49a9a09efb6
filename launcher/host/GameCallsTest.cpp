// The game and operation calls through the call table, over the game
// manager and the scripted library: reply layouts per call, a download the
// page starts and follows, the link actions and the launch rules.

#include <gtest/gtest.h>

#include "browser/Json.h"
#include "games/TestFolder.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientHandler.h"

using compat::browser::ListValue;
using compat::browser::ParseJson;
using compat::browser::WriteJson;
using namespace Rovanel;

namespace {

using Lines = std::vector<std::string>;

// Each test gets its own temporary folder, scripted library, game manager and client, with game 7
// installed on branch 71 and entitled. Calls go by name straight to the client without a browser,
// so a test can compare the reply and then look at what the manager, the library or the recorded
// page was told.
class GameCallsTest : public ::testing::Test {
 protected:
  GameCallsTest() : harness_(folder_.Path()) {
    ClientHandler::Settings settings;
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
    // Only the name of a queued request is kept, enough for a test to prove that its calls were
    // answered on the spot.
    settings.queueRequest = [this](const ExtensionRequest& request) { queued_.push_back(request.message->GetName()); };
    client_ = std::make_shared<ClientHandler>(settings);
    harness_.library.SetEntitled(7, true);
    game_ = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
  }

  // The call with request number 5 and the arguments of a JSON list; the
  // reply as JSON, or "queued".
  std::string Call(const std::string& name, const std::string& arguments) {
    auto parsed = ParseJson(arguments);
    EXPECT_TRUE(parsed.ok) << arguments;
    ListValue list;
    // Slot 0 holds the request number and the page's arguments move up by one, so ["7"] goes in as
    // [5,"7"].
    list.SetInt(0, 5);
    if (const ListValue* args = parsed.value.GetList()) {
      for (size_t i = 0; i < args->GetSize(); ++i) list.Set(i + 1, *args->Get(i));
    }
    // An unknown name gives a negative number, so a misspelt call fails here and not as an odd
    // reply.
    int number = FindClientExtensionId(name);
    EXPECT_GE(number, 0) << name;
    if (!client_->ExecuteExtensionCall(number, list)) return "queued";
    // The reply is written over the argument list itself, and left-over arguments are cut off:
    // [5,1,2,3] for ClientExtensionUIReady comes back as [5,0,""].
    return WriteJson(compat::browser::Value(list));
  }

  // Declared before harness_, because members are built in this order and the harness takes the
  // folder's path in its constructor.
  TestFolder folder_;
  GameHarness harness_;
  std::shared_ptr<ClientHandler> client_;
  std::shared_ptr<GameObject> game_;
  std::vector<std::string> queued_;
};

// Each reply starts with the request number, a result code and an error text; what follows depends
// on the call. An identifier that parses but has no game can still get the full layout, as with
// the size of "8", while one that does not parse ends the reply after the error text.
TEST_F(GameCallsTest, ReplyLayoutsPerCall) {
  struct Case {
    const char* call;
    const char* arguments;
    const char* reply;
  };
  // Game 7 is installed and idle; product 8 has no game.
  const Case cases[] = {
      {"ClientExtensionGetGameState", R"(["7"])", R"([5,0,"","ready"])"},
      {"ClientExtensionGetGameState", R"(["7","extra",3])", R"([5,0,"","ready"])"},
      {"ClientExtensionGetGameState", R"(["8"])", R"([5,19,"",""])"},
      {"ClientExtensionGetGameState", R"([7])", R"([5,1,""])"},
      {"ClientExtensionGetGameState", R"([])", R"([5,1,""])"},
      {"ClientExtensionGetProductOperationProgress", R"(["8"])", R"([5,19,"",0.0,"8","unknown",0.0])"},
      {"ClientExtensionGetProductOperationProgress", R"(["7"])", R"([5,0,"",0.0,"7","ready",0.0])"},
      {"ClientExtensionGetProductOperationProgress", R"(["x"])", R"([5,19,""])"},
      {"ClientExtensionGetProductOperationSize", R"(["8"])", R"([5,19,"","0","8","unknown"])"},
      {"ClientExtensionGetProductOperationSize", R"(["7"])", R"([5,0,"","0","7","ready"])"},
      {"ClientExtensionGetProductOperationSpeed", R"(["7"])", R"([5,0,"","0","7","ready"])"},
      {"ClientExtensionGetProductOperationTimeRemaining", R"(["7"])", R"([5,19,"","0","7","ready"])"},
      {"ClientExtensionGetBackgroundUpdate", R"(["7"])", R"([5,0,"",true])"},
      {"ClientExtensionGetBackgroundUpdate", R"(["8"])", R"([5,1,"",false])"},
      {"ClientExtensionGetBackgroundUpdate", R"([true])", R"([5,1,"",false])"},
      {"ClientExtensionSetBackgroundUpdate", R"([false,"8"])", R"([5,1,""])"},
      {"ClientExtensionSetBackgroundUpdate", R"(["7",false])", R"([5,1,""])"},
      {"ClientExtensionAbortOperation", R"(["7"])", R"([5,19,""])"},
      {"ClientExtensionAbortOperation", R"(["8"])", R"([5,19,""])"},
      {"ClientExtensionPauseOperation", R"(["7"])", R"([5,19,""])"},
      {"ClientExtensionResumeOperation", R"(["7"])", R"([5,19,""])"},
      {"ClientExtensionVerifyGame", R"(["x"])", R"([5,19,""])"},
      {"ClientExtensionCheckGameForUpdates", R"(["8"])", R"([5,0,""])"},
      {"ClientExtensionFetchEula", R"(["7"])", R"([5,0,"","7"])"},
      {"ClientExtensionFetchEula", R"(["07"])", R"([5,0,"","07"])"},
      {"ClientExtensionFetchEula", R"([7])", R"([5,19,""])"},
      {"ClientExtensionSwitchGameToBranch", R"(["7","x"])", R"([5,1,""])"},
      {"ClientExtensionSwitchGameToBranch", R"(["7"])", R"([5,1,""])"},
      {"ClientExtensionPreLaunchGame", R"(["x"])", R"([5,19,""])"},
      {"ClientExtensionPreLaunchGame", R"(["7"])", R"([5,19,"",7,[]])"},
      {"ClientExtensionGetQueueList", R"([])", R"([5,0,"",[]])"},
      {"ClientExtensionMoveQueueItem", R"([3,1])", R"([5,0,""])"},
      {"ClientExtensionRemoveQueueItem", R"(["0"])", R"([5,0,""])"},
      {"ClientExtensionConfirmLaunch", R"(["x"])", R"([5,19,""])"},
      {"ClientExtensionUIReady", R"([1,2,3])", R"([5,0,""])"},
      {"ClientExtensionLaunchGame", R"([null])", R"([5,19,""])"},
  };
  // The rows share one fixture and run in order, so a row that left something behind, such as a
  // queued operation, would upset a later one, such as the empty queue list.
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.call, c.arguments), c.reply) << c.call << " " << c.arguments;
  }
  EXPECT_TRUE(queued_.empty());
}

// Two codes are in play for the same bad text: the state call answers 1, the verify and size calls
// answer 19. The list holds 18446744073709551616, one more than 64 bits can hold, which would wrap
// to 0, and a non-ASCII digit seven.
TEST_F(GameCallsTest, IdentifiersThatAreNotPlainDecimalTextGetTheBadIdCode) {
  // Each would be a partly read or wrapped number in a lenient parser.
  for (const char* id : {"", " 7", "7 ", "+7", "-7", "7.0", "0x7", "7a", "18446744073709551616",
                         "999999999999999999999", "\u0667"}) {
    // WriteJson does the quoting, so the empty text and the non-ASCII digit arrive as proper JSON
    // strings and are refused for their content.
    std::string args = "[" + WriteJson(compat::browser::Value(id)) + "]";
    EXPECT_EQ(Call("ClientExtensionGetGameState", args), R"([5,1,""])") << id;
    EXPECT_EQ(Call("ClientExtensionVerifyGame", args), R"([5,19,""])") << id;
    EXPECT_EQ(Call("ClientExtensionGetProductOperationSize", args), R"([5,19,""])") << id;
  }
  // The largest identifier is still one.
  EXPECT_EQ(Call("ClientExtensionGetGameState", R"(["18446744073709551615"])"), R"([5,19,"",""])");
}

TEST_F(GameCallsTest, ConfirmationsRunTheirPageCallbacks) {
  // The name carries quotes, a line break and a closing script tag, to show that it stays one
  // string literal in the script built from it.
  harness_.library.AddProduct(9, "Nine \"Deluxe\"\n</script>", 91);
  harness_.library.AddBranch(9, 91);
  // The refresh turns the new library product into a game, which is where the confirmation for 9
  // finds its name. Product 8 has none and is asked about with an empty name.
  harness_.Manager().RefreshGames();
  EXPECT_EQ(Call("ClientExtensionConfirmUninstall", R"(["9"])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionConfirmUninstall", R"(["8",true])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionConfirmLaunch", R"(["7"])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionPreLaunchGame", R"(["7"])"), R"([5,19,"",7,[]])");
  // The scripts wait in call order. The last argument of the uninstall callback follows the
  // optional flag: 0 when it is left out for 9, 1 when true is given for 8. The failed pre-launch
  // tells the page twice, by its reply code and by the error callback.
  EXPECT_EQ(client_->PendingScripts(),
            (Lines{R"(CPP_ConfirmUninstallCallback(9, "Nine \"Deluxe\"\n\u003c/script>", 1, 0);)",
                   R"(CPP_ConfirmUninstallCallback(8, "", 1, 1);)", "CPP_ConfirmLaunch(7);",
                   R"(CPP_NotifyErrorCallback(7, "error.launchConfig", 1, "",0);)"}));
}

TEST_F(GameCallsTest, SettingsOfTheGameAndTheQueue) {
  harness_.Manager().MarkDirty();
  // The flag comes first and the identifier second; the other order is refused with code 1.
  EXPECT_EQ(Call("ClientExtensionSetBackgroundUpdate", R"([false,"7"])"), R"([5,0,""])");
  EXPECT_FALSE(game_->autoUpdate);
  EXPECT_EQ(Call("ClientExtensionGetBackgroundUpdate", R"(["7"])"), R"([5,0,"",false])");

  auto second = harness_.AddGame(8, 81, GameObject::kNone, "Eight");
  // Nothing in this test enables the queue or ticks the manager, so the verify and the download
  // both stay queued, at positions 0 and 1.
  EXPECT_EQ(Call("ClientExtensionVerifyGame", R"(["7"])"), R"([5,0,""])");
  // The middle one of the three flags is the only true one, which the shortcut checks at the end
  // rely on.
  EXPECT_EQ(Call("ClientExtensionDownloadGame", R"(["8",false,true,false,"/games/eight"])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionGetQueueList", "[]"),
            R"([5,0,"",[{"name":"Seven","id":"7","state":"verify_queued","queue_position":0},)"
            R"({"name":"Eight","id":"8","state":"download_queued","queue_position":1}]])");
  // The first number is a position and the second is not a target: moving from 1 to 1 would change
  // nothing, yet the queue goes from 7, 8 to 8, 7.
  EXPECT_EQ(Call("ClientExtensionMoveQueueItem", "[1,1]"), R"([5,0,""])");
  EXPECT_EQ(harness_.Manager().GetQueueList(), (std::vector<uint64_t>{8, 7}));
  // Removal is by position too, so 0 drops game 8, now at the front, and not an entry with that
  // identifier.
  EXPECT_EQ(Call("ClientExtensionRemoveQueueItem", "[0]"), R"([5,0,""])");
  EXPECT_EQ(harness_.Manager().GetQueueList(), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(second->startMenuShortcut);
  EXPECT_FALSE(second->desktopShortcut);
}

TEST_F(GameCallsTest, ThePageStartsAndFollowsADownload) {
  auto game = harness_.AddGame(8, 81, GameObject::kNone, "Eight");
  // The licence flag is not read: either value queues the same download.
  EXPECT_EQ(Call("ClientExtensionDownloadGame", R"(["8",true,false,false,"/games/eight"])"), R"([5,0,""])");
  // The folder takes its one form where it enters, and reaches the library as that text.
  const std::string folder = game->installFolder.Text();
  // Forward slashes have become backslashes.
  EXPECT_EQ(folder, "\\games\\eight");
  // Asking again for a download that is already queued succeeds and leaves the folder and the
  // state as they were.
  EXPECT_EQ(Call("ClientExtensionDownloadGame", R"(["8",true,false,true,"/games/eight"])"), R"([5,0,""])");
  EXPECT_EQ(game->installFolder.Text(), folder);
  EXPECT_EQ(Call("ClientExtensionGetGameState", R"(["8"])"), R"([5,0,"","download_queued"])");

  // Until now the download could only wait; with the queue enabled, ticking the manager starts it
  // as a library task.
  harness_.Manager().SetQueueEnabled(true);
  // This has to be an ASSERT, since the next lines read the first task of the list.
  ASSERT_TRUE(harness_.TickUntil([&] { return !harness_.library.TasksOf(ERVNTaskType_DownloadBranch).empty(); }));
  EXPECT_EQ(harness_.library.TasksOf(ERVNTaskType_DownloadBranch)[0].installFolder, folder);
  TaskHandle task = harness_.library.TasksOf(ERVNTaskType_DownloadBranch)[0].handle;
  // The first 12 characters end just after the "0", so the check does not depend on the state the
  // game has reached by now.
  EXPECT_EQ(Call("ClientExtensionGetProductOperationTimeRemaining", R"(["8"])").substr(0, 12), R"([5,19,"","0")")
      << "no speed measured yet";
  harness_.library.SetStage(task, 6);
  // The four figures come back one by one below: progress 0.25, size 4096, speed 512 and time
  // remaining 6.
  harness_.library.SetFigures(task, {0.25f, 4096, 512, 6});
  harness_.TickUntil([&] { return game->GetStateName() == "downloading"; });
  // The progress call gives its figures as numbers, while the size, speed and time calls give
  // theirs as text: 4096.0 here, "4096" in the next reply.
  EXPECT_EQ(Call("ClientExtensionGetProductOperationProgress", R"(["8"])"),
            R"([5,0,"",0.25,"8","downloading",4096.0])");
  EXPECT_EQ(Call("ClientExtensionGetProductOperationSize", R"(["8"])"), R"([5,0,"","4096","8","downloading"])");
  EXPECT_EQ(Call("ClientExtensionGetProductOperationSpeed", R"(["8"])"), R"([5,0,"","512","8","downloading"])");
  EXPECT_EQ(Call("ClientExtensionGetProductOperationTimeRemaining", R"(["8"])"),
            R"([5,0,"","6","8","downloading"])");

  // Pause and resume have reached the library by the time the call returns; for the abort further
  // down the test ticks the manager until it shows.
  EXPECT_EQ(Call("ClientExtensionPauseOperation", R"(["8"])"), R"([5,0,""])");
  EXPECT_EQ(harness_.library.Paused(), std::vector<TaskHandle>{task});
  EXPECT_EQ(Call("ClientExtensionResumeOperation", R"(["8"])"), R"([5,0,""])");
  EXPECT_EQ(harness_.library.Resumed(), std::vector<TaskHandle>{task});
  EXPECT_EQ(Call("ClientExtensionAbortOperation", R"(["8"])"), R"([5,0,""])");
  ASSERT_TRUE(harness_.TickUntil([&] { return !harness_.library.Aborted().empty(); }));
  EXPECT_EQ(harness_.library.Aborted(), std::vector<TaskHandle>{task});
}

TEST_F(GameCallsTest, LaunchRules) {
  // Set-up done for every configuration it selects, nothing missing: a
  // launch of configuration 2 without the helper.
  game_->setupDone = true;
  // The set-up is recorded per configuration, so the list covers each one this test launches: 2 by
  // name, 3 as the single choice and 0 as the fallback.
  game_->setupLaunchConfigs = {0, 2, 3, 5};
  EXPECT_EQ(Call("ClientExtensionLaunchGame", R"(["7","2"])"), R"([5,0,""])");
  EXPECT_EQ(game_->requestedOperation, GameOperation::kLaunch);
  EXPECT_EQ(game_->selectedLaunchConfig, 2u);
  // A configuration that cannot be read and one that is left out both fall back to configuration
  // 0, and the call still succeeds.
  for (const char* args : {R"(["7","x"])", R"(["7"])"}) {
    game_->requestedOperation = GameOperation::kNone;
    // Set to 5 first, so that the 0 found afterwards must have been written by the call.
    game_->selectedLaunchConfig = 5;
    EXPECT_EQ(Call("ClientExtensionLaunchGame", args), R"([5,0,""])");
    EXPECT_EQ(game_->selectedLaunchConfig, 0u) << args;
  }

  // One configuration: the pre-launch call launches it at once.
  harness_.library.AddLaunchConfig(7, 3, "Play");
  // A request stays on the game until something clears it, so it is reset before each step;
  // otherwise the previous launch would pass for a new one.
  game_->requestedOperation = GameOperation::kNone;
  // The list is empty although a launch was requested: the page has nothing left to choose.
  EXPECT_EQ(Call("ClientExtensionPreLaunchGame", R"(["7"])"), R"([5,0,"",7,[]])");
  EXPECT_EQ(game_->selectedLaunchConfig, 3u);
  EXPECT_EQ(game_->requestedOperation, GameOperation::kLaunch);
  // More than one: the page chooses.
  harness_.library.AddLaunchConfig(7, 4, "Safe mode", "no mods");
  game_->requestedOperation = GameOperation::kNone;
  // A configuration with a description is shown as name, colon and description, one without it by
  // its name alone.
  EXPECT_EQ(Call("ClientExtensionPreLaunchGame", R"(["7"])"),
            R"([5,0,"",7,[{"id":3,"name":"Play"},{"id":4,"name":"Safe mode: no mods"}]])");
  EXPECT_EQ(game_->requestedOperation, GameOperation::kNone);

  // The set-up needs the helper, which does not start: the page hears of it.
  game_->setupDone = false;
  std::vector<std::string> events;
  // Keeps the event name, product and code of each event, for the comparison after both refused
  // launches.
  harness_.services.telemetry.sendProductEvent = [&](const std::string& name, int, uint64_t product, int, int,
                                                     int code) {
    events.push_back(name + " " + std::to_string(product) + " " + std::to_string(code));
  };
  harness_.Manager().LaunchGame(7, 0);
  EXPECT_EQ(game_->requestedOperation, GameOperation::kNone);
  EXPECT_TRUE(harness_.page.Has("error 7 rvn.error.firstTimeSetup 1 <> 0"));
  // Not entitled: telemetry and no launch.
  game_->setupDone = true;
  harness_.library.SetEntitled(7, false);
  harness_.Manager().LaunchGame(7, 0);
  EXPECT_EQ(game_->requestedOperation, GameOperation::kNone);
  // One event for each refused launch, in order: code 60 from the failed set-up, then 53 from the
  // missing entitlement.
  EXPECT_EQ(events, (Lines{"launch_error_fts_failed 7 60", "launch_error 7 53"}));
  // Only an installed game launches.
  harness_.library.SetEntitled(7, true);
  // Set-up and entitlement are both in order again, so the install kind alone is what stops this
  // launch.
  game_->installKind.store(GameObject::kDownloaded);
  harness_.Manager().LaunchGame(7, 0);
  EXPECT_EQ(game_->requestedOperation, GameOperation::kNone);
}

TEST_F(GameCallsTest, LinkActionsWaitForThePageAndRunInArrivalOrder) {
  harness_.AddGame(9, 91, GameObject::kInstalled, "Nine");
  harness_.library.SetEntitled(9, true);
  // The library completes entitlement refreshes by itself, so the actions run through without a
  // tick.
  harness_.library.AutoComplete(ERVNTaskType_RefreshEntitlements, EProductErrorCode_Success);
  GameManager& games = harness_.Manager();
  // The true makes the action wait until the page is ready; the call with false at the end of this
  // test runs at once.
  games.HandleInstallAction(9, true);
  games.HandleRunAction(7, true);
  games.HandleInstallAction(9, true);  // replaces the first, keeps its place after the run
  games.HandleUninstallAction(8, true, false);
  // Four actions came in but three are pending, since the second install for 9 took the place of
  // the first.
  EXPECT_EQ(games.GetPendingLinkActions().size(), 3u);
  // Emptied so that the lines compared below come from the page-ready call alone.
  harness_.page.Clear();
  EXPECT_EQ(Call("ClientExtensionUIReady", "[]"), R"([5,0,""])");
  // Launching and uninstalling ask the page to confirm first, while the install goes to it
  // directly.
  EXPECT_EQ(harness_.page.Lines(), (Lines{"request ClientExtensionConfirmLaunch", "install 9 Nine",
                                          "request ClientExtensionConfirmUninstall"}));
  // The list is emptied as it runs, so a later page-ready call finds nothing to repeat.
  EXPECT_TRUE(games.GetPendingLinkActions().empty());
  // The requests the launcher builds carry no request number and the id as text.
  const auto& uninstall = harness_.page.requests.back().message->Arguments();
  ASSERT_EQ(uninstall.size(), 3u);
  EXPECT_TRUE(uninstall[0].IsNull());
  EXPECT_EQ(uninstall[1].GetString(), "8");
  EXPECT_FALSE(uninstall[2].GetBool());
  // Not entitled: the page hears why.
  harness_.library.SetEntitled(9, false);
  games.HandleInstallAction(9, false);
  EXPECT_TRUE(harness_.page.Has("error 9 rvn.error.accessGame 0 <> 0"));
}

TEST_F(GameCallsTest, UninstallingEveryGameLeavesTheLaunchersOwnProducts) {
  harness_.library.AddProduct(900, "Launcher", 9001);
  harness_.library.AddBranch(900, 9001);
  // Game 7 gets a second branch, which separates what happens per game from what happens per
  // branch.
  harness_.library.AddBranch(7, 72, 2);
  harness_.library.SetInstalledBranches(900, 1);
  harness_.library.SetInstalledBranches(7, 2);
  // Uninstall tasks finish by themselves, so the call below can run to its end without a tick.
  harness_.library.AutoComplete(ERVNTaskType_UninstallBranch, EProductErrorCode_Success);
  // The placeholder stands in the text twice, to show that only the first one is replaced by the
  // game's name.
  harness_.services.localize = [](const std::string& key) {
    return key == "rvn.uninstallgames.uninstall" ? std::string("Removing __game__ (__game__)") : key;
  };
  Lines labels;
  harness_.Manager().UninstallAllGames([&](const std::string& text) { labels.push_back(text); });
  // One label for the game, although two of its branches are removed.
  EXPECT_EQ(labels, Lines{"Removing Seven (__game__)"});
  std::vector<uint64_t> branches;
  for (const auto& task : harness_.library.TasksOf(ERVNTaskType_UninstallBranch)) branches.push_back(task.branch);
  // Both branches of game 7 are uninstalled in turn; branch 9001 of product 900 is missing
  // although it is installed.
  EXPECT_EQ(branches, (std::vector<uint64_t>{71, 72}));
  // The handle is static and outlives this manager, so it must be back to no task once the call
  // returns.
  EXPECT_EQ(GameManager::sUninstallTask.load(), kNoTask);
}

TEST_F(GameCallsTest, CachedTextsAndUrlsMarkTheDataChangedOnlyWhenItChanged) {
  GameManager& games = harness_.Manager();
  struct Step {
    std::function<void()> change;
    bool dirty;
  };
  // The steps build on each other: a new text marks the data changed, and the same text again does
  // not. A game text needs an existing game, so 8 is refused, but a user's text for game 8 is
  // accepted without one.
  const Step steps[] = {
      {[&] { EXPECT_TRUE(games.CacheGameString(7, "k", "v")); }, true},
      {[&] { games.CacheGameString(7, "k", "v"); }, false},
      {[&] { EXPECT_FALSE(games.CacheGameString(8, "k", "v")); }, false},
      {[&] { games.CacheUserString("k", "v"); }, true},
      {[&] { games.CacheUserString("k", "v"); }, false},
      {[&] { games.CacheUserGameString(8, "k", "v"); }, true},
      {[&] { games.CacheUserGameString(8, "k", "v"); }, false},
      {[&] { games.CacheGlobalGameString("k", "v"); }, true},
      {[&] { games.CacheGlobalGameString("k", "v"); }, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    games.SaveGameData();  // clears the flag
    // A flag left over from the step before would make the next result meaningless, so the test
    // stops here.
    ASSERT_FALSE(games.IsDirty());
    steps[i].change();
    EXPECT_EQ(games.IsDirty(), steps[i].dirty) << "step " << i;
  }
  EXPECT_EQ(games.GetCachedGameString(7, "k"), "v");
  EXPECT_EQ(games.GetCachedUserGameString(8, "k"), "v");
  EXPECT_EQ(games.GetCachedUserGameString(9, "k"), "");
  EXPECT_EQ(games.GetAllCachedGlobalGameInfo().at("k"), "v");

  // Marking an address before it is added does not carry over: once both are added, both flags are
  // false.
  games.MarkUrlsCached({"file:///a.png"});
  games.AddCachedUrls({"file:///a.png", "file:///b.png"});
  EXPECT_EQ(games.cachedUrls, (std::map<std::string, bool>{{"file:///a.png", false}, {"file:///b.png", false}}));
  // Removing drops the entry itself, not just its flag, so two addresses become one.
  games.RemoveCachedUrls({"file:///a.png"});
  EXPECT_EQ(games.cachedUrls.size(), 1u);
}

}  // namespace
