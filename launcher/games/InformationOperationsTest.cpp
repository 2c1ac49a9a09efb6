/*
 * Runs the three information operations against a scripted library and a page that records its
 * lines, then compares the finished line, the tasks the library was given and the flags left on
 * the game. Most tests go through Run, which starts the operation on the game object and updates
 * it to its end. The check for the latest build is also constructed directly where a launch is to
 * follow, so its next operation can be read afterwards. Answers are scripted before a run, because
 * the operation meets them while it is being updated.
 */
#include "games/InformationOperations.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

class InformationOperationsTest : public ::testing::Test {
 protected:
  InformationOperationsTest() : harness_(folder_.Path()) {}

  // Product 7 on branch 71, which is why the expected page lines carry a 7. The kind defaults to
  // not installed.
  std::shared_ptr<GameObject> Game(int kind = GameObject::kNone) { return harness_.AddGame(7, 71, kind, "Seven"); }
  // Runs the game's own operation of the type to its end, the library's tasks
  // answered by the auto-completions; the finished line of the page.
  std::string Run(GameObject& game, GameOperation::Type type) {
    {
      // The write lock covers just the start and is released before the updates begin.
      WriteLock lock(harness_.Manager().Lock());
      EXPECT_TRUE(game.StartOperation(type, false));
    }
    // Bounded to 1000 rounds with a pause of 1 ms each, so an operation that never ends makes the
    // test fail instead of hanging it.
    for (int i = 0; i < 1000 && game.CurrentOperation() != nullptr; ++i) {
      harness_.Update(game);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The newest line is taken, so one test can run several operations in a row.
    auto finished = harness_.page.With("finished 7");
    return finished.empty() ? "<running>" : finished.back();
  }
  // Tasks of earlier runs in the same test are counted too, so expected numbers grow from run to
  // run.
  size_t TaskCount(ERVNTaskType type) { return harness_.library.TasksOf(type).size(); }

  // Must stay declared before harness_: members are initialised in declaration order, and the
  // harness is built from this folder's path.
  compat::TestFolder folder_;
  GameHarness harness_;
};

TEST_F(InformationOperationsTest, GetInfoFetchesTheProductThenItsBranches) {
  auto game = Game();
  harness_.library.AddBranch(7, 72, 2, true);
  harness_.AnswerInformationTasks();
  EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 1 {}");
  EXPECT_EQ(TaskCount(ERVNTaskType_GetProductInfo), 1u);
  ASSERT_EQ(TaskCount(ERVNTaskType_GetBranchInfo), 2u);
  // The branch the game is on decides.
  EXPECT_FALSE(game->preloadAvailable.load());

  // No branch chosen yet, and none by default: only the optional content is
  // fetched, and it sets the preload flag.
  harness_.library.AddProduct(7, "Seven", 0);
  game->mainBranch.store(0);
  EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 1 {}");
  // Two tasks come from the first run, for branches 71 and 72, and one from this run.
  ASSERT_EQ(TaskCount(ERVNTaskType_GetBranchInfo), 3u);
  EXPECT_FALSE(harness_.library.TasksOf(ERVNTaskType_GetBranchInfo)[0].loadBuildTrees);
  EXPECT_TRUE(game->preloadAvailable.load());
  EXPECT_TRUE(harness_.page.Has("state 7 preload_available"));
}

TEST_F(InformationOperationsTest, AFailedProductFetchFailsTheWholeGetInfo) {
  auto game = Game();
  harness_.AnswerInformationTasks();
  // Takes the place of the success scripted by the line above for this task type.
  harness_.library.AutoComplete(ERVNTaskType_GetProductInfo, EProductErrorCode_GenericFailure);
  EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 0 {}");
  // Branches are asked for only once the product's record has arrived, so a failed product task
  // leaves none started.
  EXPECT_EQ(TaskCount(ERVNTaskType_GetBranchInfo), 0u);

  harness_.library.AutoComplete(ERVNTaskType_GetProductInfo, EProductErrorCode_Success);
  harness_.library.AutoComplete(ERVNTaskType_GetBranchInfo, EProductErrorCode_TimedOut);
  EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 0 {}");
  // The timed-out branch task has also switched the launcher to offline.
  EXPECT_TRUE(harness_.offline.Peek());
}

TEST_F(InformationOperationsTest, InformationIsNotAskedForOfflineOrForAProductNotOwned) {
  auto game = Game(GameObject::kInstalled);
  harness_.AnswerInformationTasks();
  harness_.library.SetEntitled(7, false);
  EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 0 {}");
  EXPECT_EQ(Run(*game, GameOperation::kCheckLatest), "finished 7 invalid 0 {}");
  // Ownership is restored first, so that being offline is the sole reason for the next failures.
  harness_.library.SetEntitled(7, true);
  harness_.offline.Store(true);
  EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 0 {}");
  EXPECT_EQ(Run(*game, GameOperation::kEULA), "finished 7 eula 0 {\"eulaPath\":\"\"}");
  // The refusal comes before anything is asked of the library, not from a failed task.
  EXPECT_TRUE(harness_.library.Tasks().empty());
}

TEST_F(InformationOperationsTest, CheckLatestOutcomes) {
  struct Case {
    const char* what;
    bool latest;
    EProductErrorCode code;
    bool autoUpdate;
    bool asked;
    bool launchAfter;
    bool offline;
    int next;
    bool update;
    const char* error;
  };
  // An outdated game gets follow-up 4 if autoUpdate or asked is set, and 0 if neither is; the
  // update flag is true in both cases. The two failures before a launch name no follow-up and put
  // an error on the page. Its angle brackets hold the task's error text, which is empty when
  // offline because no task ran.
  for (const Case& c : {
           Case{"up to date", true, EProductErrorCode_Success, true, false, false, false, 0, false, ""},
           Case{"out of date, auto update", false, EProductErrorCode_Success, true, false, false, false, 4, true, ""},
           Case{"out of date, no auto update", false, EProductErrorCode_Success, false, false, false, false, 0, true, ""},
           Case{"out of date, asked by the player", false, EProductErrorCode_Success, false, true, false, false, 4, true,
                ""},
           Case{"up to date before a launch", true, EProductErrorCode_Success, true, true, true, false, 7, false, ""},
           Case{"out of date before a launch", false, EProductErrorCode_Success, true, true, true, false, 4, true, ""},
           Case{"failed before a launch", true, EProductErrorCode_GenericFailure, true, true, true, false, 0, false,
                "error 7 rvn.error.checkLatestBeforeLaunch 1 <1.19.0.8.2> 0"},
           Case{"offline before a launch", true, EProductErrorCode_Success, true, true, true, true, 0, false,
                "error 7 rvn.error.checkLatestBeforeLaunch 1 <> 0"},
       }) {
    // A folder and harness of its own for each case, hiding the fixture's, so no flag, page line
    // or task carries over from the case before.
    compat::TestFolder folder;
    GameHarness harness(folder.Path());
    auto game = harness.AddGame(7, 71, GameObject::kInstalled, "Seven");
    game->autoUpdate = c.autoUpdate;
    game->userRequestedCheck.store(c.asked);
    harness.offline.Store(c.offline);
    harness.library.AutoComplete(ERVNTaskType_BranchLatestCheck, c.code, [&](ScriptedLibrary::Task& task) {
      task.latest = c.latest;
      task.errorText = "1.19.0.8.2";
    });
    auto check = std::make_unique<CheckLatestOperation>(*game, c.asked, c.launchAfter);
    CheckLatestOperation* operation = check.get();
    // Every state from kCompleted upwards counts as an end.
    for (int i = 0; i < 1000 && operation->GetState() < GameOperation::kCompleted; ++i) {
      {
        WriteLock lock(harness.Manager().Lock());
        operation->Update();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool failed = c.code != EProductErrorCode_Success || c.offline;
    EXPECT_EQ(operation->GetState(), failed ? GameOperation::kFailed : GameOperation::kCompleted) << c.what;
    EXPECT_EQ(operation->GetNextOperation(), c.next) << c.what;
    EXPECT_EQ(game->updateAvailable.load(), c.update) << c.what;
    EXPECT_EQ(game->skipLaunchCheck.load(), c.next == 7) << c.what;
    // The player's request is used up by the check, even by one that fails or is offline.
    EXPECT_FALSE(game->userRequestedCheck.load()) << c.what;
    // The name still tells a requested check after the game's flag is cleared, since the operation
    // keeps its own copy.
    EXPECT_EQ(operation->GetStateName(), c.asked ? "checking_for_update" : "invalid") << c.what;
    auto errors = harness.page.With("error");
    EXPECT_EQ(errors.empty() ? std::string() : errors[0], c.error) << c.what;
    // Done while the operation, the game and the harness still exist; all of them are destroyed at
    // the end of this pass.
    harness.library.Drain();
  }
}

TEST_F(InformationOperationsTest, ACheckWithoutBranchesEndsAtOnceAndTheLaunchGoesAhead) {
  auto game = Game(GameObject::kInstalled);
  harness_.library.AddBranch(7, 71, 1, false, false);  // download switched off
  CheckLatestOperation check(*game, true, true);
  {
    WriteLock lock(harness_.Manager().Lock());
    // A single update is enough, as there is no task to wait for.
    check.Update();
  }
  EXPECT_EQ(check.GetState(), GameOperation::kCompleted);
  EXPECT_EQ(check.GetNextOperation(), GameOperation::kLaunch);
  EXPECT_TRUE(harness_.library.Tasks().empty());

  // Aborted before its first update: failed at once.
  CheckLatestOperation aborted(*game, false, false);
  aborted.Abort();
  EXPECT_EQ(aborted.GetState(), GameOperation::kFailed);
}

TEST_F(InformationOperationsTest, TheLicenceAgreementsLocalPathIsTheResult) {
  auto game = Game();
  harness_.AnswerInformationTasks();
  harness_.library.AutoComplete(ERVNTaskType_DownloadFile, EProductErrorCode_Success);
  // Neither icon nor agreement: an empty path.
  EXPECT_EQ(Run(*game, GameOperation::kEULA), "finished 7 eula 1 {\"eulaPath\":\"\"}");
  EXPECT_EQ(TaskCount(ERVNTaskType_DownloadFile), 0u);
  ASSERT_EQ(TaskCount(ERVNTaskType_GetBranchInfo), 1u);
  // GetInfo's branch task has this flag off; the licence operation's has it on.
  EXPECT_TRUE(harness_.library.TasksOf(ERVNTaskType_GetBranchInfo)[0].loadBuildTrees);

  std::string program = folder_.Path() + "/program";
  struct Case {
    const char* link;
    std::string path;
  };
  // The local name is what follows the last separator, '/' or '\', so legal\x\c.rtf gives c.rtf. A
  // name of ".." gives an empty path and no agreement download.
  for (const Case& c : {Case{"https://cdn/legal/eula.rtf", program + "/EULA/7/eula.rtf"},
                        Case{"https://cdn/legal/a\"b.rtf", program + "/EULA/7/a\"b.rtf"},
                        Case{"https://cdn/legal\\x\\c.rtf", program + "/EULA/7/c.rtf"},
                        Case{"https://cdn/legal/..", ""}}) {
    harness_.library.AddProduct(7, "Seven", 71, "https://cdn/img/seven.png");
    harness_.library.SetEulaLink(7, c.link);
    std::string line = Run(*game, GameOperation::kEULA);
    std::string json = line.substr(std::string("finished 7 eula 1 ").size());
    rapidjson::Document result;
    // Parsed instead of compared as text, because the quote in a"b.rtf is escaped inside the JSON.
    result.Parse(json.c_str());
    ASSERT_TRUE(result.IsObject()) << json;
    EXPECT_EQ(result["eulaPath"].GetString(), c.path) << c.link;
  }
  auto downloads = harness_.library.TasksOf(ERVNTaskType_DownloadFile);
  ASSERT_EQ(downloads.size(), 7u);  // icon and agreement three times, the icon alone once
  EXPECT_EQ(downloads[0].url, "https://cdn/img/seven.png");
  EXPECT_EQ(downloads[0].target, program + "/icons/7");
  EXPECT_EQ(downloads[1].url, "https://cdn/legal/eula.rtf");
  // The target is the folder alone, while the path in the result has the file name added.
  EXPECT_EQ(downloads[1].target, program + "/EULA/7");
}

TEST_F(InformationOperationsTest, AFailedDownloadFailsTheEula) {
  auto game = Game();
  harness_.AnswerInformationTasks();
  harness_.library.SetEulaLink(7, "https://cdn/legal/eula.rtf");
  harness_.library.AutoComplete(ERVNTaskType_DownloadFile, EProductErrorCode_ResourceNotFound);
  std::string program = folder_.Path() + "/program";
  // The path is in the result although the download failed, so a reader has to look at the 0
  // before using it.
  EXPECT_EQ(Run(*game, GameOperation::kEULA), "finished 7 eula 0 {\"eulaPath\":\"" + program + "/EULA/7/eula.rtf\"}");
}

TEST_F(InformationOperationsTest, RefusedStartsFailTheOperations) {
  auto game = Game(GameObject::kInstalled);
  for (EProductErrorCode refusal : {EProductErrorCode_InvalidTaskType, EProductErrorCode_InvalidTask}) {
    // No callback follows a refused start, so the operation has to fail by itself instead of
    // waiting for one.
    harness_.library.RefuseStarts(refusal);
    EXPECT_EQ(Run(*game, GameOperation::kGetInfo), "finished 7 invalid 0 {}");
    // Set again in each pass, because the check clears it and the expected state name depends on
    // it.
    game->userRequestedCheck.store(true);
    EXPECT_EQ(Run(*game, GameOperation::kCheckLatest), "finished 7 checking_for_update 0 {}");
    EXPECT_EQ(Run(*game, GameOperation::kEULA), "finished 7 eula 0 {\"eulaPath\":\"\"}");
  }
}

}  // namespace
