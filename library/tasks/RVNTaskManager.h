#pragma once
// The one task manager of the process. Tasks live in a table under their
// handles; up to ten run at a time on the scheduler thread, one stage step per
// task per pass, with tasks that change the same branch kept apart; ended tasks
// are reported one at a time on the callback thread.
//
// Lock order where locks nest: active-slot mutex -> pending mutex -> table
// mutex; completed mutex -> an event's own mutex. The data,
// free-list and table mutexes have nothing nested inside them.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "core/PlatformEvent.h"
#include "tasks/RVNTask.h"

namespace Rovanel {

constexpr unsigned kActiveSlotCount = 10;

class RVNTaskManager {
 public:
  // The process-wide manager; null while none exists.
  static RVNTaskManager* GetInstance();
  // Initialize: creates the manager and starts its threads when none exists.
  static void CreateInstance();
  // Shutdown: aborts every task, sets the stop flag, stops the threads and
  // frees the manager.
  static void DestroyInstance();

  // Hooks that later layers install. Ending a task removes the requests the
  // REST layer still holds for it; a task submitted for product 0 gets the
  // default product. Without a hook there is nothing to remove and no default
  // product (0), as when those layers do not exist.
  typedef void (*RemoveTaskRequestsFunction)(TaskHandle handle);
  typedef uint64_t (*DefaultProductFunction)();
  static void SetRemoveTaskRequestsHook(RemoveTaskRequestsFunction hook);
  static void SetDefaultProductHook(DefaultProductFunction hook);

  RVNTaskManager();
  ~RVNTaskManager();
  RVNTaskManager(const RVNTaskManager&) = delete;
  RVNTaskManager& operator=(const RVNTaskManager&) = delete;

  // Picks a handle (the oldest released one first, else a new index) and
  // stores a new Worker under it. kNoTask when memory ran out.
  template <typename Worker>
  TaskHandle CreateTask() {
    std::shared_ptr<RVNTask> task;
    try {
      task = std::make_shared<Worker>();
    } catch (const std::bad_alloc&) {
      return kNoTask;
    }
    return StoreTask(std::move(task));
  }

  // Prepares a created task for queuing (its kind must be set): callback and
  // user data, status 50, the product (0: the default product), stage count.
  void InitTask(TaskHandle handle, TaskCallback callback, void* userData, uint64_t product);
  // 0, or 49 while stopping (the task is then dropped without a callback),
  // for a handle without a task and for a task queued before.
  EProductErrorCode QueueTask(TaskHandle handle);
  // Returns the handle of a task that was not queued to the free list; the
  // handle of a queued task is given back by the callback thread only.
  void ReleaseTaskHandle(TaskHandle handle);
  std::shared_ptr<RVNTask> GetTask(TaskHandle handle);
  // 0, or 47 / 48 / 49 with a Warning line naming the label.
  EProductErrorCode ValidateTaskHandle(const char* label, TaskHandle handle);
  // The same, giving the task it validated (empty on failure): operations
  // use that one look-up, so a handle given to a newer task in between
  // cannot answer for the old one.
  std::shared_ptr<RVNTask> ValidTask(const char* label, TaskHandle handle, EProductErrorCode& result);
  // A live task that is not done; no log line.
  bool IsTaskValid(TaskHandle handle);
  std::shared_ptr<RVNTask> LiveTask(TaskHandle handle);
  void StartThreads();
  EProductErrorCode SetAbort(TaskHandle handle);
  void AbortAllTasks();
  // Blocks until the task's callback has returned, or until it is certain
  // that none will come (the manager stopped); at once for no task, and on
  // the scheduler and callback threads, where the wait would never end.
  void Wait(TaskHandle handle);
  void CompleteTask(TaskHandle handle);
  // Sets the stop flag: nothing more is queued, the scheduler leaves.
  void Stop();

  // The common first steps of every submit operation: the task, its kind
  // (and branch for branch kinds), InitTask. The worker's own set-up and the
  // "task added" line follow in the caller. Empty when there is no task.
  std::shared_ptr<RVNTask> PrepareTask(TaskHandle handle, ERVNTaskType kind, TaskCallback callback,
                                       void* userData, uint64_t product);
  std::shared_ptr<RVNTask> PrepareBranchTask(TaskHandle handle, ERVNTaskType kind, uint64_t branch,
                                             TaskCallback callback, void* userData, uint64_t product);

  // The submit operations, one per task kind. A ProductManager submitter calls
  // one between CreateTask (for the kind's worker) and QueueTask: it sets the
  // kind and branch field, runs InitTask and the worker's set-up, and logs the
  // "task added" line. They are defined with the table of task kinds
  // (api/TaskKinds.cpp), which knows the workers. AddGetClientInfoTask makes
  // and queues its task itself: 0, or the queue's refusal with out 0xFFFFFFFF.
  void AddAuthorizeUserTask(TaskHandle handle, const char* userName, const char* password, TaskCallback callback,
                            void* userData);
  void AddAuthorizeUserWithTokenTask(TaskHandle handle, const char* accessToken, TaskCallback callback,
                                     void* userData);
  void AddAuthorizeUserOnDeviceTask(TaskHandle handle, const char* userName, const char* password,
                                    const char* deviceCode, TaskCallback callback, void* userData);
  void AddRVSRequestTask(TaskHandle handle, const char* endpoint, const HTTPRequestNameValuePair* pairs,
                         unsigned pairCount, EHTTPRequestType type, TaskCallback callback, void* userData,
                         bool userServiceBase, uint64_t clientApiKey, bool noAccessToken);
  void AddRegisterLogTask(TaskHandle handle, const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                          const char** texts, unsigned textCount, TaskCallback callback, void* userData);
  void AddRegisterErrorTask(TaskHandle handle, uint64_t errorCode, TaskCallback callback, void* userData);
  void AddGetProductInfoTask(TaskHandle handle, TaskCallback callback, void* userData, uint64_t product);
  void AddRefreshEntitlementsTask(TaskHandle handle, TaskCallback callback, void* userData);
  void AddGetBranchInfoTask(TaskHandle handle, uint64_t branch, TaskCallback callback, void* userData,
                            uint64_t product, bool loadBuildTrees);
  void AddBranchDownloadTask(TaskHandle handle, const DownloadBranchParams& params, TaskCallback callback,
                             void* userData, uint64_t product, bool preload);
  void AddSwitchBranchDownloadTask(TaskHandle handle, const DownloadBranchParams& params, uint64_t fromBranch,
                                   TaskCallback callback, void* userData, uint64_t product);
  void AddInstallBranchTask(TaskHandle handle, TaskCallback callback, uint64_t branch, void* userData,
                            uint64_t product);
  void AddVerifyBranchTask(TaskHandle handle, TaskCallback callback, uint64_t branch, void* userData,
                           uint64_t product);
  void AddCheckLatestTask(TaskHandle handle, uint64_t branch, CoreFilters filters, TaskCallback callback,
                          void* userData, uint64_t product);
  void AddDownloadFileTask(TaskHandle handle, const char* url, const char* targetFolder, TaskCallback callback,
                           void* userData);
  void AddUninstallBranchTask(TaskHandle handle, uint64_t branch, TaskCallback callback, void* userData,
                              uint64_t product);
  void AddSwitchBranchInstallTask(TaskHandle handle, uint64_t toBranch, uint64_t fromBranch,
                                  const char* installFolder, TaskCallback callback, void* userData,
                                  uint64_t product);
  EProductErrorCode AddGetClientInfoTask(TaskCallback callback, void* userData, TaskHandle& out);

  // Error information.
  EProductErrorCode SetErrorInfo(TaskHandle handle, EProductErrorCode code, unsigned detail, int sourceFileId,
                                 unsigned line, const char* info);
  void SetExtendedErrorInfo(RVNTask& task, const char* extendedErrorCode, const char* info);
  bool GetTaskErrorList(TaskHandle handle, char** texts, const unsigned* textSizes, char** infos,
                        const unsigned* infoSizes, unsigned slots);

  // Control.
  EProductErrorCode Pause(TaskHandle handle);
  void Resume(TaskHandle handle);
  bool MoveTask(TaskHandle handle);

  // Queries and task data.
  bool IsTaskPaused(TaskHandle handle);
  bool IsTaskAborted(TaskHandle handle);
  bool GetStatus(TaskHandle handle, bool& active, unsigned& position);
  unsigned GetCurrentWorkUnitStage(TaskHandle handle);
  EProductErrorCode SetCurrentFileID(TaskHandle handle, const FileSpecification& file);
  void GetCurrentFileSpec(TaskHandle handle, FileSpecification& out);
  void SetHTTPResponse(TaskHandle handle, const void* first, unsigned firstSize, const void* second,
                       unsigned secondSize);
  void GetHTTPResponse(TaskHandle handle, void* first, unsigned firstSize, void* second, unsigned secondSize);
  void GetTaskParams(TaskHandle handle, RVNTaskParams& out);

  // Progress.
  float GetProgress(TaskHandle handle);
  uint64_t GetProgressBytes(TaskHandle handle);
  uint64_t GetTotalSize(TaskHandle handle);
  uint64_t GetBytesRemaining(TaskHandle handle);
  uint64_t GetTimeRemaining(TaskHandle handle);
  uint64_t GetAverageSpeed(TaskHandle handle);
  EProductErrorCode AddProgressBytes(TaskHandle handle, uint64_t bytes);
  EProductErrorCode SubtractProgressBytes(TaskHandle handle, uint64_t bytes);
  EProductErrorCode SetProgressBytes(TaskHandle handle, uint64_t bytes);
  EProductErrorCode SetSpeed(TaskHandle handle, uint64_t bytesPerSecond);

  static bool IsBranchKind(ERVNTaskType kind);
  // Kinds whose stopwatch stops while the task is paused.
  static bool IsTimedKind(ERVNTaskType kind);

  // How long the scheduler sleeps on its wake event after a pass that ran no
  // step (every active task paused): queueing, resuming, aborting and stopping
  // wake it sooner.
  static constexpr unsigned kIdleWaitMilliseconds = 100;

 private:
  friend struct RVNTaskManagerProbe;  // tests read the free list

  TaskHandle StoreTask(std::shared_ptr<RVNTask> task);
  void InitTask(RVNTask& task, TaskCallback callback, void* userData, uint64_t product);
  // A task under a handle without the table mutex held by the caller; the
  // table size along with it.
  std::shared_ptr<RVNTask> GetTaskAndSize(TaskHandle handle, size_t& size);
  void ExecuteTasks();
  // Runs the task in one slot; true when the pass did something there.
  bool ExecuteSlot(unsigned slot);
  // The end of a queued task, once: its end hook, the removal of its
  // requests, then its callback (or, when the manager stops, its done flag).
  void EndTask(TaskHandle handle, RVNTask& task, bool callback);
  // Ends the tasks aborted while pending; true when there were any.
  bool EndAbortedPendingTasks();
  // At the stop: ends every task still in a slot or a queue, as aborted and
  // without a callback. On the scheduler thread, or in the destructor when
  // the scheduler never ran.
  void EndRemainingTasks();
  void ActivatePendingTasks();
  // The task in each active slot (null for an empty slot, or a slot whose
  // handle has no task), read under the table mutex.
  typedef std::array<const RVNTask*, kActiveSlotCount> ActiveTasks;
  bool CanActivateTask(const RVNTask& candidate, const ActiveTasks& running);
  void DispatchCallbacks();
  void WakeScheduler();
  void ClearSlot(unsigned slot, TaskHandle handle);

  std::vector<std::shared_ptr<RVNTask>> mTasks;
  std::mutex mTableMutex;
  std::mutex mDataMutex;
  std::deque<TaskHandle> mFreeHandles;
  std::mutex mFreeListMutex;
  std::thread mScheduler;
  std::thread mCallbackThread;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mSchedulerExited{false};
  std::deque<TaskHandle> mPending;
  // Taken out of the pending queue by an abort, ended by the scheduler's next
  // pass (the end hooks belong on its thread). Guarded by the pending mutex.
  std::vector<std::pair<TaskHandle, std::shared_ptr<RVNTask>>> mAbortedPending;
  std::mutex mActiveSlotMutex;
  std::array<TaskHandle, kActiveSlotCount> mActiveSlots;
  std::mutex mPendingMutex;
  PlatformEvent mWakeEvent;
  std::deque<TaskHandle> mCompleted;
  std::mutex mCompletedMutex;
  PlatformEvent mCallbackEvent;
  std::map<int32_t, uint32_t> mStageCounts;
  // Table look-ups so far, under the table mutex; tests read it.
  uint64_t mTableLookups = 0;
};

}  // namespace Rovanel
