#include "api/TaskKinds.h"

#include <string>

#include "ProductManager.h"
#include "tasks/TaskErrors.h"
#include "workers/AuthWorker.h"
#include "workers/RVSWorker.h"
#include "workers/DownloadWorker.h"
#include "workers/FileDownloadWorker.h"
#include "workers/ProductWorker.h"
#include "workers/VerifyWorker.h"

namespace Rovanel {
namespace {

// Stands in for a worker that is not built yet: its one step ends the task
// with a clear reason, through the same end as every task (end hook, request
// clean-up, callback).
class UnavailableTask : public RVNTask {
 public:
  bool Run() override {
    const char* name = ProductManager::GetTaskTypeString(Kind());
    const std::string text = std::string(name != nullptr ? name : "This") + " task is not available";
    SetStatus(SetTaskErrorInfo(handle, EProductErrorCode_UnsupportedFeature, 0, SourceFile_ProductManager, __LINE__,
                               text.c_str()));
    return true;
  }
  TaskHandle handle = kNoTask;
};

// Makes a task of Worker, writes its handle, prepares it, then runs setUp on it.
template <typename Worker, typename SetUp>
TaskHandle Make(RVNTaskManager& manager, const TaskOrder& order, TaskHandle& handleOut, SetUp setUp) {
  const TaskHandle handle = manager.CreateTask<Worker>();
  if (handle == kNoTask) return kNoTask;
  // Written before the task can run, so a callback finds it in place.
  handleOut = handle;
  std::shared_ptr<RVNTask> task =
      manager.PrepareBranchTask(handle, order.kind, order.branch, order.callback, order.userData, order.product);
  if (!task) return handle;
  // The conflict rule holds back tasks on the branch a switch goes to.
  if (order.kind == ERVNTaskType_SwitchBranchDownload || order.kind == ERVNTaskType_SwitchBranchInstall) {
    task->targetBranch = order.targetBranch;
  }
  setUp(static_cast<Worker&>(*task), handle);
  return handle;
}

TaskHandle Unavailable(RVNTaskManager& manager, const TaskOrder& order, TaskHandle& handleOut) {
  return Make<UnavailableTask>(manager, order, handleOut,
                               [](UnavailableTask& task, TaskHandle handle) { task.handle = handle; });
}

}  // namespace

// The one table of workers: each kind makes its worker's task and runs the
// worker's set-up; a kind whose worker is not built yet is unavailable.
TaskHandle CreateTaskOfKind(RVNTaskManager& manager, const TaskOrder& order, TaskHandle& handleOut) {
  switch (order.kind) {
    case ERVNTaskType_AuthorizeUser:
    case ERVNTaskType_AuthorizeUserOnDevice:
      return Make<AuthWorker>(manager, order, handleOut, [&](AuthWorker& w, TaskHandle h) {
        w.SetCredentials(h, order.userName, order.password,
                         order.kind == ERVNTaskType_AuthorizeUserOnDevice ? order.deviceCode : nullptr);
      });
    case ERVNTaskType_AuthorizeUserWithAccessToken:
      return Make<AuthWorker>(manager, order, handleOut,
                              [&](AuthWorker& w, TaskHandle h) { w.SetAccessToken(h, order.accessToken); });
    case ERVNTaskType_RegisterError:
      return Make<RVSWorker>(manager, order, handleOut,
                             [&](RVSWorker& w, TaskHandle h) { w.SetErrorParams(h, order.errorCode); });
    case ERVNTaskType_RegisterLog:
      return Make<RVSWorker>(manager, order, handleOut, [&](RVSWorker& w, TaskHandle h) {
        w.SetLogParams(h, order.pairs, order.pairCount, order.texts, order.textCount);
      });
    case ERVNTaskType_RVSRequest:
      return Make<RVSWorker>(manager, order, handleOut, [&](RVSWorker& w, TaskHandle h) {
        w.SetRequestParams(h, order.endpoint, order.pairs, order.pairCount, order.requestType,
                           order.userServiceBase, order.clientApiKey, order.noAccessToken);
      });
    case ERVNTaskType_RefreshEntitlements:
    case ERVNTaskType_GetProductInfo:
    case ERVNTaskType_GetBranchInfo:
    case ERVNTaskType_GetClientInfo:
    case ERVNTaskType_BranchLatestCheck:
    case ERVNTaskType_CreateBranch:
    case ERVNTaskType_InstallBranch:
    case ERVNTaskType_UninstallBranch:
      return Make<ProductWorker>(manager, order, handleOut, [&](ProductWorker& w, TaskHandle h) {
        w.SetTaskParams(h, w.RVNTask::product.load(), order.branch, order.filters, order.loadBuildTrees);
      });
    case ERVNTaskType_SwitchBranchInstall:
      return Make<ProductWorker>(manager, order, handleOut, [&](ProductWorker& w, TaskHandle h) {
        w.SetSwitchBranchInstallParams(h, order.targetBranch, order.branch, w.RVNTask::product.load(), order.folder);
      });
    case ERVNTaskType_DownloadFile:
      return Make<FileDownloadWorker>(manager, order, handleOut, [&](FileDownloadWorker& w, TaskHandle h) {
        w.SetDownloadFileParams(order.url);
        w.SetCommonParams(order.folder, w.RVNTask::product.load(), h);
      });
    case ERVNTaskType_VerifyBranch:
      return Make<VerifyWorker>(manager, order, handleOut, [&](VerifyWorker& w, TaskHandle h) {
        w.SetVerifyParams(order.branch, w.RVNTask::product.load(), h);
      });
    case ERVNTaskType_DownloadBranch:
      if (order.download == nullptr) return Unavailable(manager, order, handleOut);
      return Make<DownloadWorker>(manager, order, handleOut, [&](DownloadWorker& w, TaskHandle h) {
        w.SetDownloadParams(*order.download, order.preload, 0, h, w.RVNTask::product.load());
      });
    case ERVNTaskType_SwitchBranchDownload:
      if (order.download == nullptr) return Unavailable(manager, order, handleOut);
      // The task's branch is the one switched from.
      return Make<DownloadWorker>(manager, order, handleOut, [&](DownloadWorker& w, TaskHandle h) {
        w.SetDownloadParams(*order.download, false, order.branch, h, w.RVNTask::product.load());
      });
    default:
      return Unavailable(manager, order, handleOut);
  }
}

}  // namespace Rovanel
