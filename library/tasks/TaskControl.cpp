// Control of queued and running tasks, and the queries callers and workers
// make on them. Validating operations log a bad handle; the silent ones answer
// a neutral value.

#include <algorithm>
#include <cstring>

#include "Logger.h"
#include "core/TextCopy.h"
#include "tasks/RVNTaskManager.h"

namespace Rovanel {

// Nothing is logged for a handle that GetTask does not know: the result is null and no field has
// been written, so the caller must test it before going on. Otherwise the shared pointer lets the
// caller finish the set-up on the same task without a second lookup.
std::shared_ptr<RVNTask> RVNTaskManager::PrepareTask(TaskHandle handle, ERVNTaskType kind, TaskCallback callback,
                                                     void* userData, uint64_t product) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (!task) return nullptr;
  task->kind = kind;
  InitTask(*task, callback, userData, product);
  return task;
}

// Works as PrepareTask does, but also stores the branch before InitTask. PrepareTask does not
// write branch itself, so an operation that concerns a branch has to come through here.
std::shared_ptr<RVNTask> RVNTaskManager::PrepareBranchTask(TaskHandle handle, ERVNTaskType kind, uint64_t branch,
                                                           TaskCallback callback, void* userData,
                                                           uint64_t product) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  if (!task) return nullptr;
  task->kind = kind;
  task->branch = branch;
  InitTask(*task, callback, userData, product);
  return task;
}

// Sets a flag and does not wait for the worker to notice it. The flag and the stopwatch change
// together under pauseMutex, which Resume takes too. Without the lock, a Resume between the two
// steps could clear the flag first and leave the stopwatch stopped on a task that no longer counts
// as paused.
EProductErrorCode RVNTaskManager::Pause(TaskHandle handle) {
  EProductErrorCode valid = EProductErrorCode_Success;
  std::shared_ptr<RVNTask> task = ValidTask("Pause", handle, valid);
  if (!task) return valid;
  std::lock_guard<std::mutex> control(task->pauseMutex);
  task->paused.store(true);
  if (IsTimedKind(task->Kind())) task->timer.PauseStopwatch();
  return valid;
}

// Uses LiveTask and returns nothing, so unlike Pause it gives the caller no sign that the handle
// was refused.
void RVNTaskManager::Resume(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = LiveTask(handle);
  if (!task) return;
  {
    std::lock_guard<std::mutex> control(task->pauseMutex);
    // Only a paused task changes. Its stopwatch restarts whenever it is
    // stopped: also one its worker had not started yet, which then runs from
    // here until the worker's TaskTimer::Start begins it afresh.
    if (!task->paused.exchange(false)) return;
    // The same kind test as in Pause, so that a stopwatch is restarted here only for the kinds
    // whose stopwatch Pause stops.
    if (IsTimedKind(task->Kind())) task->timer.ResumeStopwatch();
  }
  // Reached only when the flag really went from paused to running. The block above has ended by
  // now, so the scheduler is woken without pauseMutex held.
  WakeScheduler();
}

// Puts a waiting task at the head of the queue: with 4, 7, 9 pending, moving 9 gives 9, 4, 7. True
// means that the handle was valid, not that anything moved; a task that is not waiting also
// answers true.
bool RVNTaskManager::MoveTask(TaskHandle handle) {
  EProductErrorCode valid = EProductErrorCode_Success;
  std::shared_ptr<RVNTask> task = ValidTask("Move Task", handle, valid);
  if (!task) return false;
  std::lock_guard<std::mutex> pending(mPendingMutex);
  // Read under mPendingMutex, so the flag and the queue searched next belong to the same moment.
  if (!task->inPendingQueue) return true;
  auto it = std::find(mPending.begin(), mPending.end(), handle);
  if (it != mPending.end()) {
    // The erase comes first because push_front would invalidate the iterator. The lock spans both
    // steps, so no other holder of it sees the queue without the handle.
    mPending.erase(it);
    mPending.push_front(handle);
  }
  return true;
}

// False also stands for an unknown handle, so it does not prove that the task exists and is
// running. IsTaskAborted answers in the same way.
bool RVNTaskManager::IsTaskPaused(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task && task->paused.load();
}

bool RVNTaskManager::IsTaskAborted(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task && task->aborted.load();
}

// True only for a task found in the pending queue. The position counts from 1: with 4, 7, 9
// pending, handle 7 is at offset 1 and gets position 2. For a valid task that is not waiting, the
// result is false but active is still filled in, so callers should look at it then too. A refused
// handle leaves both outputs untouched.
bool RVNTaskManager::GetStatus(TaskHandle handle, bool& active, unsigned& position) {
  EProductErrorCode valid = EProductErrorCode_Success;
  std::shared_ptr<RVNTask> task = ValidTask("Get Status", handle, valid);
  if (!task) return false;
  active = task->active.load();
  // Set before the queue is examined, so that both false returns below leave the "no position"
  // value behind.
  position = 0xFFFFFFFFu;
  std::lock_guard<std::mutex> pending(mPendingMutex);
  if (!task->inPendingQueue) return false;
  auto it = std::find(mPending.begin(), mPending.end(), handle);
  if (it == mPending.end()) return false;
  position = static_cast<unsigned>(it - mPending.begin()) + 1;
  return true;
}

// Looks the task up with LiveTask and writes its own warning, whose text also covers a task that
// is not running. Callers must be ready for kNoStage as an answer.
unsigned RVNTaskManager::GetCurrentWorkUnitStage(TaskHandle handle) {
  if (std::shared_ptr<RVNTask> task = LiveTask(handle)) return task->stage.load();
  const std::string message =
      "Error: Invalid task handle " + std::to_string(handle) + " or task is not currently running";
  Logger::Log("Get Current Work Unit Stage", message.c_str(), Logger::Warning);
  return kNoStage;
}

// mDataMutex is the one lock for the current file, both replies and the error data. Holding it
// here keeps GetCurrentFileSpec from copying a half-assigned specification.
EProductErrorCode RVNTaskManager::SetCurrentFileID(TaskHandle handle, const FileSpecification& file) {
  EProductErrorCode valid = EProductErrorCode_Success;
  if (std::shared_ptr<RVNTask> task = ValidTask("Set Current File ID", handle, valid)) {
    std::lock_guard<std::mutex> data(mDataMutex);
    task->currentFile = file;
  }
  return valid;
}

// Without a live task, out keeps its old contents and nothing reports this, so the caller should
// initialise it first.
void RVNTaskManager::GetCurrentFileSpec(TaskHandle handle, FileSpecification& out) {
  if (std::shared_ptr<RVNTask> task = LiveTask(handle)) {
    std::lock_guard<std::mutex> data(mDataMutex);
    out = task->currentFile;
  }
}

// Copies the bytes, so the caller may release its buffers on return. Each reply is replaced as a
// whole and independently of the other. A null pointer or a zero size keeps the earlier reply,
// which means this call cannot clear one.
void RVNTaskManager::SetHTTPResponse(TaskHandle handle, const void* first, unsigned firstSize, const void* second,
                                     unsigned secondSize) {
  std::shared_ptr<RVNTask> task = LiveTask(handle);
  if (!task) return;
  std::lock_guard<std::mutex> data(mDataMutex);
  if (first != nullptr && firstSize != 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(first);
    task->firstReply.assign(bytes, bytes + firstSize);
  }
  if (second != nullptr && secondSize != 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(second);
    task->secondReply.assign(bytes, bytes + secondSize);
  }
}

// The needed sizes come from GetTaskParams. A 100-byte reply leaves a 64-byte buffer unchanged,
// while a 64-byte reply just fits. Nothing is returned to tell the cases apart, and the lock is
// not held between the two calls, so a reply can change size in between.
void RVNTaskManager::GetHTTPResponse(TaskHandle handle, void* first, unsigned firstSize, void* second,
                                     unsigned secondSize) {
  std::shared_ptr<RVNTask> task = LiveTask(handle);
  if (!task) return;
  std::lock_guard<std::mutex> data(mDataMutex);
  // A buffer that does not fit is not copied at all.
  if (first != nullptr && firstSize != 0 && task->firstReply.size() <= firstSize && !task->firstReply.empty())
    std::memcpy(first, task->firstReply.data(), task->firstReply.size());
  // Judged apart from the first buffer, so one reply may be copied and the other not. The empty
  // test avoids calling memcpy with the possibly null data() of an empty vector.
  if (second != nullptr && secondSize != 0 && task->secondReply.size() <= secondSize && !task->secondReply.empty())
    std::memcpy(second, task->secondReply.data(), task->secondReply.size());
}

// Leaves out untouched when there is no live task.
void RVNTaskManager::GetTaskParams(TaskHandle handle, RVNTaskParams& out) {
  std::shared_ptr<RVNTask> task = LiveTask(handle);
  if (!task) return;
  out.total = task->timer.Total();
  out.product_id = task->product.load();
  out.branch_id = task->branch.load();
  out.value_c = task->valueC.load();
  out.value_d = task->valueD.load();
  out.task_type = static_cast<uint32_t>(task->Kind());
  // From here on, sizes, text and count are read under one lock and agree with each other. The
  // values above are read one at a time before it and may be slightly older.
  std::lock_guard<std::mutex> data(mDataMutex);
  out.first_reply_size = static_cast<uint32_t>(task->firstReply.size());
  out.second_reply_size = static_cast<uint32_t>(task->secondReply.size());
  CopyTextBounded(out.error_text, task->errorText, TextOverflow::Cut);
  // The number of slots GetTaskErrorList will need, as long as no further error is recorded in
  // between.
  out.error_count = static_cast<uint32_t>(task->errorList.size());
  out.flag = task->resultFlag.load();
}

// This getter and the ones down to GetAverageSpeed read the task's timer and take no lock here.
// Their zero can be a real value or mean that there is no such task.
float RVNTaskManager::GetProgress(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task ? task->timer.GetPercent() : 0.0f;
}

uint64_t RVNTaskManager::GetProgressBytes(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task ? task->timer.Processed() : 0;
}

uint64_t RVNTaskManager::GetTotalSize(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task ? task->timer.Total() : 0;
}

uint64_t RVNTaskManager::GetBytesRemaining(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task ? task->timer.Total() - task->timer.Processed() : 0;
}

uint64_t RVNTaskManager::GetTimeRemaining(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task ? task->timer.SecondsLeft() : 0;
}

uint64_t RVNTaskManager::GetAverageSpeed(TaskHandle handle) {
  std::shared_ptr<RVNTask> task = GetTask(handle);
  return task ? task->timer.AverageSpeed() : 0;
}

// Zero bytes succeed before the handle is looked at, so a bad handle then gives neither an error
// code nor a log line.
EProductErrorCode RVNTaskManager::AddProgressBytes(TaskHandle handle, uint64_t bytes) {
  if (bytes == 0) return EProductErrorCode_Success;
  EProductErrorCode valid = EProductErrorCode_Success;
  if (std::shared_ptr<RVNTask> task = ValidTask("Add Progress Bytes", handle, valid)) task->timer.AddBytes(bytes);
  return valid;
}

// Has no shortcut for zero, so the handle is validated whatever the amount.
EProductErrorCode RVNTaskManager::SubtractProgressBytes(TaskHandle handle, uint64_t bytes) {
  EProductErrorCode valid = EProductErrorCode_Success;
  if (std::shared_ptr<RVNTask> task = ValidTask("Subtract Progress Bytes", handle, valid)) task->timer.SubtractBytes(bytes);
  return valid;
}

EProductErrorCode RVNTaskManager::SetProgressBytes(TaskHandle handle, uint64_t bytes) {
  EProductErrorCode valid = EProductErrorCode_Success;
  if (std::shared_ptr<RVNTask> task = ValidTask("Set Progress Bytes", handle, valid)) task->timer.SetProcessed(bytes);
  return valid;
}

// Hands the value to the timer as one speed sample; it does not write a speed that GetAverageSpeed
// would simply return.
EProductErrorCode RVNTaskManager::SetSpeed(TaskHandle handle, uint64_t bytesPerSecond) {
  EProductErrorCode valid = EProductErrorCode_Success;
  if (std::shared_ptr<RVNTask> task = ValidTask("Set Speed", handle, valid)) task->timer.AddSpeedSample(bytesPerSecond);
  return valid;
}

}  // namespace Rovanel
