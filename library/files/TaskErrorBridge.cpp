/*
 * Passes error records, task state queries and progress counts on to the task engine, casting
 * plain integers to its enums and guarding timer pointers against null.
 */
#include "files/TaskErrorBridge.h"

#include "tasks/TaskErrors.h"
#include "tasks/TaskTimer.h"

namespace Rovanel {

EProductErrorCode RecordTaskError(TaskHandle task, EProductErrorCode code, unsigned detail, int sourceFileId,
                                  unsigned line, const char* info) {
  return SetTaskErrorInfo(task, code, detail, sourceFileId, line, info);
}

std::string MakeExtendedErrorCode(int32_t code, unsigned detail, int32_t kind, int32_t sourceFileId, unsigned line) {
  // Both enums have int32_t as their underlying type, so the casts keep a number without an
  // enumerator unchanged.
  return BuildExtendedErrorCode(static_cast<EProductErrorCode>(code), detail, static_cast<ERVNTaskType>(kind),
                                sourceFileId, line);
}

bool IsTaskPausedByHandle(TaskHandle task) { return TaskIsPaused(task); }
bool IsTaskAbortedByHandle(TaskHandle task) { return TaskIsAborted(task); }

void TimerAddBytes(TaskTimer* timer, uint64_t bytes) {
  if (timer != nullptr) timer->AddBytes(bytes);
}

void TimerAddProcessedBytes(TaskTimer* timer, uint64_t bytes) {
  // Only the scheduler thread adds bytes, so read-then-set loses nothing.
  if (timer != nullptr) timer->SetProcessed(timer->Processed() + bytes);
}

uint64_t TimerProcessedBytes(TaskTimer* timer) { return timer != nullptr ? timer->Processed() : 0; }

void TimerSetProcessedBytes(TaskTimer* timer, uint64_t bytes) {
  // Replaces the count: with 500 processed, passing 200 leaves 200, so a caller can return to a
  // value read earlier through TimerProcessedBytes.
  if (timer != nullptr) timer->SetProcessed(bytes);
}

}  // namespace Rovanel
