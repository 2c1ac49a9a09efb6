// The product manager's task members: each submitter checks the library, has
// the task of its kind made, filled by the task manager's submit operation
// for the kind and queued; the queries and controls forward to the task
// manager.

#include <new>

#include "ProductManager.h"
#include "api/TaskKinds.h"
#include "core/Caught.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// Before a sign-in with credentials or a token: the previous user's
// entitlements are saved and emptied, and a signed-in user is signed out
// with every task aborted.
void EndPreviousSession(ProductManagerImpl& impl) {
  // Runs whether or not anyone is signed in; the steps below are only for a session that has a
  // user id.
  impl.Entitlements().SaveAndClear();
  UserSession* session = UserSession::GetInstance();
  if (session == nullptr || !session->HasUserId()) return;
  UserSession::ClearCurrentUser();
  // The abort comes before the caller submits its sign-in task. The other way round, the new task
  // would be among those aborted.
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->AbortAllTasks();
}

// A task that was never queued gives its handle back; the caller's handle
// out then reads 0xFFFFFFFF.
void Refuse(RVNTaskManager& tasks, TaskHandle handle, TaskHandle& handleOut) {
  // The handle is still kNoTask when making the task itself threw; then there is nothing to
  // release and only the caller's handle is reset.
  if (handle != kNoTask) tasks.ReleaseTaskHandle(handle);
  handleOut = kNoTask;
}

// Makes the task of the kind's worker, writes its handle, has the kind's
// submit operation fill it (add), then queues it.
template <typename Add>
EProductErrorCode Submit(ERVNTaskType kind, TaskHandle& handleOut, Add add) {
  // The common path of the submitters below. A failure found here leaves handleOut at kNoTask, so
  // a caller never keeps the handle of a task that was refused. The add operation runs before this
  // function returns, which is why the submitters' lambdas may capture their arguments and locals
  // by reference.
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  // Shutdown frees the task manager before the product manager, so a caller can pass its own check
  // of sInstance and still find no task manager here.
  if (tasks == nullptr) {
    handleOut = kNoTask;
    return EProductErrorCode_InvalidTask;  // the library is stopping
  }
  // Declared outside the try block so that the handlers can release a task that was made but could
  // not be filled.
  TaskHandle handle = kNoTask;
  try {
    handle = CreateTaskOfKind(*tasks, kind);
    if (handle == kNoTask) {
      handleOut = kNoTask;
      return EProductErrorCode_OutOfMemory;
    }
    // Written before the task can run, so a callback finds it in place.
    handleOut = handle;
    add(*tasks, handle);
  } catch (const std::bad_alloc&) {
    // Lack of memory has its own result code, so this handler must stand before the general one,
    // which would otherwise report it as a generic failure.
    Refuse(*tasks, handle, handleOut);
    return EProductErrorCode_OutOfMemory;
  } catch (...) {
    LogCaught("Submit Task");
    Refuse(*tasks, handle, handleOut);
    return EProductErrorCode_GenericFailure;
  }
  // From here on the task may run and end on another thread, so on success neither the task nor
  // handleOut is touched again.
  const EProductErrorCode queued = tasks->QueueTask(handle);
  // The queue's own error code goes back to the caller unchanged, after the handle has been
  // released.
  if (queued != EProductErrorCode_Success) Refuse(*tasks, handle, handleOut);
  return queued;
}

}  // namespace

// ---- sign-in ----

EProductErrorCode ProductManager::AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                                TaskCallback callback, void* userData) try {
  // Must come before mImpl is used. This return leaves the caller's handle as it was, whereas a
  // refusal inside Submit sets it to kNoTask; callers should go by the result code first.
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  // The previous session ends before the new task exists. If the submission then fails, the
  // earlier user is signed out all the same.
  EndPreviousSession(*mImpl);
  return Submit(ERVNTaskType_AuthorizeUser, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddAuthorizeUserTask(h, userName, password, callback, userData);
  });
} catch (...) {
  // Submit turns exceptions from making and filling a task into result codes itself. This handler
  // takes those from the other steps, such as ending the previous session, so that they do not
  // reach the caller.
  LogCaught("Authorize User");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle,
                                                               TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  // As with a sign-in by password, the old session is given up even if the token is later refused.
  EndPreviousSession(*mImpl);
  return Submit(ERVNTaskType_AuthorizeUserWithAccessToken, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddAuthorizeUserWithTokenTask(h, accessToken, callback, userData);
  });
} catch (...) {
  LogCaught("Authorize User With Access Token");
  return EProductErrorCode_GenericFailure;
}

// Unlike the two sign-ins above, this does not end the previous session: entitlements, user and
// running tasks are left as they are when the task is submitted.
EProductErrorCode ProductManager::AuthorizeUserOnTheDevice(const char* userName, const char* password,
                                                           const char* deviceCode, TaskHandle& handle,
                                                           TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return Submit(ERVNTaskType_AuthorizeUserOnDevice, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddAuthorizeUserOnDeviceTask(h, userName, password, deviceCode, callback, userData);
  });
} catch (...) {
  LogCaught("Authorize User On The Device");
  return EProductErrorCode_GenericFailure;
}

// ---- catalogue and product tasks ----

EProductErrorCode ProductManager::RefreshEntitlements(TaskHandle& handle, TaskCallback callback,
                                                      void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return Submit(ERVNTaskType_RefreshEntitlements, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddRefreshEntitlementsTask(h, callback, userData);
  });
} catch (...) {
  LogCaught("Refresh Entitlements");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData,
                                                 uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  // The product is settled here, at the time of the call, and the task carries the resulting id. A
  // later change of the default does not reach a task already submitted.
  product = mImpl->ProductOrDefault(product);
  return Submit(ERVNTaskType_GetProductInfo, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddGetProductInfoTask(h, callback, userData, product);
  });
} catch (...) {
  LogCaught("Get Product Info");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees,
                                                TaskCallback callback, void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  return Submit(ERVNTaskType_GetBranchInfo, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    // Branch and product are both plain 64-bit numbers, so swapping them compiles without
    // complaint. The add operations differ in their argument order; check each one when changing a
    // call.
    tasks.AddGetBranchInfoTask(h, branch, callback, userData, product, loadBuildTrees);
  });
} catch (...) {
  LogCaught("Get Branch Info");
  return EProductErrorCode_GenericFailure;
}

// Does not go through Submit: the task manager's operation makes the task and is given the handle
// to write. The check for a missing task manager and the out-of-memory result are therefore
// repeated here.
EProductErrorCode ProductManager::GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  if (tasks == nullptr) {
    handle = kNoTask;
    return EProductErrorCode_InvalidTask;  // the library is stopping
  }
  // The task manager's result code is passed on as it is.
  return tasks->AddGetClientInfoTask(callback, userData, handle);
} catch (const std::bad_alloc&) {
  // In the other submitters Submit maps this exception; here it would otherwise end up as a
  // generic failure.
  return EProductErrorCode_OutOfMemory;
} catch (...) {
  LogCaught("Get Client Info");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::IsBranchLatest(uint64_t branch, EDepotArchitecture architecture,
                                                 EDepotPlatform platform, EDepotLanguage language,
                                                 EDepotRegion region, TaskHandle& handle, TaskCallback callback,
                                                 void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  // The four values are packed into one filter record. It is a local captured by reference, which
  // holds because Submit calls the lambda before this function returns.
  CoreFilters filters;
  filters.Set(architecture, platform, language, region);
  return Submit(ERVNTaskType_BranchLatestCheck, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddCheckLatestTask(h, branch, filters, callback, userData, product);
  });
} catch (...) {
  LogCaught("Is Branch Latest");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::DownloadBranch(DownloadBranchParams& params, TaskCallback callback,
                                                 void* userData, uint64_t product, bool preload) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  // The record's field is the handle out: written before the task can end.
  return Submit(ERVNTaskType_DownloadBranch, params.task_handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    // By now params.task_handle already holds h, because Submit writes the handle out before it
    // calls the lambda. If the task is refused, the field reads kNoTask afterwards.
    tasks.AddBranchDownloadTask(h, params, callback, userData, product, preload);
  });
} catch (...) {
  LogCaught("Download Branch");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::SwitchBranchDownload(DownloadBranchParams& params, uint64_t fromBranch,
                                                       TaskCallback callback, void* userData,
                                                       uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  // The handle comes back in the record here too, so one record used for two submissions keeps
  // only the later handle.
  return Submit(ERVNTaskType_SwitchBranchDownload, params.task_handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddSwitchBranchDownloadTask(h, params, fromBranch, callback, userData, product);
  });
} catch (...) {
  LogCaught("Switch Branch Download");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                               void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  return Submit(ERVNTaskType_VerifyBranch, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    // The callback comes before the branch here, while the download and uninstall operations take
    // it after.
    tasks.AddVerifyBranchTask(h, callback, branch, userData, product);
  });
} catch (...) {
  LogCaught("Verify Branch");
  return EProductErrorCode_GenericFailure;
}

// A download by address belongs to no product, so no default is looked up.
EProductErrorCode ProductManager::DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                               TaskCallback callback, void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return Submit(ERVNTaskType_DownloadFile, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddDownloadFileTask(h, url, targetFolder, callback, userData);
  });
} catch (...) {
  LogCaught("Download File");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  return Submit(ERVNTaskType_InstallBranch, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddInstallBranchTask(h, callback, branch, userData, product);
  });
} catch (...) {
  LogCaught("Install Branch");
  return EProductErrorCode_GenericFailure;
}

// The target branch comes first and the source second. Both are 64-bit numbers, so the compiler
// does not notice an exchange, which would switch the installation the wrong way.
EProductErrorCode ProductManager::SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                                      const char* installFolder, TaskCallback callback,
                                                      void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  return Submit(ERVNTaskType_SwitchBranchInstall, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddSwitchBranchInstallTask(h, toBranch, fromBranch, installFolder, callback, userData, product);
  });
} catch (...) {
  LogCaught("Switch Branch Install");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                  void* userData, uint64_t product) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  product = mImpl->ProductOrDefault(product);
  return Submit(ERVNTaskType_UninstallBranch, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    // Branch before callback, the reverse of the install operation's order.
    tasks.AddUninstallBranchTask(h, branch, callback, userData, product);
  });
} catch (...) {
  LogCaught("Uninstall Branch");
  return EProductErrorCode_GenericFailure;
}

// ---- reports and service requests ----

EProductErrorCode ProductManager::RegisterError(uint64_t errorCode, TaskHandle& handle, TaskCallback callback,
                                                void* userData) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return Submit(ERVNTaskType_RegisterError, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    tasks.AddRegisterErrorTask(h, errorCode, callback, userData);
  });
} catch (...) {
  LogCaught("Register Error");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::RegisterLog(const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                                              TaskHandle& handle, TaskCallback callback, void* userData,
                                              const char** texts, unsigned textCount) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return Submit(ERVNTaskType_RegisterLog, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    // The texts and their count move ahead of the callback here, while this method takes them
    // last. Each array must stay next to its own count.
    tasks.AddRegisterLogTask(h, pairs, pairCount, texts, textCount, callback, userData);
  });
} catch (...) {
  LogCaught("Register Log");
  return EProductErrorCode_GenericFailure;
}

EProductErrorCode ProductManager::RequestRVS(const char* endpoint, const HTTPRequestNameValuePair* pairs,
                                             unsigned pairCount, EHTTPRequestType type, TaskHandle& handle,
                                             TaskCallback callback, void* userData, bool userServiceBase,
                                             uint64_t clientApiKey, bool noAccessToken) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return Submit(ERVNTaskType_RVSRequest, handle, [&](RVNTaskManager& tasks, TaskHandle h) {
    // The three trailing options are passed in the order they were received; two are flags that
    // convert silently to and from numbers, so a misplaced one would still compile.
    tasks.AddRVSRequestTask(h, endpoint, pairs, pairCount, type, callback, userData, userServiceBase, clientApiKey,
                            noAccessToken);
  });
} catch (...) {
  LogCaught("Request RVS");
  return EProductErrorCode_GenericFailure;
}

// ---- following and steering a task ----

namespace {

// Gives null when either manager is missing. The product manager is set up before the task manager
// and freed after it, so there are moments with only the first in place. The callers below turn
// null into a neutral result instead of an error.
RVNTaskManager* Tasks() { return ProductManager::sInstance != nullptr ? RVNTaskManager::GetInstance() : nullptr; }

}  // namespace

// Without a task manager there is nothing to wait for and the call returns at once.
void ProductManager::Wait(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->Wait(handle);
}

// A progress of 0 is also the answer when the library is not running, so it does not prove that
// the task exists.
float ProductManager::GetProgress(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetProgress(handle) : 0.0f;
}

// Does not use Tasks, because the two missing cases differ: 0 without a product manager, kNoStage
// when only the task manager is gone.
unsigned ProductManager::GetTaskStage(TaskHandle handle) {
  if (sInstance == nullptr) return 0;
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  return tasks != nullptr ? tasks->GetCurrentWorkUnitStage(handle) : kNoStage;
}

// Like the size, speed and time queries below, this gives 0 when there is no task manager, which
// looks the same as a true zero.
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

// Since 0 also stands for a missing task manager, it must not be taken alone as a sign that the
// task has finished.
uint64_t ProductManager::GetTimeRemaining(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr ? tasks->GetTimeRemaining(handle) : 0;
}

// Without a task manager the request is dropped silently, as it is for resuming and aborting; the
// caller gets no sign of it.
void ProductManager::Pause(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->Pause(handle);
}

void ProductManager::Resume(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->Resume(handle);
}

void ProductManager::Abort(TaskHandle handle) {
  if (RVNTaskManager* tasks = Tasks()) tasks->SetAbort(handle);
}

// False covers a missing task manager as well as a refusal by it.
bool ProductManager::MoveTaskToTop(TaskHandle handle) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->MoveTask(handle);
}

// Without a task manager, active and position are not written, so they may be read only after a
// true result.
bool ProductManager::GetStatus(TaskHandle handle, bool& active, unsigned& position) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->GetStatus(handle, active, position);
}

// There is no result to test: without a task manager params keeps what the caller put there, so it
// should be initialised before the call.
void ProductManager::GetTaskParams(TaskHandle handle, RVNTaskParams& params) {
  if (RVNTaskManager* tasks = Tasks()) tasks->GetTaskParams(handle, params);
}

// When the task manager is missing the result is false, and neither the buffers nor the size
// arrays are touched.
bool ProductManager::GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos,
                                      unsigned* infoSizes, unsigned capacity) {
  RVNTaskManager* tasks = Tasks();
  return tasks != nullptr && tasks->GetTaskErrorList(handle, texts, textSizes, infos, infoSizes, capacity);
}

void ProductManager::GetHTTPResponse(TaskHandle handle, char* first, unsigned firstSize, char* second,
                                     unsigned secondSize) {
  // Both buffers stay unwritten when there is no task manager. A caller that reads them as text
  // should put a NUL at their start beforehand.
  if (RVNTaskManager* tasks = Tasks()) tasks->GetHTTPResponse(handle, first, firstSize, second, secondSize);
}

void ProductManager::GetCurrentFileSpec(FileSpecification& file, TaskHandle handle) {
  if (sInstance == nullptr) return;
  // Cleared before the task manager is looked up, so a missing one leaves a file id of 0 instead
  // of an old value. Without a product manager the record is not touched at all, which is why
  // Tasks is not used here.
  file.file_id = 0;
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->GetCurrentFileSpec(handle, file);
}

}  // namespace Rovanel
