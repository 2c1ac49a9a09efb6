#pragma once
// The worker behind each task kind, in one table. A ProductManager submitter
// makes the task of its kind's worker (CreateTaskOfKind), has the task
// manager's submit operation for the kind fill it (RVNTaskManager::Add*Task,
// defined with the table in TaskKinds.cpp, since they run the workers'
// set-up), then queues it.

#include <cstdint>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "tasks/RVNTaskManager.h"

namespace Rovanel {

// What a submit operation hands to its worker's set-up; each kind reads its
// own fields.
struct TaskOrder {
  ERVNTaskType kind = ERVNTaskType_Invalid;
  TaskCallback callback = nullptr;
  void* userData = nullptr;
  uint64_t product = 0;  // 0: the default product
  uint64_t branch = 0;   // the task's branch field
  uint64_t targetBranch = 0;  // the switch kinds: the branch switched to
  // sign-in
  const char* userName = nullptr;
  const char* password = nullptr;
  const char* deviceCode = nullptr;
  const char* accessToken = nullptr;
  // downloads, checks, branch information
  const DownloadBranchParams* download = nullptr;
  bool preload = false;
  CoreFilters filters;
  bool loadBuildTrees = false;
  const char* url = nullptr;
  const char* folder = nullptr;
  // reports and service requests
  uint64_t errorCode = 0;
  const HTTPRequestNameValuePair* pairs = nullptr;
  unsigned pairCount = 0;
  const char** texts = nullptr;
  unsigned textCount = 0;
  const char* endpoint = nullptr;
  EHTTPRequestType requestType = HTTPRequestType_POST;
  bool userServiceBase = false;
  uint64_t clientApiKey = 0;
  bool noAccessToken = false;
};

// A new task of the kind's worker; kNoTask when memory ran out. A kind whose
// worker is not part of the library is queued like any other and ends with
// 45 and "<kind> task is not available" on record.
TaskHandle CreateTaskOfKind(RVNTaskManager& manager, ERVNTaskType kind);

}  // namespace Rovanel
