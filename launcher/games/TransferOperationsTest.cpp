/*
 * Drives game transfers (download, install, uninstall, verify and branch switch) through a harness
 * and checks what they leave behind. A table pairs one operation with one result code; the fixture
 * tests after it cover several branches, empty work, stages, pausing and aborting. StartOperation
 * only sets an operation up: an Update brings it to its library task, the test completes or aborts
 * that task, and a further Update handles the result. Game 7 with main branch 71 is the subject
 * throughout, and 72 is the second branch where one is needed.
 */
#include "games/TransferOperations.h"

#include <gtest/gtest.h>

#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

// Gives RunTransfer the task type to wait for. The default stands for the branch switch install,
// so a further operation in the table needs its own case here, or the wait looks for the wrong
// type.
ERVNTaskType TaskTypeOf(int operation) {
  switch (operation) {
    case GameOperation::kDownload: return ERVNTaskType_DownloadBranch;
    case GameOperation::kInstall: return ERVNTaskType_InstallBranch;
    case GameOperation::kUninstall: return ERVNTaskType_UninstallBranch;
    case GameOperation::kVerify: return ERVNTaskType_VerifyBranch;
    case GameOperation::kSwitchBranchDownload: return ERVNTaskType_SwitchBranchDownload;
    default: return ERVNTaskType_SwitchBranchInstall;
  }
}

// One game, one operation, one task that ends with the code (or a start the
// library refuses); what it leaves behind.
struct Outcome {
  std::vector<std::string> events;  // telemetry, in order
  std::vector<std::string> page;    // errors, optional content, the finished line
  // Read after the last update, so this is the kind the operation left behind, not the one it
  // started from.
  int installKind = 0;
  int following = 0;  // the operation that runs next, or the queued one
  std::vector<std::string> tray;
  // The table checks this and switchTarget only in the branch switch rows.
  uint64_t mainBranch = 0;
  uint64_t switchTarget = 0;
};

// Runs the whole life of one operation in a fresh harness and copies the results out before the
// harness goes. With refused set the library turns the start down, no task ever exists and code is
// not used.
Outcome RunTransfer(int operation, int installKind, EProductErrorCode code, bool refused = false,
                    bool preload = false, unsigned installedAfter = 0) {
  // Declared before the harness because the harness keeps its state files there; locals are
  // destroyed in reverse, so the folder outlives the manager.
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  // Keeps the key visible and adds the name placeholder, so one tray line proves both the chosen
  // text and the filled-in name, as in "rvn.notifications.installedSuccessfully(Seven)". It is set
  // before AddGame, which creates the manager from these services.
  harness.services.localize = [](const std::string& key) { return key + "(__game__)"; };
  auto game = harness.AddGame(7, 71, installKind, "Seven");
  // Branch 72 is there as the target of a switch; no expected page line in the table mentions it.
  harness.library.AddBranch(7, 72, 1);
  game->preloadAvailable.store(preload);
  // Covers operations 10 and 11 of the table, the download and the install half of a switch. Both
  // need a target before they start.
  if (operation >= GameOperation::kSwitchBranchDownload) game->switchTarget.store(72);
  // Set before the start although the name says after: it is the library's answer for the time
  // when the operation has ended and the game's kind is worked out again.
  harness.library.SetInstalledBranches(7, installedAfter);
  if (refused) harness.library.RefuseStarts(EProductErrorCode_InvalidTask);
  // Drops what adding the game and signing in may have sent, so the outcome holds lines of the
  // operation only.
  harness.page.Clear();
  {
    // StartOperation is called under the manager's lock. The block ends before Update, which takes
    // the same lock itself.
    WriteLock lock(harness.Manager().Lock());
    EXPECT_TRUE(game->StartOperation(static_cast<GameOperation::Type>(operation), false));
  }
  // Brings the operation to its task, or makes it meet the refusal.
  harness.Update(*game);
  if (!refused) {
    TaskHandle task = harness.library.WaitForTask(TaskTypeOf(operation));
    EXPECT_NE(task, kNoTask);
    // The error text comes back as the extended code between angle brackets in the page's error
    // line. Refused rows expect "<>" there, since no task existed to carry a text.
    harness.library.Complete(task, code, [](ScriptedLibrary::Task& t) { t.errorText = "1.14.0.7.3"; });
  }
  // Lets the operation see the finished task and report it.
  harness.Update(*game);
  Outcome outcome;
  outcome.events = harness.telemetry.Lines();
  for (const std::string& line : harness.page.Lines()) {
    // State lines are left out to keep the rows short; PauseResumeAndStagesReachThePage checks
    // them.
    if (line.rfind("state", 0) != 0) outcome.page.push_back(line);
  }
  outcome.installKind = game->installKind.load();
  GameOperation* next = game->CurrentOperation();
  // A follow-up may already be running or still be queued, and either counts. A completed download
  // gives 5, the install; 0 means that nothing follows.
  outcome.following = next != nullptr ? next->GetType() : game->queuedOperation.load();
  outcome.tray = harness.Tray();
  outcome.mainBranch = game->mainBranch.load();
  outcome.switchTarget = game->switchTarget.load();
  // Ends the refusal before the harness is destroyed and shuts its manager down.
  harness.library.RefuseStarts(EProductErrorCode_Success);
  return outcome;
}

using Lines = std::vector<std::string>;

// Each row gets its own harness, so no row depends on an earlier one. The checks are EXPECTs that
// print the row's name, so one run shows all rows that differ.
TEST(TransferOutcomes, OperationByResultCode) {
  struct Case {
    const char* what;
    // Written as the number of the GameOperation value: 4 download, 5 install, 6 uninstall, 8
    // verify, 10 and 11 the two halves of a switch.
    int operation;
    // The kind before the start. It also picks the wording: an install from 1 reports
    // install_start, "installing" and full=1, while one from 3 reports patch_start,
    // "installing_update" and full=0.
    int kind;
    EProductErrorCode code;
    bool refused;
    bool preload;
    // Decides the kind after a failure or a stop: with 1 these rows end at 3, with 0 at 0. An
    // uninstall that fails with a branch left therefore stays at 3, and one that fails with
    // nothing left ends at 0.
    unsigned installedAfter;
    Lines events;
    Lines page;
    // The kind afterwards. Successful rows reach 1 by a full download, 2 by a preload and 3 by an
    // install; the download of an update leaves 3 as it was.
    int installKind;
    int following;
    // Filled only for a successful install, uninstall, verify or switch install; downloads,
    // failures and stops show no message.
    Lines tray;
  };
  const auto ok = EProductErrorCode_Success;
  const auto stop = EProductErrorCode_Aborted;
  // Patterns to keep when adding rows: start, complete and stop events carry 60, while an error
  // event carries a number that depends on the result code, such as 14 for FileAccessError. A
  // refused start has an error event without a start event. A stop sends no error line to the
  // page, only "finished" with 0. Verify and switch rows have no "bi" line.
  const Case cases[] = {
      {"download", 4, 0, ok, false, false, 0,
       {"task download_start 60", "task download_complete 60", "bi download status=success full=1"},
       {"finished 7 downloading 1 {}"}, 1, 5, {}},
      {"download of an update", 4, 3, ok, false, false, 0,
       {"task download_start 60", "task download_complete 60", "bi download status=success full=0"},
       {"finished 7 downloading 1 {}"}, 3, 5, {}},
      {"preload", 4, 0, ok, false, true, 0,
       {"task preload_start 60", "task preload_complete 60", "bi preload status=success"},
       {"finished 7 preloading 1 {}"}, 2, 0, {}},
      {"download stopped", 4, 0, stop, false, false, 0,
       {"task download_start 60", "task download_stop 60", "bi download status=aborted_by_user full=1"},
       {"finished 7 downloading 0 {}"}, 0, 0, {}},
      {"download file access", 4, 0, EProductErrorCode_FileAccessError, false, false, 0,
       {"task download_start 60", "task download_error 14", "bi download status=failed full=1"},
       {"error 7 rvn.error.gameDownloadFileAccess 1 <1.14.0.7.3> 0", "finished 7 downloading 0 {}"}, 0, 0, {}},
      {"download server failure", 4, 0, EProductErrorCode_ServerInternalError, false, false, 0,
       {"task download_start 60", "task download_error 44", "bi download status=failed full=1"},
       {"error 7 rvn.error.gameDownloadServerFailure 1 <1.14.0.7.3> 0", "finished 7 downloading 0 {}"}, 0, 0, {}},
      {"download connection", 4, 0, EProductErrorCode_HostNotResolved, false, false, 0,
       {"task download_start 60", "task download_error 25", "bi download status=failed full=1"},
       {"error 7 rvn.error.gameDownloadConnection 1 <1.14.0.7.3> 0", "finished 7 downloading 0 {}"}, 0, 0, {}},
      {"download other", 4, 0, EProductErrorCode_GenericFailure, false, false, 0,
       {"task download_start 60", "task download_error 19", "bi download status=failed full=1"},
       {"error 7 rvn.error.gameDownloading 1 <1.14.0.7.3> 0", "finished 7 downloading 0 {}"}, 0, 0, {}},
      {"download refused", 4, 0, ok, true, false, 0,
       {"task download_error 49", "bi download status=failed full=1"},
       {"error 7 rvn.error.gameDownloading 1 <> 0", "finished 7 downloading 0 {}"}, 0, 0, {}},
      {"install", 5, 1, ok, false, false, 1,
       {"task install_start 60", "task install_complete 60", "bi install status=success full=1"},
       {"optional 71 1", "finished 7 installing 1 {}"}, 3, 0,
       {"rvn.notifications.installedSuccessfully(Seven)"}},
      {"install of an update", 5, 3, ok, false, false, 1,
       {"task patch_start 60", "task patch_complete 60", "bi install status=success full=0"},
       {"optional 71 1", "finished 7 installing_update 1 {}"}, 3, 0,
       {"rvn.notifications.updatedSuccessfully(Seven)"}},
      {"install stopped", 5, 1, stop, false, false, 0,
       {"task install_start 60", "task install_stop 60", "bi install status=aborted_by_user full=1"},
       {"finished 7 installing 0 {}"}, 0, 0, {}},
      {"install file access", 5, 1, EProductErrorCode_FileAccessError, false, false, 0,
       {"task install_start 60", "task install_error 14", "bi install status=failed full=1"},
       {"error 7 rvn.error.gameInstallFileAccess 1 <1.14.0.7.3> 0", "finished 7 installing 0 {}"}, 0, 0, {}},
      {"install server failure", 5, 3, EProductErrorCode_ServerInternalError, false, false, 0,
       {"task patch_start 60", "task patch_error 44", "bi install status=failed full=0"},
       {"error 7 rvn.error.gameInstall 1 <1.14.0.7.3> 0", "finished 7 installing_update 0 {}"}, 0, 0, {}},
      {"install refused", 5, 1, ok, true, false, 0,
       {"task install_error 49", "bi install status=failed full=1"},
       {"error 7 rvn.error.gameInstall 1 <> 0", "finished 7 installing 0 {}"}, 0, 0, {}},
      {"uninstall", 6, 3, ok, false, false, 0,
       {"task uninstall_start 60", "task uninstall_complete 60", "bi uninstall status=success"},
       {"optional 71 0", "finished 7 uninstalling 1 {}"}, 0, 0,
       {"rvn.notifications.uninstalledSuccessfully(Seven)"}},
      {"uninstall failed, still installed", 6, 3, EProductErrorCode_FileAccessError, false, false, 1,
       {"task uninstall_start 60", "task uninstall_error 14", "bi uninstall status=failed"},
       {"error 7 rvn.error.gameUninstall 1 <1.14.0.7.3> 0", "finished 7 uninstalling 0 {}"}, 3, 0, {}},
      {"uninstall failed, nothing left", 6, 3, EProductErrorCode_GenericFailure, false, false, 0,
       {"task uninstall_start 60", "task uninstall_error 19", "bi uninstall status=failed"},
       {"error 7 rvn.error.gameUninstall 1 <1.14.0.7.3> 0", "finished 7 uninstalling 0 {}"}, 0, 0, {}},
      {"uninstall stopped", 6, 3, stop, false, false, 1,
       {"task uninstall_start 60", "task uninstall_stop 60", "bi uninstall status=aborted_by_user"},
       {"finished 7 uninstalling 0 {}"}, 3, 0, {}},
      {"verify", 8, 3, ok, false, false, 1, {"task repair_start 60", "task repair_complete 60"},
       {"finished 7 verifying 1 {}"}, 3, 0, {"rvn.notifications.verifiedSuccessfully(Seven)"}},
      {"verify stopped", 8, 3, stop, false, false, 1, {"task repair_start 60", "task repair_stop 60"},
       {"finished 7 verifying 0 {}"}, 3, 0, {}},
      {"verify connection", 8, 3, EProductErrorCode_TimedOut, false, false, 1,
       {"task repair_start 60", "task repair_error 21"},
       {"error 7 rvn.error.gameVerifyConnection 1 <1.14.0.7.3> 0", "finished 7 verifying 0 {}"}, 3, 0, {}},
      {"verify file access", 8, 3, EProductErrorCode_FileAccessError, false, false, 1,
       {"task repair_start 60", "task repair_error 14"},
       {"error 7 rvn.error.gameVerifyFileAccess 1 <1.14.0.7.3> 0", "finished 7 verifying 0 {}"}, 3, 0, {}},
      {"verify server failure", 8, 3, EProductErrorCode_ServerInternalError, false, false, 1,
       {"task repair_start 60", "task repair_error 44"},
       {"error 7 rvn.error.gameVerifyServerFailure 1 <1.14.0.7.3> 0", "finished 7 verifying 0 {}"}, 3, 0, {}},
      {"verify other", 8, 3, EProductErrorCode_HashMismatch, false, false, 1,
       {"task repair_start 60", "task repair_error 59"},
       {"error 7 rvn.error.gameVerify 1 <1.14.0.7.3> 0", "finished 7 verifying 0 {}"}, 3, 0, {}},
      {"switch download", 10, 3, ok, false, false, 1,
       {"task switch_branch_download_start 60", "task switch_branch_download_complete 60"},
       {"finished 7 downloading 1 {}"}, 1, 11, {}},
      {"switch download failed", 10, 3, EProductErrorCode_ResourceNotFound, false, false, 1,
       {"task switch_branch_download_start 60", "task switch_branch_download_error 28"},
       {"error 7 rvn.error.gameDownloadConnection 1 <1.14.0.7.3> 0", "finished 7 downloading 0 {}"}, 3, 0, {}},
      {"switch install", 11, 1, ok, false, false, 1,
       {"task switch_branch_install_start 60", "task switch_branch_install_complete 60"},
       {"finished 7 installing 1 {}"}, 3, 0, {"rvn.notifications.updatedSuccessfully(Seven)"}},
      {"switch install failed", 11, 1, EProductErrorCode_FileAccessError, false, false, 1,
       {"task switch_branch_install_start 60", "task switch_branch_install_error 14"},
       {"error 7 rvn.error.gameInstallFileAccess 1 <1.14.0.7.3> 0", "finished 7 installing 0 {}"}, 3, 0, {}},
      {"switch install stopped", 11, 1, stop, false, false, 1,
       {"task switch_branch_install_start 60", "task switch_branch_install_stop 60"},
       {"finished 7 installing 0 {}"}, 3, 0, {}},
  };
  for (const Case& c : cases) {
    Outcome outcome = RunTransfer(c.operation, c.kind, c.code, c.refused, c.preload, c.installedAfter);
    // Whole vectors are compared, so an extra, missing or reordered line fails the row.
    EXPECT_EQ(outcome.events, c.events) << c.what;
    EXPECT_EQ(outcome.page, c.page) << c.what;
    EXPECT_EQ(outcome.installKind, c.installKind) << c.what;
    EXPECT_EQ(outcome.following, c.following) << c.what;
    EXPECT_EQ(outcome.tray, c.tray) << c.what;
    if (c.operation == GameOperation::kSwitchBranchInstall || c.operation == GameOperation::kSwitchBranchDownload) {
      // No switch row is refused, so the result code alone tells success here.
      bool switched = c.operation == GameOperation::kSwitchBranchInstall && c.code == ok;
      bool kept = c.operation == GameOperation::kSwitchBranchDownload && c.code == ok;
      // Only a completed switch install moves the game to the new branch; after the download half
      // the game still belongs to 71.
      EXPECT_EQ(outcome.mainBranch, switched ? 72u : 71u) << c.what;
      // A completed download keeps 72 because the install that follows (11) needs the target. A
      // finished install has used it up, and a failure or stop of either half clears it.
      EXPECT_EQ(outcome.switchTarget, kept ? 72u : 0u) << c.what;
    }
  }
}

class TransferTest : public ::testing::Test {
 protected:
  // harness_ is built from folder_.Path(), so folder_ has to stay declared first: members are
  // initialized in declaration order, whatever the list says.
  TransferTest() : harness_(folder_.Path()) {}
  // Takes the lock for the call alone, so the test can call Update right after. The ASSERT leaves
  // only this helper when it fails; the test itself goes on.
  void Start(GameObject& game, GameOperation::Type type) {
    WriteLock lock(harness_.Manager().Lock());
    ASSERT_TRUE(game.StartOperation(type, false));
  }
  compat::TestFolder folder_;
  GameHarness harness_;
};

TEST_F(TransferTest, AnInstallWhoseLastBranchIsAPreloadEndsWithoutTheCompletionSteps) {
  // The listed order puts the preload first, so it is processed last.
  harness_.library.AddProduct(7, "Seven", 71);
  // Added before AddGame adds 71, which gives the order 72, 71. Branches are taken from the end of
  // that list, so the install begins with 71.
  harness_.library.AddBranch(7, 72, 2, true);
  auto game = harness_.AddGame(7, 71, GameObject::kDownloaded, "Seven");
  harness_.page.Clear();
  Start(*game, GameOperation::kInstall);
  harness_.Update(*game);
  auto installs = harness_.library.TasksOf(ERVNTaskType_InstallBranch);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].branch, 71u);
  harness_.library.Complete(installs[0].handle, EProductErrorCode_Success);
  harness_.Update(*game);  // takes the preload branch and skips it
  harness_.Update(*game);  // reports
  // Still the one task from before: the preload branch got none.
  EXPECT_EQ(harness_.library.TasksOf(ERVNTaskType_InstallBranch).size(), 1u);
  EXPECT_TRUE(harness_.page.Has("optional 71 1"));
  EXPECT_TRUE(harness_.page.Has("finished 7 installing 1 {}"));
  // Compare the table's "install" row, where the same success also shows a tray message and raises
  // the kind to 3. With a preload as the last branch both are missing, though the page still hears
  // of success.
  EXPECT_TRUE(harness_.Tray().empty());
  EXPECT_EQ(game->installKind.load(), GameObject::kDownloaded);
}

// Covers two ways to have no work: the only branch is a preload, or no branch may be downloaded.
// The operation must then complete in its first update instead of waiting for a task that never
// comes.
TEST_F(TransferTest, NothingToTransferCompletesAtOnceWithoutATask) {
  auto game = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
  harness_.library.SetBranchPreload(71, true);
  for (GameOperation::Type type : {GameOperation::kVerify, GameOperation::kInstall}) {
    Start(*game, type);
    harness_.Update(*game);
    EXPECT_EQ(game->CurrentOperation()->GetState(), GameOperation::kCompleted) << type;
    // Lets the completed operation be dealt with before the loop starts the next one on the same
    // game.
    harness_.Update(*game);
  }
  harness_.library.AddBranch(7, 71, 1, false, false);  // download switched off: no branch at all
  for (GameOperation::Type type : {GameOperation::kDownload, GameOperation::kInstall, GameOperation::kUninstall,
                                   GameOperation::kVerify}) {
    Start(*game, type);
    harness_.Update(*game);
    EXPECT_EQ(game->CurrentOperation()->GetState(), GameOperation::kCompleted) << type;
    harness_.Update(*game);
  }
  EXPECT_TRUE(harness_.library.Tasks().empty());
  // Even the uninstall left the kind alone, since it had no branch to remove.
  EXPECT_EQ(game->installKind.load(), GameObject::kInstalled);
}

TEST_F(TransferTest, AnUninstallGoesOnAfterAFailedBranchAndEndsFailed) {
  auto game = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
  harness_.library.AddBranch(7, 72, 2);
  // One branch still counts as installed at the end, matching the failure of 72 below.
  harness_.library.SetInstalledBranches(7, 1);
  Start(*game, GameOperation::kUninstall);
  harness_.Update(*game);
  auto first = harness_.library.WaitForTask(ERVNTaskType_UninstallBranch, 0);
  // 72 was added after 71, and the list is worked from its end, so it goes first. The handle
  // serves as index into Tasks().
  EXPECT_EQ(harness_.library.Tasks()[first].branch, 72u);
  harness_.library.Complete(first, EProductErrorCode_FileAccessError);
  harness_.Update(*game);
  // The last argument counts tasks of this type from 0, so 1 waits for the second uninstall, which
  // exists only if the failure did not end the operation.
  auto second = harness_.library.WaitForTask(ERVNTaskType_UninstallBranch, 1);
  EXPECT_EQ(harness_.library.Tasks()[second].branch, 71u);
  harness_.library.Complete(second, EProductErrorCode_Success);
  harness_.Update(*game);
  // One failed branch makes the whole operation fail, even though the last one succeeded.
  EXPECT_TRUE(harness_.page.Has("finished 7 uninstalling 0 {}"));
  EXPECT_TRUE(harness_.page.Has("optional 71 0"));
  // Only a branch that was really removed is announced as gone.
  EXPECT_FALSE(harness_.page.Has("optional 72 0"));
  EXPECT_TRUE(harness_.Tray().empty());
  EXPECT_EQ(game->installKind.load(), GameObject::kInstalled);
}

TEST_F(TransferTest, PauseResumeAndStagesReachThePage) {
  auto game = harness_.AddGame(7, 71, GameObject::kNone, "Seven");
  Start(*game, GameOperation::kDownload);
  harness_.Update(*game);
  TaskHandle task = harness_.library.WaitForTask(ERVNTaskType_DownloadBranch);
  EXPECT_EQ(harness_.library.Tasks()[task].installFolder, "");
  EXPECT_TRUE(harness_.library.Tasks()[task].params.flag_a);
  EXPECT_FALSE(harness_.library.Tasks()[task].params.flag_b);
  harness_.page.Clear();
  struct Step {
    unsigned stage;
    const char* sent;  // "" : nothing
  };
  // The line follows a change of stage, not of text: a second 5 sends nothing, while going from 6
  // to 7 sends "downloading" again.
  for (const Step& step : {Step{5, "state 7 scanning"}, Step{5, ""}, Step{6, "state 7 downloading"},
                           Step{7, "state 7 downloading"}, Step{8, "state 7 preallocating"}, Step{9, "state 7 downloading"}}) {
    harness_.library.SetStage(task, step.stage);
    // Cleared for each step, so the comparison sees only what this update sent.
    harness_.page.Clear();
    harness_.Update(*game);
    EXPECT_EQ(harness_.page.Lines(), *step.sent ? Lines{step.sent} : Lines{}) << step.stage;
  }
  harness_.page.Clear();
  {
    WriteLock lock(harness_.Manager().Lock());
    EXPECT_TRUE(game->SetPaused(true));
  }
  // SetPaused sends the state itself; no update lies between the call and this check.
  EXPECT_EQ(harness_.page.Lines(), Lines{"state 7 download_paused"});
  EXPECT_EQ(harness_.library.Paused(), std::vector<TaskHandle>{task});
  {
    WriteLock lock(harness_.Manager().Lock());
    EXPECT_TRUE(game->SetPaused(false));
  }
  // The page was not cleared after the pause, so both lines are there. The extra parentheses keep
  // the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(harness_.page.Lines(), (Lines{"state 7 download_paused", "state 7 downloading"}));
  EXPECT_EQ(harness_.library.Resumed(), std::vector<TaskHandle>{task});
}

// The abort goes through RequestAbort and the game's own updates; the test never completes the
// task itself.
TEST_F(TransferTest, AnAbortWithCleanUpDeletesTheStagedFilesAndReportsNoError) {
  auto game = harness_.AddGame(7, 71, GameObject::kNone, "Seven");
  Start(*game, GameOperation::kDownload);
  harness_.Update(*game);
  TaskHandle task = harness_.library.WaitForTask(ERVNTaskType_DownloadBranch);
  {
    WriteLock lock(harness_.Manager().Lock());
    EXPECT_TRUE(game->RequestAbort());
  }
  harness_.Update(*game);  // aborts and waits for the task to settle
  harness_.Update(*game);  // reports
  EXPECT_EQ(harness_.library.Aborted(), std::vector<TaskHandle>{task});
  // The staged files are deleted by branch id, not by task handle.
  EXPECT_EQ(harness_.library.DeletedDownloads(), std::vector<uint64_t>{71});
  EXPECT_TRUE(harness_.page.Has("finished 7 downloading 0 {}"));
  EXPECT_TRUE(harness_.page.With("error").empty());
  auto events = harness_.telemetry.Lines();
  // An abort counts as a stop in telemetry too, with the same event as the table's "download
  // stopped" row.
  EXPECT_NE(std::find(events.begin(), events.end(), "task download_stop 60"), events.end());
}

}  // namespace
