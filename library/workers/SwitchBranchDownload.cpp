// The switch-branch download: another branch of the same product downloaded
// beside the installed one. Most stages are the branch download's; around
// them come the checks of the two branches, the source build's tree (for the
// files that the target build no longer holds) and the return of files set
// aside in "__del" when the transfer fails.

#include <string>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "files/RVNFileInternal.h"
#include "net/RequestManager.h"
#include "tasks/TaskErrors.h"
#include "workers/DownloadWorker.h"

namespace Rovanel {
namespace {

const char kCategory[] = "Download";

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

bool Ongoing(EProductErrorCode code) { return code == EProductErrorCode_Success || code == EProductErrorCode_Pending; }

bool HasRequest(TaskHandle task) {
  RequestManager* requests = GetRequestManager();
  return requests != nullptr && requests->HasRequest(task);
}

}  // namespace

bool DownloadWorker::IsSwitchStageComplete() {
  const bool noRequest = !HasRequest(context.taskHandle);
  switch (stage.load()) {
    case 0: case 6: return true;
    case 1: case 2: case 3: case 5: return noRequest;
    case 4: return !firstPass;
    case 7: case 11: return IsDownloadIdle();
    case 8: return context.depotIndex >= context.targetDepots.size();
    case 9: return noRequest && mStorageSet;
    case 10: return context.prepareDepotIndex >= context.targetDepots.size();
    default: return true;
  }
}

EProductErrorCode DownloadWorker::SwitchBranchDownload() {
  EProductErrorCode result;
  switch (stage.load()) {
    case 0:
      return CheckSwitchBranches();
    case 1:
      return context.FetchBranchInfo();
    case 2:
      // On the task's own context: the switch keeps nothing of the abandoned build.
      return context.DropAbandonedBuild();
    case 3:
      result = LoadSourceBuildTree();
      if (!HasRequest(context.taskHandle)) context.retryCount = 0;
      return result;
    case 4:
      result = PrepareDownloadDirectory();
      if (result != EProductErrorCode_Success) return result;
      return context.PrepareTargetDepots();
    case 5:
      return CheckEncryptionKeys();
    case 6:
      result = context.SelectDepots();
      if (result != EProductErrorCode_Success) return result;
      if (sourceInstalled) {
        result = CollectFilesToDelete(sourceBuild, context.branch.build);
        if (result != EProductErrorCode_Success) return result;
      }
      mProgressTotal = context.totalSizeOnDisk;
      timer.Start(mProgressTotal);
      context.depotIndex = 0;
      context.fileQueue.clear();
      return EProductErrorCode_Success;
    case 7:
      return ReuseExistingFiles();
    case 8:
      // A depot whose file list cannot be read would hold the stage for ever.
      return PlanChunks();
    // From here on the branch download's own stages: the patch list to the
    // target's build, the sizing and the transfer.
    case 9:
      // Patches apply to the files on disk, which are the source's build when
      // it is installed; one from the target's own installed build (another
      // folder's) would not decode against them.
      if (sourceInstalled) context.branch.current_build_id = sourceBuild;
      return BranchStage(7);
    case 10:
      return BranchStage(8);
    case 11:
      result = InstallDepots();
      if (!Ongoing(result)) RestoreSetAsideFiles();
      return result;
    default:
      return Fail(EProductErrorCode_InvalidTaskHandle, __LINE__);
  }
}

EProductErrorCode DownloadWorker::CheckSwitchBranches() {
  if (context.productId == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
  const CoreFilters& f = context.filters;
  if (context.targetBranch == 0 || f.architecture == 0 || f.platform == 0 || f.language == 0 || f.region == 0)
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  // A switch to the branch itself would end by forgetting the branch it
  // has just brought in.
  if (context.targetBranch == sourceBranch) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  sourceInstalled = true;
  sourceBuild = 0;
  uint64_t sourceProduct = 0;
  if (const Branch* source = ProductManagerAccess::GetBranch(*manager, sourceBranch)) {
    const BranchSpecification from = source->GetSpecification();
    sourceBuild = from.current_build_id;
    sourceProduct = from.project;
    if (sourceBuild == 0) sourceInstalled = false;
  } else {
    sourceInstalled = false;
  }
  const Branch* target = ProductManagerAccess::GetBranch(*manager, context.targetBranch);
  if (target == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const BranchSpecification to = target->GetSpecification();
  if (to.build == 0) {
    Log("Branch " + std::to_string(context.targetBranch) + " has no build assigned", Logger::Info);
    return Fail(EProductErrorCode_NoActiveBuild, __LINE__);
  }
  // The two branches must belong to one product.
  if (sourceProduct != 0 && sourceProduct != to.project)
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  return EProductErrorCode_Success;
}

EProductErrorCode DownloadWorker::LoadSourceBuildTree() {
  ProductManager* manager = ProductManager::GetInstance();
  RequestManager* requests = GetRequestManager();
  if (manager == nullptr || requests == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  context.requestOptions.task = context.taskHandle;
  if (!requests->HasRequest(context.taskHandle)) {
    if (!sourceInstalled) return EProductErrorCode_Success;
    bool known = false;
    {
      ScopedReadLock builds(BuildsLock);
      const ServerBuild* build = ProductManagerAccess::Impl(*manager)->GetBuild(sourceBuild);
      known = build != nullptr && !build->depotIds.empty();
    }
    if (known) return EProductErrorCode_Success;
    const EProductErrorCode started = ProductManagerAccess::InitEnumerateFileListForSetBuild(
        *manager, context.productId, sourceBuild, context.requestOptions);
    if (started != EProductErrorCode_Success) requests->RemoveRequest(context.taskHandle);
    return started;
  }
  const EProductErrorCode read = ProductManagerAccess::VerifyEnumerateFileListForSetBuild(
      *manager, context.productId, sourceBuild, context.requestOptions);
  if (read == EProductErrorCode_Pending) return read;
  // A failed tree must not hold the stage that waits for no request either.
  if (read != EProductErrorCode_Success)
    requests->RemoveRequest(context.taskHandle);
  else
    requests->RemoveCompletedRequest(context.taskHandle);
  return read;
}

void DownloadWorker::RestoreSetAsideFiles() {
  // Without an installed source nothing was set aside; without an install
  // folder "__del" would be taken relative to the working folder.
  if (mSetAsideRestored || !sourceInstalled || context.installFolder.empty()) return;
  mSetAsideRestored = true;
  const std::string aside = context.installFolder + "__del";
  if (!PlatformPathExists(aside.c_str())) {
    Log("No files set aside in " + aside + " to move back", Logger::Info);
    return;
  }
  Log("Moving files set aside in " + aside + " back into " + context.installFolder, Logger::Info);
  std::string error;
  const int moved = RVNFile::MoveDirectoryWithBackup(aside, context.installFolder, error);
  if (moved != 0) Log("Unable to move " + aside + " back: " + error, Logger::Warning);
}

}  // namespace Rovanel
