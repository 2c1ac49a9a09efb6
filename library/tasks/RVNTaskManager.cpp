#include "tasks/RVNTaskManager.h"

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

}  // namespace

RVNTaskManager* RVNTaskManager::GetInstance() { return gInstance.load(std::memory_order_acquire); }

void RVNTaskManager::CreateInstance() {
  if (GetInstance() != nullptr) return;
  RVNTaskManager* manager = nullptr;
  try {
    manager = LibNew<RVNTaskManager>();
  } catch (const std::exception&) {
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
  }
  if (mCallbackThread.joinable()) {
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
  if (handle >= mTasks.size()) return nullptr;
  return mTasks[handle];
}

std::shared_ptr<RVNTask> RVNTaskManager::GetTaskAndSize(TaskHandle handle, size_t& size) {
  std::lock_guard<std::mutex> table(mTableMutex);
  size = mTasks.size();
  if (handle >= size) return nullptr;
  return mTasks[handle];
}

void RVNTaskManager::InitTask(TaskHandle handle, TaskCallback callback, void* userData, uint64_t product) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (!task) return;
  task->doneEvent.Reset();
  task->callback = callback;
  task->userData = userData;
  task->SetStatus(EProductErrorCode_Pending);
  if (product == 0) {
    DefaultProductFunction defaultProduct = gDefaultProduct.load();
    product = defaultProduct != nullptr ? defaultProduct() : 0;
  }
  task->product = product;
  auto count = mStageCounts.find(task->kind);
  task->stageCount = count != mStageCounts.end() ? count->second : 1;
}

EProductErrorCode RVNTaskManager::QueueTask(TaskHandle handle) {
  if (mStop.load()) {
    std::shared_ptr<RVNTask> dropped;
    {
      std::lock_guard<std::mutex> table(mTableMutex);
      if (handle < mTasks.size()) dropped = std::move(mTasks[handle]);
    }
    // No callback will follow: release anyone already in Wait.
    if (dropped) dropped->SignalDone();
    return EProductErrorCode_InvalidTask;
  }
  // A handle that holds no task (a failed CreateTask) is refused, not queued.
  if (!GetTask(handle)) return EProductErrorCode_InvalidTask;
  std::lock_guard<std::mutex> pending(mPendingMutex);
  mPending.push_back(handle);
  mWakeEvent.Set();
  return EProductErrorCode_Success;
}

void RVNTaskManager::ReleaseTaskHandle(TaskHandle handle) {
  std::shared_ptr<RVNTask> dropped;
  {
    std::lock_guard<std::mutex> table(mTableMutex);
    // Only indices the table has; a stray 0xFFFFFFFF would make the next task
    // grow the table to four billion entries.
    if (handle >= mTasks.size()) return;
    dropped = std::move(mTasks[handle]);
  }
  if (dropped) dropped->SignalDone();
  std::lock_guard<std::mutex> freeList(mFreeListMutex);
  // Released twice, a handle would later be given to two tasks at once.
  if (std::find(mFreeHandles.begin(), mFreeHandles.end(), handle) == mFreeHandles.end())
    mFreeHandles.push_back(handle);
}

EProductErrorCode RVNTaskManager::ValidateTaskHandle(const char* label, TaskHandle handle) {
  size_t size = 0;
  std::shared_ptr<RVNTask> task = GetTaskAndSize(handle, size);
  EProductErrorCode result = EProductErrorCode_Success;
  if (handle == kNoTask)
    result = EProductErrorCode_InvalidTaskHandle;
  else if (handle >= size)
    result = EProductErrorCode_TaskHandleOutOfRange;
  else if (!task || task->IsDone())
    result = EProductErrorCode_InvalidTask;
  if (result != EProductErrorCode_Success) LogInvalidTaskHandle(label, handle, result);
  return result;
}

bool RVNTaskManager::IsTaskValid(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task && !task->IsDone();
}

void RVNTaskManager::StartThreads() {
  if (mScheduler.joinable() || mCallbackThread.joinable()) return;  // never started twice
  mWakeEvent.Reset();
  mCallbackEvent.Reset();
  mScheduler = std::thread([this] { ExecuteTasks(); });
  mCallbackThread = std::thread([this] { DispatchCallbacks(); });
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
  for (;;) {
    if (mStop.load()) {
      mSchedulerExited.store(true);
      std::lock_guard<std::mutex> completed(mCompletedMutex);
      mCallbackEvent.Set();
      return;
    }
    ActivatePendingTasks();
    bool busy = false;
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
  std::shared_ptr<RVNTask> task;
  if (ValidateTaskHandle("Execute Task", handle) != EProductErrorCode_Success || !(task = GetTask(handle))) {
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
        EndTask(slot, handle, *task);
      }
    }
    return true;
  }
  if (status == EProductErrorCode_Pending || (status == EProductErrorCode_TimedOut && task->paused.load())) {
    return true;
  }
  EndTask(slot, handle, *task);
  return true;
}

void RVNTaskManager::EndTask(unsigned slot, TaskHandle handle, RVNTask& task) {
  try {
    task.OnTaskEnd(task.Status());
  } catch (...) {
    // Clean-up that throws must not keep the task from its callback.
  }
  if (RemoveTaskRequestsFunction remove = gRemoveTaskRequests.load()) remove(handle);
  CompleteTask(handle);
  ClearSlot(slot, handle);
}

void RVNTaskManager::ActivatePendingTasks() {
  std::lock_guard<std::mutex> slots(mActiveSlotMutex);
  std::lock_guard<std::mutex> pending(mPendingMutex);
  for (unsigned slot = 0; slot < kActiveSlotCount; ++slot) {
    if (mActiveSlots[slot] != kNoTask) continue;
    bool placed = false;
    for (auto it = mPending.begin(); it != mPending.end();) {
      std::shared_ptr<RVNTask> candidate = GetTask(*it);
      if (!candidate) {
        it = mPending.erase(it);
        continue;
      }
      if (CanActivateTask(*candidate)) {
        mActiveSlots[slot] = *it;
        mPending.erase(it);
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

bool RVNTaskManager::CanActivateTask(const RVNTask& candidate) {
  for (TaskHandle handle : mActiveSlots) {
    if (handle == kNoTask) continue;
    std::shared_ptr<RVNTask> running = GetTask(handle);
    if (!running) return false;
    if (!IsBranchKind(running->kind) || !IsBranchKind(candidate.kind)) continue;
    if (running->branch == candidate.branch) return false;
    const bool switching =
        running->kind == ERVNTaskType_SwitchBranchDownload || running->kind == ERVNTaskType_SwitchBranchInstall;
    if (switching && running->targetBranch == candidate.branch) return false;
  }
  return true;
}

void RVNTaskManager::CompleteTask(TaskHandle handle) {
  std::lock_guard<std::mutex> completed(mCompletedMutex);
  mCompleted.push_back(handle);
  mCallbackEvent.Set();
}

void RVNTaskManager::DispatchCallbacks() {
  for (;;) {
    if (mSchedulerExited.load()) return;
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
    if (task) {
      if (task->callback != nullptr) task->callback(handle, task->Status(), task->userData);
      task->SignalDone();
    }
    {
      std::lock_guard<std::mutex> table(mTableMutex);
      if (handle < mTasks.size() && mTasks[handle] == task) mTasks[handle].reset();
    }
    {
      std::lock_guard<std::mutex> freeList(mFreeListMutex);
      mFreeHandles.push_back(handle);
    }
    task.reset();  // the task is destroyed here unless someone still holds it
  }
}

void RVNTaskManager::Wait(TaskHandle handle) {
  if (handle == kNoTask) return;
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (task && !task->IsDone()) task->doneEvent.Wait();
}

EProductErrorCode RVNTaskManager::SetAbort(TaskHandle handle) {
  const EProductErrorCode valid = ValidateTaskHandle("Set Abort", handle);
  if (valid != EProductErrorCode_Success) return valid;
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (!task) return EProductErrorCode_Success;
  {
    // Activation moves a task out of the queue and sets its active flag under
    // this mutex, so the two tests below see one consistent state.
    std::lock_guard<std::mutex> pending(mPendingMutex);
    if (task->active.load()) {
      task->aborted.store(true);
      task->paused.store(false);
    } else {
      auto it = std::find(mPending.begin(), mPending.end(), handle);
      if (it != mPending.end()) {
        mPending.erase(it);
        task->aborted.store(true);
        // Reported as aborted, like an active task: callers wait for 32.
        task->SetStatus(EProductErrorCode_Aborted);
        CompleteTask(handle);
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
