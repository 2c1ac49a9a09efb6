#pragma once
// The worker behind each task kind, in one place. A submitter of
// ProductManager fills a TaskOrder; CreateTaskOfKind makes the task of the
// kind's worker, writes its handle, prepares it and runs the worker's set-up.
// The submitter then logs the task and queues it.

#include <cstdint>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "tasks/RVNTaskManager.h"

namespace Rovanel {

// Everything a submitter hands on; each kind reads its own fields.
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

// A kind whose worker is not part of the library yet is queued like any
// other and ends with 45 and "<kind> task is not available" on record.
// kNoTask when the task could not be made (out of memory); the handle out is
// written as soon as the task exists.
TaskHandle CreateTaskOfKind(RVNTaskManager& manager, const TaskOrder& order, TaskHandle& handleOut);

}  // namespace Rovanel
