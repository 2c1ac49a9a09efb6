/*
 * Takes a branch download through stages 0 to 9, one step of the current stage per Run, with the
 * outcome passed to SetStatus. IsStageComplete tells when a stage has nothing left to do. The
 * early stages check folder, branch and keys and choose the depots; stages 5 and 6 leave out what
 * is already on disk and plan the missing chunks; stage 9 fills the "tmp" folders from the network
 * or from preloaded "pre" folders, and FinishDownload records the result. Depot index, file queue
 * and transfer state form one cursor shared by these stages, so it must be reset between walks.
 */
#include "workers/DownloadWorker.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "net/RequestManager.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

const char kCategory[] = "Download";
const char kCanceled[] = "User canceled download operation.";

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

// Null when there is no product manager.
ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

// Success and pending both mean that the step did not fail. Callers use it to tell a real failure,
// which needs cleanup or a return, from work that simply goes on.
bool Ongoing(EProductErrorCode code) { return code == EProductErrorCode_Success || code == EProductErrorCode_Pending; }

}  // namespace

DownloadWorker::DownloadWorker() : mTransfer(std::make_unique<ChunkTransfer>(context)) {
  // Reset comes first so that it cannot undo the flag set after it.
  context.Reset();
  context.useCatalogueSizes = true;
}

DownloadWorker::~DownloadWorker() = default;

void DownloadWorker::SetDownloadParams(const DownloadBranchParams& params, bool onDeck, uint64_t source,
                                       TaskHandle task, uint64_t productId) {
  context.filters.Set(params.architecture, params.platform, params.language, params.region);
  context.flag_a = params.flag_a;
  context.flag_b = params.flag_b;
  context.targetBranch = params.branch_id;
  context.onDeck = onDeck;
  sourceBranch = source;
  SetCommonParams(params.install_path, productId, task);
}

// The task handle goes into the request options as well as the context, because the stage checks
// ask the request manager for requests under this same handle.
void DownloadWorker::SetCommonParams(const char* installFolder, uint64_t productId, TaskHandle task) {
  context.installFolder = NormalizedDirectoryPath(installFolder);
  RVNTask::product.store(productId);
  context.productId = productId;
  context.taskHandle = task;
  context.requestOptions.task = task;
}

// Records the error against the task together with the line the caller passes as __LINE__, so the
// call has to stand where the failure is noticed.
EProductErrorCode DownloadWorker::Fail(EProductErrorCode code, unsigned line, const char* info, unsigned detail) {
  return SetTaskErrorInfo(context.taskHandle, code, detail, SourceFile_DownloadWorker, line, info);
}

// The buffer starts zeroed, so without a product manager the result is an empty string.
// PreloadedPath tests for that before it deletes a folder.
std::string DownloadWorker::Folder(uint64_t depot, const char* suffix) const {
  char folder[780] = {};
  if (ProductManager* manager = ProductManager::GetInstance())
    ProductManagerAccess::GetIntermediateDirectory(*manager, depot, folder, sizeof folder, suffix);
  return folder;
}

// False means only that the task is of neither download kind. A failed step still returns true,
// and its error travels through SetStatus.
bool DownloadWorker::Run() {
  if (Kind() == ERVNTaskType_DownloadBranch)
    SetStatus(DownloadBranch());
  else if (Kind() == ERVNTaskType_SwitchBranchDownload)
    SetStatus(SwitchBranchDownload());
  else
    return false;
  return true;
}

void DownloadWorker::OnTaskEnd(EProductErrorCode status) {
  // Decodes still running write into this task's files: they end first.
  mTransfer->Reset();
  context.sharedChunks.clear();
  // An abort never reaches the transfer's own failure path.
  if (status == EProductErrorCode_Aborted && Kind() == ERVNTaskType_SwitchBranchDownload && stage.load() == 11)
    RestoreSetAsideFiles();
}

// Both halves are needed: the index passes the last depot while chunks of the last files may still
// be on their way, and between two files there may be no request although depots remain.
bool DownloadWorker::IsDownloadIdle() const {
  RequestManager* requests = GetRequestManager();
  return context.depotIndex >= context.targetDepots.size() &&
         (requests == nullptr || !requests->HasRequest(context.taskHandle));
}

// Judges a stage by the state its steps leave behind and not by their return code, since a step
// returns success after a single file too. Stage 0 ends when firstPass is cleared, stages 5, 6 and
// 9 when the depot index reaches the end, and stage 7 when no request is left and the storage
// location is set.
bool DownloadWorker::IsStageComplete() {
  if (Kind() == ERVNTaskType_SwitchBranchDownload) return IsSwitchStageComplete();
  RequestManager* requests = GetRequestManager();
  const bool noRequest = requests == nullptr || !requests->HasRequest(context.taskHandle);
  switch (stage.load()) {
    case 0: return !firstPass;
    case 1: case 2: case 3: return noRequest;
    case 4: return true;
    case 5: case 9: return IsDownloadIdle();
    case 6: return context.depotIndex >= context.targetDepots.size();
    case 7: return noRequest && mStorageSet;
    case 8: return context.prepareDepotIndex >= context.targetDepots.size();
    default: return true;
  }
}

EProductErrorCode DownloadWorker::DownloadBranch() { return BranchStage(stage.load()); }

// Runs one step of the given stage. The stage number is not advanced here, and the walking stages
// expect to be called again until IsStageComplete is true.
EProductErrorCode DownloadWorker::BranchStage(uint32_t index) {
  EProductErrorCode result;

  switch (index) {
    case 0:
      return PrepareDownloadDirectory();
    case 1:
      return context.FetchBranchInfo();
    case 2: {
      ProductManager* manager = ProductManager::GetInstance();
      if (manager == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
      if (!context.onDeck) {
        // Works on a copy of the context, so the cursor and branch data of this task are not
        // disturbed by the cleanup. A pending result does not hold up the stage; only a failure
        // ends it.
        DownloadContext copy = context;
        result = copy.DropAbandonedBuild();
        if (!Ongoing(result)) return result;
      }
      // For an on-deck download with an on-deck build of 0 this falls back to the branch's normal
      // build. The build's patch records are dropped here, before stage 7 asks for the patch list.
      const uint64_t build = context.onDeck && context.branch.on_deck_build != 0 ? context.branch.on_deck_build
                                                                                  : context.branch.build;
      ProductManagerAccess::DeleteBuildDiffs(*manager, build);
      return context.PrepareTargetDepots();
    }
    case 3:
      return CheckEncryptionKeys();
    case 4:
      result = context.SelectDepots();
      if (result != EProductErrorCode_Success) return result;
      // An on-deck download leaves the active build in place, so no deletions are gathered for it.
      if (!context.onDeck) {
        result = CollectFilesToDelete(context.branch.current_build_id, context.branch.build);
        if (result != EProductErrorCode_Success) return result;
      }
      // Starts from the full size of the chosen depots; MarkFilePresent takes off each file that
      // turns out to be there already. The cursor is put back to the first depot for the walk of
      // stage 5.
      mProgressTotal = context.totalSizeOnDisk;
      timer.Start(mProgressTotal);
      context.depotIndex = 0;
      context.fileQueue.clear();
      return EProductErrorCode_Success;
    case 5:
      return ReuseExistingFiles();
    case 6:
      return PlanChunks();
    case 7: {
      // May take several calls. While the patch list request is out, success is returned with
      // mPatchListDone still false, so the next call comes back here. Once it is true, a storage
      // location that needs more calls does not fetch the list again. On deck, patches lead from
      // the active build to the on-deck one; otherwise from the installed build to the new one.
      if (!mPatchListDone && !context.branch.preload) {
        const uint64_t from = context.onDeck ? context.branch.build : context.branch.current_build_id;
        const uint64_t to = context.onDeck ? context.branch.on_deck_build : context.branch.build;
        result = mTransfer->FetchPatchList(from, to, false);
        if (result == EProductErrorCode_Aborted) return result;
        RequestManager* requests = GetRequestManager();
        // Any other failure of the patch list leaves the download without patches.
        if (requests != nullptr && requests->HasRequest(context.taskHandle)) return EProductErrorCode_Success;
      }
      mPatchListDone = true;
      result = context.SetStorageLocation();
      mStorageSet = result == EProductErrorCode_Success;
      // Both indexes go back to the first depot, as stage 8 walks with prepareDepotIndex and stage
      // 9 with depotIndex.
      context.depotIndex = 0;
      context.prepareDepotIndex = 0;
      context.fileQueue.clear();
      return result;
    }
    case 8:
      // The preloaded build is already the wanted one, so no file needs preparing. Moving the
      // index to the end is what lets IsStageComplete leave this stage.
      if (context.branch.preload && context.branch.preload_product_id == context.branch.build) {
        context.prepareDepotIndex = static_cast<uint32_t>(context.targetDepots.size());
        return EProductErrorCode_Success;
      }
      result = mTransfer->PrepareFiles(timer);
      // The last depot is prepared: the cursor is cleared here so that stage 9 starts at the first
      // depot with no file under way.
      if (context.prepareDepotIndex >= context.targetDepots.size()) {
        context.depotIndex = 0;
        context.transferState = 0;
        context.fileQueue.clear();
      }
      return result;
    case 9:
      return InstallDepots();
    default:
      return Fail(EProductErrorCode_InvalidTaskHandle, __LINE__);
  }
}

// ---- stage 0 ----

EProductErrorCode DownloadWorker::PrepareDownloadDirectory() {
  // firstPass stays true while the folder test is being retried, which keeps stage 0 incomplete.
  // An empty install folder or an on-deck download skips the test and goes straight to the
  // parameter check.
  if (firstPass) {
    if (!context.installFolder.empty() && !context.onDeck) {
      // The next try comes no sooner than 100 ms later, without holding the
      // scheduler thread meanwhile.
      if (RequestClockMilliseconds() < mRetryDue) return EProductErrorCode_Pending;
      const int tested = TestInstallDirAccess(context.installFolder);
      if (tested != 0) {
        // Failures one to nine return pending and the tenth gives up. With 100 ms between tries,
        // the error comes no sooner than 900 ms after the first failure.
        if (++context.retryCount < 10) {
          mRetryDue = RequestClockMilliseconds() + 100.0;
          return EProductErrorCode_Pending;
        }
        return Fail(EProductErrorCode_FileAccessError, __LINE__,
                    ("Unable to prepare download directory: " + context.installFolder).c_str(),
                    static_cast<unsigned>(tested));
      }
    }
    context.retryCount = 0;
    firstPass = false;
  }
  return context.CheckDownloadParams();
}

// ---- stage 3 ----

EProductErrorCode DownloadWorker::CheckEncryptionKeys() {
  // Preloaded chunks are kept encoded in "pre" and decoded later by ProcessPreloadedFile, so the
  // preload itself can go on without keys. The same goes for an on-deck build that is not
  // downloaded yet.
  if (context.branch.preload) return EProductErrorCode_Success;
  if (context.onDeck && context.branch.on_deck_downloaded_build_id != context.branch.on_deck_build)
    return EProductErrorCode_Success;
  ProductManager* manager = ProductManager::GetInstance();
  RequestManager* requests = GetRequestManager();
  if (manager == nullptr || requests == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  // With no request out, either the keys are known already or the depot list is requested to
  // obtain them. Later calls find that request and go on to read its answer below.
  if (!requests->HasRequest(context.taskHandle)) {
    if (ProductManagerAccess::BranchUserHasEncryptionKeys(*manager, context.targetBranch))
      return EProductErrorCode_Success;
    context.requestOptions.task = context.taskHandle;
    return ProductManagerAccess::InitEnumerateDepotListOfBranch(*manager, context.productId, context.targetBranch,
                                                                context.requestOptions);
  }
  const EProductErrorCode read = ProductManagerAccess::VerifyEnumerateDepotListOfBranch(
      *manager, context.productId, context.targetBranch, context.requestOptions);
  if (read == EProductErrorCode_Pending) return read;
  // The reader leaves the finished request to its caller.
  requests->RemoveTaskRequests(context.taskHandle);
  if (read != EProductErrorCode_Success) return read;
  // Looked up again because a list that was read successfully may still bring no keys for this
  // user. The stage then ends with an authorization error before any content is fetched.
  if (!ProductManagerAccess::BranchUserHasEncryptionKeys(*manager, context.targetBranch)) {
    Log("Encryption keys not found for active build " + std::to_string(context.branch.build) + "\ton branch " +
            std::to_string(context.targetBranch),
        Logger::Warning);
    return Fail(EProductErrorCode_AuthorizationError, __LINE__);
  }
  return EProductErrorCode_Success;
}

// ---- stage 4 ----

EProductErrorCode DownloadWorker::CollectFilesToDelete(uint64_t oldBuild, uint64_t newBuild) {
  // Nothing to compare on a first install, where the old build is 0, or when the build does not
  // change. Otherwise the files of the old build that the new one no longer has are noted in the
  // new build's toDelete map.
  if (oldBuild == newBuild || oldBuild == 0 || newBuild == 0) return EProductErrorCode_Success;
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  // Gathered under the read locks, written after they are released: the
  // builds lock is never asked for as writer while it is held as reader.
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // file -> replacing depot
  std::set<std::pair<std::string, std::string>> kept;  // (path, digest) of the wanted depots' files
  {
    // The locks are taken in the order builds, depots, files, as in the other places that hold
    // several of them. Taking them in another order could deadlock against those.
    ScopedReadLock builds(BuildsLock);
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    const ServerBuild* older = impl->GetBuild(oldBuild);
    const ServerBuild* newer = impl->GetBuild(newBuild);
    if (older == nullptr || newer == nullptr) return EProductErrorCode_Success;
    for (uint64_t depotId : older->depotIds) {
      const ServerDepot* depot = impl->GetDepot(depotId);
      if (depot == nullptr) continue;
      const ServerDepot* match = nullptr;
      // Depots of the two builds are paired by propertiesId, since their own ids may differ.
      // Should several candidates share it, the last one is used.
      for (uint64_t candidate : newer->depotIds) {
        const ServerDepot* d = impl->GetDepot(candidate);
        if (d != nullptr && d->propertiesId == depot->propertiesId) match = d;
      }
      std::set<std::string> names;
      if (match != nullptr) {
        for (uint64_t id : match->fileIds)
          if (const ServerFile* f = impl->GetFile(id)) names.insert(f->specification.name);
      }
      for (uint64_t id : depot->fileIds) {
        const ServerFile* f = impl->GetFile(id);
        if (f == nullptr) continue;
        // An entry of 0 means that no depot replaces the old one. For example, if the old depot
        // holds a.txt and b.txt and its counterpart in the new build holds only a.txt, then b.txt
        // is entered with the counterpart's id and a.txt is not entered.
        if (match == nullptr)
          entries.emplace_back(id, 0);
        else if (names.count(f->specification.name) == 0)
          entries.emplace_back(id, match->specification.id);
      }
    }
    // Only the depots chosen for this download count here. Path and digest must both match, so a
    // file that moved to another depot with new content stays on the list.
    for (const DepotSpecification& spec : context.targetDepots) {
      const ServerDepot* depot = impl->GetDepot(spec.id);
      if (depot == nullptr) continue;
      for (uint64_t id : depot->fileIds)
        if (const ServerFile* f = impl->GetFile(id)) kept.emplace(f->specification.name, f->specification.sha);
    }
    // A file moved unchanged to a wanted depot stays.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::pair<uint64_t, uint64_t>& entry) {
                                   const ServerFile* f = impl->GetFile(entry.first);
                                   return f != nullptr &&
                                          kept.count({f->specification.name, f->specification.sha}) != 0;
                                 }),
                  entries.end());
  }
  ScopedWriteLock builds(BuildsLock);
  // Looked up afresh: the read locks were released in between, so the earlier pointer may no
  // longer hold and the build may be gone.
  ServerBuild* newer = impl->GetBuild(newBuild);
  if (newer == nullptr) return EProductErrorCode_Success;
  for (const auto& [file, depot] : entries) newer->toDelete[file] = depot;
  return EProductErrorCode_Success;
}

// ---- stage 5 ----

EProductErrorCode DownloadWorker::ReuseExistingFiles() {
  // These downloads do not look for finished files: a preload or on-deck download goes to "pre",
  // and a build that was preloaded is assembled from there in stage 9. The index is moved to the
  // end so that the stage counts as complete.
  if (context.branch.preload || context.onDeck || context.branch.preload_product_id == context.branch.build) {
    context.depotIndex = static_cast<uint32_t>(context.targetDepots.size());
    return FinishReuse();
  }
  if (context.depotIndex >= context.targetDepots.size()) return FinishReuse();
  const DepotSpecification depot = context.targetDepots[context.depotIndex];
  // An empty queue means a new depot is starting. The two flags are set only here, since they
  // gather the findings for all files of the depot over many calls. A depot without files keeps
  // depotAllPresent and is treated as needing no download.
  if (context.fileQueue.empty()) {
    const EProductErrorCode listed = GetDepotFileList(depot.id, context.fileQueue, context.taskHandle);
    if (listed != EProductErrorCode_Success) return listed;
    context.transferState = 0;
    depotAllPresent = true;
    depotStaged = false;
  }
  if (!context.fileQueue.empty()) {
    const EProductErrorCode checked = CheckExistingFile();
    if (checked != EProductErrorCode_Success) return checked;
  }
  if (context.fileQueue.empty()) {
    // With at least one file found in "tmp" the depot still has to be installed, so it is marked
    // pending; otherwise that mark is cleared. This must happen here, because the depot leaves
    // targetDepots and FinishDownload will not see it. Erasing moves the next depot into the
    // current index, which is why the index advances only in the other branch.
    if (depotAllPresent) {
      ProductManagerImpl* impl = Impl();
      if (depotStaged) {
        ScopedWriteLock depots(DepotsLock);
        if (ServerDepot* record = impl->GetDepot(depot.id)) {
          record->pendingInstall = true;
          record->markInstallCompletion = true;
        }
      } else {
        ClearDepotPendingInstall(depot.id, true);
      }
      // The depot needs no download.
      context.targetDepots.erase(context.targetDepots.begin() + context.depotIndex);
    } else {
      ++context.depotIndex;
    }
  }
  if (context.depotIndex >= context.targetDepots.size()) return FinishReuse();
  return EProductErrorCode_Success;
}

void DownloadWorker::MarkFilePresent(uint64_t file) {
  ProductManagerImpl* impl = Impl();
  ScopedWriteLock files(FilesLock);
  ServerFile* record = impl->GetFile(file);
  if (record == nullptr) return;
  // Without a recorded compressed size, the sizes of the chunks are added up instead.
  uint64_t size = record->compressedSize;
  if (size == 0)
    for (const auto& [index, chunk] : record->chunks) size += chunk.chunk_size;
  // The totals are unsigned, so the amount taken off is capped. With 100 bytes left and a file of
  // 130, the result is 0 and not a huge wrapped number.
  context.totalDownloadBytes -= std::min(context.totalDownloadBytes, size);
  mProgressTotal -= std::min(mProgressTotal, record->specification.file_size);
  record->present = true;
}

// Checks the file at the front of the queue, first its copy in "tmp" and then the one in the
// install folder. The file leaves the queue only when a verdict is reached; an abort or a pause
// returns earlier and keeps it there.
EProductErrorCode DownloadWorker::CheckExistingFile() {
  if (TaskIsAborted(context.taskHandle)) {
    Log(kCanceled, Logger::Info);
    return EProductErrorCode_Aborted;
  }
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  const FileSpecification file = context.fileQueue.front();
  const DepotSpecification& depot = context.targetDepots[context.depotIndex];
  std::string tmpPath, installPath;
  bool modifiable = false;
  {
    // The record is copied under the lock; the hashing below runs without it.
    ScopedWriteLock files(FilesLock);
    ServerFile* record = impl->GetFile(file.file_id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    // Both marks are cleared before checking, so a verdict from an earlier run cannot stand for a
    // copy that has since changed or gone.
    record->present = false;
    record->pendingInstall = false;
    modifiable = record->specification.modifiable;
    BuildFilePath(tmpPath, file.file_id, Folder(depot.id, "tmp"));
    if (!context.installFolder.empty()) BuildFilePath(installPath, file.file_id, context.installFolder);
  }
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetCurrentFileID(context.taskHandle, file);
  // Hashing advances the timer. This value is the base to which progress returns when the first
  // copy does not match and a second one is hashed.
  const uint64_t noted = timer.Processed();
  bool present = false, pending = false;
  EProductErrorCode compared =
      tmpPath.empty() ? EProductErrorCode_GenericFailure
                      : ProductManagerAccess::CompareFileSHA(*manager, tmpPath, file.sha, context.taskHandle, &timer,
                                                             true);
  if (compared == EProductErrorCode_Aborted) {
    Log(kCanceled, Logger::Info);
    return compared;
  }
  // Paused while hashing: the same file is checked again once the task runs.
  if (compared == EProductErrorCode_Pending) return compared;
  // A complete copy in "tmp" is right but not installed yet, so the file becomes both present and
  // pending.
  if (compared == EProductErrorCode_Success) {
    present = pending = true;
    depotStaged = true;
  } else {
    timer.SetProcessed(noted);
    compared = installPath.empty() ? EProductErrorCode_GenericFailure
                                   : ProductManagerAccess::CompareFileSHA(*manager, installPath, file.sha,
                                                                          context.taskHandle, &timer, true);
    if (compared == EProductErrorCode_Aborted) {
      Log(kCanceled, Logger::Info);
      return compared;
    }
    if (compared == EProductErrorCode_Pending) {
      timer.SetProcessed(noted);
      return compared;
    }
    if (compared == EProductErrorCode_Success) {
      // Kept unless the new build deletes a file of that name.
      bool deleted = false;
      ScopedReadLock builds(BuildsLock);
      ScopedReadLock files(FilesLock);
      if (const ServerBuild* build = impl->GetBuild(context.branch.build)) {
        for (const auto& [id, replacing] : build->toDelete) {
          const ServerFile* old = impl->GetFile(id);
          if (old == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
          if (std::string(old->specification.name) == file.name) deleted = true;
        }
      }
      present = !deleted;
    } else if (modifiable && compared == EProductErrorCode_GenericFailure) {
      // A modifiable file is accepted on this result although its digest was not confirmed, so it
      // is not downloaded over.
      present = true;
    } else {
      depotAllPresent = false;
    }
  }
  if (present) MarkFilePresent(file.file_id);
  if (pending) {
    ScopedWriteLock files(FilesLock);
    if (ServerFile* record = impl->GetFile(file.file_id)) record->pendingInstall = true;
  }
  // Set from the noted base and not added up. With 1000 noted and a file of 500 bytes, progress
  // ends at 1500 whether one copy was hashed or two.
  timer.SetProcessed(noted + file.file_size);
  context.fileQueue.erase(context.fileQueue.begin());
  return EProductErrorCode_Success;
}

EProductErrorCode DownloadWorker::FinishReuse() {
  timer.Stop();
  timer.SetProcessed(timer.Total());
  context.retryCount = 0;
  // Files preloaded for a different build are of no use to this one. With build 700 preloaded and
  // 701 wanted, the "pre" folders of 700 are removed before new chunks go there.
  if (context.branch.preload && context.branch.preload_product_id != 0 &&
      context.branch.preload_product_id != context.branch.build) {
    const EProductErrorCode deleted =
        mTransfer->DeleteDownloadedBuildFolders(context.targetBranch, "pre", context.branch.preload_product_id);
    if (deleted != EProductErrorCode_Success) return deleted;
  }
  if (context.onDeck && context.branch.on_deck_downloaded_build_id != 0 &&
      context.branch.on_deck_downloaded_build_id != context.branch.on_deck_build) {
    const EProductErrorCode deleted = mTransfer->DeleteDownloadedBuildFolders(
        context.targetBranch, "pre", context.branch.on_deck_downloaded_build_id);
    if (deleted != EProductErrorCode_Success) return deleted;
  }
  // Chunks recorded for a copy that is gone are fetched again.
  ProductManagerImpl* impl = Impl();
  // The partial copies are looked for in the folder this transfer writes to.
  const char* suffix = context.IsPreloadTransfer() ? "pre" : "tmp";
  for (const DepotSpecification& depot : context.targetDepots) {
    const std::string folder = Folder(depot.id, suffix);
    ScopedReadLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    const ServerDepot* record = impl->GetDepot(depot.id);
    if (record == nullptr) continue;
    for (uint64_t id : record->fileIds) {
      ServerFile* file = impl->GetFile(id);
      std::string path;
      if (file == nullptr || BuildFilePath(path, id, folder) != EProductErrorCode_Success) continue;
      // If the record stayed, PlanChunks would skip these chunks as present, and the newly created
      // copy would keep holes in their place.
      if (!PlatformPathExists(path.c_str())) file->downloadedChunks.clear();
    }
  }
  return EProductErrorCode_Success;
}

// ---- stage 6 ----

EProductErrorCode DownloadWorker::PlanChunks() {
  // Neither an on-deck download nor a preload uses the table of shared chunks built here.
  if (context.onDeck || context.branch.preload) {
    context.depotIndex = static_cast<uint32_t>(context.targetDepots.size());
    return EProductErrorCode_Success;
  }
  // Stage 5 leaves the index at the end, so the first call starts over at the first depot. For the
  // same reason a call after the last depot would plan everything again; the stage must be left
  // once IsStageComplete is true.
  if (context.depotIndex >= context.targetDepots.size()) context.depotIndex = 0;
  if (context.targetDepots.empty()) return EProductErrorCode_Success;
  const DepotSpecification depot = context.targetDepots[context.depotIndex];
  if (context.fileQueue.empty()) {
    const EProductErrorCode listed = GetDepotFileList(depot.id, context.fileQueue, context.taskHandle);
    if (listed != EProductErrorCode_Success) return listed;
    context.intermediateFolder = Folder(depot.id, "tmp");
  }
  if (!context.fileQueue.empty()) {
    ProductManager* manager = ProductManager::GetInstance();
    ProductManagerImpl* impl = Impl();
    const uint64_t id = context.fileQueue.front().file_id;
    ServerFileDelta delta;
    const bool patched = ProductManagerAccess::GetFileDiff(*manager, id, &delta);
    ScopedWriteLock files(FilesLock);
    ServerFile* file = impl->GetFile(id);
    // Files that are already right need no chunks, and files with a patch get theirs from the
    // patch. Should the patch fail later, TransferFile registers the chunks then.
    if (file != nullptr && !file->present && !patched) {
      for (uint32_t index = 0; index < file->chunks.size(); ++index) {
        // The binary search relies on downloadedChunks being sorted. These are the chunks an
        // earlier, interrupted run recorded, and skipping them is what makes a resumed download
        // fetch less.
        if (std::binary_search(file->downloadedChunks.begin(), file->downloadedChunks.end(), index)) {
          ++context.presentChunkCount;
          continue;
        }
        const auto chunk = file->chunks.find(index);
        if (chunk == file->chunks.end()) continue;
        // The table leads from a chunk's digest to the files and places that need it. If two files
        // share their first chunk, there is one digest entry listing index 0 under both file ids.
        InsertSorted(context.sharedChunks[chunk->second.sha][id], index);
      }
    }
    if (file != nullptr) {
      std::string path;
      if (BuildFilePath(path, id, context.intermediateFolder) == EProductErrorCode_Success)
        file->intermediatePath = path;
    }
    context.fileQueue.erase(context.fileQueue.begin());
  }
  // Also reached when the depot listed no files, so an empty depot is passed over.
  if (context.fileQueue.empty()) ++context.depotIndex;
  return EProductErrorCode_Success;
}

// ---- stage 9 ----

EProductErrorCode DownloadWorker::TransferFile(const DepotSpecification& depot) {
  context.intermediateFolder = Folder(depot.id, "tmp");
  const FileSpecification file = context.fileQueue.front();
  // The current file is announced only at the start, as this method is called again for the same
  // file until its transfer ends.
  if (context.transferState == 0) {
    if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetCurrentFileID(context.taskHandle, file);
  }
  if (context.patches.count(file.file_id) != 0) {
    const EProductErrorCode patched = mTransfer->TransferPatch(timer);
    if (Ongoing(patched) || patched == EProductErrorCode_Aborted) return patched;
    // The patch cannot be fetched: the whole file instead.
    PlatformDeleteFile(context.patches[file.file_id].patchFilePath.c_str());
    context.patches.erase(file.file_id);
    context.transferState = 0;
    if (ProductManager* manager = ProductManager::GetInstance())
      ProductManagerAccess::RemoveFileDiff(*manager, file.file_id);
    {
      ScopedWriteLock files(FilesLock);
      std::string path;
      if (ServerFile* record = Impl()->GetFile(file.file_id);
          record != nullptr && BuildFilePath(path, file.file_id, context.intermediateFolder) == EProductErrorCode_Success)
        record->intermediatePath = path;
    }
    // The fallback needs what stages 6 and 8 arranged for ordinary files: a file of full size and
    // its chunks in the shared table. Pending is then returned, and the next call takes the
    // ordinary transfer because the patch entry is gone.
    const EProductErrorCode sized = mTransfer->PreallocateFile(file.file_id, depot.id, "tmp");
    if (!Ongoing(sized)) return sized;
    const EProductErrorCode registered = mTransfer->RegisterFileChunks(file.file_id);
    if (registered != EProductErrorCode_Success) return registered;
    return EProductErrorCode_Pending;
  }
  return mTransfer->StepFileTransfer(depot, timer, true, file);
}

EProductErrorCode DownloadWorker::DownloadNextFile(const DepotSpecification& depot) {
  bool present = false;
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = Impl()->GetFile(context.fileQueue.front().file_id);
    present = record != nullptr && record->present;
  }
  // A file already right is passed over; one whose transfer is under way
  // goes on.
  EProductErrorCode result = present && context.transferState == 0 ? mTransfer->FinishFile(true) : TransferFile(depot);
  // Finding the finished file in place is not an error here; it ends like a file that was present
  // from the start.
  if (result == EProductErrorCode_DownloadedFileExists) result = mTransfer->FinishFile(true);
  return result;
}

// Transfers the files, one step per call, by one of four routes. Preload is tested first, then
// on-deck, then a build whose chunks already lie in "pre"; what is left is an ordinary download.
// Setting flag_b makes a preload or on-deck download run even if that build is recorded as
// downloaded.
EProductErrorCode DownloadWorker::InstallDepots() {
  const BranchSpecification& b = context.branch;
  if (b.preload) {
    if (b.preload_product_id == b.build && !context.flag_b) {
      context.depotIndex = static_cast<uint32_t>(context.targetDepots.size());
      return EProductErrorCode_Success;
    }
    return mTransfer->DownloadPreloadDepots(timer);
  }
  if (context.onDeck) {
    if (b.on_deck_downloaded_build_id == b.on_deck_build && !context.flag_b) {
      context.depotIndex = static_cast<uint32_t>(context.targetDepots.size());
      return EProductErrorCode_Success;
    }
    return mTransfer->DownloadPreloadDepots(timer);
  }
  if (b.preload_product_id == b.build || b.on_deck_downloaded_build_id == b.build) return PreloadedPath();
  EProductErrorCode result = EProductErrorCode_Success;
  if (context.depotIndex < context.targetDepots.size()) {
    const DepotSpecification depot = context.targetDepots[context.depotIndex];
    // The queue is refilled only between files. Success with a queue that is still empty means the
    // depot has nothing more to transfer, so the next call goes on with the following depot.
    if (context.fileQueue.empty() && context.transferState == 0) {
      result = context.RefillFileQueue(depot.id);
      if (result == EProductErrorCode_Success && context.fileQueue.empty()) ++context.depotIndex;
    }
    if (result == EProductErrorCode_Success && !context.fileQueue.empty()) {
      if (context.buildSpec.build_type != 1 && context.buildSpec.build_type != 2) {
        result = Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
      } else {
        result = DownloadNextFile(depot);
      }
    }
  } else if (context.transferState == 3) {
    result = mTransfer->PumpRequests(timer);
  } else if (RequestManager* requests = GetRequestManager(); requests != nullptr &&
                                                             requests->HasRequest(context.taskHandle)) {
    result = mTransfer->PumpRequests(timer);
  }
  if (!Ongoing(result)) {
    // What was written so far stays recorded.
    if (ProductManager* manager = ProductManager::GetInstance())
      ProductManagerAccess::SaveConfigInfo(*manager, context.taskHandle);
    return result;
  }
  // Tested after the step, so the call that completes the last transfer also finishes the
  // download.
  if (IsDownloadIdle()) return FinishDownload();
  return result;
}

// Turns a file that could not be assembled from "pre" into an ordinary download into "tmp". Its id
// in mFetchInstead makes PreloadedPath continue the transfer on later calls, where transferState 0
// alone would send it back to the kept chunks.
EProductErrorCode DownloadWorker::FetchInstead(const DepotSpecification& depot, uint64_t file) {
  const std::string tmp = Folder(depot.id, "tmp");
  std::string path;
  uint64_t size = 0;
  {
    ScopedWriteLock files(FilesLock);
    ServerFile* record = Impl()->GetFile(file);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    if (BuildFilePath(path, file, tmp) != EProductErrorCode_Success) return Fail(EProductErrorCode_CacheError, __LINE__);
    size = record->specification.file_size;
    // The kept chunks were listed as downloaded; none of them is in "tmp".
    record->downloadedChunks.clear();
    record->intermediatePath = path;
  }
  const int sized = RVNFile::PreallocateFile(path.c_str(), size);
  if (sized != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot preallocate file " + path).c_str(),
                static_cast<unsigned>(sized));
  // PreloadedPath registered only the executables' chunks, so the places of this file have to be
  // added before its transfer can start.
  const EProductErrorCode registered = mTransfer->RegisterFileChunks(file);
  if (registered != EProductErrorCode_Success) return registered;
  mFetchInstead.insert(file);
  context.transferState = 0;
  return EProductErrorCode_Pending;
}

// Builds one file in "tmp" from its preloaded form, either a kept patch or the kept chunks. All
// chunks are handled in a single call. A file access or chunk decode error makes the caller
// download the file instead, while other errors end the task.
EProductErrorCode DownloadWorker::ProcessPreloadedFile(const DepotSpecification& depot) {
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  const std::string pre = Folder(depot.id, "pre");
  const std::string tmp = Folder(depot.id, "tmp");
  const FileSpecification file = context.fileQueue.front();
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetCurrentFileID(context.taskHandle, file);
  std::string prePath, tmpPath;
  std::vector<ServerChunk> chunks;
  bool done = false;
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(file.file_id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    done = record->present || record->pendingInstall;
    if (BuildFilePath(prePath, file.file_id, pre) != EProductErrorCode_Success ||
        BuildFilePath(tmpPath, file.file_id, tmp) != EProductErrorCode_Success)
      return Fail(EProductErrorCode_CacheError, __LINE__);
    // The chunks are copied in index order so the work below can run without the lock. The indexes
    // must run from 0 without a gap; a missing one is a cache error.
    for (uint32_t i = 0; i < record->chunks.size(); ++i) {
      const auto chunk = record->chunks.find(i);
      if (chunk == record->chunks.end()) return Fail(EProductErrorCode_CacheError, __LINE__);
      chunks.push_back(chunk->second);
    }
  }
  if (done) return mTransfer->FinishFile(false);  // off the lock: it takes FilesLock as writer
  if (const auto found = context.patches.find(file.file_id); found != context.patches.end()) {
    // The patch kept encoded in "pre" is decoded next to the file's place in
    // "tmp", where the install looks for it, and checked there.
    PatchRecord patch = found->second;
    std::string kept;
    {
      ScopedReadLock files(FilesLock);
      if (GetDiffPath(kept, file.file_id, pre) != EProductErrorCode_Success) kept.clear();
    }
    EProductErrorCode applied = EProductErrorCode_FileAccessError;
    if (!kept.empty() && PlatformPathExists(kept.c_str())) {
      patch.patchFilePath = kept;
      applied = mTransfer->ApplyKeptPatch(file.file_id, patch);
      // A pending or aborted patch returns before the cleanup below, so the kept patch file is
      // still there for the next try.
      if (applied == EProductErrorCode_Pending) return applied;
      if (applied == EProductErrorCode_Aborted) return applied;
    }
    if (applied != EProductErrorCode_Success) {
      // Unusable: the whole file is taken instead, from "pre" or fetched,
      // and no patch file of it stays in "tmp".
      context.patches.erase(file.file_id);
      ProductManagerAccess::RemoveFileDiff(*manager, file.file_id);
      std::string staged;
      {
        ScopedReadLock files(FilesLock);
        if (GetDiffPath(staged, file.file_id, tmp) != EProductErrorCode_Success) staged.clear();
      }
      if (!staged.empty()) PlatformDeleteFile(staged.c_str());
    }
    // Whether the patch worked or not, its kept copy has served its purpose. After a failure the
    // code goes on to assemble the file from kept chunks.
    if (!kept.empty()) {
      PlatformDeleteFile(kept.c_str());
      const size_t slash = kept.find_last_of('/');
      if (slash != std::string::npos) PruneEmptyFolders({kept.substr(0, slash)}, pre);
    }
    if (applied == EProductErrorCode_Success) return applied;
  }
  RVNFile::ScopedFileHandle out, in;
  int opened = RVNFile::OpenFile(tmpPath.c_str(), "wb", out);
  if (opened != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot open file " + tmpPath).c_str(),
                static_cast<unsigned>(opened));
  opened = RVNFile::OpenFile(prePath.c_str(), "rb", in);
  if (opened != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot open file " + prePath).c_str(),
                static_cast<unsigned>(opened));
  const ServerEncryptionKey keys = ProductManagerAccess::GetEncryptionData(*manager, depot.id);
  // An encrypted depot whose keys are missing is not decrypted here. Its chunks then fail to
  // decode or to match their digest, and the file is downloaded instead.
  const bool decrypt = depot.encryption_type != Encryption_None && !keys.Empty();
  const bool decompress = depot.compression_type != Compression_None;
  uint64_t written = 0;
  // The kept file holds the encoded chunks back to back, so they are read in order without
  // seeking. If the first two take 40000 and 30000 bytes, the second starts at offset 40000.
  // Output positions follow from the decoded sizes.
  for (const ServerChunk& chunk : chunks) {
    if (TaskIsAborted(context.taskHandle)) {
      Log(kCanceled, Logger::Info);
      return EProductErrorCode_Aborted;
    }
    // Limits the buffer to 256 MiB, that is 268435456 bytes, before it is allocated. It also keeps
    // the size within the unsigned type passed to Read and Write.
    if (chunk.chunk_size > (256ull << 20)) return EProductErrorCode_ChunkDecodeError;
    std::vector<unsigned char> bytes(static_cast<size_t>(chunk.chunk_size));
    if (!bytes.empty() && RVNFile::Read(in, bytes.data(), static_cast<unsigned>(bytes.size())) != 0)
      return EProductErrorCode_FileAccessError;
    if (DecodeChunk(bytes, keys, decompress, decrypt, kNoTask) != EProductErrorCode_Success)
      return EProductErrorCode_ChunkDecodeError;
    // A kept chunk damaged on disk is not assembled into a file marked good.
    if (SHA224HexOf(bytes.data(), bytes.size()) != chunk.sha) return EProductErrorCode_ChunkDecodeError;
    if (!bytes.empty() && RVNFile::Write(out, bytes.data(), static_cast<unsigned>(bytes.size())) != 0)
      return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Cannot write file " + tmpPath).c_str());
    written += bytes.size();
  }
  // The output is closed before the file is judged, since a write error may show only then. A
  // wrong total is reported ahead of a failed close: a file listed with 70000 bytes must have
  // decoded to exactly 70000.
  if (out.Close() != 0 || written != file.file_size)
    return written != file.file_size ? EProductErrorCode_ChunkDecodeError
                                     : Fail(EProductErrorCode_FileAccessError, __LINE__,
                                            ("Cannot write file " + tmpPath).c_str());
  // Closed before the kept file is deleted below, because some platforms refuse to delete a file
  // that is still open.
  in.Close();
  {
    ScopedWriteLock files(FilesLock);
    if (ServerFile* record = impl->GetFile(file.file_id)) record->intermediatePath = tmpPath;
  }
  const EProductErrorCode finished = mTransfer->FinishAssembledFile(file.file_id, tmpPath, file.file_size, file.sha, timer);
  PlatformDeleteFile(prePath.c_str());
  // Emptied folders go, up to the depot's own "pre" folder and never above.
  const size_t slash = prePath.find_last_of('/');
  if (slash != std::string::npos) PruneEmptyFolders({prePath.substr(0, slash)}, pre);
  return finished;
}

// Handles a build whose chunks were downloaded in advance. Executable depots are fetched over the
// network, the other files are assembled from "pre", and single files fall back to the network
// when their kept data cannot be used.
EProductErrorCode DownloadWorker::PreloadedPath() {
  EProductErrorCode result = EProductErrorCode_Success;
  RequestManager* requests = GetRequestManager();
  // Done once per task. The flag is set only after every file is registered, so an error on the
  // way makes the next call clear the table and start anew instead of using half a plan.
  if (!mPreloadedPlan) {
    // Only what is fetched belongs in the shared-chunk table: a chunk waiting
    // for a place of a file assembled from "pre" would never come.
    context.sharedChunks.clear();
    for (const DepotSpecification& depot : context.targetDepots) {
      if (depot.depot_type != Content_Executable) continue;
      std::vector<FileSpecification> files;
      result = GetDepotFileList(depot.id, files, context.taskHandle);
      if (result != EProductErrorCode_Success) return result;
      for (const FileSpecification& file : files) {
        result = mTransfer->RegisterFileChunks(file.file_id);
        if (result != EProductErrorCode_Success) return result;
      }
    }
    mPreloadedPlan = true;
  }
  if (context.depotIndex < context.targetDepots.size()) {
    const DepotSpecification depot = context.targetDepots[context.depotIndex];
    if (context.fileQueue.empty() && context.transferState == 0) {
      result = context.RefillFileQueue(depot.id);
      if (result == EProductErrorCode_Success && context.fileQueue.empty()) ++context.depotIndex;
    }
    if (result == EProductErrorCode_Success && !context.fileQueue.empty()) {
      context.intermediateFolder = Folder(depot.id, "tmp");
      const uint64_t front = context.fileQueue.front().file_id;
      if (depot.depot_type == Content_Executable) {
        // Executables were not preloaded: fetched as usual.
        result = mTransfer->DownloadDepotFile(depot, timer, true);
        if (result == EProductErrorCode_DownloadedFileExists) result = mTransfer->FinishFile(true);
      } else if (context.transferState == 1 || context.transferState == 2 || mFetchInstead.count(front) != 0) {
        result = mTransfer->StepFileTransfer(depot, timer, true, context.fileQueue.front());
      } else {
        result = ProcessPreloadedFile(depot);
        if (result == EProductErrorCode_FileAccessError || result == EProductErrorCode_ChunkDecodeError) {
          Log("Kept chunks of file " + std::to_string(front) + " cannot be used; it is downloaded", Logger::Warning);
          result = FetchInstead(depot, front);
        }
      }
    }
  } else if (requests != nullptr && requests->HasRequest(context.taskHandle)) {
    result = mTransfer->PumpRequests(timer);
  }
  if (!Ongoing(result)) {
    if (ProductManager* manager = ProductManager::GetInstance())
      ProductManagerAccess::SaveConfigInfo(*manager, context.taskHandle);
    return result;
  }
  if (!IsDownloadIdle()) return result;
  // The "pre" folders go only when all files are assembled and no request is left, as they were
  // the source until now. The test for an empty path keeps the recursive deletion from running
  // without a real folder.
  for (const DepotSpecification& depot : context.targetDepots) {
    const std::string pre = Folder(depot.id, "pre");
    if (!pre.empty()) PlatformDeleteDirectory(pre.c_str(), true);
  }
  return FinishDownload();
}

// Verifies that every wanted file is accounted for before anything is marked as downloaded, then
// updates depots, branch and files, and saves last.
EProductErrorCode DownloadWorker::FinishDownload() {
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (manager == nullptr || impl == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  uint64_t incomplete = 0;
  {
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    for (const DepotSpecification& depot : context.targetDepots) {
      const ServerDepot* record = impl->GetDepot(depot.id);
      if (record == nullptr) continue;
      for (uint64_t id : record->fileIds) {
        const ServerFile* file = impl->GetFile(id);
        // A file passes if it was found right or if its new copy waits for installation. Only the
        // first id that fails both is kept, for the error message.
        if (file != nullptr && !file->present && !file->pendingInstall && incomplete == 0) incomplete = id;
      }
    }
  }
  // Never a finished download with a file neither right nor complete.
  if (incomplete != 0) {
    if (ProductManager* m = ProductManager::GetInstance()) ProductManagerAccess::SaveConfigInfo(*m, context.taskHandle);
    return Fail(EProductErrorCode_DownloadFailed, __LINE__,
                ("File " + std::to_string(incomplete) + " was not completely downloaded").c_str());
  }
  timer.Stop();
  timer.SetProcessed(timer.Total());
  mTransfer->SetDepotsPreloadBuild(0);
  {
    // Covers the depots still in targetDepots. Those found complete in stage 5 were removed from
    // it and got their marks there.
    ScopedWriteLock depots(DepotsLock);
    for (const DepotSpecification& depot : context.targetDepots) {
      if (ServerDepot* record = impl->GetDepot(depot.id)) {
        record->pendingInstall = true;
        record->markInstallCompletion = true;
      }
    }
  }
  if (Branch* branch = ProductManagerAccess::GetBranch(*manager, context.targetBranch)) {
    branch->SetDownloadFilters(context.filters.architecture, context.filters.platform, context.filters.language,
                               context.filters.region);
    const uint64_t build = context.branch.build;
    const std::vector<uint64_t> depots = context.downloadedDepots;
    branch->Write([&](BranchState& state) {
      state.downloadedBuilds.emplace(build, depots);  // an existing entry stays
      return 0;
    });
  }
  {
    ScopedReadLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    for (const DepotSpecification& depot : context.targetDepots) {
      const ServerDepot* record = impl->GetDepot(depot.id);
      if (record == nullptr) continue;
      for (uint64_t id : record->fileIds) {
        if (ServerFile* file = impl->GetFile(id)) {
          // These records serve only to resume an interrupted download. They are cleared after the
          // completeness check, since dropping them earlier would lose the progress of a download
          // that still fails.
          file->downloadedChunks.clear();
          file->intermediatePath.clear();
        }
      }
    }
  }
  context.sharedChunks.clear();
  // The file hashes are saved before the configuration. If that fails, the method returns without
  // writing the configuration that marks the build as downloaded.
  const EProductErrorCode hashes = ProductManagerAccess::SaveFileHashConfigInfo(*manager, context.taskHandle);
  if (hashes != EProductErrorCode_Success) return hashes;
  return ProductManagerAccess::SaveConfigInfo(*manager, context.taskHandle);
}

}  // namespace Rovanel
