/*
 * Drives content transfers as small state machines. In state kNew, Update asks the library for one
 * task and Started records it; when the task ends, OnTaskEnded passes the result to the kind's
 * Finish. Finish goes back to kNew while branches are left, so the next Update starts the next
 * one, or else ends in kCompleted or kFailed. The two switch kinds handle a single target branch
 * and leave the list unused. What follows an operation is handed on through next_ and
 * installKind_, which are set before the final state.
 */
#include "games/TransferOperations.h"

#include <cstring>

#include "Logger.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/PageClient.h"

using namespace Rovanel;

namespace {

// Sent with start, stop and complete events, so that only error events carry a real result code.
constexpr int kNoErrorCode = EProductErrorCode_NoResult;

// An abort is kept apart from a failure here, although both end the operation as kFailed.
const char* BusinessResult(EProductErrorCode code) {
  if (code == EProductErrorCode_Success) return "success";
  return code == EProductErrorCode_Aborted ? "aborted_by_user" : "failed";
}

}  // namespace

// ---- shared steps ----

bool BranchTransferOperation::FillBranches() {
  // The game is asked before the lock is taken, so the mutex is held only for the swap of the
  // list.
  std::vector<uint64_t> branches = game_.GetDownloadBranches(false);
  std::lock_guard<std::mutex> lock(branchesMutex_);
  branches_ = std::move(branches);
  return !branches_.empty();
}

// With a list of 11, 12, 13 the calls give 13, 12, 11 and then false, which leaves the argument
// untouched. The taken branch is also kept in branch_, because Finish gets only the task and has
// to know which branch it was for.
bool BranchTransferOperation::TakeBranch(uint64_t& branch) {
  std::lock_guard<std::mutex> lock(branchesMutex_);
  if (branches_.empty()) return false;
  // The last listed branch goes first.
  branch = branches_.back();
  branches_.pop_back();
  branch_.store(branch);
  return true;
}

bool BranchTransferOperation::BranchesLeft() const {
  std::lock_guard<std::mutex> lock(branchesMutex_);
  return !branches_.empty();
}

void BranchTransferOperation::ClearBranches() {
  std::lock_guard<std::mutex> lock(branchesMutex_);
  branches_.clear();
}

std::string BranchTransferOperation::ProductName() const { return game_.GetProductName(); }

// The prefix follows the game's own installKind, not the installKind_ of the operation, so storing
// a result in the operation does not change the event name.
std::string BranchTransferOperation::InstallEventName(const char* suffix) const {
  return std::string(game_.installKind.load() == GameObject::kInstalled ? "patch_" : "install_") + suffix;
}

void BranchTransferOperation::SendTaskEvent(const std::string& name, TaskHandle task, int code) const {
  Services().telemetry.SendTaskEvent(name, task, code);
}

// The caller gives one page key per group of causes, and a code outside the groups falls to the
// last. A verify that ends with TimedOut shows "rvn.error.gameVerifyConnection", for example.
void BranchTransferOperation::ReportError(TaskHandle task, EProductErrorCode code, const char* fileAccess,
                                          const char* serverFailure, const char* connection,
                                          const char* other) const {
  if (code == EProductErrorCode_Aborted) return;
  const char* key = other;
  switch (code) {
    case EProductErrorCode_FileAccessError: key = fileAccess; break;
    case EProductErrorCode_ServerInternalError: key = serverFailure; break;
    case EProductErrorCode_TimedOut:
    case EProductErrorCode_ConnectionFailure:
    case EProductErrorCode_HostNotResolved:
    case EProductErrorCode_ResourceNotFound: key = connection; break;
    default: break;
  }
  RVNTaskParams params;
  // A refused start has no task, so there are no parameters to ask the library for.
  if (task != kNoTask) Library().GetTaskParams(task, params);
  // strnlen stops at the array's size, so a text that fills it without a terminating zero is not
  // read past its end.
  std::string extended(params.error_text, strnlen(params.error_text, sizeof(params.error_text)));
  if (PageClient* page = Services().page.Get()) page->NotifyError(ProductId(), key, true, extended, false);
}

void BranchTransferOperation::OnTaskEnded(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<BranchTransferOperation>(key, "Game Transfer", [&](BranchTransferOperation& operation) {
    // The task can end before Started has stored its handle. Started sets kRunning as its last
    // step, so after this wait the handle is stored and the start event has gone out before the
    // end event.
    operation.WaitUntilRunning();
    operation.Services().offline->SetOfflineFromError(code);
    // Cleared before Finish, because Finish may set kNew and the next Update then stores a new
    // handle, which a later clear would wipe out.
    operation.task_.store(kNoTask);
    operation.Finish(task, code);
  });
}

// A refused start goes through the same Finish as a failed task, but with kNoTask and inside the
// Update call. No start event is sent for it, only the stop or error event.
void BranchTransferOperation::Started(EProductErrorCode started, TaskHandle handle, const std::string& startEvent) {
  if (started != EProductErrorCode_Success) {
    Finish(kNoTask, started);
    return;
  }
  task_.store(handle);
  SendTaskEvent(startEvent, handle, kNoErrorCode);
  // Must stay last: the callback waits for this state and then relies on the stored handle.
  SetState(kRunning);
}

void BranchTransferOperation::StartNextBranch(bool skipPreload, const std::string& startEvent,
                                              const StartBranch& start) {
  // The list is filled only when it is empty, so a return to kNew after one branch goes on with
  // the rest instead of starting over.
  if (!BranchesLeft() && !FillBranches()) {
    SetState(kCompleted);
    return;
  }
  uint64_t branch = 0;
  TakeBranch(branch);
  BranchSpecification specification;
  // A branch whose specification cannot be read is not skipped; it goes to the start call like an
  // ordinary one.
  if (skipPreload && Library().GetBranchSpecification(branch, specification) && specification.preload) {
    // A preload branch cannot be installed or verified yet.
    if (!BranchesLeft()) SetState(kCompleted);
    return;
  }
  TaskHandle handle = kNoTask;
  const EProductErrorCode started = start(branch, handle);
  Started(started, handle, startEvent);
}

void BranchTransferOperation::FollowStage(std::atomic<int>& stage) {
  const int now = static_cast<int>(Library().GetTaskStage(task_.load()));
  // exchange stores the new stage and returns the old one in one step. The stage fields begin at
  // -1, so the first stage read from 0 upwards already counts as a change.
  if (now != stage.exchange(now)) game_.NotifyStateChanged(true);
}

void BranchTransferOperation::SetGameFlag(std::atomic<bool>& flag, bool value) {
  // Setting a flag to the value it already has sends no notification.
  if (flag.exchange(value) != value) game_.NotifyStateChanged(false);
}

// ---- Download ----

DownloadOperation::DownloadOperation(GameObject& game, bool preload)
    : BranchTransferOperation(game), preload_(preload) {}

// The kNew part runs once per branch, so an abort request or a lost connection is also noticed
// between two branches. While the task runs, Update only follows its stage.
void DownloadOperation::Update() {
  int state = GetState();
  if (state == kNew) {
    if (AbortWasRequested() || IsOffline()) {
      SetState(kFailed);
      return;
    }
    // The settings are read only when a new list is made, so a change of language or region in the
    // manager does not mix two settings within one download.
    if (!BranchesLeft()) {
      GameManager& manager = Manager();
      language_ = manager.Language();
      region_ = manager.Region();
      architecture_ = manager.Architecture();
      platform_ = manager.DepotPlatform();
      if (!FillBranches()) {
        SetState(kCompleted);
        return;
      }
    }
    uint64_t branch = 0;
    TakeBranch(branch);
    // The library takes its own copy of the folder before the call returns.
    DownloadBranchParams params(branch, architecture_, platform_, language_, region_, game_.installFolder.CStr(),
                                firstFlag_, false, kNoTask);
    const EProductErrorCode started = Library().DownloadBranch(params, &OnTaskEnded, CallbackKey(), ProductId(), false);
    // The library returns the new task's handle in the params object, so it is read only after the
    // call.
    Started(started, params.task_handle, preload_ ? "preload_start" : "download_start");
    return;
  }
  if (state == kRunning) FollowStage(stage_);
}

void DownloadOperation::Abort() { AbortTasks("Download Aborted", nullptr); }

void DownloadOperation::OnAborted() {
  // The list is asked from the game again because branches_ has lost the branches already taken.
  // This way the files of branches that had finished before the abort are deleted too.
  for (uint64_t branch : game_.GetDownloadBranches(false)) Library().DeleteDownloadedBranchFiles(branch);
}

std::string DownloadOperation::GetStateName() const {
  // A pause hides the stage: a task paused while scanning shows as paused, not as "scanning".
  if (paused_.load()) return preload_ ? "preload_paused" : "download_paused";
  int stage = stage_.load();
  if (stage == 5) return "scanning";
  if (stage == 8) return "preallocating";
  return preload_ ? "preloading" : "downloading";
}

// The last value is "1" for a first download and "0" for an update of an installed game. Preloads
// send a shorter event without these two fields.
void DownloadOperation::SendBusinessEvent(const char* result) const {
  if (preload_) {
    Services().telemetry.SendBIEvent("preload", "status", ProductId(), result);
  } else {
    bool installed = game_.installKind.load() == GameObject::kInstalled;
    Services().telemetry.SendBIEvent("download", "status", ProductId(), result, "full", installed ? "0" : "1");
  }
}

// Only the last branch sends the complete event and the business result; a success with branches
// left just returns to kNew. A stop or an error drops the remaining branches, so one failed branch
// ends the whole download.
void DownloadOperation::Finish(TaskHandle task, EProductErrorCode code) {
  const char* prefix = preload_ ? "preload_" : "download_";
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent(std::string(prefix) + "stop", task, kNoErrorCode);
    SendBusinessEvent(BusinessResult(code));
    ClearBranches();
    StoreStateLast(kFailed);
  } else if (code != EProductErrorCode_Success) {
    SendTaskEvent(std::string(prefix) + "error", task, code);
    SendBusinessEvent(BusinessResult(code));
    ReportError(task, code, "rvn.error.gameDownloadFileAccess", "rvn.error.gameDownloadServerFailure",
                "rvn.error.gameDownloadConnection", "rvn.error.gameDownloading");
    ClearBranches();
    StoreStateLast(kFailed);
  } else if (BranchesLeft()) {
    StoreStateLast(kNew);
  } else {
    SendTaskEvent(std::string(prefix) + "complete", task, kNoErrorCode);
    SendBusinessEvent(BusinessResult(code));
    // A preload ends here and leaves next_ at kNone, while a full download asks for the install to
    // follow.
    if (preload_) {
      installKind_.store(GameObject::kPreloaded);
    } else {
      // For an installed game the kind stays unchanged, so the install that follows still sees an
      // update and uses the "patch_" events.
      if (game_.installKind.load() != GameObject::kInstalled) installKind_.store(GameObject::kDownloaded);
      next_.store(kInstall);
    }
    ClearBranches();
    StoreStateLast(kCompleted);
  }
}

// ---- Install ----

void InstallOperation::Update() {
  // Unlike Download and Verify, an install does not look at the offline state before it starts.
  if (GetState() != kNew) return;
  StartNextBranch(true, InstallEventName("start"), [this](uint64_t branch, TaskHandle& handle) {
    return Library().InstallBranch(branch, handle, &OnTaskEnded, CallbackKey(), ProductId());
  });
}

std::string InstallOperation::GetStateName() const {
  return game_.installKind.load() == GameObject::kInstalled ? "installing_update" : "installing";
}

void InstallOperation::Finish(TaskHandle task, EProductErrorCode code) {
  // Read once at the top, so the telemetry field and the notification text agree on whether this
  // was an update.
  bool installed = game_.installKind.load() == GameObject::kInstalled;
  std::string name = ProductName();
  const char* full = installed ? "0" : "1";
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent(InstallEventName("stop"), task, kNoErrorCode);
    Services().telemetry.SendBIEvent("install", "status", ProductId(), BusinessResult(code), "full", full);
    Logger::Log((name + " Install Stopped").c_str(), Logger::Info);
    ClearBranches();
    // A stopped or failed install gives kNone, also when it was an update.
    installKind_.store(GameObject::kNone);
    StoreStateLast(kFailed);
    return;
  }
  if (code != EProductErrorCode_Success) {
    SendTaskEvent(InstallEventName("error"), task, code);
    Services().telemetry.SendBIEvent("install", "status", ProductId(), BusinessResult(code), "full", full);
    ReportError(task, code, "rvn.error.gameInstallFileAccess", "rvn.error.gameInstall", "rvn.error.gameInstall",
                "rvn.error.gameInstall");
    Logger::Log((name + " Install Failed").c_str(), Logger::Warning);
    ClearBranches();
    installKind_.store(GameObject::kNone);
    StoreStateLast(kFailed);
    return;
  }
  // Sent for each branch before looking for more, because the next TakeBranch overwrites branch_.
  if (PageClient* page = Services().page.Get()) page->NotifyOptionalContentBranchStateChange(branch_.load(), true);
  if (BranchesLeft()) {
    StoreStateLast(kNew);
    return;
  }
  Manager().ShowGameNotification(name, installed ? "rvn.notifications.updatedSuccessfully"
                                                 : "rvn.notifications.installedSuccessfully");
  Logger::Log((name + " Install Successfully").c_str(), Logger::Info);
  SendTaskEvent(InstallEventName("complete"), task, kNoErrorCode);
  Services().telemetry.SendBIEvent("install", "status", ProductId(), BusinessResult(code), "full", full);
  SetGameFlag(game_.updateAvailable, false);
  installKind_.store(GameObject::kInstalled);
  const GameManagerSettings& settings = Manager().Settings();
  // The callback is optional, so it is tested before it is called. Without one, no dependency step
  // follows.
  if (settings.needsDependencyInstallers && settings.needsDependencyInstallers(game_)) next_.store(kDependencies);
  SetGameFlag(game_.preloadAvailable, false);
  game_.checkRequested.store(false);
  game_.informationRequested.store(true);
  // Comes after next_ and installKind_, so a reader that sees kCompleted also finds both results.
  StoreStateLast(kCompleted);
}

// ---- Uninstall ----

void UninstallOperation::Update() {
  if (GetState() != kNew) return;
  // Passing false keeps preload branches in the run, so they are uninstalled too.
  StartNextBranch(false, "uninstall_start", [this](uint64_t branch, TaskHandle& handle) {
    return Library().UnInstallBranch(branch, handle, &OnTaskEnded, CallbackKey(), ProductId());
  });
}

// A stop or failure is only remembered in anyFailed_ and does not clear the list. If the second of
// three branches fails, the third is still uninstalled, and the operation then ends as kFailed.
void UninstallOperation::Finish(TaskHandle task, EProductErrorCode code) {
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent("uninstall_stop", task, kNoErrorCode);
    Services().telemetry.SendBIEvent("uninstall", "status", ProductId(), BusinessResult(code));
    anyFailed_.store(true);
  } else if (code != EProductErrorCode_Success) {
    SendTaskEvent("uninstall_error", task, code);
    Services().telemetry.SendBIEvent("uninstall", "status", ProductId(), BusinessResult(code));
    ReportError(task, code, "rvn.error.gameUninstall", "rvn.error.gameUninstall", "rvn.error.gameUninstall",
                "rvn.error.gameUninstall");
    anyFailed_.store(true);
  } else if (PageClient* page = Services().page.Get()) {
    // Only a branch that did go is reported as not installed.
    page->NotifyOptionalContentBranchStateChange(branch_.load(), false);
  }
  // The other branches are uninstalled also after a failed one.
  if (BranchesLeft()) {
    StoreStateLast(kNew);
    return;
  }
  Complete(task);
}

// Runs once, after the last branch. The installed count is checked before anyFailed_, so the kind
// can become kNone even when the run as a whole failed. A failed run sends nothing more here,
// since each failed branch has already sent its own event.
void UninstallOperation::Complete(TaskHandle task) {
  // Nothing installed is left only when the library lists no installed branch.
  if (Library().GetInstalledBranchesCount(ProductId()) == 0) installKind_.store(GameObject::kNone);
  if (anyFailed_.load()) {
    StoreStateLast(kFailed);
    return;
  }
  SendTaskEvent("uninstall_complete", task, kNoErrorCode);
  Services().telemetry.SendBIEvent("uninstall", "status", ProductId(), "success");
  Manager().ShowGameNotification(ProductName(), "rvn.notifications.uninstalledSuccessfully");
  StoreStateLast(kCompleted);
}

// ---- Verify ----

void VerifyOperation::Update() {
  if (GetState() != kNew) return;
  // Checked before each branch, since every return to kNew comes through here.
  if (AbortWasRequested() || IsOffline()) {
    SetState(kFailed);
    return;
  }
  StartNextBranch(true, "repair_start", [this](uint64_t branch, TaskHandle& handle) {
    return Library().VerifyBranch(branch, handle, &OnTaskEnded, CallbackKey(), ProductId());
  });
}

void VerifyOperation::Abort() { AbortTasks("Repair Aborted", nullptr); }

// The first branch that stops or fails ends the repair and drops the rest. The dependency step,
// the complete event and the notification wait for the last branch.
void VerifyOperation::Finish(TaskHandle task, EProductErrorCode code) {
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent("repair_stop", task, kNoErrorCode);
    ClearBranches();
    StoreStateLast(kFailed);
    return;
  }
  if (code != EProductErrorCode_Success) {
    SendTaskEvent("repair_error", task, code);
    ReportError(task, code, "rvn.error.gameVerifyFileAccess", "rvn.error.gameVerifyServerFailure",
                "rvn.error.gameVerifyConnection", "rvn.error.gameVerify");
    ClearBranches();
    StoreStateLast(kFailed);
    return;
  }
  if (BranchesLeft()) {
    StoreStateLast(kNew);
    return;
  }
  const GameManagerSettings& settings = Manager().Settings();
  if (settings.needsDependencyInstallers && settings.needsDependencyInstallers(game_)) next_.store(kDependencies);
  SendTaskEvent("repair_complete", task, kNoErrorCode);
  ClearBranches();
  Manager().ShowGameNotification(ProductName(), "rvn.notifications.verifiedSuccessfully");
  StoreStateLast(kCompleted);
}

// ---- SwitchBranchDownload ----

SwitchBranchDownloadOperation::SwitchBranchDownloadOperation(GameObject& game, uint64_t fromBranch,
                                                             uint64_t toBranch)
    : BranchTransferOperation(game), fromBranch_(fromBranch), toBranch_(toBranch) {}

void SwitchBranchDownloadOperation::Update() {
  int state = GetState();
  if (state == kNew) {
    if (AbortWasRequested() || IsOffline()) {
      SetState(kFailed);
      return;
    }
    GameManager& manager = Manager();
    // There is no list here, so branch_ is set directly instead of by TakeBranch.
    branch_.store(toBranch_);
    DownloadBranchParams params(toBranch_, manager.Architecture(), manager.DepotPlatform(), manager.Language(),
                                manager.Region(), game_.installFolder.CStr(), true, false, kNoTask);
    const EProductErrorCode started =
        Library().SwitchBranchDownload(params, fromBranch_, &OnTaskEnded, CallbackKey(), ProductId());
    Started(started, params.task_handle, "switch_branch_download_start");
    return;
  }
  if (state == kRunning) FollowStage(stage_);
}

void SwitchBranchDownloadOperation::Abort() { AbortTasks("Switch Branch Download Aborted", nullptr); }

// Only the files of the target branch go; those of fromBranch_ are left alone.
void SwitchBranchDownloadOperation::OnAborted() { Library().DeleteDownloadedBranchFiles(toBranch_); }

std::string SwitchBranchDownloadOperation::GetStateName() const {
  if (paused_.load()) return "download_paused";
  // The switch has two stages more than a download before the same two.
  int stage = stage_.load();
  // These are the download's stages 5 and 8, each moved up by two.
  if (stage == 7) return "scanning";
  if (stage == 10) return "preallocating";
  return "downloading";
}

void SwitchBranchDownloadOperation::Finish(TaskHandle task, EProductErrorCode code) {
  if (code == EProductErrorCode_Success) {
    SendTaskEvent("switch_branch_download_complete", task, kNoErrorCode);
    // On success switchTarget is left set, because the switch is only half done; the install half
    // clears it.
    next_.store(kSwitchBranchInstall);
    installKind_.store(GameObject::kDownloaded);
    StoreStateLast(kCompleted);
    return;
  }
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent("switch_branch_download_stop", task, kNoErrorCode);
  } else {
    SendTaskEvent("switch_branch_download_error", task, code);
    ReportError(task, code, "rvn.error.gameDownloadFileAccess", "rvn.error.gameDownloadServerFailure",
                "rvn.error.gameDownloadConnection", "rvn.error.gameDownloading");
  }
  // A failed or stopped download ends the switch, so the target is dropped. The page is told only
  // if one was set.
  if (game_.switchTarget.exchange(0) != 0) game_.NotifyStateChanged(false);
  StoreStateLast(kFailed);
}

// ---- SwitchBranchInstall ----

SwitchBranchInstallOperation::SwitchBranchInstallOperation(GameObject& game, uint64_t fromBranch, uint64_t toBranch)
    : BranchTransferOperation(game), fromBranch_(fromBranch), toBranch_(toBranch) {}

// One task covers the whole switch, so the operation does not return to kNew after it.
void SwitchBranchInstallOperation::Update() {
  if (GetState() != kNew) return;
  branch_.store(toBranch_);
  TaskHandle handle = kNoTask;
  const EProductErrorCode started =
      Library().SwitchBranchInstall(toBranch_, fromBranch_, handle, nullptr, &OnTaskEnded, CallbackKey(), ProductId());
  Started(started, handle, "switch_branch_install_start");
}

void SwitchBranchInstallOperation::Finish(TaskHandle task, EProductErrorCode code) {
  // Stored for every outcome: it replaces the kDownloaded left by the download half, and the game
  // counts as installed even if the switch failed.
  installKind_.store(GameObject::kInstalled);
  if (code == EProductErrorCode_Success) {
    SendTaskEvent("switch_branch_install_complete", task, kNoErrorCode);
    Manager().ShowGameNotification(ProductName(), "rvn.notifications.updatedSuccessfully");
    SetGameFlag(game_.updateAvailable, false);
    game_.checkRequested.store(false);
    game_.informationRequested.store(true);
    game_.mainBranch.store(toBranch_);
    game_.switchTarget.store(0);
    // Comes after both stores, so a reader reacting to it finds the new main branch and no pending
    // switch.
    game_.NotifyStateChanged(false);
    StoreStateLast(kCompleted);
    return;
  }
  if (code == EProductErrorCode_Aborted) {
    SendTaskEvent("switch_branch_install_stop", task, kNoErrorCode);
  } else {
    SendTaskEvent("switch_branch_install_error", task, code);
    ReportError(task, code, "rvn.error.gameInstallFileAccess", "rvn.error.gameInstall", "rvn.error.gameInstall",
                "rvn.error.gameInstall");
  }
  // mainBranch is not touched on this path, so the game keeps the branch it had while the pending
  // switch is dropped.
  if (game_.switchTarget.exchange(0) != 0) game_.NotifyStateChanged(false);
  StoreStateLast(kFailed);
}
