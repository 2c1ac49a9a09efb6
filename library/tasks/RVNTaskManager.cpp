#include "core/Caught.h"
#include "tasks/RVNTaskManager.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

#include "Logger.h"
#include "core/Allocator.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

std::atomic<RVNTaskManager*> gInstance{nullptr};
std::atomic<RVNTaskManager::RemoveTaskRequestsFunction> gRemoveTaskRequests{nullptr};
std::atomic<RVNTaskManager::DefaultProductFunction> gDefaultProduct{nullptr};
// The manager whose scheduler or callback thread this is, if any.
thread_local const RVNTaskManager* tTaskThreadOf = nullptr;

}  // namespace

RVNTaskManager* RVNTaskManager::GetInstance() { return gInstance.load(std::memory_order_acquire); }

void RVNTaskManager::CreateInstance() {
  if (GetInstance() != nullptr) return;
  RVNTaskManager* manager = nullptr;
  try {
    manager = LibNew<RVNTaskManager>();
  } catch (const std::exception&) {
    LogCaught("Task Manager");
    manager = nullptr;
  }
  if (manager == nullptr) return;  // no memory: the library runs without tasks
  gInstance.store(manager, std::memory_order_release);
  manager->StartThreads();
}

void RVNTaskManager::DestroyInstance() {
  RVNTaskManager* manager = GetInstance();
  if (manager == nullptr) return;
  manager->AbortAllTasks();
  manager->Stop();
  // The pointer stays valid while the threads are joined, so a last worker step
  // can still record its error; the destructor clears it.
  LibDelete(manager);
  gInstance.store(nullptr, std::memory_order_release);
}

void RVNTaskManager::SetRemoveTaskRequestsHook(RemoveTaskRequestsFunction hook) { gRemoveTaskRequests.store(hook); }

void RVNTaskManager::SetDefaultProductHook(DefaultProductFunction hook) { gDefaultProduct.store(hook); }

bool RVNTaskManager::IsBranchKind(ERVNTaskType kind) {
  switch (kind) {
    case ERVNTaskType_DownloadBranch:
    case ERVNTaskType_InstallBranch:
    case ERVNTaskType_VerifyBranch:
    case ERVNTaskType_UninstallBranch:
    case ERVNTaskType_BranchLatestCheck:
    case ERVNTaskType_CreateBranch:
    case ERVNTaskType_SetActiveBuildForBranch:
    case ERVNTaskType_GetBranchInfo:
    case ERVNTaskType_DeleteBranch:
    case ERVNTaskType_SwitchBranchDownload:
    case ERVNTaskType_SwitchBranchInstall:
      return true;
    default:
      return false;
  }
}

bool RVNTaskManager::IsTimedKind(ERVNTaskType kind) {
  return kind == ERVNTaskType_DownloadBranch || kind == ERVNTaskType_VerifyBranch ||
         kind == ERVNTaskType_SwitchBranchDownload;
}

RVNTaskManager::RVNTaskManager() {
  mActiveSlots.fill(kNoTask);
  mStageCounts = {{ERVNTaskType_DownloadBranch, 10}, {ERVNTaskType_SwitchBranchDownload, 12},
                  {ERVNTaskType_InstallBranch, 2},   {ERVNTaskType_SwitchBranchInstall, 2},
                  {ERVNTaskType_VerifyBranch, 3},    {ERVNTaskType_UninstallBranch, 2}};
}

RVNTaskManager::~RVNTaskManager() {
  {
    std::lock_guard<std::mutex> slots(mActiveSlotMutex);
    for (TaskHandle handle : mActiveSlots) {
      if (handle != kNoTask) SetAbort(handle);
    }
  }
  mStop.store(true);
  if (mScheduler.joinable()) {
    {
      std::lock_guard<std::mutex> pending(mPendingMutex);
      mWakeEvent.Set();
    }
    mScheduler.join();
  } else {
    EndRemainingTasks();  // no scheduler ever ran to do it
  }
  if (mCallbackThread.joinable() && mCallbackThread.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside a callback (a host's Shutdown there): the thread
    // cannot wait for itself. It leaves when the callback returns, touching
    // nothing of the manager.
    tTaskThreadOf = nullptr;
    mCallbackThread.detach();
  } else if (mCallbackThread.joinable()) {
    {
      std::lock_guard<std::mutex> completed(mCompletedMutex);
      mCallbackEvent.Set();
    }
    mCallbackThread.join();
  }
  RVNTaskManager* self = this;
  gInstance.compare_exchange_strong(self, nullptr);
  // Tasks that never reached their callback: release anyone in Wait, who may
  // still hold a reference and would otherwise wait for ever.
  std::vector<std::shared_ptr<RVNTask>> tasks;
  {
    std::lock_guard<std::mutex> table(mTableMutex);
    tasks.swap(mTasks);
  }
  for (const std::shared_ptr<RVNTask>& task : tasks) {
    if (task) task->SignalDone();
  }
}

TaskHandle RVNTaskManager::StoreTask(std::shared_ptr<RVNTask> task) {
  TaskHandle handle = kNoTask;
  {
    std::lock_guard<std::mutex> freeList(mFreeListMutex);
    if (!mFreeHandles.empty()) {
      handle = mFreeHandles.front();
      mFreeHandles.pop_front();
    }
  }
  std::lock_guard<std::mutex> table(mTableMutex);
  if (handle == kNoTask) handle = static_cast<TaskHandle>(mTasks.size());
  if (mTasks.size() <= handle) mTasks.resize(static_cast<size_t>(handle) + 1);
  mTasks[handle] = std::move(task);
  return handle;
}

std::shared_ptr<RVNTask> RVNTaskManager::GetTask(TaskHandle handle) {
  std::lock_guard<std::mutex> table(mTableMutex);
  ++mTableLookups;
  if (handle >= mTasks.size()) return nullptr;
  return mTasks[handle];
}

std::shared_ptr<RVNTask> RVNTaskManager::GetTaskAndSize(TaskHandle handle, size_t& size) {
  std::lock_guard<std::mutex> table(mTableMutex);
  ++mTableLookups;
  size = mTasks.size();
  if (handle >= size) return nullptr;
  return mTasks[handle];
}

void RVNTaskManager::InitTask(TaskHandle handle, TaskCallback callback, void* userData, uint64_t product) {
  if (std::shared_ptr<RVNTask> task = GetTask(handle)) InitTask(*task, callback, userData, product);
}

void RVNTaskManager::InitTask(RVNTask& task, TaskCallback callback, void* userData, uint64_t product) {
  task.doneEvent.Reset();
  task.callback = callback;
  task.userData = userData;
  task.SetStatus(EProductErrorCode_Pending);
  if (product == 0) {
    DefaultProductFunction defaultProduct = gDefaultProduct.load();
    product = defaultProduct != nullptr ? defaultProduct() : 0;
  }
  task.product = product;
  auto count = mStageCounts.find(task.Kind());
  task.stageCount = count != mStageCounts.end() ? count->second : 1;
}

EProductErrorCode RVNTaskManager::QueueTask(TaskHandle handle) {
  // A handle that holds no task (a failed CreateTask) is refused, and so is a
  // task queued before: it would run in two slots and end twice.
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (!task || task->queued.load()) return EProductErrorCode_InvalidTask;
  {
    // The stop flag is read under the pending mutex: once the scheduler has
    // emptied the queue at the stop, nothing can join it unseen.
    std::lock_guard<std::mutex> pending(mPendingMutex);
    if (!mStop.load()) {
      if (task->queued.exchange(true)) return EProductErrorCode_InvalidTask;
      mPending.push_back(handle);
      task->inPendingQueue = true;
      // Already set, it is cleared before a pass that reads the queue.
      if (!mWakeEvent.IsSet()) mWakeEvent.Set();
      return EProductErrorCode_Success;
    }
  }
  {
    std::lock_guard<std::mutex> table(mTableMutex);
    if (handle < mTasks.size() && mTasks[handle] == task) mTasks[handle].reset();
  }
  // No callback will follow: release anyone already in Wait.
  task->SignalDone();
  return EProductErrorCode_InvalidTask;
}

void RVNTaskManager::ReleaseTaskHandle(TaskHandle handle) {
  std::shared_ptr<RVNTask> dropped;
  {
    std::lock_guard<std::mutex> table(mTableMutex);
    // Only indices the table has; a stray 0xFFFFFFFF would make the next task
    // grow the table to four billion entries.
    if (handle >= mTasks.size()) return;
    // A queued task's handle is still in a queue or a slot; the callback
    // thread gives it back. Released here, it would go to two tasks at once.
    if (mTasks[handle] && mTasks[handle]->queued.load()) return;
    dropped = std::move(mTasks[handle]);
  }
  if (dropped) dropped->SignalDone();
  std::lock_guard<std::mutex> freeList(mFreeListMutex);
  // Released twice, a handle would later be given to two tasks at once.
  if (std::find(mFreeHandles.begin(), mFreeHandles.end(), handle) == mFreeHandles.end())
    mFreeHandles.push_back(handle);
}

EProductErrorCode RVNTaskManager::ValidateTaskHandle(const char* label, TaskHandle handle) {
  EProductErrorCode result = EProductErrorCode_Success;
  ValidTask(label, handle, result);
  return result;
}

std::shared_ptr<RVNTask> RVNTaskManager::ValidTask(const char* label, TaskHandle handle, EProductErrorCode& result) {
  size_t size = 0;
  std::shared_ptr<RVNTask> task = GetTaskAndSize(handle, size);
  result = EProductErrorCode_Success;
  if (handle == kNoTask)
    result = EProductErrorCode_InvalidTaskHandle;
  else if (handle >= size)
    result = EProductErrorCode_TaskHandleOutOfRange;
  else if (!task || task->IsDone())
    result = EProductErrorCode_InvalidTask;
  if (result == EProductErrorCode_Success) return task;
  LogInvalidTaskHandle(label, handle, result);
  return nullptr;
}

bool RVNTaskManager::IsTaskValid(TaskHandle handle) { return LiveTask(handle) != nullptr; }

std::shared_ptr<RVNTask> RVNTaskManager::LiveTask(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (task && task->IsDone()) task.reset();
  return task;
}

void RVNTaskManager::StartThreads() {
  if (mScheduler.joinable() || mCallbackThread.joinable()) return;  // never started twice
  mWakeEvent.Reset();
  mCallbackEvent.Reset();
  mScheduler = std::thread([this] { ExecuteTasks(); });
  mCallbackThread = std::thread([this] { DispatchCallbacks(); });
  // Named, so that a profile or a bench finds the thread that pumps every transfer.
  pthread_setname_np(mScheduler.native_handle(), "rvn-scheduler");
  pthread_setname_np(mCallbackThread.native_handle(), "rvn-callbacks");
}

void RVNTaskManager::Stop() {
  mStop.store(true);
  WakeScheduler();
}

void RVNTaskManager::WakeScheduler() {
  std::lock_guard<std::mutex> pending(mPendingMutex);
  mWakeEvent.Set();
}

void RVNTaskManager::ClearSlot(unsigned slot, TaskHandle handle) {
  std::lock_guard<std::mutex> slots(mActiveSlotMutex);
  if (mActiveSlots[slot] == handle) mActiveSlots[slot] = kNoTask;
}

void RVNTaskManager::ExecuteTasks() {
  tTaskThreadOf = this;
  for (;;) {
    if (mStop.load()) {
      EndRemainingTasks();
      mSchedulerExited.store(true);
      std::lock_guard<std::mutex> completed(mCompletedMutex);
      mCallbackEvent.Set();
      return;
    }
    bool busy = EndAbortedPendingTasks();
    ActivatePendingTasks();
    for (unsigned slot = 0; slot < kActiveSlotCount; ++slot) {
      if (ExecuteSlot(slot)) busy = true;
    }
    if (!busy) {
      // Nothing ran (no task, or every task paused): sleep until woken. The
      // time-out only bounds the cost of a wake-up nobody sent.
      mWakeEvent.WaitFor(kIdleWaitMilliseconds);
      std::lock_guard<std::mutex> slots(mActiveSlotMutex);
      mWakeEvent.Reset();
    }
  }
}

bool RVNTaskManager::ExecuteSlot(unsigned slot) {
  TaskHandle handle;
  {
    std::lock_guard<std::mutex> slots(mActiveSlotMutex);
    handle = mActiveSlots[slot];
  }
  if (handle == kNoTask) return false;
  EProductErrorCode valid = EProductErrorCode_Success;
  std::shared_ptr<RVNTask> task = ValidTask("Execute Task", handle, valid);
  if (!task) {
    ClearSlot(slot, handle);
    return true;
  }
  // An abort wins over a pause given after it.
  if (task->aborted.load()) {
    task->SetStatus(EProductErrorCode_Aborted);
  } else if (task->paused.load()) {
    return false;  // holds its slot, does not run
  } else {
    bool ran = false;
    EProductErrorCode failure = EProductErrorCode_Success;
    try {
      ran = task->Run();
    } catch (const std::bad_alloc&) {
      failure = EProductErrorCode_OutOfMemory;
    } catch (...) {
      LogCaught("Execute Slot");
      failure = EProductErrorCode_GenericFailure;
    }
    // A step that cannot run ends the task with its reason on record; it must
    // not hold a slot for ever or take the scheduler down.
    if (failure != EProductErrorCode_Success) {
      task->SetStatus(SetErrorInfo(handle, failure, 1, SourceFile_TaskManager, __LINE__, "Task step failed"));
    } else if (!ran) {
      task->SetStatus(SetErrorInfo(handle, EProductErrorCode_InvalidTaskType, 2, SourceFile_TaskManager, __LINE__,
                                   "Task kind not run by its worker"));
    }
  }
  const EProductErrorCode status = task->Status();
  if (status == EProductErrorCode_Success) {
    if (task->IsStageComplete()) {
      const uint32_t stage = task->stage.fetch_add(1) + 1;
      if (stage >= task->stageCount) {
        {
          std::lock_guard<std::mutex> data(mDataMutex);
          task->errorText.clear();
        }
        EndTask(handle, *task, true);
        ClearSlot(slot, handle);
      }
    }
    return true;
  }
  if (status == EProductErrorCode_Pending || (status == EProductErrorCode_TimedOut && task->paused.load())) {
    return true;
  }
  EndTask(handle, *task, true);
  ClearSlot(slot, handle);
  return true;
}

void RVNTaskManager::EndTask(TaskHandle handle, RVNTask& task, bool callback) {
  if (task.ended.exchange(true)) return;
  try {
    task.OnTaskEnd(task.Status());
  } catch (...) {
    LogCaught("End Task");
    // Clean-up that throws must not keep the task from its callback.
  }
  if (RemoveTaskRequestsFunction remove = gRemoveTaskRequests.load()) remove(handle);
  if (callback)
    CompleteTask(handle);
  else
    task.SignalDone();  // no callback will come: let its waiters go
}

bool RVNTaskManager::EndAbortedPendingTasks() {
  std::vector<std::pair<TaskHandle, std::shared_ptr<RVNTask>>> aborted;
  {
    std::lock_guard<std::mutex> pending(mPendingMutex);
    if (mAbortedPending.empty()) return false;
    aborted.swap(mAbortedPending);
  }
  for (auto& entry : aborted) EndTask(entry.first, *entry.second, true);
  return true;
}

void RVNTaskManager::EndRemainingTasks() {
  std::vector<std::pair<TaskHandle, std::shared_ptr<RVNTask>>> left;
  {
    std::lock_guard<std::mutex> slots(mActiveSlotMutex);
    std::lock_guard<std::mutex> pending(mPendingMutex);
    for (TaskHandle& handle : mActiveSlots) {
      if (handle != kNoTask) left.emplace_back(handle, GetTask(handle));
      handle = kNoTask;
    }
    for (TaskHandle handle : mPending) {
      left.emplace_back(handle, GetTask(handle));
      if (left.back().second) left.back().second->inPendingQueue = false;
    }
    mPending.clear();
    for (auto& entry : mAbortedPending) left.push_back(std::move(entry));
    mAbortedPending.clear();
  }
  for (auto& entry : left) {
    if (!entry.second) continue;
    entry.second->aborted.store(true);
    entry.second->SetStatus(EProductErrorCode_Aborted);
    EndTask(entry.first, *entry.second, false);
  }
}

void RVNTaskManager::ActivatePendingTasks() {
  std::lock_guard<std::mutex> slots(mActiveSlotMutex);
  std::lock_guard<std::mutex> pending(mPendingMutex);
  if (mPending.empty()) return;
  // One hold of the table mutex for the whole activation, as the conflict rule
  // looks at every active task for every candidate. The table keeps the tasks
  // alive meanwhile, so plain pointers do.
  std::lock_guard<std::mutex> table(mTableMutex);
  auto entry = [&](TaskHandle handle) { return handle < mTasks.size() ? mTasks[handle].get() : nullptr; };
  ActiveTasks running{};
  for (unsigned slot = 0; slot < kActiveSlotCount; ++slot) running[slot] = entry(mActiveSlots[slot]);
  for (unsigned slot = 0; slot < kActiveSlotCount; ++slot) {
    if (mActiveSlots[slot] != kNoTask) continue;
    bool placed = false;
    for (auto it = mPending.begin(); it != mPending.end();) {
      RVNTask* candidate = entry(*it);
      if (candidate == nullptr) {
        it = mPending.erase(it);
        continue;
      }
      if (CanActivateTask(*candidate, running)) {
        mActiveSlots[slot] = *it;
        running[slot] = candidate;
        mPending.erase(it);
        candidate->inPendingQueue = false;
        candidate->stage.store(0);
        candidate->active.store(true);
        placed = true;
        break;
      }
      ++it;
    }
    if (!placed) return;
  }
}

bool RVNTaskManager::CanActivateTask(const RVNTask& candidate, const ActiveTasks& running) {
  for (unsigned slot = 0; slot < kActiveSlotCount; ++slot) {
    if (mActiveSlots[slot] == kNoTask) continue;
    const RVNTask* active = running[slot];
    if (active == nullptr) return false;
    if (!IsBranchKind(active->Kind()) || !IsBranchKind(candidate.Kind())) continue;
    if (active->branch.load() == candidate.branch.load()) return false;
    const bool switching = active->Kind() == ERVNTaskType_SwitchBranchDownload ||
                           active->Kind() == ERVNTaskType_SwitchBranchInstall;
    if (switching && active->targetBranch == candidate.branch.load()) return false;
  }
  return true;
}

void RVNTaskManager::CompleteTask(TaskHandle handle) {
  std::lock_guard<std::mutex> completed(mCompletedMutex);
  mCompleted.push_back(handle);
  // Already set, it is cleared only under this mutex before the list is read.
  if (!mCallbackEvent.IsSet()) mCallbackEvent.Set();
}

void RVNTaskManager::DispatchCallbacks() {
  tTaskThreadOf = this;
  for (;;) {
    if (mSchedulerExited.load()) {
      // These get no callback now: their waiters need not wait for the
      // manager's destruction.
      std::deque<TaskHandle> left;
      {
        std::lock_guard<std::mutex> completed(mCompletedMutex);
        left.swap(mCompleted);
      }
      for (TaskHandle handle : left) {
        if (std::shared_ptr<RVNTask> task = GetTask(handle)) task->SignalDone();
      }
      return;
    }
    TaskHandle handle = kNoTask;
    {
      std::lock_guard<std::mutex> completed(mCompletedMutex);
      if (!mCompleted.empty()) {
        handle = mCompleted.front();
        mCompleted.pop_front();
      }
    }
    if (handle == kNoTask) {
      mCallbackEvent.Wait();
      std::lock_guard<std::mutex> completed(mCompletedMutex);
      mCallbackEvent.Reset();
      continue;
    }
    std::shared_ptr<RVNTask> task = GetTask(handle);
    if (!task) continue;
    if (task->callback != nullptr) {
      try {
        task->callback(handle, task->Status(), task->userData);
      } catch (...) {
        LogCaught("Dispatch Callbacks");
        // A host's exception must not end this thread, and the process with it.
      }
      if (tTaskThreadOf != this) return;  // the callback destroyed the manager
    }
    task->SignalDone();
    bool emptied = false;
    {
      std::lock_guard<std::mutex> table(mTableMutex);
      if (handle < mTasks.size() && mTasks[handle] == task) {
        mTasks[handle].reset();
        emptied = true;
      }
    }
    if (emptied) {
      std::lock_guard<std::mutex> freeList(mFreeListMutex);
      mFreeHandles.push_back(handle);
    }
    task.reset();  // the task is destroyed here unless someone still holds it
  }
}

void RVNTaskManager::Wait(TaskHandle handle) {
  if (handle == kNoTask) return;
  // On the scheduler or the callback thread the task waited for needs this
  // very thread to end.
  if (tTaskThreadOf == this) return;
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (task && !task->IsDone()) task->doneEvent.Wait();
}

EProductErrorCode RVNTaskManager::SetAbort(TaskHandle handle) {
  EProductErrorCode valid = EProductErrorCode_Success;
  std::shared_ptr<RVNTask> task = ValidTask("Set Abort", handle, valid);
  if (!task) return valid;
  {
    // Activation moves a task out of the queue and sets its active flag under
    // this mutex, so the two tests below see one consistent state.
    std::lock_guard<std::mutex> pending(mPendingMutex);
    if (task->active.load()) {
      task->aborted.store(true);
      task->paused.store(false);
    } else if (task->inPendingQueue) {
      // Its own mark, not the handle's presence in the queue: once this task
      // has left the queue, its handle there may already name a newer task.
      auto it = std::find(mPending.begin(), mPending.end(), handle);
      if (it != mPending.end()) {
        mPending.erase(it);
        task->inPendingQueue = false;
        task->aborted.store(true);
        // Reported as aborted, like an active task: callers wait for 32.
        task->SetStatus(EProductErrorCode_Aborted);
        // The scheduler ends it at once, on its own thread, where the end
        // hooks run.
        mAbortedPending.emplace_back(handle, task);
      }
    }
    mWakeEvent.Set();
  }
  return EProductErrorCode_Success;
}

void RVNTaskManager::AbortAllTasks() {
  size_t size;
  {
    std::lock_guard<std::mutex> table(mTableMutex);
    size = mTasks.size();
  }
  for (size_t index = 0; index < size; ++index) {
    std::shared_ptr<RVNTask> task = GetTask(static_cast<TaskHandle>(index));
    if (task && !task->IsDone()) SetAbort(static_cast<TaskHandle>(index));
  }
}

}  // namespace Rovanel
