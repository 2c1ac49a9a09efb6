/*
 * Turns a failure into a dotted code, writes it to the log and keeps it on the task.
 * SetTaskErrorInfo finds the current manager, whose SetErrorInfo validates the handle, builds the
 * code and passes it to SetExtendedErrorInfo. The pack-file callback brings a finished code and
 * joins at that last step. The task's errorText and errorList are shared between threads and are
 * used here under mDataMutex. The text holds the latest code, while the list holds just the errors
 * that came with free text, which GetTaskErrorList copies out.
 */
#include "tasks/TaskErrors.h"

#include <cstdio>
#include <cstring>

#include "Logger.h"
#include "ProductManager.h"
#include "core/LoggerInternal.h"
#include "core/TextCopy.h"
#include "tasks/RVNTaskManager.h"

namespace Rovanel {

std::string BuildExtendedErrorCode(EProductErrorCode code, unsigned detail, ERVNTaskType kind, int sourceFileId,
                                   unsigned line) {
  // The longest result is 59 characters plus the terminator: "1", five dots, three signed fields
  // of up to 11 characters and two unsigned ones of up to 10.
  char text[96];
  std::snprintf(text, sizeof text, "1.%d.%u.%d.%d.%u", static_cast<int>(code), detail, static_cast<int>(kind),
                sourceFileId, line);
  return text;
}

void LogInvalidTaskHandle(const char* label, TaskHandle handle, EProductErrorCode result) {
  const char* message = nullptr;
  switch (result) {
    case EProductErrorCode_InvalidTaskHandle:
      message = "Invalid Task Handle for Asynchronous Operation. Attempting to run a non active task.";
      break;
    case EProductErrorCode_TaskHandleOutOfRange:
      message = "Task Handle is Out Of Range in Tasks List";
      break;
    // Covers InvalidTask, the result for a handle within the table whose entry has been released.
    default:
      message = "Invalid Task";
      break;
  }
  // Building a std::string from a null pointer is undefined, so a missing label becomes empty
  // text.
  std::string category(label != nullptr ? label : "");
  category += " - Error for task handle - ";
  category += std::to_string(handle);
  Logger::Log(category.c_str(), message, Logger::Warning);
}

EProductErrorCode SetTaskErrorInfo(TaskHandle handle, EProductErrorCode code, unsigned detail, int sourceFileId,
                                   unsigned line, const char* info) {
  if (RVNTaskManager* manager = RVNTaskManager::GetInstance())
    return manager->SetErrorInfo(handle, code, detail, sourceFileId, line, info);
  // No task manager, so no task table: every handle fails validation.
  LogInvalidTaskHandle("Set Error Info", handle,
                       handle == kNoTask ? EProductErrorCode_InvalidTaskHandle
                                         : EProductErrorCode_TaskHandleOutOfRange);
  // The caller's own code goes back, not the validation result, so a failing step can return this
  // call directly with or without a manager.
  return code;
}

bool TaskIsPaused(TaskHandle handle) {
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  return manager != nullptr && manager->IsTaskPaused(handle);
}

bool TaskIsAborted(TaskHandle handle) {
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  return manager != nullptr && manager->IsTaskAborted(handle);
}

void ReportDataCacheError(const char* extendedErrorCode, const char* message, void* context) {
  // Without a context there is no task to record on, so the error goes to the log alone.
  if (context == nullptr) {
    LogUnfiltered("Extended Error", extendedErrorCode, Logger::Warning);
    if (message != nullptr) LogUnfiltered("Additional Info", message, Logger::Warning);
    return;
  }
  // The pointer is read as a TaskHandle during the call, so it must point to a variable of exactly
  // that type that is still alive.
  const TaskHandle handle = *static_cast<const TaskHandle*>(context);
  RVNTaskManager* manager = RVNTaskManager::GetInstance();
  if (manager == nullptr) {
    LogInvalidTaskHandle("Set Error Info", handle,
                         handle == kNoTask ? EProductErrorCode_InvalidTaskHandle
                                           : EProductErrorCode_TaskHandleOutOfRange);
    return;
  }
  EProductErrorCode valid = EProductErrorCode_Success;
  if (std::shared_ptr<RVNTask> task = manager->ValidTask("Set Error Info", handle, valid))
    manager->SetExtendedErrorInfo(*task, extendedErrorCode, message);
}

// Returns code even when the handle is refused, in which case only the validation line is logged.
// The task itself supplies the kind field of the dotted text.
EProductErrorCode RVNTaskManager::SetErrorInfo(TaskHandle handle, EProductErrorCode code, unsigned detail,
                                               int sourceFileId, unsigned line, const char* info) {
  EProductErrorCode valid = EProductErrorCode_Success;
  std::shared_ptr<RVNTask> task = ValidTask("Set Error Info", handle, valid);
  if (!task) return code;
  const std::string text = BuildExtendedErrorCode(code, detail, task->Kind(), sourceFileId, line);
  const char* description = ProductManager::GetErrorDescription(code);
  Logger::Log("Error Description", description != nullptr ? description : "", Logger::Warning);
  SetExtendedErrorInfo(*task, text.c_str(), info);
  return code;
}

// Logs before taking mDataMutex, so the lock is not held while log lines are written.
void RVNTaskManager::SetExtendedErrorInfo(RVNTask& task, const char* extendedErrorCode, const char* info) {
  // Assigning a null pointer to errorText would be undefined, hence the empty text.
  const char* text = extendedErrorCode != nullptr ? extendedErrorCode : "";
  LogUnfiltered("Extended Error", text, Logger::Warning);
  if (info != nullptr) LogUnfiltered("Additional Info", info, Logger::Warning);
  std::lock_guard<std::mutex> data(mDataMutex);
  task.errorText = text;
  // Errors without info replace errorText but add no pair, so the last code in the text need not
  // be in the list.
  if (info != nullptr) task.errorList.emplace_back(text, info);
}

// Runs its checks before the first copy, so false means that no buffer was written. Slots beyond
// the last pair stay as they were.
bool RVNTaskManager::GetTaskErrorList(TaskHandle handle, char** texts, const unsigned* textSizes, char** infos,
                                      const unsigned* infoSizes, unsigned slots) {
  std::shared_ptr<RVNTask> task = LiveTask(handle);
  if (!task) return false;
  std::lock_guard<std::mutex> data(mDataMutex);
  // The list may have grown since the caller read error_count; it then has to ask again with more
  // slots.
  if (slots < task->errorList.size()) return false;
  // With no errors recorded the arrays are not read and may be null; the answer is then true.
  if (!task->errorList.empty() &&
      (texts == nullptr || textSizes == nullptr || infos == nullptr || infoSizes == nullptr))
    return false;
  for (size_t i = 0; i < task->errorList.size(); ++i) {
    // Cut to the caller's room (a zero-sized buffer is left alone).
    CopyTextBounded(task->errorList[i].first, texts[i], textSizes[i], TextOverflow::Cut);
    CopyTextBounded(task->errorList[i].second, infos[i], infoSizes[i], TextOverflow::Cut);
  }
  return true;
}

}  // namespace Rovanel
