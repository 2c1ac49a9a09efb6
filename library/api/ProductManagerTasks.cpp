// The product manager's task members: each submitter checks the library,
// fills a TaskOrder, has the kind's task made and queues it; the queries and
// controls forward to the task manager.

#include "ProductManager.h"
#include "api/TaskKinds.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskSubmission.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// Before a sign-in with credentials or a token: the previous user's
// entitlements are saved and emptied, and a signed-in user is signed out
// with every task aborted.
void EndPreviousSession(ProductManagerImpl& impl) {
  impl.Entitlements().SaveAndClear();
  UserSession* session = UserSession::GetInstance();
  if (session == nullptr || !session->HasUserId()) return;
  UserSession::ClearCurrentUser();
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->AbortAllTasks();
}

// Creates, logs and queues; on a refusal the handle goes back and the
// handle out reads 0xFFFFFFFF.
EProductErrorCode Submit(const TaskOrder& order, TaskHandle& handleOut, const std::string* message) try {
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  if (tasks == nullptr) {
    handleOut = kNoTask;
    return EProductErrorCode_InvalidTask;  // the library is stopping
  }
  const TaskHandle handle = CreateTaskOfKind(*tasks, order, handleOut);
  if (handle == kNoTask) {
    handleOut = kNoTask;
    return EProductErrorCode_OutOfMemory;
  }
  if (message != nullptr) LogTaskAdded(*message);
  const EProductErrorCode queued = tasks->QueueTask(handle);
  if (queued == EProductErrorCode_Success) return queued;
  tasks->ReleaseTaskHandle(handle);
  handleOut = kNoTask;
  return queued;
} catch (const std::bad_alloc&) {
  handleOut = kNoTask;
  return EProductErrorCode_OutOfMemory;
} catch (...) {
  handleOut = kNoTask;
  return EProductErrorCode_GenericFailure;
}

TaskOrder Order(ERVNTaskType kind, TaskCallback callback, void* userData, uint64_t product = 0) {
  TaskOrder order;
  order.kind = kind;
  order.callback = callback;
  order.userData = userData;
  order.product = product;
  return order;
}

}  // namespace

// ---- sign-in ----

EProductErrorCode ProductManager::AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                                TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  EndPreviousSession(*mImpl);
  TaskOrder order = Order(ERVNTaskType_AuthorizeUser, callback, userData);
  order.userName = userName;
  order.password = password;
  const std::string message = TaskAddedMessage::AuthorizeUser(userName);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle,
                                                               TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  EndPreviousSession(*mImpl);
  TaskOrder order = Order(ERVNTaskType_AuthorizeUserWithAccessToken, callback, userData);
  order.accessToken = accessToken;
  const std::string message = TaskAddedMessage::AuthorizeUserWithToken();
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::AuthorizeUserOnTheDevice(const char* userName, const char* password,
                                                           const char* deviceCode, TaskHandle& handle,
                                                           TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  TaskOrder order = Order(ERVNTaskType_AuthorizeUserOnDevice, callback, userData);
  order.userName = userName;
  order.password = password;
  order.deviceCode = deviceCode;
  const std::string message = TaskAddedMessage::AuthorizeUserOnDevice(userName);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

// ---- catalogue and product tasks ----

EProductErrorCode ProductManager::RefreshEntitlements(TaskHandle& handle, TaskCallback callback,
                                                      void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  const std::string message = TaskAddedMessage::RefreshEntitlements();
  return Submit(Order(ERVNTaskType_RefreshEntitlements, callback, userData), handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData,
                                                 uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  const std::string message = TaskAddedMessage::GetProductInfo(product);
  return Submit(Order(ERVNTaskType_GetProductInfo, callback, userData, product), handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees,
                                                TaskCallback callback, void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_GetBranchInfo, callback, userData, product);
  order.branch = branch;
  order.loadBuildTrees = loadBuildTrees;
  const std::string message = TaskAddedMessage::GetBranchInfo(branch, product);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  const std::string message = TaskAddedMessage::GetClientInfo();
  return Submit(Order(ERVNTaskType_GetClientInfo, callback, userData), handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::IsBranchLatest(uint64_t branch, EDepotArchitecture architecture,
                                                 EDepotPlatform platform, EDepotLanguage language,
                                                 EDepotRegion region, TaskHandle& handle, TaskCallback callback,
                                                 void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_BranchLatestCheck, callback, userData, product);
  order.branch = branch;
  order.filters.Set(architecture, platform, language, region);
  const std::string message = TaskAddedMessage::CheckLatest(branch, product);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::DownloadBranch(DownloadBranchParams& params, TaskCallback callback,
                                                 void* userData, uint64_t product, bool preload) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_DownloadBranch, callback, userData, product);
  order.branch = params.branch_id;
  order.download = &params;
  order.preload = preload;
  const std::string message =
      TaskAddedMessage::BranchDownload(ERVNTaskType_DownloadBranch, params.branch_id, product);
  // The record's field is the handle out: written before the task can end.
  return Submit(order, params.task_handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::SwitchBranchDownload(DownloadBranchParams& params, uint64_t fromBranch,
                                                       TaskCallback callback, void* userData,
                                                       uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_SwitchBranchDownload, callback, userData, product);
  order.branch = fromBranch;
  order.targetBranch = params.branch_id;
  order.download = &params;
  const std::string message = TaskAddedMessage::SwitchBranchDownload(params.branch_id, fromBranch, product);
  return Submit(order, params.task_handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                               void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_VerifyBranch, callback, userData, product);
  order.branch = branch;
  const std::string message = TaskAddedMessage::VerifyBranch(branch, product);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                               TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  TaskOrder order = Order(ERVNTaskType_DownloadFile, callback, userData);
  order.url = url;
  order.folder = targetFolder;
  const std::string message = TaskAddedMessage::DownloadFile(url, targetFolder);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_InstallBranch, callback, userData, product);
  order.branch = branch;
  const std::string message = TaskAddedMessage::InstallBranch(branch, product);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                                      const char* installFolder, TaskCallback callback,
                                                      void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_SwitchBranchInstall, callback, userData, product);
  order.branch = fromBranch;
  order.targetBranch = toBranch;
  order.folder = installFolder;
  const std::string message = TaskAddedMessage::SwitchBranchInstall(toBranch, product);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                  void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  TaskOrder order = Order(ERVNTaskType_UninstallBranch, callback, userData, product);
  order.branch = branch;
  const std::string message = TaskAddedMessage::UninstallBranch(branch, product);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

// ---- reports and service requests ----

EProductErrorCode ProductManager::RegisterError(uint64_t errorCode, TaskHandle& handle, TaskCallback callback,
                                                void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  TaskOrder order = Order(ERVNTaskType_RegisterError, callback, userData);
  order.errorCode = errorCode;
  const std::string message = TaskAddedMessage::RegisterError();
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::RegisterLog(const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                                              TaskHandle& handle, TaskCallback callback, void* userData,
                                              const char** texts, unsigned textCount) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  TaskOrder order = Order(ERVNTaskType_RegisterLog, callback, userData);
  order.pairs = pairs;
  order.pairCount = pairCount;
  order.texts = texts;
  order.textCount = textCount;
  return Submit(order, handle, nullptr);  // this kind writes no "added" line
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::RequestRVS(const char* endpoint, const HTTPRequestNameValuePair* pairs,
                                             unsigned pairCount, EHTTPRequestType type, TaskHandle& handle,
                                             TaskCallback callback, void* userData, bool userServiceBase,
                                             uint64_t clientApiKey, bool noAccessToken) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  TaskOrder order = Order(ERVNTaskType_RVSRequest, callback, userData);
  order.endpoint = endpoint;
  order.pairs = pairs;
  order.pairCount = pairCount;
  order.requestType = type;
  order.userServiceBase = userServiceBase;
  order.clientApiKey = clientApiKey;
  order.noAccessToken = noAccessToken;
  const std::string message = TaskAddedMessage::RVSRequest(endpoint);
  return Submit(order, handle, &message);
} catch (...) {
  return EProductErrorCode_GenericFailure;
}

// ---- following and steering a task ----

namespace {

RVNTaskManager* Tasks() { return ProductManager::sInstance != nullptr ? RVNTaskManager::GetInstance() : nullptr; }

}  // namespace

void ProductManager::Wait(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->Wait(handle);
}

float ProductManager::GetProgress(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetProgress(handle) : 0.0f;
}

unsigned ProductManager::GetTaskStage(TaskHandle handle) {
  if (sInstance == nullptr) return 0;
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  return tasks != nullptr ? tasks->GetCurrentWorkUnitStage(handle) : kNoStage;
}

uint64_t ProductManager::GetProgressBytes(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetProgressBytes(handle) : 0;
}

uint64_t ProductManager::GetAverageSpeed(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetAverageSpeed(handle) : 0;
}

uint64_t ProductManager::GetTotalSize(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetTotalSize(handle) : 0;
}

uint64_t ProductManager::GetBytesRemaining(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetBytesRemaining(handle) : 0;
}

uint64_t ProductManager::GetTimeRemaining(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetTimeRemaining(handle) : 0;
}

void ProductManager::Pause(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->Pause(handle);
}

void ProductManager::Resume(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->Resume(handle);
}

void ProductManager::Abort(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->SetAbort(handle);
}

bool ProductManager::MoveTaskToTop(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->MoveTask(handle);
}

bool ProductManager::GetStatus(TaskHandle handle, bool& active, unsigned& position) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->GetStatus(handle, active, position);
}

void ProductManager::GetTaskParams(TaskHandle handle, RVNTaskParams& params) {
  if (RVNTaskManager* tasks = Tasks()) tasks->GetTaskParams(handle, params);
}

bool ProductManager::GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos,
                                      unsigned* infoSizes, unsigned capacity) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->GetTaskErrorList(handle, texts, textSizes, infos, infoSizes, capacity);
}

void ProductManager::GetHTTPResponse(TaskHandle handle, char* first, unsigned firstSize, char* second,
                                     unsigned secondSize) {
  if (RVNTaskManager* tasks = Tasks()) tasks->GetHTTPResponse(handle, first, firstSize, second, secondSize);
}

void ProductManager::GetCurrentFileSpec(FileSpecification& file, TaskHandle handle) {
  if (sInstance == nullptr) return;
  file.file_id = 0;
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->GetCurrentFileSpec(handle, file);
}

}  // namespace Rovanel
