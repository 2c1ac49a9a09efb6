/*
 * Runs three operations of a game against the library: fetching product and branch information,
 * checking whether the branches are up to date, and downloading the icon and licence agreement.
 * Each is driven by repeated calls of Update, which in state kNew starts library tasks and lists
 * their handles in pending_, and in kRunning waits for them to finish. The callbacks find their
 * operation through CallbackOwner::Reach, note a failure in resultState_ and take their handle off
 * the list. That removal has to come last in a callback, because it lets Update end the operation.
 * The information and licence operations have two steps and return to kNew between them.
 */
#include "games/InformationOperations.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "RVNFile.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/PageClient.h"
#include "games/PathText.h"
#include "games/RecordText.h"

using namespace Rovanel;

namespace {

// Results only ever get worse: once failed, an operation stays failed.
void FailResult(std::atomic<int>& result) { result.store(GameOperation::kFailed); }
// A plain store could overwrite a failure noted between the load and the store.
// compare_exchange_weak reloads expected when it does not succeed, so the loop tests for kFailed
// again before each attempt.
void StartResult(std::atomic<int>& result) {
  int expected = result.load();
  while (expected != GameOperation::kFailed && !result.compare_exchange_weak(expected, GameOperation::kCompleted)) {
  }
}

// A start refused while the operation is still in state 0: the operation is
// failed and what is already running is aborted; the running step then ends
// with the callbacks of those tasks.
void AbortPending(LibraryApi& library, const PendingTasks& pending) {
  // Walks a copy, so callbacks that remove their handles meanwhile do not disturb the loop.
  for (TaskHandle handle : pending.Copy()) library.Abort(handle);
}

}  // namespace

// ---- GetInfo ----

GetInfoOperation::GetInfoOperation(GameObject& game, bool allBranches) : GameOperation(game), allBranches_(allBranches) {}

void GetInfoOperation::Update() {
  int state = GetState();
  // Passed twice in a successful run with branches: first to ask for the product, then, after
  // OnProductInfo has set productInfoDone_ and returned the state to kNew, to ask for the
  // branches.
  if (state == kNew) {
    // The test of resultState_ is what ends an operation whose product request failed, since its
    // callback also returns to kNew.
    if (IsOffline() || AbortWasRequested() || resultState_.load() == kFailed) {
      SetState(kFailed);
      return;
    }
    if (!Library().IsEntitledToProduct(ProductId())) {
      SetState(kFailed);
      return;
    }
    if (!productInfoDone_.load()) {
      TaskHandle handle = kNoTask;
      EProductErrorCode started = Library().GetProductInfo(handle, &OnProductInfo, CallbackKey(), ProductId());
      if (started != EProductErrorCode_Success) {
        SetState(kFailed);
        return;
      }
      task_.store(handle);
      SetState(kRunning);
      return;
    }
    if (branches_.empty()) {
      // A game without branches needs nothing beyond the product's information and is complete.
      branches_ = game_.GetBranchIds(allBranches_);
      if (branches_.empty()) {
        SetState(kCompleted);
        return;
      }
    }
    // Must precede the loop, so that the result is already set when the first callback can arrive;
    // a failure noted from then on stays.
    StartResult(resultState_);
    branchesRequested_ = true;
    for (uint64_t branch : branches_) {
      TaskHandle handle = kNoTask;
      EProductErrorCode started =
          Library().GetBranchInfo(branch, handle, false, &OnBranchInfo, CallbackKey(), ProductId());
      if (started != EProductErrorCode_Success) {
        // The operation still goes to kRunning after a refused start. It ends as failed once the
        // branches already started have called back, or at the next update if there were none.
        FailResult(resultState_);
        AbortPending(Library(), pending_);
        break;
      }
      pending_.Add(handle);
    }
    SetState(kRunning);
    return;
  }
  // Only the branch step ends the operation: between the product's answer
  // and the next update nothing is pending yet.
  if (state == kRunning && branchesRequested_ && pending_.Empty()) SetState(resultState_.load());
}

void GetInfoOperation::Abort() {
  std::vector<TaskHandle> pending = pending_.Copy();
  AbortTasks(nullptr, &pending);
}

void GetInfoOperation::OnProductInfo(unsigned, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<GetInfoOperation>(key, "Game Information", [&](GetInfoOperation& owner) {
    GetInfoOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    operation->task_.store(kNoTask);
    if (code != EProductErrorCode_Success) {
      FailResult(operation->resultState_);
      operation->AbortTasks(nullptr, nullptr);
    }
    // Has to be set before the state returns to kNew; an update seeing kNew without it would
    // request the product a second time.
    operation->productInfoDone_.store(true);
    // The next update asks for the branches (or ends a failed operation).
    operation->StoreStateLast(kNew);
  });
}

void GetInfoOperation::OnBranchInfo(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<GetInfoOperation>(key, "Game Information", [&](GetInfoOperation& owner) {
    GetInfoOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    if (code != EProductErrorCode_Success) {
      // The failure is noted before the abort, so it is in place when the aborted tasks call back.
      FailResult(operation->resultState_);
      operation->Abort();
    }
    if (operation->pending_.Contains(task)) {
      if (code == EProductErrorCode_Success) {
        RVNTaskParams params;
        operation->Library().GetTaskParams(task, params);
        GameObject& game = operation->game_;
        uint64_t effective = game.GetEffectiveBranchId();
        BranchSpecification branch;
        // An effective branch of 0 lets the answer for any branch count; otherwise only that
        // branch may change the flag. The last condition limits the notification to a real change.
        if ((effective == 0 || effective == params.branch_id) &&
            operation->Library().GetBranchSpecification(params.branch_id, branch) &&
            branch.preload != game.preloadAvailable.load()) {
          game.preloadAvailable.store(branch.preload);
          game.NotifyStateChanged(false);
        }
      }
      // Removing the last handle is what lets the update end the operation.
      operation->pending_.Remove(task);
    }
  });
}

// ---- CheckLatest ----

CheckLatestOperation::CheckLatestOperation(GameObject& game, bool askedByPlayer, bool launchAfter)
    : GameOperation(game), askedByPlayer_(askedByPlayer), launchAfter_(launchAfter) {}

// A check the player did not ask for reports "invalid" as its state name.
std::string CheckLatestOperation::GetStateName() const {
  return askedByPlayer_ ? "checking_for_update" : "invalid";
}

void CheckLatestOperation::Update() {
  int state = GetState();
  if (state == kNew) {
    if (IsOffline()) {
      if (launchAfter_) {
        if (PageClient* page = Services().page.Get()) {
          page->NotifyError(ProductId(), "rvn.error.checkLatestBeforeLaunch", true, "", false);
        }
      }
      // No task is started, so no callback will clear the player's flag; it is done here.
      game_.userRequestedCheck.store(false);
      SetState(kFailed);
      return;
    }
    if (AbortWasRequested() || !Library().IsEntitledToProduct(ProductId())) {
      SetState(kFailed);
      return;
    }
    // Read once before the loop, so all branches are checked with the same language, region,
    // architecture and platform.
    GameManager& manager = Manager();
    language_ = manager.Language();
    region_ = manager.Region();
    architecture_ = manager.Architecture();
    platform_ = manager.DepotPlatform();
    branches_ = game_.GetDownloadBranches(false);
    if (branches_.empty()) {
      // Nothing to check: a launch that asked for the check goes ahead.
      if (launchAfter_) {
        // Set before next_, so that whoever acts on kLaunch finds the flag already up.
        game_.skipLaunchCheck.store(true);
        next_.store(kLaunch);
      }
      SetState(kCompleted);
      return;
    }
    StartResult(resultState_);
    for (uint64_t branch : branches_) {
      TaskHandle handle = kNoTask;
      EProductErrorCode started = Library().IsBranchLatest(branch, architecture_, platform_, language_, region_,
                                                           handle, &OnChecked, CallbackKey(), ProductId());
      if (started != EProductErrorCode_Success) {
        // As in GetInfoOperation, the refused start only marks the failure; the operation ends
        // from kRunning once the list is empty.
        FailResult(resultState_);
        AbortPending(Library(), pending_);
        break;
      }
      pending_.Add(handle);
    }
    SetState(kRunning);
    return;
  }
  if (state == kRunning && pending_.Empty()) {
    // kNone means that no callback asked for a download, so a found update that is to be
    // downloaded takes precedence over the launch.
    if (resultState_.load() != kFailed && launchAfter_ && next_.load() == kNone) {
      game_.skipLaunchCheck.store(true);
      next_.store(kLaunch);
    }
    int result = resultState_.load();
    SetState(result == kFailed ? kFailed : kCompleted);
  }
}

void CheckLatestOperation::Abort() {
  std::vector<TaskHandle> pending = pending_.Copy();
  AbortTasks(nullptr, &pending);
}

void CheckLatestOperation::OnChecked(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<CheckLatestOperation>(key, "Game Update Check", [&](CheckLatestOperation& owner) {
    CheckLatestOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    GameObject& game = operation->game_;
    if (code != EProductErrorCode_Success) {
      if (operation->launchAfter_) {
        RVNTaskParams params;
        operation->Library().GetTaskParams(task, params);
        if (PageClient* page = operation->Services().page.Get()) {
          page->NotifyError(operation->ProductId(), "rvn.error.checkLatestBeforeLaunch", true,
                            FieldText(params.error_text), false);
        }
      }
      operation->Abort();
      // Not too late after the abort: this task's handle is still listed, so Update cannot have
      // ended the operation and read the result yet.
      FailResult(operation->resultState_);
    } else {
      RVNTaskParams params;
      operation->Library().GetTaskParams(task, params);
      // A cleared flag means the branch is not the latest.
      if (!params.flag) {
        // exchange returns the earlier value, so several outdated branches cause one notification,
        // not one each.
        if (!game.updateAvailable.exchange(true)) game.NotifyStateChanged(false);
        // Otherwise the update is only marked as available; next_ stays kNone and a launch that
        // was asked for still goes ahead.
        if (game.autoUpdate || operation->askedByPlayer_) operation->next_.store(kDownload);
      }
    }
    // Both lists change together: the last handle clears the player's flag,
    // and its removal is what lets the update end the operation.
    if (operation->pending_.Contains(task)) {
      // This task is known to be listed, so a size of 1 means it is the last one.
      if (operation->pending_.Copy().size() == 1) game.userRequestedCheck.store(false);
      operation->pending_.Remove(task);
    }
  });
}

// ---- EULA ----

EULAOperation::EULAOperation(GameObject& game, bool preload)
    : GameOperation(game), resultJson_(EulaResult("")), preload_(preload) {}

// The constructor calls this without a path, so GetResultJson returns a valid object even before
// the agreement is known. The writer escapes quotes and backslashes in the path.
std::string EULAOperation::EulaResult(const std::string& path) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("eulaPath");
  writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string EULAOperation::GetResultJson() const {
  // SecondStep replaces the text under the same mutex; the caller receives a copy.
  std::lock_guard<std::mutex> lock(resultMutex_);
  return resultJson_;
}

void EULAOperation::Update() {
  int state = GetState();
  if (state == kNew) {
    if (IsOffline() || AbortWasRequested() || resultState_.load() == kFailed) {
      SetState(kFailed);
      return;
    }
    // The first pass through kNew takes the first step. On the second, productInfoDone_ is set and
    // the downloads follow.
    if (!productInfoDone_.load() && branches_.empty()) {
      FirstStep();
    } else if (!iconDone_.load() || !agreementDone_.load()) {
      SecondStep();
    }
    // Comes after the steps, unlike in the other operations; a failure that a refused start or an
    // early callback has noted by then is kept.
    StartResult(resultState_);
    SetState(kRunning);
    return;
  }
  if (state != kRunning) return;
  // The callbacks change these under the list's lock, as their last step.
  bool bothDone = false, stepDone = false;
  // The flags and the emptiness are read under one lock. Read separately, they could mix the
  // moments before and after a callback's last step.
  pending_.Inspect([&](bool empty) {
    bothDone = iconDone_.load() && agreementDone_.load();
    stepDone = productInfoDone_.load() && empty;
  });
  int result = resultState_.load();
  // Tested first because stepDone also holds after the second step, once the list is empty; in the
  // other order a finished operation would return to kNew.
  if (bothDone) {
    SetState(result == kFailed ? kFailed : kCompleted);
  } else if (stepDone) {
    // Back to kNew for the downloads when the first step succeeded; the next update takes the
    // second step.
    SetState(result == kCompleted ? kNew : kFailed);
  }
}

void EULAOperation::FirstStep() {
  branches_ = game_.GetDownloadBranches(true);
  TaskHandle handle = kNoTask;
  if (Library().GetProductInfo(handle, &OnProductInfo, CallbackKey(), ProductId()) != EProductErrorCode_Success) {
    FailResult(resultState_);
    // Nothing will call back for the product: the step ends at once.
    productInfoDone_.store(true);
    return;
  }
  // The product's task is kept here and not in pending_, which is why the end of the first step
  // needs productInfoDone_ as well as an empty list.
  task_.store(handle);
  for (uint64_t branch : branches_) {
    TaskHandle branchHandle = kNoTask;
    if (Library().GetBranchInfo(branch, branchHandle, true, &OnBranchInfo, CallbackKey(), ProductId()) !=
        EProductErrorCode_Success) {
      FailResult(resultState_);
      AbortPending(Library(), pending_);
      // Aborted separately, as it is not in pending_. Its callback is still what sets
      // productInfoDone_ and lets the step end.
      Library().Abort(handle);
      break;
    }
    pending_.Add(branchHandle);
  }
}

void EULAOperation::SecondStep() {
  std::string icon = game_.GetIconPath();
  // A game without an icon path has nothing to fetch, and its part counts as done.
  if (icon.empty()) {
    iconDone_.store(true);
  } else {
    ProductSpecification product;
    Library().GetProductSpecification(product, ProductId());
    std::string link = FieldText(product.icon_link);
    // The download takes a folder, so the file name is cut off: /games/foo/icon.png gives
    // /games/foo.
    std::string folder = icon.substr(0, icon.find_last_of('/'));
    TaskHandle handle = kNoTask;
    if (Library().DownloadFile(link.c_str(), folder.c_str(), handle, &OnIcon, CallbackKey()) != EProductErrorCode_Success) {
      // No callback will come for a refused start, so the flag is set here. The agreement is still
      // requested, but the operation will end as failed.
      iconDone_.store(true);
      FailResult(resultState_);
    } else {
      iconTask_.store(handle);
      pending_.Add(handle);
    }
  }

  InstallerSpecification installer;
  Library().GetInstaller(installer, ProductId());
  std::string link = FieldText(installer.eula_link);
  std::string path;
  if (!link.empty()) {
    std::string folder =
        CleanPath(Services().programFolder + "/EULA/" + std::to_string(ProductId()));
    bool hadSlash = false;
    std::string segment = LastLinkSegment(link, &hadSlash);
    // The agreement's file name comes from the catalogue: one name in the folder.
    if (!hadSlash) {
      path = folder + segment;
    } else if (RVNFile::JoinCheckedPath(folder, segment, path) != 0) {
      path.clear();
    }
  }
  // No link, or a name the join refused: the agreement counts as done without marking a failure,
  // and the result keeps its empty path.
  if (path.empty()) {
    agreementDone_.store(true);
    return;
  }
  {
    // The path is published before the download starts, so a reader can see it while the file is
    // not there yet; only completion means that it has arrived.
    std::lock_guard<std::mutex> lock(resultMutex_);
    resultJson_ = EulaResult(path);
  }
  std::string folder = path.substr(0, path.find_last_of('/'));
  TaskHandle handle = kNoTask;
  if (Library().DownloadFile(link.c_str(), folder.c_str(), handle, &OnAgreement, CallbackKey()) !=
      EProductErrorCode_Success) {
    agreementDone_.store(true);
    FailResult(resultState_);
    // At this point the list can hold only the icon's task; its callback sets iconDone_, after
    // which the operation ends as failed.
    AbortPending(Library(), pending_);
    return;
  }
  pending_.Add(handle);
}

void EULAOperation::Fail() {
  // Before the abort, so that the callbacks it brings about cannot let Update end the operation
  // with a good result.
  FailResult(resultState_);
  Abort();
}

void EULAOperation::Abort() {
  std::vector<TaskHandle> pending = pending_.Copy();
  AbortTasks(nullptr, &pending);
}

void EULAOperation::OnProductInfo(unsigned, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<EULAOperation>(key, "Game Licence", [&](EULAOperation& owner) {
    EULAOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    operation->task_.store(kNoTask);
    if (code != EProductErrorCode_Success) operation->Fail();
    // The product's handle was never listed; Remove is used here to set the flag under the list's
    // lock, where Update reads it.
    operation->pending_.Remove(kNoTask, [operation] { operation->productInfoDone_.store(true); });
  });
}

void EULAOperation::OnBranchInfo(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<EULAOperation>(key, "Game Licence", [&](EULAOperation& owner) {
    EULAOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    if (code != EProductErrorCode_Success) operation->Fail();
    // Branches have no flag of their own: the empty list is what tells Update that they have all
    // answered.
    operation->pending_.Remove(task);
  });
}

void EULAOperation::OnIcon(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<EULAOperation>(key, "Game Licence", [&](EULAOperation& owner) {
    EULAOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    if (code != EProductErrorCode_Success) operation->Fail();
    // The flag is set in the same locked step as the removal. Between two separate steps Update
    // could find the list empty with the icon not done, take that for the end of the first step
    // and start the downloads again.
    operation->pending_.Remove(task, [operation] { operation->iconDone_.store(true); });
  });
}

void EULAOperation::OnAgreement(unsigned task, EProductErrorCode code, void* key) {
  CallbackOwner::Reach<EULAOperation>(key, "Game Licence", [&](EULAOperation& owner) {
    EULAOperation* operation = &owner;
    operation->WaitUntilStarted();
    operation->Services().offline->SetOfflineFromError(code);
    if (code != EProductErrorCode_Success) operation->Fail();
    // Set after a failed download as well: the flag says only that the task is over, while
    // resultState_ carries the outcome.
    operation->pending_.Remove(task, [operation] { operation->agreementDone_.store(true); });
  });
}
