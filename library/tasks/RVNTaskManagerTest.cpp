/*
 * Drives the task manager through its real scheduler and callback threads and checks what hosts
 * can observe: order, slots, branch conflicts, aborts, pauses, waits and the stop. A test creates
 * a task, prepares it, queues it, then steers it with a gate that keeps its step repeating until
 * opened. Callbacks land in a log whose count is the main signal for going on, so the tests wait
 * for events and not for fixed times. Tests hold their own references to tasks, since the manager
 * drops a task from its table once its callback has returned. Later tests cover a stop at awkward
 * moments, races between callers, and a random mix of all of these.
 */
#include "tasks/RVNTaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "Tesselcore.h"
#include "core/FakePerformanceCounter.h"
#include "tasks/TaskErrors.h"
#include "tasks/TestTasks.h"

namespace Rovanel {

// Must stay directly in namespace Rovanel: the manager's friend declaration names this type there,
// and one of the same name inside the unnamed namespace below would be a different type without
// access. Each reader takes the mutex that guards its member, so it may be called while the
// manager's threads run.
struct RVNTaskManagerProbe {
  static size_t FreeHandles(RVNTaskManager& manager) {
    std::lock_guard<std::mutex> lock(manager.mFreeListMutex);
    return manager.mFreeHandles.size();
  }
  static uint64_t TableLookups(RVNTaskManager& manager) {
    std::lock_guard<std::mutex> lock(manager.mTableMutex);
    return manager.mTableLookups;
  }
};

namespace {

using namespace testing_tasks;

// Polls a condition that another thread makes true, with the watchdog.
template <typename Predicate>
bool Eventually(Predicate done) {
  // The steady clock does not jump when the system time is set, so the limit holds. The condition
  // is tested before the time, so one that is already true succeeds at once, and one that never
  // comes true gives false where a plain loop would hang.
  const auto limit = std::chrono::steady_clock::now() + kWatchdog;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class TaskManagerTest : public ::testing::Test {
 protected:
  // Threads start here for every fixture test. Tests that need a manager without running threads,
  // or one that stops halfway, are plain TESTs that make their own manager.
  void SetUp() override { manager.StartThreads(); }

  // The fixture keeps a reference to each task it adds, so a test can still
  // look at a task after its callback has removed it from the table.
  template <typename Worker = GateTask>
  TaskHandle Add(ERVNTaskType kind, uint64_t branch = 0) {
    // The order matters: the reference is taken before queuing, because a quick task can run,
    // report and leave the table before QueueTask returns, and GetTask would then find nothing.
    // When a handle is reused, its entry in held is replaced, so held follows the newest task
    // under that handle.
    TaskHandle handle = manager.CreateTask<Worker>();
    held[handle] = manager.GetTask(handle);
    // The branch argument counts for branch kinds only. Product 1 is passed because 0 would ask
    // for the default product.
    if (RVNTaskManager::IsBranchKind(kind))
      manager.PrepareBranchTask(handle, kind, branch, &CallbackLog::Record, &log, 1);
    else
      manager.PrepareTask(handle, kind, &CallbackLog::Record, &log, 1);
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and cannot be used in
    // a function that returns a handle.
    EXPECT_EQ(manager.QueueTask(handle), EProductErrorCode_Success);
    return handle;
  }
  // The cast is unchecked, so this is only for handles added with the default worker. A handle
  // that Add never returned makes at() throw.
  GateTask& Gate(TaskHandle handle) { return static_cast<GateTask&>(*held.at(handle)); }
  // A one-step task queued behind everything so far: once it has run, the
  // scheduler has had its chance to activate every task queued before it.
  void Flush() {
    // Counts one more callback, from whichever task, so a caller must make sure that nothing else
    // is about to end. It also needs a free slot; the kind used is no branch kind, so a busy
    // branch cannot hold it back. The ASSERT leaves only this helper, not the calling test.
    const size_t before = log.Count();
    Add<CountingTask>(ERVNTaskType_GetProductInfo);
    ASSERT_TRUE(log.WaitForCount(before + 1));
  }
  bool IsPending(TaskHandle handle, unsigned* position = nullptr) {
    // Starts as true so that a query which writes nothing counts as not pending. A running task
    // makes GetStatus return false with active true, a waiting one true with active false.
    bool active = true;
    unsigned at = 0;
    const bool pending = manager.GetStatus(handle, active, at);
    if (position != nullptr) *position = at;
    return pending && !active;
  }

  LogCapture capture;
  CallbackLog log;
  std::map<TaskHandle, std::shared_ptr<RVNTask>> held;
  // Declared last and therefore destroyed first, while the log that callbacks write to and the
  // held tasks still exist. Moving it above them would let a late callback reach a destroyed log.
  RVNTaskManager manager;
};

TEST_F(TaskManagerTest, HandlesAreReusedOldestReleasedFirst) {
  TaskHandle a = Add(ERVNTaskType_GetProductInfo);
  TaskHandle b = Add(ERVNTaskType_GetProductInfo);
  TaskHandle c = Add(ERVNTaskType_GetProductInfo);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  // Waiting for each callback before opening the next gate fixes the release order as 1, 0, 2,
  // which differs from the creation order. Opening all three at once would leave the order to the
  // scheduler.
  for (TaskHandle h : {b, a, c}) {
    const size_t before = log.Count();
    Gate(h).Open();
    ASSERT_TRUE(log.WaitForCount(before + 1));
  }
  EXPECT_EQ(log.Calls()[0].first, 1u);
  // A handle goes back to the free list after its callback has returned, so the log can already
  // show three calls while the list still holds two. Hence the poll.
  ASSERT_TRUE(Eventually([&] { return RVNTaskManagerProbe::FreeHandles(manager) == 3; }));
  // The free list holds 1, 0, 2 and is emptied from the front. The fourth creation finds it empty
  // and gets the next new index, 3.
  EXPECT_EQ(manager.CreateTask<CountingTask>(), 1u);
  EXPECT_EQ(manager.CreateTask<CountingTask>(), 0u);
  EXPECT_EQ(manager.CreateTask<CountingTask>(), 2u);
  EXPECT_EQ(manager.CreateTask<CountingTask>(), 3u);
  // A handle given back twice is listed once, and stray handles not at all.
  manager.ReleaseTaskHandle(3);
  manager.ReleaseTaskHandle(3);
  manager.ReleaseTaskHandle(kNoTask);
  EXPECT_EQ(RVNTaskManagerProbe::FreeHandles(manager), 1u);
}

TEST_F(TaskManagerTest, TenSlotsTheEleventhWaits) {
  std::vector<TaskHandle> handles;
  // Each task gets a branch of its own, 1 to 11, so no conflict rule applies and the number of
  // slots alone decides that the last one waits.
  for (uint64_t branch = 1; branch <= 11; ++branch) handles.push_back(Add(ERVNTaskType_DownloadBranch, branch));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Gate(handles[i]).WaitForRuns(1));
  unsigned position = 0;
  EXPECT_TRUE(IsPending(handles[10], &position));
  // Positions in the queue count from 1. A waiting task has no stage yet and answers kNoStage,
  // while a running one is at stage 0 during its first stage.
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(Gate(handles[10]).Runs(), 0);
  EXPECT_EQ(manager.GetCurrentWorkUnitStage(handles[10]), kNoStage);
  EXPECT_EQ(manager.GetCurrentWorkUnitStage(handles[3]), 0u);
  // One free slot is enough to let the eleventh task in. No other gate is open until that has
  // happened, so handles[4] must be the first call in the log even though the rest are opened
  // right after.
  Gate(handles[4]).Open();
  ASSERT_TRUE(Gate(handles[10]).WaitForRuns(1));
  for (TaskHandle h : handles) Gate(h).Open();
  ASSERT_TRUE(log.WaitForCount(11));
  for (auto& call : log.Calls()) EXPECT_EQ(call.second, EProductErrorCode_Success);
  EXPECT_EQ(log.Calls()[0].first, handles[4]);
}

// One pairing of a running task with a task queued behind it. activeTarget matters for the switch
// kinds, which work on two branches: a switch from 5 to 9 has activeBranch 5 and activeTarget 9,
// the other kinds leave it 0. held says whether the candidate has to wait.
struct ConflictCase {
  const char* name;
  ERVNTaskType activeKind;
  uint64_t activeBranch;
  uint64_t activeTarget;
  ERVNTaskType candidateKind;
  uint64_t candidateBranch;
  bool held;
};

TEST(TaskConflictTest, Matrix) {
  const ConflictCase cases[] = {
      {"install waits for download of its branch", ERVNTaskType_DownloadBranch, 7, 0, ERVNTaskType_InstallBranch, 7,
       true},
      {"product info is no branch kind", ERVNTaskType_DownloadBranch, 7, 0, ERVNTaskType_GetProductInfo, 7, false},
      {"different branch", ERVNTaskType_DownloadBranch, 7, 0, ERVNTaskType_DownloadBranch, 8, false},
      {"latest check and branch info", ERVNTaskType_BranchLatestCheck, 4, 0, ERVNTaskType_GetBranchInfo, 4, true},
      {"active non-branch kind holds nothing", ERVNTaskType_GetProductInfo, 7, 0, ERVNTaskType_DownloadBranch, 7,
       false},
      {"switch download holds its target", ERVNTaskType_SwitchBranchDownload, 5, 9, ERVNTaskType_DownloadBranch, 9,
       true},
      {"switch download holds its source", ERVNTaskType_SwitchBranchDownload, 5, 9, ERVNTaskType_UninstallBranch, 5,
       true},
      {"switch download, other branch", ERVNTaskType_SwitchBranchDownload, 5, 9, ERVNTaskType_VerifyBranch, 11,
       false},
      {"switch install holds its source", ERVNTaskType_SwitchBranchInstall, 5, 9, ERVNTaskType_InstallBranch, 5,
       true},
      {"switch install holds its target", ERVNTaskType_SwitchBranchInstall, 5, 9, ERVNTaskType_DownloadBranch, 9,
       true},
      {"switch install, other branch", ERVNTaskType_SwitchBranchInstall, 5, 9, ERVNTaskType_GetBranchInfo, 11,
       false},
      {"waiting switch is not held by its target", ERVNTaskType_DownloadBranch, 9, 0,
       ERVNTaskType_SwitchBranchDownload, 5, false},
      {"waiting switch is held by its source", ERVNTaskType_DownloadBranch, 5, 0, ERVNTaskType_SwitchBranchInstall,
       5, true},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and manager are new for each case, so no slot, handle or callback count carries over.
    // The log comes first and so outlives the manager that calls into it.
    CallbackLog log;
    RVNTaskManager manager;
    manager.StartThreads();
    TaskHandle active = manager.CreateTask<GateTask>();
    std::shared_ptr<RVNTask> activeTask = manager.GetTask(active);
    manager.PrepareBranchTask(active, c.activeKind, c.activeBranch, &CallbackLog::Record, &log, 1);
    // Set before QueueTask, because from then on the scheduler may read the task at any moment
    // when it looks for conflicts.
    activeTask->targetBranch = c.activeTarget;
    ASSERT_EQ(manager.QueueTask(active), EProductErrorCode_Success);
    ASSERT_TRUE(static_cast<GateTask&>(*activeTask).WaitForRuns(1));
    TaskHandle candidate = manager.CreateTask<GateTask>();
    std::shared_ptr<RVNTask> candidateTask = manager.GetTask(candidate);
    if (RVNTaskManager::IsBranchKind(c.candidateKind))
      manager.PrepareBranchTask(candidate, c.candidateKind, c.candidateBranch, &CallbackLog::Record, &log, 1);
    else
      manager.PrepareTask(candidate, c.candidateKind, &CallbackLog::Record, &log, 1);
    // The candidate's own target never matters, only the active task's.
    candidateTask->targetBranch = c.activeBranch;
    ASSERT_EQ(manager.QueueTask(candidate), EProductErrorCode_Success);
    // Plays the part of the fixture's Flush. Both gates are still shut, so the first callback can
    // only be this task's, and by then the scheduler has already decided about the candidate
    // queued before it.
    Submit<CountingTask>(manager, ERVNTaskType_GetProductInfo, 0, &log);
    ASSERT_TRUE(log.WaitForCount(1));
    bool isActive = false;
    unsigned position = 0;
    // In the case with a download of 9 running and a switch from 5 waiting, the candidate's target
    // was set to 9 as well. It must be active all the same, since only its source branch is
    // compared.
    manager.GetStatus(candidate, isActive, position);
    EXPECT_EQ(isActive, !c.held);
    if (c.held) {
      EXPECT_EQ(position, 1u);
      static_cast<GateTask&>(*activeTask).Open();
      EXPECT_TRUE(static_cast<GateTask&>(*candidateTask).WaitForRuns(1));
    }
    // A second Open for an active task that the held case opened already; it makes both paths end
    // alike. The three callbacks are the active task, the candidate and the counting task.
    static_cast<GateTask&>(*activeTask).Open();
    static_cast<GateTask&>(*candidateTask).Open();
    ASSERT_TRUE(log.WaitForCount(3));
  }
}

TEST_F(TaskManagerTest, AbortPendingAndActiveBothReport32) {
  TaskHandle running = Add(ERVNTaskType_DownloadBranch, 7);
  ASSERT_TRUE(Gate(running).WaitForRuns(1));
  TaskHandle waiting = Add(ERVNTaskType_InstallBranch, 7);
  // Gives the scheduler the chance to start the waiting task, so the check after it shows that the
  // task is held by branch 7 and not merely too new. It also adds the first log entry, which is
  // why the two aborts are entries 1 and 2.
  Flush();
  ASSERT_TRUE(IsPending(waiting));
  EXPECT_EQ(manager.SetAbort(waiting), EProductErrorCode_Success);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.Calls()[1], std::make_pair(waiting, EProductErrorCode_Aborted));
  EXPECT_EQ(manager.SetAbort(running), EProductErrorCode_Success);
  ASSERT_TRUE(log.WaitForCount(3));
  EXPECT_EQ(log.Calls()[2], std::make_pair(running, EProductErrorCode_Aborted));
  // Both hear of their end, the one that never ran too.
  EXPECT_EQ(Gate(running).Ends(), std::vector<EProductErrorCode>{EProductErrorCode_Aborted});
  EXPECT_EQ(Gate(waiting).Ends(), std::vector<EProductErrorCode>{EProductErrorCode_Aborted});
  // Two different refusals: kNoTask is no handle at all, while 500 looks like one but lies beyond
  // the few entries of the table.
  EXPECT_EQ(manager.SetAbort(kNoTask), EProductErrorCode_InvalidTaskHandle);
  EXPECT_EQ(manager.SetAbort(500), EProductErrorCode_TaskHandleOutOfRange);
}

TEST_F(TaskManagerTest, AbortRacingActivationIsNeverLost) {
  // Each abort lands somewhere between queued and running; every one must end
  // with 32 (or with success when the task happened to finish first).
  for (int round = 0; round < 50; ++round) {
    // Every round uses a branch of its own, 100 to 149, so no task waits for another and the abort
    // can meet it at any point from queued to finished. The result of SetAbort is ignored because
    // the task may be gone already.
    TaskHandle handle = Add<CountingTask>(ERVNTaskType_DownloadBranch, 100 + round);
    manager.SetAbort(handle);
  }
  ASSERT_TRUE(log.WaitForCount(50));
  for (auto& call : log.Calls())
    EXPECT_TRUE(call.second == EProductErrorCode_Aborted || call.second == EProductErrorCode_Success);
}

TEST_F(TaskManagerTest, PausedTaskHoldsItsSlotAndBranch) {
  TaskHandle paused = Add(ERVNTaskType_DownloadBranch, 7);
  ASSERT_TRUE(Gate(paused).WaitForRuns(1));
  EXPECT_EQ(manager.Pause(paused), EProductErrorCode_Success);
  EXPECT_TRUE(manager.IsTaskPaused(paused));
  TaskHandle sameBranch = Add(ERVNTaskType_VerifyBranch, 7);
  Flush();
  // A step that was under way when Pause came may still finish, so the count is read after a first
  // Flush. The second Flush gives the scheduler more passes in which a paused task must not run.
  const int runs = Gate(paused).Runs();
  Flush();
  EXPECT_EQ(Gate(paused).Runs(), runs);
  EXPECT_TRUE(IsPending(sameBranch));
  bool active = false;
  unsigned position = 0;
  EXPECT_FALSE(manager.GetStatus(paused, active, position));
  EXPECT_TRUE(active);
  // A task in a slot has no queue position and reports 0xFFFFFFFF, also while it is paused.
  EXPECT_EQ(position, 0xFFFFFFFFu);
  manager.Resume(paused);
  EXPECT_FALSE(manager.IsTaskPaused(paused));
  ASSERT_TRUE(Gate(paused).WaitForRuns(runs + 1));
  Gate(paused).Open();
  ASSERT_TRUE(Gate(sameBranch).WaitForRuns(1));
  // An abort of a paused task ends it.
  manager.Pause(sameBranch);
  manager.SetAbort(sameBranch);
  EXPECT_TRUE(manager.IsTaskAborted(sameBranch));
  // Four calls: the two flush tasks, the resumed download and the aborted one. The abort has to
  // end the task without a Resume, or this wait would time out.
  ASSERT_TRUE(log.WaitForCount(4));
  EXPECT_EQ(log.Calls().back(), std::make_pair(sameBranch, EProductErrorCode_Aborted));
}

TEST_F(TaskManagerTest, QueueOrderAndMove) {
  TaskHandle blocker = Add(ERVNTaskType_DownloadBranch, 7);
  ASSERT_TRUE(Gate(blocker).WaitForRuns(1));
  // Both need branch 7, which the blocker holds, so they stay in the queue however many passes the
  // scheduler makes. The positions can therefore be checked without a Flush.
  TaskHandle first = Add(ERVNTaskType_InstallBranch, 7);
  TaskHandle second = Add(ERVNTaskType_UninstallBranch, 7);
  unsigned position = 0;
  ASSERT_TRUE(IsPending(second, &position));
  EXPECT_EQ(position, 2u);
  EXPECT_TRUE(manager.MoveTask(blocker));  // running: true, nothing changes
  // Moves the task to the front: the order first, second becomes second, first, and the positions
  // swap from 1 and 2 to 2 and 1.
  EXPECT_TRUE(manager.MoveTask(second));
  ASSERT_TRUE(IsPending(second, &position));
  EXPECT_EQ(position, 1u);
  ASSERT_TRUE(IsPending(first, &position));
  EXPECT_EQ(position, 2u);
  EXPECT_FALSE(manager.MoveTask(kNoTask));
  Gate(blocker).Open();
  ASSERT_TRUE(Gate(second).WaitForRuns(1));
  // Nine slots are free at this point, yet first must not have run, because second now holds
  // branch 7. Calls()[0] is the blocker, so the moved task is entry 1.
  EXPECT_EQ(Gate(first).Runs(), 0);
  Gate(second).Open();
  Gate(first).Open();
  ASSERT_TRUE(log.WaitForCount(3));
  EXPECT_EQ(log.Calls()[1].first, second);
}

// Reads the task's record from inside its callback, as hosts do.
struct ParamsProbe {
  RVNTaskManager* manager;
  RVNTaskParams params;
  std::promise<EProductErrorCode> done;
  static void Callback(unsigned handle, EProductErrorCode status, void* self) {
    auto* probe = static_cast<ParamsProbe*>(self);
    // The record can be read here because the handle is given back only after the callback
    // returns. The promise is set last, since it is what lets the test thread read params without
    // a lock.
    probe->manager->GetTaskParams(handle, probe->params);
    probe->done.set_value(status);
  }
};

class ErrThenSucceedTask : public CountingTask {
 public:
  bool Run() override {
    // Records an error before the first step only, then goes on as a normal task. Both manager and
    // handle must be filled in before queuing, as Run uses them on the scheduler thread.
    if (runs.load() == 0) manager->SetErrorInfo(handle, EProductErrorCode_TimedOut, 0, 7, 10, "retrying");
    return CountingTask::Run();
  }
  RVNTaskManager* manager = nullptr;
  TaskHandle handle = kNoTask;
};

TEST_F(TaskManagerTest, TenStagesThenSuccessWithEmptyErrorText) {
  ParamsProbe probe{&manager, {}, {}};
  TaskHandle handle = manager.CreateTask<ErrThenSucceedTask>();
  // Kept so that the run count can be read after the callback, when the table has let go of the
  // task.
  std::shared_ptr<RVNTask> task = manager.GetTask(handle);
  As<ErrThenSucceedTask>(manager, handle).handle = handle;
  As<ErrThenSucceedTask>(manager, handle).manager = &manager;
  manager.PrepareBranchTask(handle, ERVNTaskType_DownloadBranch, 3, &ParamsProbe::Callback, &probe, 0);
  ASSERT_EQ(manager.QueueTask(handle), EProductErrorCode_Success);
  auto status = probe.done.get_future();
  ASSERT_EQ(status.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(status.get(), EProductErrorCode_Success);
  // The download kind has ten stages and the worker finishes one with each run. The recorded error
  // stays in the count of 1, but a task that ends with success shows an empty error text.
  EXPECT_EQ(static_cast<ErrThenSucceedTask&>(*task).runs.load(), 10);
  EXPECT_STREQ(probe.params.error_text, "");
  EXPECT_EQ(probe.params.error_count, 1u);
  EXPECT_EQ(probe.params.task_type, static_cast<uint32_t>(ERVNTaskType_DownloadBranch));
  EXPECT_EQ(probe.params.branch_id, 3u);
}

TEST_F(TaskManagerTest, WaitReturns) {
  auto waitsBriefly = [&](TaskHandle handle) {
    // The future of std::async joins its thread when it is destroyed, so the thread does not
    // outlive the names it captured by reference. The handle is copied.
    return std::async(std::launch::async, [&, handle] { manager.Wait(handle); }).wait_for(kWatchdog) ==
           std::future_status::ready;
  };
  EXPECT_TRUE(waitsBriefly(kNoTask));
  EXPECT_TRUE(waitsBriefly(12345));
  TaskHandle handle = Add(ERVNTaskType_GetProductInfo);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    manager.Wait(handle);
    returned = true;
  });
  ASSERT_TRUE(Gate(handle).WaitForRuns(1));
  // The gate is still shut, so a return from Wait by now would be wrong whatever the timing. The
  // check cannot fail merely because the waiter thread is slow to start.
  EXPECT_FALSE(returned.load());
  Gate(handle).Open();
  waiter.join();
  // Wait returns only after the callback has run.
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_TRUE(waitsBriefly(handle));  // done
  // A task given back unqueued gets no callback; its waiter is let go too.
  TaskHandle unqueued = manager.CreateTask<CountingTask>();
  std::shared_ptr<RVNTask> kept = manager.GetTask(unqueued);
  auto waiter2 = std::async(std::launch::async, [&] { manager.Wait(unqueued); });
  // Three references are the table's, kept and the one the waiter holds inside Wait. The task is
  // not queued, so no manager thread adds one, and the count shows that the waiter has arrived
  // before the handle is released.
  ASSERT_TRUE(Eventually([&] { return kept.use_count() >= 3; }));
  manager.ReleaseTaskHandle(unqueued);
  EXPECT_EQ(waiter2.wait_for(kWatchdog), std::future_status::ready);
}

class NotMyKindTask : public RVNTask {
 public:
  // Returning false tells the scheduler that the worker does not handle this kind or stage. The
  // task then ends with InvalidTaskType and an error entry made for it.
  bool Run() override { return false; }
};
class ThrowingTask : public RVNTask {
 public:
  // Exceptions from a step must not leave the scheduler thread, as that would end the process.
  // This one has to turn into OutOfMemory with one recorded error.
  bool Run() override { throw std::bad_alloc(); }
};

TEST_F(TaskManagerTest, StepsThatCannotRunEndWithARecordedError) {
  ParamsProbe notMine{&manager, {}, {}};
  TaskHandle a = manager.CreateTask<NotMyKindTask>();
  manager.PrepareTask(a, ERVNTaskType_GetClientInfo, &ParamsProbe::Callback, &notMine, 1);
  ASSERT_EQ(manager.QueueTask(a), EProductErrorCode_Success);
  auto first = notMine.done.get_future();
  ASSERT_EQ(first.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(first.get(), EProductErrorCode_InvalidTaskType);
  // rfind with start 0 can match only at the very beginning, so this is a prefix test. The rest of
  // the text may change without breaking it.
  EXPECT_EQ(std::string(notMine.params.error_text).rfind("1.52.2.27.0.", 0), 0u) << notMine.params.error_text;

  ParamsProbe throwing{&manager, {}, {}};
  TaskHandle b = manager.CreateTask<ThrowingTask>();
  manager.PrepareTask(b, ERVNTaskType_RegisterLog, &ParamsProbe::Callback, &throwing, 1);
  ASSERT_EQ(manager.QueueTask(b), EProductErrorCode_Success);
  auto second = throwing.done.get_future();
  ASSERT_EQ(second.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(second.get(), EProductErrorCode_OutOfMemory);
  EXPECT_EQ(throwing.params.error_count, 1u);
}

// Times out while paused: stays; after the resume it finishes.
class PausesItselfTask : public RVNTask {
 public:
  bool Run() override {
    // The first run pauses its own task from the scheduler thread and then reports a time-out, so
    // the scheduler sees both together after the step. The second run, possible only after a
    // Resume, succeeds.
    if (++runs == 1) {
      manager->Pause(handle);
      SetStatus(EProductErrorCode_TimedOut);
    } else {
      SetStatus(EProductErrorCode_Success);
    }
    return true;
  }
  RVNTaskManager* manager = nullptr;
  TaskHandle handle = kNoTask;
  std::atomic<int> runs{0};
};

TEST_F(TaskManagerTest, TimeOutWhilePausedKeepsTheTask) {
  TaskHandle handle = manager.CreateTask<PausesItselfTask>();
  auto& task = As<PausesItselfTask>(manager, handle);
  task.manager = &manager;
  task.handle = handle;
  manager.PrepareTask(handle, ERVNTaskType_RVSRequest, &CallbackLog::Record, &log, 1);
  ASSERT_EQ(manager.QueueTask(handle), EProductErrorCode_Success);
  ASSERT_TRUE(Eventually([&] { return manager.IsTaskPaused(handle); }));
  Flush();
  EXPECT_EQ(log.Count(), 1u);  // only the flush task ended
  manager.Resume(handle);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.Calls()[1], std::make_pair(handle, EProductErrorCode_Success));
}

TEST(TaskManagerStopTest, QueueAfterStopIsRefusedWithoutCallback) {
  CallbackLog log;
  {
    RVNTaskManager manager;
    manager.StartThreads();
    manager.Stop();
    TaskHandle handle = manager.CreateTask<CountingTask>();
    manager.PrepareTask(handle, ERVNTaskType_GetProductInfo, &CallbackLog::Record, &log, 1);
    // CreateTask still hands out a handle after the stop; the refusal comes when queuing. The task
    // is dropped there, so the handle is no longer valid.
    EXPECT_EQ(manager.QueueTask(handle), EProductErrorCode_InvalidTask);
    EXPECT_FALSE(manager.IsTaskValid(handle));
    manager.ReleaseTaskHandle(handle);
  }
  // Checked after the manager is destroyed, so a callback made during its shutdown would be
  // counted too.
  EXPECT_EQ(log.Count(), 0u);
}

TEST(TaskManagerStopTest, ShutdownReleasesWaiters) {
  RVNTaskManager::CreateInstance();
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  RVNTaskManager::CreateInstance();  // a second one is never made
  EXPECT_EQ(RVNTaskManager::GetInstance(), manager);
  CallbackLog log;
  TaskHandle running = Submit<GateTask>(*manager, ERVNTaskType_DownloadBranch, 1, &log);
  ASSERT_TRUE(As<GateTask>(*manager, running).WaitForRuns(1));
  // A task nobody but the test and its waiter touches, so the reference count
  // tells when the waiter is inside Wait.
  TaskHandle handle = manager->CreateTask<CountingTask>();
  std::shared_ptr<RVNTask> task = manager->GetTask(handle);
  auto waiter = std::async(std::launch::async, [&] { manager->Wait(handle); });
  ASSERT_TRUE(Eventually([&] { return task.use_count() >= 3; }));
  // Drops the test's reference, leaving the waiter and the manager as the holders when the
  // shutdown begins. The gate of the running task is never opened, so the shutdown must also get
  // past a task that would not end by itself.
  task.reset();
  RVNTaskManager::DestroyInstance();
  EXPECT_EQ(waiter.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(RVNTaskManager::GetInstance(), nullptr);
  RVNTaskManager::DestroyInstance();  // twice is harmless
}

TEST(TaskManagerStopTest, ShutdownFromInsideACallback) {
  RVNTaskManager::CreateInstance();
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  CallbackLog log;
  std::shared_ptr<RVNTask> running =
      manager->GetTask(Submit<GateTask>(*manager, ERVNTaskType_DownloadBranch, 1, &log));
  ASSERT_TRUE(static_cast<GateTask&>(*running).WaitForRuns(1));
  std::promise<void> returned;
  const TaskHandle handle = manager->CreateTask<CountingTask>();
  // Here the callback thread itself runs the shutdown. A thread cannot join itself, so
  // DestroyInstance must return in that case too. The lambda captures nothing, as it has to
  // convert to a plain function pointer, and gets the promise through the user data.
  manager->PrepareTask(
      handle, ERVNTaskType_GetProductInfo,
      [](unsigned, EProductErrorCode, void* done) {
        RVNTaskManager::DestroyInstance();
        static_cast<std::promise<void>*>(done)->set_value();
      },
      &returned, 1);
  ASSERT_EQ(manager->QueueTask(handle), EProductErrorCode_Success);
  EXPECT_EQ(returned.get_future().wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(RVNTaskManager::GetInstance(), nullptr);
  // Readable because the test kept its own reference. The scheduler has told the running task of
  // its end exactly once, as aborted, before the shutdown returned.
  EXPECT_EQ(static_cast<GateTask&>(*running).Ends(), std::vector<EProductErrorCode>{EProductErrorCode_Aborted});
}

TEST_F(TaskManagerTest, ProgressAndQueries) {
  TaskHandle handle = Add(ERVNTaskType_DownloadBranch, 2);
  ASSERT_TRUE(Gate(handle).WaitForRuns(1));
  capture.Take();
  // Adding zero bytes succeeds without looking at the handle and logs nothing. One byte for the
  // same handle 999 is refused and logged.
  EXPECT_EQ(manager.AddProgressBytes(999, 0), EProductErrorCode_Success);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(manager.AddProgressBytes(999, 1), EProductErrorCode_TaskHandleOutOfRange);
  EXPECT_NE(capture.Take().find("[Add Progress Bytes - Error for task handle - 999]"), std::string::npos);
  // Sets the total to 1000. 250 bytes done then give 25 percent with 750 remaining, and taking 100
  // back leaves 150. 25 is exact as a float, so it can be compared directly.
  Gate(handle).timer.Start(1000);
  EXPECT_EQ(manager.SetProgressBytes(handle, 250), EProductErrorCode_Success);
  EXPECT_EQ(manager.GetProgress(handle), 25.0f);
  EXPECT_EQ(manager.GetProgressBytes(handle), 250u);
  EXPECT_EQ(manager.GetTotalSize(handle), 1000u);
  EXPECT_EQ(manager.GetBytesRemaining(handle), 750u);
  EXPECT_EQ(manager.SubtractProgressBytes(handle, 100), EProductErrorCode_Success);
  EXPECT_EQ(manager.GetProgressBytes(handle), 150u);
  EXPECT_EQ(manager.SetSpeed(handle, 50), EProductErrorCode_Success);
  EXPECT_EQ(manager.GetAverageSpeed(handle), 50u);
  EXPECT_EQ(manager.GetTotalSize(kNoTask), 0u);
  EXPECT_EQ(manager.GetProgress(77), 0.0f);
  EXPECT_EQ(manager.GetTimeRemaining(77), 0u);

  FileSpecification file;
  std::strcpy(file.name, "data/a.pak");
  file.file_size = 42;
  EXPECT_EQ(manager.SetCurrentFileID(handle, file), EProductErrorCode_Success);
  FileSpecification out;
  manager.GetCurrentFileSpec(handle, out);
  EXPECT_STREQ(out.name, "data/a.pak");
  FileSpecification untouched;
  untouched.file_size = 9;
  // For a handle without a task the output is left as it was, so the 9 set before survives.
  manager.GetCurrentFileSpec(kNoTask, untouched);
  EXPECT_EQ(untouched.file_size, 9u);

  // Reply buffers: one that does not fit is not copied, the other still is.
  manager.SetHTTPResponse(handle, "abcdef", 6, "xy", 2);
  manager.SetHTTPResponse(handle, nullptr, 0, nullptr, 5);  // changes nothing
  char first[8] = "-------";
  char second[8] = "-------";
  // Each buffer is judged by itself: 5 bytes cannot hold the reply of 6 and stay untouched, not
  // even partly filled, while 2 bytes are just enough for the second. With 6 bytes the first is
  // copied, and a null second buffer is skipped.
  manager.GetHTTPResponse(handle, first, 5, second, 2);
  EXPECT_STREQ(first, "-------");
  EXPECT_EQ(std::string(second, 2), "xy");
  manager.GetHTTPResponse(handle, first, 6, nullptr, 0);
  EXPECT_EQ(std::string(first, 6), "abcdef");
  RVNTaskParams params;
  manager.GetTaskParams(handle, params);
  EXPECT_EQ(params.first_reply_size, 6u);
  EXPECT_EQ(params.second_reply_size, 2u);
  EXPECT_EQ(params.total, 1000u);

  capture.Take();
  EXPECT_EQ(manager.GetCurrentWorkUnitStage(4000), kNoStage);
  EXPECT_NE(capture.Take().find("[Get Current Work Unit Stage] Error: Invalid task handle 4000 or task is not "
                                "currently running"),
            std::string::npos);
  Gate(handle).Open();
  ASSERT_TRUE(log.WaitForCount(1));
}

TEST_F(TaskManagerTest, PauseAndResumeStopTheDownloadStopwatch) {
  TaskHandle handle = Add(ERVNTaskType_DownloadBranch, 2);
  ASSERT_TRUE(Gate(handle).WaitForRuns(1));
  TaskTimer& timer = Gate(handle).timer;
  timer.Start(100);
  // Resume of a task that is not paused changes nothing.
  manager.Resume(handle);
  EXPECT_EQ(manager.Pause(handle), EProductErrorCode_Success);
  const uint64_t atPause = timer.ElapsedMilliseconds();
  EXPECT_EQ(timer.ElapsedMilliseconds(), atPause);  // stopped: nothing accrues
  manager.Resume(handle);
  // Stops the timer directly so that the reading after it stands still. The comparison is greater
  // or equal because less than a millisecond may have passed since the resume.
  timer.PauseStopwatch();
  EXPECT_GE(timer.ElapsedMilliseconds(), atPause);  // kept across the resume
  Gate(handle).Open();
  ASSERT_TRUE(log.WaitForCount(1));
}

TEST(TaskManagerStopTest, InitializeAndShutdownOwnTheTaskManager) {
  Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  EXPECT_EQ(RVNTaskManager::GetInstance(), manager);  // no second manager, no second threads
  CallbackLog log;
  Submit<CountingTask>(*manager, ERVNTaskType_GetProductInfo, 0, &log);
  // A finished task proves that Initialize started both threads: one ran the step, the other made
  // the callback.
  ASSERT_TRUE(log.WaitForCount(1));
  Submit<GateTask>(*manager, ERVNTaskType_DownloadBranch, 4, &log);
  Shutdown();  // aborts the open task and joins both threads
  EXPECT_EQ(RVNTaskManager::GetInstance(), nullptr);
  Shutdown();
}

double ProcessCpuMilliseconds() {
  timespec now{};
  // This clock adds up the processor time of all threads in the process, so the scheduler's share
  // is included although the test thread is the one asking. Two seconds and 500000000 ns give 2000
  // + 500 = 2500 ms.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// One paused download must not keep the scheduler busy.
TEST_F(TaskManagerTest, IdleSchedulerWithAPausedTaskCostsNearlyNothing) {
  TaskHandle handle = Add(ERVNTaskType_DownloadBranch, 2);
  ASSERT_TRUE(Gate(handle).WaitForRuns(1));
  manager.Pause(handle);
  // Lets the step that was under way finish and the scheduler go to sleep, so the measurement
  // starts in the idle state.
  Flush();
  const double before = ProcessCpuMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  // Measuring over a stretch of time, not waiting for a thread.
  std::this_thread::sleep_for(500ms);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ProcessCpuMilliseconds() - before;
  RecordProperty("cpu_ms_per_500ms", std::to_string(cpu));
  // Over 500 ms the limit is 25 ms of processor time. The idle wait of 100 ms means about five
  // wake-ups in that stretch, whereas a loop without the wait would use nearly all of it. The real
  // duration is measured because a sleep may last longer than asked.
  EXPECT_LT(cpu, wall * 0.05) << "scheduler spins while its only task is paused";
  manager.SetAbort(handle);
  ASSERT_TRUE(log.WaitForCount(2));
}

// Counts the REST layer's request removals, per handle, while it lives.
class RemovalCount {
 public:
  // The hook is a plain function pointer without user data, so the counts are static and shared by
  // all objects of this class. A new object clears what an earlier one counted, and the first one
  // destroyed removes the hook for both, so read the earlier counts before making another.
  RemovalCount() {
    std::lock_guard<std::mutex> lock(Mutex());
    Calls().clear();
    RVNTaskManager::SetRemoveTaskRequestsHook(&Record);
  }
  ~RemovalCount() { RVNTaskManager::SetRemoveTaskRequestsHook(nullptr); }
  int For(TaskHandle handle) {
    std::lock_guard<std::mutex> lock(Mutex());
    // Looking up an unknown handle adds an entry of 0, which does not change Total.
    return Calls()[handle];
  }
  int Total() {
    std::lock_guard<std::mutex> lock(Mutex());
    int total = 0;
    for (auto& entry : Calls()) total += entry.second;
    return total;
  }

 private:
  // A static inside a function is set up on first use, and the language makes that safe between
  // threads. The mutex is needed because Record runs on a manager thread while the tests read.
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<TaskHandle, int>& Calls() {
    static std::map<TaskHandle, int> calls;
    return calls;
  }
  static void Record(TaskHandle handle) {
    std::lock_guard<std::mutex> lock(Mutex());
    ++Calls()[handle];
  }
};

std::vector<EProductErrorCode> Ends(const std::shared_ptr<RVNTask>& task) {
  // Only for tasks created as GateTask; the cast does not check it.
  return static_cast<GateTask&>(*task).Ends();
}

TEST(TaskEndTest, EveryQueuedTaskEndsOnceAbortedWhilePendingOrCaughtByTheStop) {
  RemovalCount removals;
  CallbackLog log;
  // The tasks and their names live outside the manager's scope, so their ends can be checked after
  // its destructor has finished all of them.
  struct Tracked {
    const char* name;
    TaskHandle handle;
    std::shared_ptr<RVNTask> task;
  } running{"running", kNoTask, {}}, paused{"paused", kNoTask, {}}, pending{"pending", kNoTask, {}};
  {
    RVNTaskManager manager;
    manager.StartThreads();
    auto submit = [&](Tracked& t, ERVNTaskType kind, uint64_t branch) {
      t.handle = Submit<GateTask>(manager, kind, branch, &log);
      t.task = manager.GetTask(t.handle);
    };
    // Sets up one task in each state: a download of 7 running, a download of 8 paused in its slot,
    // and an install of 7 waiting. A second waiting task, dropped, is aborted before the stop.
    submit(running, ERVNTaskType_DownloadBranch, 7);
    ASSERT_TRUE(static_cast<GateTask&>(*running.task).WaitForRuns(1));
    submit(paused, ERVNTaskType_DownloadBranch, 8);
    ASSERT_TRUE(static_cast<GateTask&>(*paused.task).WaitForRuns(1));
    manager.Pause(paused.handle);
    submit(pending, ERVNTaskType_InstallBranch, 7);  // held back by the download of 7
    Tracked dropped{"dropped", kNoTask, {}};
    submit(dropped, ERVNTaskType_UninstallBranch, 7);
    Submit<CountingTask>(manager, ERVNTaskType_GetProductInfo, 0, &log);
    ASSERT_TRUE(log.WaitForCount(1));

    // Aborted while pending: it never ran, yet its worker and the REST layer
    // hear of its end once, before its callback.
    EXPECT_EQ(manager.SetAbort(dropped.handle), EProductErrorCode_Success);
    ASSERT_TRUE(log.WaitForCount(2));
    EXPECT_EQ(log.Calls()[1], std::make_pair(dropped.handle, EProductErrorCode_Aborted));
    EXPECT_EQ(Ends(dropped.task), std::vector<EProductErrorCode>{EProductErrorCode_Aborted});
    EXPECT_EQ(removals.For(dropped.handle), 1);

    // Stopped with nothing aborted first, while a step runs, one task is
    // paused and one waits in the queue.
    manager.Stop();
  }
  const auto calls = log.Calls();
  for (Tracked* t : {&running, &paused, &pending}) {
    SCOPED_TRACE(t->name);
    EXPECT_EQ(Ends(t->task), std::vector<EProductErrorCode>{EProductErrorCode_Aborted});
    EXPECT_EQ(removals.For(t->handle), 1);
    EXPECT_TRUE(t->task->IsDone());
    // The destructor's abort may still reach a slot the last pass visits.
    EXPECT_LE(std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.first == t->handle; }), 1);
  }

  // A manager whose threads never ran ends its queued task when destroyed.
  RemovalCount again;
  std::shared_ptr<RVNTask> never;
  {
    // StartThreads is not called, so no scheduler can end the queued task and the destructor has
    // to. The total is 1 because the new counter cleared the counts of the first part.
    RVNTaskManager manager;
    never = manager.GetTask(Submit<GateTask>(manager, ERVNTaskType_GetProductInfo, 0, &log));
  }
  EXPECT_EQ(Ends(never), std::vector<EProductErrorCode>{EProductErrorCode_Aborted});
  EXPECT_EQ(again.Total(), 1);
}

TEST(TaskControlRaceTest, PauseAndResumeFromTwoThreadsKeepFlagAndStopwatchTogether) {
  FakePerformanceCounter clock;
  RVNTaskManager manager;  // the two threads below are the only ones touching the task
  const TaskHandle handle = manager.CreateTask<GateTask>();
  std::shared_ptr<RVNTask> task = manager.GetTask(handle);
  manager.PrepareBranchTask(handle, ERVNTaskType_DownloadBranch, 1, nullptr, nullptr, 1);
  // A total far above the 20000 single bytes added below, so the task never reaches it. The task
  // is never queued, hence the null callback.
  task->timer.Start(1ull << 40);
  // Only the fake clock moves time. After an advance of 1000 ms and a one-byte split, a running
  // stopwatch shows 1000 more and a stopped one 0, so the answer does not depend on real timing.
  auto stopwatchRuns = [&] {
    const uint64_t before = task->timer.ElapsedMilliseconds();
    clock.AdvanceMilliseconds(1000);
    task->timer.AddBytes(1);  // a split counts the running second, a stopped stopwatch nothing
    return task->timer.ElapsedMilliseconds() - before == 1000;
  };
  constexpr int kRounds = 20000;
  std::atomic<int> round{0};
  std::atomic<int> finished{0};
  auto racer = [&](bool pause) {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      if (pause)
        manager.Pause(handle);
      else
        manager.Resume(handle);
      finished.fetch_add(1);
    }
  };
  std::thread pauser(racer, true);
  std::thread resumer(racer, false);
  // Counts rounds in which flag and stopwatch disagree. Paused must be the opposite of running, so
  // two equal answers are a mismatch: paused with time still counting, or running with time
  // stopped.
  int mismatches = 0;
  for (int r = 1; r <= kRounds; ++r) {
    // Must come before the new round number is stored. The other way round, a racer could finish
    // first and have its count wiped, and the loop would wait for a second finish that never
    // comes.
    finished.store(0);
    round.store(r);
    while (finished.load() < 2) std::this_thread::yield();
    // Paused with a stopped stopwatch, or running with a running one.
    if (manager.IsTaskPaused(handle) == stopwatchRuns()) ++mismatches;
  }
  pauser.join();
  resumer.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(TaskControlTest, EachOperationLooksItsTaskUpOnce) {
  LogCapture capture;
  RVNTaskManager manager;  // no threads: only the calls below look tasks up
  const TaskHandle h = manager.CreateTask<GateTask>();
  manager.PrepareBranchTask(h, ERVNTaskType_DownloadBranch, 1, nullptr, nullptr, 1);
  FileSpecification file;
  RVNTaskParams params;
  bool active = false;
  unsigned position = 0;
  char first[4];
  // The texts and infos of GetTaskErrorList share this one small buffer. That is enough, as only
  // the number of table look-ups is checked, not the contents.
  char* texts[1] = {first};
  const unsigned sizes[1] = {sizeof first};
  // SetAbort stands last, so the operations before it work on a task that is not aborted.
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"Pause", [&] { manager.Pause(h); }},
      {"Resume", [&] { manager.Resume(h); }},
      {"MoveTask", [&] { manager.MoveTask(h); }},
      {"GetStatus", [&] { manager.GetStatus(h, active, position); }},
      {"GetCurrentWorkUnitStage", [&] { manager.GetCurrentWorkUnitStage(h); }},
      {"SetCurrentFileID", [&] { manager.SetCurrentFileID(h, file); }},
      {"GetCurrentFileSpec", [&] { manager.GetCurrentFileSpec(h, file); }},
      {"SetHTTPResponse", [&] { manager.SetHTTPResponse(h, "ab", 2, nullptr, 0); }},
      {"GetHTTPResponse", [&] { manager.GetHTTPResponse(h, first, sizeof first, nullptr, 0); }},
      {"GetTaskParams", [&] { manager.GetTaskParams(h, params); }},
      {"SetErrorInfo", [&] { manager.SetErrorInfo(h, EProductErrorCode_TimedOut, 0, 7, 1, "x"); }},
      {"GetTaskErrorList", [&] { manager.GetTaskErrorList(h, texts, sizes, texts, sizes, 1); }},
      {"AddProgressBytes", [&] { manager.AddProgressBytes(h, 1); }},
      {"SubtractProgressBytes", [&] { manager.SubtractProgressBytes(h, 1); }},
      {"SetProgressBytes", [&] { manager.SetProgressBytes(h, 1); }},
      {"SetSpeed", [&] { manager.SetSpeed(h, 1); }},
      {"IsTaskPaused", [&] { manager.IsTaskPaused(h); }},
      {"GetProgress", [&] { manager.GetProgress(h); }},
      {"SetAbort", [&] { manager.SetAbort(h); }},
  };
  for (const auto& operation : operations) {
    // The difference leaves out the look-ups made by the set-up above and by earlier operations. A
    // result of 2 would mean that the operation could check one task and then act on a newer one
    // under the same handle.
    const uint64_t before = RVNTaskManagerProbe::TableLookups(manager);
    operation.second();
    EXPECT_EQ(RVNTaskManagerProbe::TableLookups(manager) - before, 1u) << operation.first;
  }
}

TEST_F(TaskManagerTest, AQueuedTaskIsNeitherQueuedAgainNorReleased) {
  const TaskHandle h = Add(ERVNTaskType_GetProductInfo);
  ASSERT_TRUE(Gate(h).WaitForRuns(1));
  EXPECT_EQ(manager.QueueTask(h), EProductErrorCode_InvalidTask);
  manager.ReleaseTaskHandle(h);  // not the submitter's to give back any more
  EXPECT_TRUE(manager.IsTaskValid(h));
  // Shows that the refused release did not put the handle on the free list: a new task would
  // otherwise get h while the first one is still running.
  const TaskHandle next = manager.CreateTask<CountingTask>();
  EXPECT_NE(next, h);
  manager.ReleaseTaskHandle(next);
  Gate(h).Open();
  ASSERT_TRUE(log.WaitForCount(1));
  Flush();  // takes the handle released first, not h
  const auto calls = log.Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.first == h; }), 1);
  EXPECT_EQ(Gate(h).Ends().size(), 1u);
}

// A callback waiting for its own task, and a step waiting for another task,
// would each stop their thread for good.
struct SelfWaiter {
  RVNTaskManager* manager;
  std::promise<void> returned;
  static void Callback(unsigned handle, EProductErrorCode, void* self) {
    auto* waiter = static_cast<SelfWaiter*>(self);
    // Runs on the callback thread, and the task counts as done only after this function has
    // returned. A Wait that blocked here would wait for itself.
    waiter->manager->Wait(handle);
    waiter->returned.set_value();
  }
};

class WaitsForAnotherTask : public RVNTask {
 public:
  bool Run() override {
    // Runs on the scheduler thread, the one thread that could bring the other task to its end, so
    // a blocking Wait would stop every task.
    manager->Wait(other);
    SetStatus(EProductErrorCode_Success);
    return true;
  }
  RVNTaskManager* manager = nullptr;
  TaskHandle other = kNoTask;
};

TEST_F(TaskManagerTest, WaitOnTheTaskThreadsReturnsAtOnce) {
  SelfWaiter waiter{&manager, {}};
  const TaskHandle self = manager.CreateTask<CountingTask>();
  std::shared_ptr<RVNTask> selfTask = manager.GetTask(self);
  manager.PrepareTask(self, ERVNTaskType_GetProductInfo, &SelfWaiter::Callback, &waiter, 1);
  ASSERT_EQ(manager.QueueTask(self), EProductErrorCode_Success);
  const bool callbackReturned = waiter.returned.get_future().wait_for(kWatchdog) == std::future_status::ready;
  if (!callbackReturned) selfTask->SignalDone();  // free the stuck thread so the test can end
  EXPECT_TRUE(callbackReturned);

  const TaskHandle other = Add(ERVNTaskType_GetProductInfo);
  ASSERT_TRUE(Gate(other).WaitForRuns(1));
  const TaskHandle waiting = manager.CreateTask<WaitsForAnotherTask>();
  As<WaitsForAnotherTask>(manager, waiting).manager = &manager;
  As<WaitsForAnotherTask>(manager, waiting).other = other;
  manager.PrepareTask(waiting, ERVNTaskType_RVSRequest, &CallbackLog::Record, &log, 1);
  ASSERT_EQ(manager.QueueTask(waiting), EProductErrorCode_Success);
  // The gate of the other task is still shut, so the one expected callback can only come from the
  // waiting task. It proves that its Wait returned although the other task was not done.
  const bool stepReturned = log.WaitForCount(1);
  if (!stepReturned) held.at(other)->SignalDone();
  EXPECT_TRUE(stepReturned);
  Gate(other).Open();
  ASSERT_TRUE(log.WaitForCount(2));
}

TEST_F(TaskManagerTest, ACallbackThatThrowsLeavesTheOthersRunning) {
  const TaskHandle thrower = manager.CreateTask<CountingTask>();
  manager.PrepareTask(
      thrower, ERVNTaskType_GetProductInfo,
      [](unsigned, EProductErrorCode, void*) { throw std::runtime_error("host callback"); }, nullptr, 1);
  ASSERT_EQ(manager.QueueTask(thrower), EProductErrorCode_Success);
  // Returns only when the task is marked done, so the mark must be set even when the callback
  // throws. The Flush after it needs one more callback and so proves that the callback thread is
  // still alive.
  manager.Wait(thrower);
  Flush();
}

// A few steps per stage; counts its end hooks and its callbacks.
class TrackedTask : public RVNTask {
 public:
  bool Run() override {
    // Odd steps report Pending, which keeps the stage, and even ones Success, which ends it. Each
    // stage thus takes two steps, leaving room for aborts and pauses in the middle of one.
    SetStatus((++mSteps % 2) != 0 ? EProductErrorCode_Pending : EProductErrorCode_Success);
    return true;
  }
  void OnTaskEnd(EProductErrorCode) override { ends.fetch_add(1); }
  static void Callback(unsigned, EProductErrorCode, void* self) {
    auto* task = static_cast<TrackedTask*>(self);
    // The end hook must have run exactly once before the callback. The finding is stored in a flag
    // and checked later on the test thread, because this code runs on the callback thread.
    if (task->ends.load() != 1) task->calledBeforeItsEnd.store(true);
    task->callbacks.fetch_add(1);
  }
  std::atomic<int> ends{0};
  std::atomic<int> callbacks{0};
  std::atomic<bool> calledBeforeItsEnd{false};
  bool accepted = false;  // queued; written by the submitting thread, read after it is joined

 private:
  unsigned mSteps = 0;  // the scheduler thread's own
};

// Many threads submit, abort, pause, resume, move, query and wait at once,
// and the stop lands in the middle of it.
TEST(TaskEngineStressTest, HostileCallersAndAStopInTheMiddle) {
  LogCapture capture;
  RemovalCount removals;
  constexpr int kThreads = 6;
  // Declared outside the manager's scope, which keeps each task alive for its callback's raw
  // pointer and for the checks after the destructor. The size is fixed up front and each caller
  // uses its own element only, so no lock is needed.
  std::vector<std::vector<std::shared_ptr<TrackedTask>>> tasks(kThreads);
  std::vector<std::vector<TaskHandle>> handles(kThreads);
  {
    RVNTaskManager manager;
    manager.StartThreads();
    std::atomic<bool> stopping{false};
    std::atomic<int> operations{0};
    auto caller = [&](int id) {
      // Each caller has its own fixed seed, so its sequence of random numbers repeats from run to
      // run. How the threads interleave does not.
      std::mt19937 random(1234 + id);
      auto& mine = handles[id];
      // Handles are never taken out of the list, so many are finished or belong to another
      // caller's newer task by now. The manager has to cope with both, and with kNoTask when the
      // list is empty.
      auto pick = [&] { return mine.empty() ? kNoTask : mine[random() % mine.size()]; };
      // Runs without limit until the stop, then 200 rounds more, so that the calls also reach a
      // manager that has stopped.
      for (int after = 0; after < 200;) {
        if (stopping.load()) ++after;
        operations.fetch_add(1);
        // Out of 100 rolls, 35 submit, 15 each abort, pause and resume, 5 move, 10 query and 5
        // wait.
        const unsigned roll = random() % 100;
        if (roll < 35) {
          static const ERVNTaskType kinds[] = {ERVNTaskType_GetProductInfo, ERVNTaskType_DownloadBranch,
                                               ERVNTaskType_InstallBranch, ERVNTaskType_VerifyBranch,
                                               ERVNTaskType_SwitchBranchDownload};
          const ERVNTaskType kind = kinds[random() % 5];
          const TaskHandle handle = manager.CreateTask<TrackedTask>();
          auto task = std::static_pointer_cast<TrackedTask>(manager.GetTask(handle));
          // Four branches for six callers make conflicts frequent. It is set before queuing, while
          // the scheduler does not look at the task yet.
          task->targetBranch = random() % 4;
          if (RVNTaskManager::IsBranchKind(kind))
            manager.PrepareBranchTask(handle, kind, random() % 4, &TrackedTask::Callback, task.get(), 1);
          else
            manager.PrepareTask(handle, kind, &TrackedTask::Callback, task.get(), 1);
          if (manager.QueueTask(handle) == EProductErrorCode_Success) {
            task->accepted = true;
            mine.push_back(handle);
          } else {
            manager.ReleaseTaskHandle(handle);
          }
          // Refused tasks are kept as well, since the checks at the end require that they got no
          // end hook.
          tasks[id].push_back(std::move(task));
        } else if (roll < 50) {
          manager.SetAbort(pick());
        } else if (roll < 65) {
          manager.Pause(pick());
        } else if (roll < 80) {
          manager.Resume(pick());
        } else if (roll < 85) {
          manager.MoveTask(pick());
        } else if (roll < 95) {
          bool active = false;
          unsigned position = 0;
          RVNTaskParams params;
          const TaskHandle handle = pick();
          manager.GetStatus(handle, active, position);
          manager.GetTaskParams(handle, params);
          manager.AddProgressBytes(handle, 10);
        } else if (!tasks[id].empty() && tasks[id].back()->accepted &&
                   !RVNTaskManager::IsBranchKind(tasks[id].back()->Kind())) {
          // The newest task, resumed first and held back by no branch, so the
          // wait mostly ends by itself; the stop releases the rest.
          const TaskHandle handle = mine.back();
          manager.Resume(handle);
          manager.Wait(handle);
        }
      }
    };
    std::vector<std::thread> callers;
    for (int id = 0; id < kThreads; ++id) callers.emplace_back(caller, id);
    // Until enough has happened, or every caller waits on a task that is held
    // back (paused, or behind a paused task on its branch) until the stop.
    const auto limit = std::chrono::steady_clock::now() + 1s;
    while (operations.load() < 20000 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // The callers go on submitting, so tasks can be queued between the abort and the stop. Those
    // must be ended by the stop itself. The flag for the callers is set only afterwards, so their
    // last 200 rounds all meet a stopped manager.
    manager.AbortAllTasks();
    manager.Stop();
    stopping.store(true);
    // The callers use the manager by reference, so they must be gone before the scope ends and
    // destroys it.
    for (std::thread& t : callers) t.join();
  }
  int queued = 0;
  for (auto& list : tasks) {
    for (auto& task : list) {
      if (task->accepted) ++queued;
      // The central rule: a task that was accepted ends exactly once, a refused one not at all.
      // Callbacks are only bounded by 1, because a task caught by the stop gets none.
      ASSERT_EQ(task->ends.load(), task->accepted ? 1 : 0) << "kind " << task->Kind() << ", active "
                                                            << task->active.load() << ", aborted "
                                                            << task->aborted.load();
      ASSERT_LE(task->callbacks.load(), 1);
      ASSERT_FALSE(task->calledBeforeItsEnd.load());
      ASSERT_TRUE(task->IsDone());
    }
  }
  // Guards against a run in which nearly nothing was queued and the checks above would pass
  // without meaning. The last check then asks for one request removal per queued task, no more and
  // no fewer.
  EXPECT_GT(queued, 100);
  EXPECT_EQ(removals.Total(), queued);
}

}  // namespace
}  // namespace Rovanel
