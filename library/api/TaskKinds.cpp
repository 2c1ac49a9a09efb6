/*
 * Turns the arguments of a submit call into a filled task. A single table ties each task kind to
 * the function that creates its worker and the one that hands the worker its arguments.
 * CreateTaskOfKind gives out the handle; an Add operation then packs its arguments into a
 * TaskOrder, and SetUpTask prepares the task, fills the worker and writes the log line. Creation
 * and set-up must use the same kind, because the set-up checks the worker's type and gives up on a
 * mismatch. Queueing is left to the caller, except for client info, whose operation does every
 * step itself.
 */
#include "api/TaskKinds.h"

#include <string>

#include "ProductManager.h"
#include "tasks/TaskErrors.h"
#include "tasks/TaskSubmission.h"
#include "workers/AuthWorker.h"
#include "workers/RVSWorker.h"
#include "workers/DownloadWorker.h"
#include "workers/FileDownloadWorker.h"
#include "workers/ProductWorker.h"
#include "workers/VerifyWorker.h"

namespace Rovanel {
namespace {

// Stands in for a worker that is not built: its one step ends the task with a
// clear reason, through the same end as every task (end hook, request
// clean-up, callback).
class UnavailableTask : public RVNTask {
 public:
  bool Run() override {
    // A kind with no name gives a null pointer, which must not reach the string; the text then
    // reads "This task is not available".
    const char* name = ProductManager::GetTaskTypeString(Kind());
    const std::string text = std::string(name != nullptr ? name : "This") + " task is not available";
    SetStatus(SetTaskErrorInfo(handle, EProductErrorCode_UnsupportedFeature, 0, SourceFile_ProductManager, __LINE__,
                               text.c_str()));
    // Set after the status, true ends the task in this single step.
    return true;
  }
  // Filled in by SetUpTask, since creation passes no handle to the task. Run needs it to store the
  // error text under the right task.
  TaskHandle handle = kNoTask;
};

// Plain function pointers, so that the table below can be a compile-time constant.
typedef TaskHandle (*CreateFunction)(RVNTaskManager& manager);
// False when the task is not of the entry's worker.
typedef bool (*SetUpFunction)(RVNTask& task, TaskHandle handle, const TaskOrder& order);

// The two functions of an entry must belong to the same worker type, or the set-up would refuse
// what the creation made. Entry ensures this by taking both from one Worker argument.
struct TaskKind {
  ERVNTaskType kind;
  CreateFunction create;
  SetUpFunction setUp;
};

// Gives each worker type a function of the same signature; kNoTask comes back when no task could
// be made.
template <typename Worker>
TaskHandle Create(RVNTaskManager& manager) {
  return manager.CreateTask<Worker>();
}

// Adapts a typed set-up function to the table's common signature. The function is a template
// argument, so each pair of worker and set-up yields a plain function that needs no stored state.
template <typename Worker, void (*SetUp)(Worker&, TaskHandle, const TaskOrder&)>
bool SetUpAs(RVNTask& task, TaskHandle handle, const TaskOrder& order) {
  // A checked cast, because the handle may name a task created for another kind. The mismatch is
  // then reported as false and no field of the wrong object is written.
  Worker* worker = dynamic_cast<Worker*>(&task);
  if (worker == nullptr) return false;
  SetUp(*worker, handle, order);
  return true;
}

// The worker set-ups, by kind.
void Credentials(AuthWorker& w, TaskHandle h, const TaskOrder& o) {
  // The device code is passed on only for the sign-in on the device; a plain sign-in gives null
  // even if the order holds a code.
  w.SetCredentials(h, o.userName, o.password, o.kind == ERVNTaskType_AuthorizeUserOnDevice ? o.deviceCode : nullptr);
}
void AccessToken(AuthWorker& w, TaskHandle h, const TaskOrder& o) { w.SetAccessToken(h, o.accessToken); }
void ErrorReport(RVSWorker& w, TaskHandle h, const TaskOrder& o) { w.SetErrorParams(h, o.errorCode); }
void LogReport(RVSWorker& w, TaskHandle h, const TaskOrder& o) {
  w.SetLogParams(h, o.pairs, o.pairCount, o.texts, o.textCount);
}
void ServiceRequest(RVSWorker& w, TaskHandle h, const TaskOrder& o) {
  w.SetRequestParams(h, o.endpoint, o.pairs, o.pairCount, o.requestType, o.userServiceBase, o.clientApiKey,
                     o.noAccessToken);
}
void ProductTask(ProductWorker& w, TaskHandle h, const TaskOrder& o) {
  // The product is read back from the task and not from the order. A refresh of entitlements, for
  // example, orders product 0, yet its callback is tested to see the default product. The
  // RVNTask:: prefix picks the base field even if a worker has a product of its own.
  w.SetTaskParams(h, w.RVNTask::product.load(), o.branch, o.filters, o.loadBuildTrees);
}
void SwitchInstall(ProductWorker& w, TaskHandle h, const TaskOrder& o) {
  // The target goes first and the branch switched from, which is the order's branch, second. A
  // switch from 12 to 13 passes 13 and then 12.
  w.SetSwitchBranchInstallParams(h, o.targetBranch, o.branch, w.RVNTask::product.load(), o.folder);
}
void FileDownload(FileDownloadWorker& w, TaskHandle h, const TaskOrder& o) {
  w.SetDownloadFileParams(o.url);
  // The order's folder is where the file is to be saved; the other kind that fills this field uses
  // it for the install folder.
  w.SetCommonParams(o.folder, w.RVNTask::product.load(), h);
}
void Verify(VerifyWorker& w, TaskHandle h, const TaskOrder& o) {
  w.SetVerifyParams(o.branch, w.RVNTask::product.load(), h);
}
// The switch's task branch is the one switched from.
void BranchDownload(DownloadWorker& w, TaskHandle h, const TaskOrder& o) {
  // Both download operations set this pointer; the check guards the dereference below for an order
  // made without it.
  if (o.download == nullptr) return;
  const bool switching = o.kind == ERVNTaskType_SwitchBranchDownload;
  // A switch is never a preload. For a switch from 12 to 13 the params name 13 and the third
  // argument is 12; for a plain download the third argument is 0.
  w.SetDownloadParams(*o.download, switching ? false : o.preload, switching ? o.branch : 0, h,
                      w.RVNTask::product.load());
}

// Builds a table row from one worker type and its set-up, so a new kind needs a set-up function
// and one line in the table.
template <typename Worker, void (*SetUp)(Worker&, TaskHandle, const TaskOrder&)>
constexpr TaskKind Entry(ERVNTaskType kind) {
  return {kind, &Create<Worker>, &SetUpAs<Worker, SetUp>};
}

// The one table of workers.
constexpr TaskKind kTaskKinds[] = {
    Entry<AuthWorker, Credentials>(ERVNTaskType_AuthorizeUser),
    Entry<AuthWorker, Credentials>(ERVNTaskType_AuthorizeUserOnDevice),
    Entry<AuthWorker, AccessToken>(ERVNTaskType_AuthorizeUserWithAccessToken),
    Entry<RVSWorker, ErrorReport>(ERVNTaskType_RegisterError),
    Entry<RVSWorker, LogReport>(ERVNTaskType_RegisterLog),
    Entry<RVSWorker, ServiceRequest>(ERVNTaskType_RVSRequest),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_RefreshEntitlements),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_GetProductInfo),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_GetBranchInfo),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_GetClientInfo),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_BranchLatestCheck),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_CreateBranch),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_InstallBranch),
    Entry<ProductWorker, ProductTask>(ERVNTaskType_UninstallBranch),
    Entry<ProductWorker, SwitchInstall>(ERVNTaskType_SwitchBranchInstall),
    Entry<FileDownloadWorker, FileDownload>(ERVNTaskType_DownloadFile),
    Entry<VerifyWorker, Verify>(ERVNTaskType_VerifyBranch),
    Entry<DownloadWorker, BranchDownload>(ERVNTaskType_DownloadBranch),
    Entry<DownloadWorker, BranchDownload>(ERVNTaskType_SwitchBranchDownload),
};

// Looks through the table in order and returns a pointer into it, which stays valid for the whole
// run. Null means the kind has no worker, and the callers then fall back to UnavailableTask.
const TaskKind* FindKind(ERVNTaskType kind) {
  for (const TaskKind& entry : kTaskKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

// Fills the fields that every kind has. Kinds without a product or branch leave both at 0, and the
// operation sets its own extra fields afterwards.
TaskOrder Order(ERVNTaskType kind, TaskCallback callback, void* userData, uint64_t product = 0,
                uint64_t branch = 0) {
  TaskOrder order;
  order.kind = kind;
  order.callback = callback;
  order.userData = userData;
  order.product = product;
  order.branch = branch;
  return order;
}

// The steps every submit operation shares: the task, its kind and branch
// field, InitTask, the worker's set-up, the "task added" line (none for a
// null message).
void SetUpTask(RVNTaskManager& manager, TaskHandle handle, const TaskOrder& order, const std::string* message) {
  // Holding the shared pointer keeps the task alive until the set-up is done. This call also
  // passes on the callback, user data and product, so it has to come before the worker set-ups,
  // which read the product from the task.
  std::shared_ptr<RVNTask> task =
      manager.PrepareBranchTask(handle, order.kind, order.branch, order.callback, order.userData, order.product);
  // No task for this handle: nothing is filled or logged, and as the function returns nothing, the
  // caller isn't told.
  if (!task) return;
  // The conflict rule holds back tasks on the branch a switch goes to.
  if (order.kind == ERVNTaskType_SwitchBranchDownload || order.kind == ERVNTaskType_SwitchBranchInstall) {
    // The task's own branch is the one switched from, so the target needs a second field. With a
    // switch from 12 to 13, the branch is 12 and this is 13, and both are in place before the task
    // is queued.
    task->targetBranch = order.targetBranch;
  }
  const TaskKind* entry = FindKind(order.kind);
  if (entry != nullptr) {
    // A task of another worker type ends the set-up here, without a "task added" line.
    if (!entry->setUp(*task, handle, order)) return;
  } else if (auto* unavailable = dynamic_cast<UnavailableTask*>(task.get())) {
    unavailable->handle = handle;
  }
  // Comes last, so that the line is written only for a task whose set-up went through.
  if (message != nullptr) LogTaskAdded(*message);
}

// Lets the operations pass a freshly built message directly. The temporary lives until the call
// ends, so taking its address here is valid.
void SetUpTask(RVNTaskManager& manager, TaskHandle handle, const TaskOrder& order, const std::string& message) {
  SetUpTask(manager, handle, order, &message);
}

}  // namespace

// Only creates the task; the Add operation for the same kind has to fill it before it is queued. A
// kind without a table entry still gets a task, so its caller learns of the failure through the
// usual callback.
TaskHandle CreateTaskOfKind(RVNTaskManager& manager, ERVNTaskType kind) {
  const TaskKind* entry = FindKind(kind);
  return entry != nullptr ? entry->create(manager) : manager.CreateTask<UnavailableTask>();
}

// ---- the submit operations of the task manager, one per kind ----

void RVNTaskManager::AddAuthorizeUserTask(TaskHandle handle, const char* userName, const char* password,
                                          TaskCallback callback, void* userData) {
  TaskOrder order = Order(ERVNTaskType_AuthorizeUser, callback, userData);
  order.userName = userName;
  order.password = password;
  // Only the user name goes into the message; the password travels in the order alone and stays
  // out of the log.
  SetUpTask(*this, handle, order, TaskAddedMessage::AuthorizeUser(userName));
}

void RVNTaskManager::AddAuthorizeUserWithTokenTask(TaskHandle handle, const char* accessToken, TaskCallback callback,
                                                   void* userData) {
  TaskOrder order = Order(ERVNTaskType_AuthorizeUserWithAccessToken, callback, userData);
  order.accessToken = accessToken;
  // The message takes no argument, so the token can't end up in the log.
  SetUpTask(*this, handle, order, TaskAddedMessage::AuthorizeUserWithToken());
}

void RVNTaskManager::AddAuthorizeUserOnDeviceTask(TaskHandle handle, const char* userName, const char* password,
                                                  const char* deviceCode, TaskCallback callback, void* userData) {
  TaskOrder order = Order(ERVNTaskType_AuthorizeUserOnDevice, callback, userData);
  order.userName = userName;
  order.password = password;
  // Reaches the worker because the order's kind is the one on the device; Credentials drops the
  // code for a plain sign-in.
  order.deviceCode = deviceCode;
  SetUpTask(*this, handle, order, TaskAddedMessage::AuthorizeUserOnDevice(userName));
}

void RVNTaskManager::AddRVSRequestTask(TaskHandle handle, const char* endpoint, const HTTPRequestNameValuePair* pairs,
                                       unsigned pairCount, EHTTPRequestType type, TaskCallback callback,
                                       void* userData, bool userServiceBase, uint64_t clientApiKey,
                                       bool noAccessToken) {
  TaskOrder order = Order(ERVNTaskType_RVSRequest, callback, userData);
  order.endpoint = endpoint;
  // The order refers to the caller's array. The set-up runs before this operation returns, so the
  // worker is given the pairs while the array is still valid.
  order.pairs = pairs;
  order.pairCount = pairCount;
  order.requestType = type;
  order.userServiceBase = userServiceBase;
  order.clientApiKey = clientApiKey;
  order.noAccessToken = noAccessToken;
  SetUpTask(*this, handle, order, TaskAddedMessage::RVSRequest(endpoint));
}

void RVNTaskManager::AddRegisterLogTask(TaskHandle handle, const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                                        const char** texts, unsigned textCount, TaskCallback callback,
                                        void* userData) {
  TaskOrder order = Order(ERVNTaskType_RegisterLog, callback, userData);
  order.pairs = pairs;
  order.pairCount = pairCount;
  order.texts = texts;
  order.textCount = textCount;
  // The literal nullptr selects the pointer overload, as a null pointer conversion ranks above
  // building a string from it.
  SetUpTask(*this, handle, order, nullptr);  // this kind writes no "added" line
}

void RVNTaskManager::AddRegisterErrorTask(TaskHandle handle, uint64_t errorCode, TaskCallback callback,
                                          void* userData) {
  TaskOrder order = Order(ERVNTaskType_RegisterError, callback, userData);
  order.errorCode = errorCode;
  SetUpTask(*this, handle, order, TaskAddedMessage::RegisterError());
}

void RVNTaskManager::AddGetProductInfoTask(TaskHandle handle, TaskCallback callback, void* userData,
                                           uint64_t product) {
  // This kind has no fields beyond the common ones, so the order is built in place. The message
  // prints the product as received, so a caller that wants the default product named must replace
  // 0 beforehand.
  SetUpTask(*this, handle, Order(ERVNTaskType_GetProductInfo, callback, userData, product),
            TaskAddedMessage::GetProductInfo(product));
}

void RVNTaskManager::AddRefreshEntitlementsTask(TaskHandle handle, TaskCallback callback, void* userData) {
  // No product is given, so the order holds 0 and the set-up relies on the one stored in the task.
  SetUpTask(*this, handle, Order(ERVNTaskType_RefreshEntitlements, callback, userData),
            TaskAddedMessage::RefreshEntitlements());
}

void RVNTaskManager::AddGetBranchInfoTask(TaskHandle handle, uint64_t branch, TaskCallback callback, void* userData,
                                          uint64_t product, bool loadBuildTrees) {
  TaskOrder order = Order(ERVNTaskType_GetBranchInfo, callback, userData, product, branch);
  // Used only by ProductTask, which passes it on for all of its kinds; the others keep the order's
  // initial value.
  order.loadBuildTrees = loadBuildTrees;
  SetUpTask(*this, handle, order, TaskAddedMessage::GetBranchInfo(branch, product));
}

void RVNTaskManager::AddBranchDownloadTask(TaskHandle handle, const DownloadBranchParams& params,
                                           TaskCallback callback, void* userData, uint64_t product, bool preload) {
  TaskOrder order = Order(ERVNTaskType_DownloadBranch, callback, userData, product, params.branch_id);
  // Points at the caller's params, which only need to last for this call, because SetUpTask hands
  // them to the worker before it returns.
  order.download = &params;
  order.preload = preload;
  SetUpTask(*this, handle, order,
            TaskAddedMessage::BranchDownload(ERVNTaskType_DownloadBranch, params.branch_id, product));
}

void RVNTaskManager::AddSwitchBranchDownloadTask(TaskHandle handle, const DownloadBranchParams& params,
                                                 uint64_t fromBranch, TaskCallback callback, void* userData,
                                                 uint64_t product) {
  // The order's branch is the one switched from, which becomes the task's branch field. The branch
  // to download is in the params and is also copied to the target field for the conflict rule.
  TaskOrder order = Order(ERVNTaskType_SwitchBranchDownload, callback, userData, product, fromBranch);
  order.targetBranch = params.branch_id;
  order.download = &params;
  SetUpTask(*this, handle, order, TaskAddedMessage::SwitchBranchDownload(params.branch_id, fromBranch, product));
}

void RVNTaskManager::AddInstallBranchTask(TaskHandle handle, TaskCallback callback, uint64_t branch, void* userData,
                                          uint64_t product) {
  // In this signature the callback stands before the branch, while the uninstall operation has
  // them the other way round; Order takes product before branch.
  SetUpTask(*this, handle, Order(ERVNTaskType_InstallBranch, callback, userData, product, branch),
            TaskAddedMessage::InstallBranch(branch, product));
}

void RVNTaskManager::AddVerifyBranchTask(TaskHandle handle, TaskCallback callback, uint64_t branch, void* userData,
                                         uint64_t product) {
  SetUpTask(*this, handle, Order(ERVNTaskType_VerifyBranch, callback, userData, product, branch),
            TaskAddedMessage::VerifyBranch(branch, product));
}

void RVNTaskManager::AddCheckLatestTask(TaskHandle handle, uint64_t branch, CoreFilters filters,
                                        TaskCallback callback, void* userData, uint64_t product) {
  TaskOrder order = Order(ERVNTaskType_BranchLatestCheck, callback, userData, product, branch);
  // The latest check is the one operation here that sets the filters, which ProductTask hands to
  // the worker together with the branch.
  order.filters = filters;
  SetUpTask(*this, handle, order, TaskAddedMessage::CheckLatest(branch, product));
}

void RVNTaskManager::AddDownloadFileTask(TaskHandle handle, const char* url, const char* targetFolder,
                                         TaskCallback callback, void* userData) {
  TaskOrder order = Order(ERVNTaskType_DownloadFile, callback, userData);
  order.url = url;
  order.folder = targetFolder;
  // The message is given the full URL but prints it without the query: a URL ending in
  // "files/?sig=secret" is logged up to "files/".
  SetUpTask(*this, handle, order, TaskAddedMessage::DownloadFile(url, targetFolder));
}

void RVNTaskManager::AddUninstallBranchTask(TaskHandle handle, uint64_t branch, TaskCallback callback,
                                            void* userData, uint64_t product) {
  SetUpTask(*this, handle, Order(ERVNTaskType_UninstallBranch, callback, userData, product, branch),
            TaskAddedMessage::UninstallBranch(branch, product));
}

void RVNTaskManager::AddSwitchBranchInstallTask(TaskHandle handle, uint64_t toBranch, uint64_t fromBranch,
                                                const char* installFolder, TaskCallback callback, void* userData,
                                                uint64_t product) {
  // As with the switch download, the branch switched from is the task's branch and the target goes
  // in its own field; for 12 to 13 the log line names only 13.
  TaskOrder order = Order(ERVNTaskType_SwitchBranchInstall, callback, userData, product, fromBranch);
  order.targetBranch = toBranch;
  order.folder = installFolder;
  SetUpTask(*this, handle, order, TaskAddedMessage::SwitchBranchInstall(toBranch, product));
}

// Unlike the other operations, this one takes no handle and does the whole submission. The caller
// ends up with either the handle of a queued task or kNoTask, never the number of a task that was
// given up.
EProductErrorCode RVNTaskManager::AddGetClientInfoTask(TaskCallback callback, void* userData, TaskHandle& out) {
  const TaskHandle handle = CreateTaskOfKind(*this, ERVNTaskType_GetClientInfo);
  // No handle was given out, so there is nothing to release on this path.
  if (handle == kNoTask) {
    out = kNoTask;
    return EProductErrorCode_OutOfMemory;
  }
  // Written before the task can run, so a callback finds it in place.
  out = handle;
  // Building the message or filling the worker can throw, for instance when memory runs out. The
  // handle would then stay taken, so it is released before the exception goes on to the caller.
  try {
    SetUpTask(*this, handle, Order(ERVNTaskType_GetClientInfo, callback, userData),
              TaskAddedMessage::GetClientInfo());
  } catch (...) {
    ReleaseTaskHandle(handle);  // never queued
    out = kNoTask;
    throw;
  }
  // From here on the task may run, and may even have finished before this call returns, so all its
  // fields have to be set by now.
  const EProductErrorCode queued = QueueTask(handle);
  // The queue refuses tasks while the library stops. The task will not run and its callback will
  // not come, so the handle is released here and the returned code is the caller's only notice.
  if (queued != EProductErrorCode_Success) {
    ReleaseTaskHandle(handle);
    out = kNoTask;
  }
  return queued;
}

}  // namespace Rovanel
