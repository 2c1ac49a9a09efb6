#include "games/DependenciesOperation.h"

#include "Logger.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"

using namespace Rovanel;

std::atomic<bool>& InstallersIdle() {
  static std::atomic<bool> idle{true};
  return idle;
}

DependenciesOperation::DependenciesOperation(GameObject& game) : BranchTransferOperation(game) {}

void DependenciesOperation::Update() {
  if (GetState() != kNew) return;
  DependencySpecification next;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    if (dependencies_.empty()) {
      GameManager& manager = Manager();
      game_.GetMissingDependencies(dependencies_, manager.DepotPlatform(), manager.Architecture());
    }
    if (dependencies_.empty()) {
      SetState(kCompleted);
      return;
    }
  }
  if (AbortWasRequested() || IsOffline()) {
    SetState(kFailed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    next = dependencies_.back();
    dependencies_.pop_back();
  }
  TaskHandle task = kNoTask;
  std::string folder = game_.GetDependenciesFolder();
  EProductErrorCode started = Library().DownloadFile(next.installer_link, folder.c_str(), task, &OnDownloaded, this);
  if (started != EProductErrorCode_Success) {
    Finish(kNoTask, started);
    return;
  }
  task_.store(task);
  SendTaskEvent("download_file_start", task, EProductErrorCode_NoResult);
  game_.NotifyStateChanged(false);
  SetState(kRunning);
}

void DependenciesOperation::Abort() { AbortTasks("Download File Aborted", nullptr); }

void DependenciesOperation::OnDownloaded(unsigned task, EProductErrorCode code, void* self) try {
  auto* operation = static_cast<DependenciesOperation*>(self);
  operation->TakeOver(code);
  operation->Finish(task, code);
} catch (...) {
}

void DependenciesOperation::Finish(TaskHandle task, EProductErrorCode code) {
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent("download_file_stop", task, EProductErrorCode_NoResult);
    Logger::Log("Dependencies Download Aborted", Logger::Info);
  } else if (code != EProductErrorCode_Success) {
    SendTaskEvent("download_file_error", task, code);
    ReportError(task, code, "rvn.error.fileAccess", "rvn.error.serverFailure", "rvn.error.connection",
                "rvn.error.downloading");
  } else {
    bool left = false;
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      left = !dependencies_.empty();
    }
    if (left) {
      StoreStateLast(kNew);
    } else {
      SendTaskEvent("download_file_complete", task, EProductErrorCode_NoResult);
      StoreStateLast(kCompleted);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    dependencies_.clear();
  }
  StoreStateLast(kFailed);
}
