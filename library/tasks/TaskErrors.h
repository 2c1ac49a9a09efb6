#pragma once
// What failed and where, recorded on a task: the dotted ExtendedErrorCode
// "1.<code>.<detail>.<kind>.<source file>.<line>" and optional free text.
// A failing step returns the result of SetTaskErrorInfo, which is the code given.

#include <string>

#include "ProductErrorCodes.h"

namespace Rovanel {

// The number that names the reporting source in an ExtendedErrorCode.
enum SourceFileId : int {
  SourceFile_TaskManager = 0,          // the scheduler itself (a step that could not run)
  SourceFile_RestRequest = 1,          // REST request layer
  SourceFile_ProductManager = 3,       // ProductManager's exported members
  SourceFile_CatalogueSupport = 4,     // chunk codec, catalogue JSON, requests, deltas, shared steps
  SourceFile_EntitlementCache = 5,
  SourceFile_UserSession = 6,          // used by AuthWorker
  SourceFile_DownloadWorker = 7,
  SourceFile_ProductWorker = 9,
  SourceFile_RVNFile = 11,             // file operations, pack files, file-hash cache
  SourceFile_InstallState = 12,        // ProductManager's private implementation
  SourceFile_TransferEngine = 13,      // chunk transfer and patches of a download
};

// Code, kind and source file in signed decimal; detail and line unsigned.
std::string BuildExtendedErrorCode(EProductErrorCode code, unsigned detail, ERVNTaskType kind, int sourceFileId,
                                   unsigned line);

// RVNTaskManager::SetErrorInfo on the current task manager; without one the
// handle can only be invalid: its validation line is written and nothing is
// recorded. Returns code.
EProductErrorCode SetTaskErrorInfo(TaskHandle handle, EProductErrorCode code, unsigned detail, int sourceFileId,
                                   unsigned line, const char* info);

// The task's paused / aborted flag on the current task manager; false for no
// task and when there is no task manager. No log line.
bool TaskIsPaused(TaskHandle handle);
bool TaskIsAborted(TaskHandle handle);

// The pack-file layer's error callback. context, when not null, points to the
// TaskHandle of the task whose state is being loaded or saved.
typedef void (*DataCacheErrorCallback)(const char* extendedErrorCode, const char* message, void* context);
void ReportDataCacheError(const char* extendedErrorCode, const char* message, void* context);

// The Warning line of a failed handle validation (47, 48 or 49).
void LogInvalidTaskHandle(const char* label, TaskHandle handle, EProductErrorCode result);

}  // namespace Rovanel
