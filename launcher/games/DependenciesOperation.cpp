/*
 * Fetches installers one at a time by passing its state between two threads. Update, on the
 * session thread, takes the last entry of the list, starts a download and sets kRunning; Finish,
 * called when the task ends, notes the file and sets the state back to kNew, so the next Update
 * records the digest and goes on. Any failure empties the list and ends the whole operation.
 */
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

namespace {

// The helper runs installers as root: only what the platform itself served,
// over an authenticated connection, is fetched. The scheme is compared
// without regard to case, as a URL's scheme is.
bool IsHttpsLink(const char* link) {
  static const char kScheme[] = "https://";
  // sizeof counts the closing zero, so the loop compares eight characters. A shorter link stops at
  // its own zero, which matches none of them.
  for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
    char c = link[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return link[sizeof kScheme - 1] != '\0';
}

}  // namespace

void DependenciesOperation::Update() {
  if (GetState() != kNew) return;
  // The file just fetched gets its digest here, on the session thread, not in
  // the library's callback.
  if (fetched_) {
    game_.RecordInstallerDigest(*fetched_);
    fetched_.reset();
    // Ending here matters: a fetched dependency still counts as missing until it is installed, so
    // going on with an empty list would fill it with the same entries and download them again.
    if (allFetched_) {
      SendTaskEvent("download_file_complete", lastTask_, EProductErrorCode_NoResult);
      SetState(kCompleted);
      return;
    }
  }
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
  // Checked before an entry is taken, so an abort or a lost connection between two files ends the
  // operation without starting another task.
  if (AbortWasRequested() || IsOffline()) {
    SetState(kFailed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    next = dependencies_.back();
    dependencies_.pop_back();
  }
  current_ = next;
  if (!IsHttpsLink(next.installer_link)) {
    Logger::Log(("The installer of " + std::string(next.name) + " is not fetched: its link is not https: " +
                 std::string(next.installer_link))
                    .c_str(),
                Logger::Warning);
    // One refused link fails the operation; the entries still listed are dropped with it.
    Finish(kNoTask, EProductErrorCode_InvalidServerData);
    return;
  }
  TaskHandle task = kNoTask;
  std::string folder = game_.GetDependenciesFolder();
  EProductErrorCode started = Library().DownloadFile(next.installer_link, folder.c_str(), task, &OnTaskEnded, CallbackKey());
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

void DependenciesOperation::Finish(TaskHandle task, EProductErrorCode code) {
  // An abort is logged and counted but not reported as an error, since the player asked for it.
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent("download_file_stop", task, EProductErrorCode_NoResult);
    Logger::Log("Dependencies Download Aborted", Logger::Info);
  } else if (code != EProductErrorCode_Success) {
    SendTaskEvent("download_file_error", task, code);
    ReportError(task, code, "rvn.error.fileAccess", "rvn.error.serverFailure", "rvn.error.connection",
                "rvn.error.downloading");
  } else {
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      allFetched_ = dependencies_.empty();
    }
    fetched_ = current_;
    lastTask_ = task;
    // The next update records the file's digest, then goes on or ends.
    StoreStateLast(kNew);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    dependencies_.clear();
  }
  StoreStateLast(kFailed);
}
