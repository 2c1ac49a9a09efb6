/*
 * Takes a product download from its branch query to the point where content can be requested: it
 * checks the inputs, fetches the branch, clears the staging folders of an abandoned build, selects
 * depots and sets the request options. FetchBranchInfo and DropAbandonedBuild are called
 * repeatedly and use the presence of a request under taskHandle as their state: none means start,
 * one means carry on. FetchBranchInfo must come first, since it notes the build that was
 * downloading before, and SelectDepots later overwrites that id in the shared record. Shared
 * records are copied under their locks into members, so the steps work on copies that can fall
 * behind.
 */
#include "workers/DownloadContext.h"

#include <string>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerImpl.h"
#include "tasks/TaskErrors.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

const char kCategory[] = "Download";

void LogLine(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

std::string Decimal(uint64_t value) { return std::to_string(value); }

// A depot value of 0 means no restriction. Otherwise one common bit is enough: have 6 accepts want
// 4 or 2, but not 1.
bool SharesBits(uint64_t have, uint64_t want) { return have == 0 || (have & want) != 0; }
// The same rule for 0, but the values must be equal, since these are not treated as bit sets.
bool Equals(uint64_t have, uint64_t want) { return have == 0 || have == want; }

// The build's depots in the build's order; false when the build is absent.
bool CopyBuildDepots(const ProductManagerImpl& impl, uint64_t build, std::vector<DepotSpecification>& out) {
  // Both locks are held together so that the id list and the depots come from one state. Code that
  // takes both should keep this order, or it could deadlock with a writer.
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  const ServerBuild* record = impl.GetBuild(build);
  if (record == nullptr) return false;
  out.clear();
  for (uint64_t id : record->depotIds) {
    // Ids without a depot record are skipped, so the result can be shorter than the build's list,
    // or empty while the function still returns true.
    if (const ServerDepot* depot = impl.GetDepot(id)) out.push_back(depot->specification);
  }
  return true;
}

// An unknown build and one without depots both give an empty list, which DropAbandonedBuild takes
// as the sign to fetch the build.
std::vector<uint64_t> KnownDepotIds(const ProductManagerImpl& impl, uint64_t build) {
  ScopedReadLock builds(BuildsLock);
  const ServerBuild* record = impl.GetBuild(build);
  return record != nullptr ? record->depotIds : std::vector<uint64_t>();
}

}  // namespace

// The members' initial values are the reset values.
void DownloadContext::Reset() { *this = DownloadContext(); }

uint64_t DownloadContext::TargetBuild() const { return onDeck ? branch.on_deck_build : branch.build; }

// Passed to MatchDepotFilters, where it keeps executable depots out of the selection.
bool DownloadContext::IsPreloadTransfer() const { return branch.preload || onDeck; }

EProductErrorCode DownloadContext::Fail(EProductErrorCode code, unsigned line, const char* info) {
  return SetTaskErrorInfo(taskHandle, code, 0, SourceFile_TransferEngine, line, info);
}

// On failure the old copy in branch stays as it was. Changes to the shared record are not seen
// here until the next reload.
bool DownloadContext::ReloadBranch() {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return false;
  const Branch* record = manager->GetBranch(targetBranch);
  if (record == nullptr) return false;
  branch = record->GetSpecification();
  return true;
}

EProductErrorCode DownloadContext::CheckDownloadParams() {
  // Tested apart from the rest because a missing product has its own error code; in the other
  // fields, too, 0 counts as not set.
  if (productId == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
  if (targetBranch == 0 || filters.architecture == 0 || filters.platform == 0 || filters.language == 0 ||
      filters.region == 0) {
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  }
  return EProductErrorCode_Success;
}

// The first call finds no request, checks that the branch allows downloads and sends one. Later
// calls pass the request to UpdateBranchInfo and return whatever it gives until it succeeds.
EProductErrorCode DownloadContext::FetchBranchInfo() {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (!requests->HasRequest(taskHandle)) {
    if (!ReloadBranch()) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
    if (!branch.download_enabled) {
      LogLine("Download has been disabled for branch " + Decimal(targetBranch), Logger::Warning);
      return Fail(EProductErrorCode_BranchDownloadDisabled, __LINE__);
    }
    // Must be kept before the update and the reload below replace the copy in branch;
    // DropAbandonedBuild compares it with the new build.
    previousDownloadingBuild = branch.downloading_build_id;
    requestOptions.task = taskHandle;
    return RequestBranchInfo(taskHandle, productId, targetBranch, requestOptions);
  }
  const EProductErrorCode result =
      UpdateBranchInfo(taskHandle, productId, branch, requestOptions, branchExtras, true);
  if (result != EProductErrorCode_Success) return result;
  // The copy was taken before the request went out, so it is renewed before the build is tested
  // and used.
  if (!ReloadBranch()) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  if (branch.build == 0) {
    LogLine("No assigned build for branch " + Decimal(targetBranch), Logger::Warning);
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  }
  return EProductErrorCode_Success;
}

void DownloadContext::DeleteIntermediateFolders(const std::vector<uint64_t>& depots) {
  ProductManager* manager = ProductManager::GetInstance();
  // Without a staging folder the depot folders would be taken relative to the
  // working folder: nothing there is the library's to delete.
  if (manager == nullptr || manager->mImpl->Intermediate().Get().empty()) return;
  for (uint64_t depot : depots) {
    char folder[1024] = {};
    // The buffer starts zeroed, so an empty string after the call means no folder was given, and
    // such a depot is passed over instead of handing an empty path to a recursive delete.
    manager->GetIntermediateDirectory(depot, folder, sizeof folder, "");
    if (folder[0] != '\0') PlatformDeleteDirectory(folder, true);
  }
}

// If the abandoned build's depots are known, their folders go at once. Otherwise a request for the
// build is started, and later calls land in the branch for a running request until the depots are
// known and can be deleted.
EProductErrorCode DownloadContext::DropAbandonedBuild() {
  const uint64_t abandoned = previousDownloadingBuild;
  // Staged data is kept when it belongs to the build still wanted: with 42 assigned, a previous 42
  // is left to be continued, while a previous 41 is dropped.
  if (abandoned == 0 || abandoned == branch.build) return EProductErrorCode_Success;
  ProductManager* manager = ProductManager::GetInstance();
  RequestManager* requests = GetRequestManager();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  requestOptions.task = taskHandle;
  if (requests->HasRequest(taskHandle)) {
    const EProductErrorCode result = manager->VerifyEnumerateFileListForSetBuild(productId, abandoned, requestOptions);
    if (result == EProductErrorCode_Pending) return result;
    if (result != EProductErrorCode_Success) {
      // A failed tree must not hold the stage that waits for no request.
      requests->RemoveRequest(taskHandle);
      return result;
    }
    // Folders are deleted only when this call removes the completed request. The depot ids are
    // read again here because they were not known when the request was started.
    if (requests->RemoveCompletedRequest(taskHandle)) {
      DeleteIntermediateFolders(KnownDepotIds(*manager->mImpl, abandoned));
    }
    return EProductErrorCode_Success;
  }
  const std::vector<uint64_t> depots = KnownDepotIds(*manager->mImpl, abandoned);
  if (!depots.empty()) {
    DeleteIntermediateFolders(depots);
    return EProductErrorCode_Success;
  }
  const EProductErrorCode result = manager->InitEnumerateFileListForSetBuild(productId, abandoned, requestOptions);
  // A request left behind would make the next call take the branch above and wait on something
  // that never started properly.
  if (result != EProductErrorCode_Success) requests->RemoveRequest(taskHandle);
  return result;
}

EProductErrorCode DownloadContext::PrepareTargetDepots() {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const unsigned count = manager->GetDepotCountForBuild(TargetBuild());
  if (count == 0) {
    LogLine("Downloading branch " + Decimal(targetBranch) + " depot count is 0", Logger::Warning);
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  // Blank entries only set the size; SelectDepots replaces them with the real depots.
  targetDepots.assign(count, DepotSpecification());
  manager->ResetDownloadFilters(targetBranch);
  LogLine("Download latest build " + Decimal(branch.build) + " for branch " + Decimal(targetBranch), Logger::Info);
  // Without an install folder there are no base paths to set, and the step is complete.
  if (installFolder.empty()) return EProductErrorCode_Success;
  return SetBuildDepotBasePaths(branch, taskHandle, installFolder, false);
}

// Selects the depots that match every filter, then adds the default language or region depot if no
// selected depot names one. The caller must size selection to the depots beforehand. For example,
// with depots for languages 1 and 2, the second the default, a wish for language 4 matches
// neither, and the default is selected.
bool DownloadContext::MatchDepotFilters(const std::vector<DepotSpecification>& depots,
                                        EDepotArchitecture architecture, EDepotPlatform platform, uint64_t language,
                                        EDepotRegion region, bool admitStreaming, bool preload,
                                        std::vector<bool>& selection) {
  if (selection.size() != depots.size()) {
    // With sizes that differ, no index can be trusted, so nothing stays selected.
    selection.assign(selection.size(), false);
    return false;
  }
  const size_t none = depots.size();
  size_t defaultLanguage = none, defaultRegion = none;
  for (size_t i = 0; i < depots.size(); ++i) {
    const DepotSpecification& depot = depots[i];
    // Admission comes before the filters and also binds the defaults: a streaming depot that is
    // not admitted, or an executable one in a preload, cannot come back as a fallback.
    const bool admitted = !(depot.depot_type == Content_Streaming && !admitStreaming) &&
                          !(depot.depot_type == Content_Executable && preload);
    // If several depots carry the flag, the last admitted one is used.
    if (admitted && depot.default_language) defaultLanguage = i;
    if (admitted && depot.default_region) defaultRegion = i;
    // The casts to uint32_t keep an enum value with its top bit set from being sign-extended when
    // it is widened to 64 bits.
    const bool matches = Equals(static_cast<uint32_t>(depot.architecture), static_cast<uint32_t>(architecture)) &&
                         Equals(static_cast<uint32_t>(depot.platform), static_cast<uint32_t>(platform)) &&
                         SharesBits(depot.language, language) &&
                         SharesBits(static_cast<uint32_t>(depot.region), static_cast<uint32_t>(region));
    selection[i] = admitted && matches;
  }
  auto anySelected = [&](auto has) {
    for (size_t i = 0; i < depots.size(); ++i) {
      if (selection[i] && has(depots[i])) return true;
    }
    return false;
  };
  // Depots with language 0 suit everyone but do not count as naming a language, so having only
  // those selected still brings in the default.
  if (defaultLanguage != none && !anySelected([](const DepotSpecification& d) { return d.language != 0; })) {
    selection[defaultLanguage] = true;
  }
  // Runs after the language step and sees its result: a default language depot that names a region
  // already satisfies this test.
  if (defaultRegion != none && !anySelected([](const DepotSpecification& d) { return d.region != 0; })) {
    selection[defaultRegion] = true;
  }
  return true;
}

// Splits the build's depots into those to download, whose sizes are added to the totals, and those
// left out, whose installed files are deleted if they belong to the branch's build. The locks are
// released after the copy, so the deletions run without them.
EProductErrorCode DownloadContext::SelectDepots() {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  ProductManagerImpl& impl = *manager->mImpl;
  std::vector<DepotSpecification> depots;
  if (!CopyBuildDepots(impl, TargetBuild(), depots) || depots.empty()) {
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  targetDepots = depots;
  std::vector<bool> selection(depots.size());
  if (!MatchDepotFilters(depots, filters.architecture, filters.platform, filters.language, filters.region, flag_a,
                         IsPreloadTransfer(), selection)) {
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  std::vector<DepotSpecification> kept;
  for (size_t i = 0; i < depots.size(); ++i) {
    const DepotSpecification& depot = depots[i];
    if (!selection[i]) {
      // A depot never installed (its build 0) has nothing of its own on disk.
      if (branch.build != 0 && depot.current_build_id == branch.build) {
        LogLine("Deleting old installed depot " + Decimal(depot.id), Logger::Info);
        const EProductErrorCode deleted = DeleteDepotFiles(depot);
        if (deleted != EProductErrorCode_Success) return deleted;
      }
      continue;
    }
    totalDownloadBytes += depot.download_size;
    totalSizeOnDisk += depot.size_on_disk;
    downloadedDepots.push_back(depot.id);
    kept.push_back(depot);
  }
  // Replaced only after the whole loop; until then targetDepots holds the unfiltered list.
  targetDepots = std::move(kept);
  Branch* record = impl.GetBranch(targetBranch);
  if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // Marked last, once the selection has succeeded. A later download reads this id as
  // previousDownloadingBuild and can tell from it whether the staged data still fits.
  record->Write([](BranchState& state) { state.specification.downloading_build_id = state.specification.build; });
  return EProductErrorCode_Success;
}

// Deletes the depot's files one by one, then marks it as not installed and saves that. The mark
// comes after the last file, so a depot whose deletion failed still counts as installed. It uses
// fileQueue for the listing, so earlier contents of the queue are lost.
EProductErrorCode DownloadContext::DeleteDepotFiles(const DepotSpecification& depot) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  EProductErrorCode result = RefillFileQueue(depot.id);
  if (result != EProductErrorCode_Success) return result;
  std::set<std::string> folders;
  uint32_t emptied = 0;
  std::vector<FileSpecification> list(fileQueue.begin(), fileQueue.end());
  fileQueue.clear();
  while (!list.empty()) {
    // Copied because the call below also receives the list and may remove the entry the name
    // belongs to. The loop ends only when that call has emptied the list.
    const std::string name = list.front().name;
    result = DeleteNextListedFile(installFolder, name, taskHandle, folders, list, emptied);
    if (result != EProductErrorCode_Success) {
      // Entries not yet dealt with go back into the queue before the error is returned.
      fileQueue.assign(list.begin(), list.end());
      return result;
    }
  }
  {
    ScopedWriteLock lock(DepotsLock);
    // Build 0 stands for never installed, so SelectDepots will not try to delete this depot again.
    // The lock covers only this change and is released before the saves.
    if (ServerDepot* record = manager->mImpl->GetDepot(depot.id)) record->specification.current_build_id = 0;
  }
  result = manager->SaveFileHashConfigInfo(taskHandle);
  if (result != EProductErrorCode_Success) return result;
  return manager->SaveConfigInfo(taskHandle);
}

EProductErrorCode DownloadContext::SetStorageLocation() {
  // On any other result the method returns with the position, the retry count and the options
  // untouched, so it can be called again.
  const EProductErrorCode located = GetBuildSpecificationAndUrl(TargetBuild(), buildSpec, taskHandle, requestOptions);
  if (located != EProductErrorCode_Success) return located;
  depotIndex = 0;
  retryCount = 0;
  // Every flag is set here: the options last served the admin server (the
  // patch list), and its pins, account and session headers and fingerprint
  // must not reach the content storage.
  POSTAndGETRequestCommonParams& o = requestOptions;
  o.task = taskHandle;
  o.pinning = false;
  o.authorization = false;
  o.fingerprintHeaders = false;
  o.sessionHeaders = false;
  o.noAccessToken = true;
  o.clientApiKey = 0;
  o.receiveSpeedCap = kNoSpeedCap;  // the launch sets the effective cap
  o.lowSpeedLimitOn = true;
  o.reportSpeed = false;
  o.reportProgress = true;
  o.progressAtStart = 0;
  o.sendHeaders = false;
  o.resume = false;
  o.averageSpeed = false;
  o.buildInfoFallback = false;
  return EProductErrorCode_Success;
}

// Uses the ids in depotFileLists when the depot has an entry there, even an empty one, and
// otherwise asks GetDepotFileList. The old queue is cleared in either case.
EProductErrorCode DownloadContext::RefillFileQueue(uint64_t depot) {
  fileQueue.clear();
  const auto listed = depotFileLists.find(depot);
  if (listed == depotFileLists.end()) return GetDepotFileList(depot, fileQueue, taskHandle);
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  ScopedReadLock files(FilesLock);
  for (uint64_t id : listed->second) {
    // Ids without a file record are skipped, so success does not promise a full queue. The
    // specifications are copied and stay usable after the lock is released.
    if (const ServerFile* file = manager->mImpl->GetFile(id)) fileQueue.push_back(file->specification);
  }
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
