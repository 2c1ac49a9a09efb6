#pragma once
// The base of the four workers. The task manager keeps each task under its
// handle; the scheduler thread runs it one stage step per pass and the callback
// thread reports it. Flags, stage and status are atomics because caller threads
// read and set them while the scheduler runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "core/PlatformEvent.h"
#include "tasks/TaskTimer.h"

namespace Rovanel {

constexpr uint32_t kNoStage = 0xFFFFFFFFu;

class RVNTask {
 public:
  RVNTask();
  // Signals done before anything is freed, so a waiter never outlives the event.
  virtual ~RVNTask();
  RVNTask(const RVNTask&) = delete;
  RVNTask& operator=(const RVNTask&) = delete;

  // One step of the current stage; stores the step's result in the status.
  // False for a kind this class does not run (the status is then untouched).
  virtual bool Run() = 0;
  virtual bool IsStageComplete() { return true; }
  virtual uint64_t GetReservedValue() { return 0; }
  // Called once for every queued task, on the scheduler thread, as it ends:
  // before its callback, however it ended, also when it was aborted while
  // pending and when the manager stops under it (status 32 then). The worker
  // lets go of what it holds (transfers, files) and undoes what an abort leaves.
  virtual void OnTaskEnd(EProductErrorCode status) { (void)status; }

  // Sets the done flag and wakes Wait.
  void SignalDone() { doneEvent.Set(); }
  bool IsDone() const { return doneEvent.IsSet(); }

  void SetStatus(EProductErrorCode code) { status.exchange(code); }
  EProductErrorCode Status() const { return status.load(); }
  ERVNTaskType Kind() const { return kind.load(); }

  std::atomic<uint32_t> stage{kNoStage};
  uint32_t stageCount = 0;
  // Atomics, as is the kind: GetTaskParams reports them to any thread,
  // while a worker sets them, or a submitter sets up a newer task under a
  // handle the caller still holds.
  std::atomic<uint64_t> product{0};
  // The branch worked on; for the switch-branch kinds the branch switched from.
  std::atomic<uint64_t> branch{0};
  std::atomic<uint64_t> valueC{0};
  std::atomic<uint64_t> valueD{0};
  // The branch-is-latest check's answer.
  std::atomic<bool> resultFlag{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> aborted{false};
  // Set once the task has left the pending queue; never cleared.
  std::atomic<bool> active{false};
  // Set by the one QueueTask that took the task: from then on the scheduler
  // and the callback thread own its handle, so it is not queued twice (it
  // would run in two slots and end twice) nor released by the submitter.
  std::atomic<bool> queued{false};
  // The end hooks have run.
  std::atomic<bool> ended{false};
  // In the pending queue now. Guarded by the task manager's pending mutex.
  bool inPendingQueue = false;
  // Pause and Resume change the paused flag and the stopwatch together, so two
  // callers cannot leave a running task with its stopwatch stopped.
  std::mutex pauseMutex;

  // Guarded by the task manager's data mutex.
  std::string errorText;
  std::vector<std::pair<std::string, std::string>> errorList;
  FileSpecification currentFile;

  // Its signalled flag is the task's done flag.
  PlatformEvent doneEvent;
  // Set by the submitter before InitTask.
  std::atomic<ERVNTaskType> kind{ERVNTaskType_Invalid};
  std::atomic<EProductErrorCode> status{EProductErrorCode_NoResult};
  TaskCallback callback = nullptr;
  void* userData = nullptr;
  // The switch-branch workers' target branch, set by their set-up before the
  // task is queued; the conflict rule holds tasks on it back.
  uint64_t targetBranch = 0;
  std::vector<uint8_t> secondReply;
  std::vector<uint8_t> firstReply;
  TaskTimer timer;
};

}  // namespace Rovanel
