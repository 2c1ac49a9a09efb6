// The transfer's frame: its life, the file geometry, stage 8 (sizing the
// copies), the file queue, and the end of a preload transfer.

#include "workers/ChunkTransferInternal.h"

namespace Rovanel {

using namespace transfer_detail;

// Decoded size expected of one chunk: each chunk but the last is regular bytes, and the last takes
// what is left. With size 2500, regular 1000 and count 3, indexes 0 and 1 give 1000 and index 2
// gives 500. A file of one chunk or none gives its whole size.
uint64_t ChunkTransfer::Geometry::Expected(uint32_t index) const {
  if (count <= 1) return size;
  if (index + 1 < count) return regular;
  const uint64_t before = regular * (count - 1);
  // The subtraction is unsigned, so a regular size too large for the file gives 0 here instead of
  // wrapping to a huge number.
  return before <= size ? size - before : 0;
}

namespace {
// Transfers alive: the buffer shelves are emptied when the last one goes, so
// an idle process keeps none of them.
std::mutex gLiveMutex;
size_t gLiveTransfers = 0;
}  // namespace

// The signal and the chunk file cache are held by shared pointers because pool jobs keep their own
// references to them while they run.
ChunkTransfer::ChunkTransfer(DownloadContext& owner)
    : attemptLimit(RequestRetrySchedule().attemptLimit), context(owner),
      mSignal(std::make_shared<JobSignal>()),
      mChunkFiles(std::make_shared<ChunkFileCache>()) {
  std::lock_guard<std::mutex> lock(gLiveMutex);
  ++gLiveTransfers;
}

// Drain comes first because pool jobs take buffers from the shelves and put them back. Buffers are
// dropped only when no other transfer is counted, since the shelves are shared by the whole
// process.
ChunkTransfer::~ChunkTransfer() {
  mSignal->Drain();
  std::lock_guard<std::mutex> lock(gLiveMutex);
  if (--gLiveTransfers > 0) return;
  BufferShelf<char>::Instance().Clear();
  BufferShelf<unsigned char>::Instance().Clear();
}

// Returns the transfer to its starting state. The drain has to come before the clearing, as chunk
// jobs hold places that refer to mChunkFiles. Emptying mGeometry makes the next use read sizes
// from the catalogue again, and a retry time of 0 means a retry is due at once.
void ChunkTransfer::Reset() {
  mSignal->Drain();
  mJobs.clear();
  mAdded.clear();
  mBytesRequested = 0;
  mOpenFiles.clear();
  mChunkFiles->Clear();
  mSizing.clear();
  mParked.clear();
  mPrepared.clear();
  mGeometry.clear();
  mSizeBeforeStart.clear();
  mRetryDue = 0.0;
  mNextPiece = 0;
  mPatchListAsked = false;
}

// Records the error on the task and returns the code to hand on, so a caller can report and leave
// in one statement.
EProductErrorCode ChunkTransfer::Fail(EProductErrorCode code, unsigned line, const char* info, unsigned detail) {
  return SetTaskErrorInfo(context.taskHandle, code, detail, SourceFile_TransferEngine, line, info);
}

// Only logs and answers; the caller still has to return the aborted code itself.
bool ChunkTransfer::Aborted(const char* message) {
  if (!TaskIsAborted(context.taskHandle)) return false;
  Log(message, Logger::Info);
  return true;
}

// One due time serves the whole transfer, so a failed chunk write and a failed file sizing hold
// back each other's retries. A failure at 5000 ms keeps this false until the clock reads 5100.
bool ChunkTransfer::RetryDue() { return RequestClockMilliseconds() >= mRetryDue; }
void ChunkTransfer::SetRetryDue() { mRetryDue = RequestClockMilliseconds() + 100.0; }

// Gives an empty string when there is no product manager. DeleteDownloadedBuildFolders depends on
// that to skip such a folder.
std::string ChunkTransfer::IntermediateDirectory(uint64_t depot, const char* suffix) const {
  char folder[780] = {};
  if (ProductManager* manager = ProductManager::GetInstance())
    ProductManagerAccess::GetIntermediateDirectory(*manager, depot, folder, sizeof folder, suffix);
  return folder;
}

// Size of the file in its encoded form: the recorded compressed size, or the sum of its chunk
// sizes when that is 0, so chunks of 400 and 300 bytes give 700. An unknown file gives 0. It takes
// FilesLock itself, so callers first let go of their own hold on it.
uint64_t ChunkTransfer::StoredSize(uint64_t file) const {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return 0;
  ScopedReadLock files(FilesLock);
  const ServerFile* record = impl->GetFile(file);
  if (record == nullptr) return 0;
  if (record->compressedSize != 0) return record->compressedSize;
  uint64_t sum = 0;
  for (const auto& [index, chunk] : record->chunks) sum += chunk.chunk_size;
  return sum;
}

// Takes no lock although it reads file and depot records; SubmitChunk calls it with DepotsLock and
// FilesLock held. The answer is kept until Reset, so later catalogue changes are not seen before
// then. On failure, out is left as it was.
bool ChunkTransfer::GeometryOf(uint64_t file, Geometry& out) {
  const auto known = mGeometry.find(file);
  if (known != mGeometry.end()) {
    out = known->second;
    return true;
  }
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return false;
  const ServerFile* record = impl->GetFile(file);
  if (record == nullptr) return false;
  Geometry g;
  g.size = record->specification.file_size;
  g.count = static_cast<uint32_t>(record->chunks.size());
  uint64_t perChunk = 0;
  const uint64_t depotId = impl->FindDepotForFile(file, context.TargetBuild());
  if (const ServerDepot* depot = depotId != 0 ? impl->GetDepot(depotId) : nullptr)
    perChunk = depot->specification.bytes_per_chunk;
  // The catalogue's depot record is asked first, then the target depots of this download, which
  // may carry the chunk size when the record is absent or holds 0.
  if (perChunk == 0) {
    for (const DepotSpecification& depot : context.targetDepots) {
      if (depot.id == depotId) perChunk = depot.bytes_per_chunk;
    }
  }
  if (perChunk != 0)
    g.regular = perChunk;
  else
    g.regular = g.count > 1 ? g.size / (g.count - 1) : g.size;
  mGeometry[file] = g;
  out = g;
  return true;
}


// ---- stage 8 ----

EProductErrorCode ChunkTransfer::PreallocateFile(uint64_t file, uint64_t depot, const char* suffix) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const std::string folder = IntermediateDirectory(depot, suffix);
  std::string path;
  uint64_t target = 0;
  {
    // The lock is confined to this block because StoredSize below takes FilesLock again.
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(file);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    const EProductErrorCode built = BuildFilePath(path, file, folder);
    if (built != EProductErrorCode_Success) return Fail(built, __LINE__);
    target = record->specification.file_size;
  }
  // An on-deck copy holds the chunks still encoded, so it is sized by their stored total and not
  // by the decoded file size.
  if (context.onDeck) target = StoredSize(file);
  uint64_t size = 0;
  // Looked at before the retry pause, so a file that already has the right size succeeds at once
  // and is not touched.
  if (PlatformGetFileSize(path.c_str(), size) == 0 && size == target) return EProductErrorCode_Success;
  if (!RetryDue()) return EProductErrorCode_Pending;
  const int result = RVNFile::PreallocateFile(path.c_str(), target);
  if (result == 0) {
    context.retryCount = 0;
    return EProductErrorCode_Success;
  }
  // Failures are counted across calls. Were kWriteRetries 3, the first two would return pending
  // with a new pause and the third would fail the task.
  if (++context.retryCount < kWriteRetries) {
    SetRetryDue();
    return EProductErrorCode_Pending;
  }
  context.retryCount = 0;
  return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to preallocate file " + path).c_str(),
              static_cast<unsigned>(result));
}

EProductErrorCode ChunkTransfer::SubmitSizing(bool pre) {
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr || manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // Only unfinished jobs count against the limit; a finished one waiting to be collected by
  // PrepareFiles does not hold up new ones.
  size_t outstanding = 0;
  for (const auto& [id, job] : mSizing) outstanding += job->done.load(std::memory_order_acquire) ? 0 : 1;
  bool first = true;
  for (const FileSpecification& file : context.fileQueue) {
    // The front file is exempt from the limit, because PrepareFiles looks for its job in mSizing
    // straight after this call succeeds.
    if (!first && outstanding >= kSizingAhead) break;
    const bool front = first;
    first = false;
    if (mPrepared.count(file.file_id) != 0 || mSizing.count(file.file_id) != 0) continue;
    // The files behind the front one are sized ahead only while nothing
    // else is to be decided for them first (a patch, a file already right).
    ServerFileDelta delta;
    if (!front && (context.patches.count(file.file_id) != 0 ||
                   ProductManagerAccess::GetFileDiff(*manager, file.file_id, &delta)))
      break;
    auto job = std::make_shared<SizingJob>();
    {
      ScopedReadLock files(FilesLock);
      const ServerFile* record = impl->GetFile(file.file_id);
      // Trouble with a file behind the front is not reported yet. Success is returned, and the
      // same trouble comes up again when that file reaches the front.
      if (record == nullptr) return front ? Fail(EProductErrorCode_CacheError, __LINE__) : EProductErrorCode_Success;
      // A file already present needs no copy; PrepareFiles marks it prepared when its turn comes.
      if (!front && record->present) break;
      const EProductErrorCode built = BuildFilePath(job->path, file.file_id, context.intermediateFolder);
      if (built != EProductErrorCode_Success) return front ? Fail(built, __LINE__) : EProductErrorCode_Success;
    }
    job->target = pre ? StoredSize(file.file_id) : file.file_size;
    mSizing[file.file_id] = job;
    // Counted before the job is submitted, so that its end cannot be signalled ahead of its start.
    // The job captures shared pointers and not this object.
    mSignal->JobStarted();
    std::shared_ptr<JobSignal> signal = mSignal;
    const bool queued = DecodePool::Instance().Submit([job, signal] {
      uint64_t size = 0;
      if (PlatformGetFileSize(job->path.c_str(), size) != 0 || size != job->target)
        job->result = RVNFile::PreallocateFile(job->path.c_str(), job->target);
      // The release store pairs with the acquire loads in PrepareFiles, making the result visible
      // to whoever sees done set. It precedes JobEnded so that a thread woken by the signal finds
      // the job finished.
      job->done.store(true, std::memory_order_release);
      signal->JobEnded();
    });
    // The job will not run, so its start is balanced here and its entry removed; otherwise
    // PrepareFiles would wait for an end that never comes.
    if (!queued) {
      mSignal->JobEnded();
      mSizing.erase(file.file_id);
      return front ? Fail(EProductErrorCode_OutOfMemory, __LINE__) : EProductErrorCode_Success;
    }
    ++outstanding;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::PrepareFiles(TaskTimer& timer) {
  // Walks the target depots and their file queues, and can leave and re-enter at many points; its
  // place is kept in prepareDepotIndex, the queue and mPrepared. Success does not by itself mean
  // the stage is over: that is so once prepareDepotIndex has reached the number of target depots.
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // Only a preload branch or an on-deck download keeps encoded chunks in
  // "pre"; flag_b alone never sends a plain download there.
  const bool pre = PreloadForm();
  const char* suffix = pre ? "pre" : "tmp";
  RVNTaskManager* tasks = RVNTaskManager::GetInstance();
  bool proceed = true;
  while (proceed && context.prepareDepotIndex < context.targetDepots.size()) {
    const DepotSpecification& depot = context.targetDepots[context.prepareDepotIndex];
    // An empty queue means this depot has not been listed yet. A call that resumes with files left
    // continues with them and does not list the depot again.
    if (context.fileQueue.empty()) {
      if (context.prepareDepotIndex == 0 && context.retryCount == 0 && !mPatchListAsked) {
        timer.Stop();
        timer.Start(context.totalSizeOnDisk);
        timer.SetProcessed(0);
        mPatchListAsked = true;  // the stopwatch starts once per stage
      }
      context.intermediateFolder = IntermediateDirectory(depot.id, suffix);
      const EProductErrorCode listed = GetDepotFileList(depot.id, context.fileQueue, context.taskHandle);
      if (listed != EProductErrorCode_Success) return listed;
    }
    while (proceed && !context.fileQueue.empty()) {
      // A paused task is not run by the scheduler; waiting here would hold
      // every other task.
      if (TaskIsPaused(context.taskHandle)) return EProductErrorCode_Pending;
      if (Aborted(kCanceled)) return EProductErrorCode_Aborted;
      const FileSpecification file = context.fileQueue.front();
      bool present = false;
      {
        ScopedReadLock files(FilesLock);
        const ServerFile* record = impl->GetFile(file.file_id);
        if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
        present = record->present;
      }
      // A file already right needs no copy: a sized copy of zeros would only
      // stand in the staging folder under its name.
      if (present && mPrepared.count(file.file_id) == 0) {
        mPrepared.insert(file.file_id);
        timer.AddBytes(file.file_size);
      }
      // Also drops a file that an earlier depot already brought in, so it is neither sized nor
      // added to the progress twice.
      if (mPrepared.count(file.file_id) != 0) {
        context.fileQueue.erase(context.fileQueue.begin());
        continue;
      }
      if (tasks != nullptr) tasks->SetCurrentFileID(context.taskHandle, file);
      // A patch is looked for only on a first attempt. A retry after a failed sizing goes straight
      // back to the sizing.
      if (context.retryCount == 0 && context.patches.count(file.file_id) == 0) {
        ServerFileDelta delta;
        if (ProductManagerAccess::GetFileDiff(*manager, file.file_id, &delta)) {
          bool needsTransfer = true;
          const EProductErrorCode prepared = PreparePatch(delta, file.file_id, depot.id, needsTransfer);
          if (prepared != EProductErrorCode_Success) return prepared;
          // Nothing has to be transferred for this file, so it counts as prepared without a sized
          // copy.
          if (!needsTransfer) {
            mPrepared.insert(file.file_id);
            timer.AddBytes(file.file_size);
            context.fileQueue.erase(context.fileQueue.begin());
            continue;
          }
        }
      }
      EProductErrorCode sized;
      if (context.patches.count(file.file_id) != 0) {
        // Both loops test proceed: once it is false, the walk stops after this file and the next
        // call carries on.
        sized = PreallocatePatchFile(file.file_id, proceed);
      } else {
        // Sized on the decode pool, this file and the next ones of the
        // queue, so that the scheduler thread makes no file-system calls.
        auto sizing = mSizing.find(file.file_id);
        if (sizing == mSizing.end()) {
          if (!RetryDue()) return EProductErrorCode_Pending;
          const EProductErrorCode submitted = SubmitSizing(pre);
          if (submitted != EProductErrorCode_Success) return submitted;
          sizing = mSizing.find(file.file_id);
          if (sizing == mSizing.end()) return Fail(EProductErrorCode_CacheError, __LINE__);
        }
        // This copy keeps the job alive after its map entry is erased below, where its path and
        // result are still read.
        const std::shared_ptr<SizingJob> job = sizing->second;
        if (!job->done.load(std::memory_order_acquire)) {
          // Nothing else to do in this stage: wait for it briefly, woken by
          // its end, then yield to the other tasks.
          mSignal->WaitForEnd(5);
          // Still running after the short wait: success gives the thread back, and the next call
          // finds the same job in mSizing.
          if (!job->done.load(std::memory_order_acquire)) return EProductErrorCode_Success;
        }
        // Erased before the result is looked at, so that after a failure the next call submits a
        // fresh job instead of meeting the old result again.
        mSizing.erase(sizing);
        if (job->result != 0) {
          if (++context.retryCount < kWriteRetries) {
            SetRetryDue();
            return EProductErrorCode_Pending;
          }
          context.retryCount = 0;
          return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to preallocate file " + job->path).c_str(),
                      static_cast<unsigned>(job->result));
        }
        sized = EProductErrorCode_Success;
      }
      if (sized != EProductErrorCode_Success) return sized;
      context.retryCount = 0;
      mPrepared.insert(file.file_id);
      timer.AddBytes(file.file_size);
      context.fileQueue.erase(context.fileQueue.begin());
    }
    // The depot is finished only when its queue is empty; a walk stopped early keeps the index and
    // resumes in the same depot.
    if (context.fileQueue.empty()) ++context.prepareDepotIndex;
  }
  if (context.prepareDepotIndex < context.targetDepots.size()) return EProductErrorCode_Success;
  timer.Stop();
  // The progress is set to this stage's total before the timer starts again with the download's
  // byte count.
  timer.SetProcessed(timer.Total());
  timer.Start(context.totalDownloadBytes);
  context.retryCount = 0;
  mPatchListAsked = false;
  return EProductErrorCode_Success;
}

// ---- stage 9: queue handling ----

EProductErrorCode ChunkTransfer::FinishFile(bool updateState) {
  // Drops the front file of the queue. With updateState it also resets the transfer state and
  // moves to the next depot when the queue is empty, returning pending while work remains. Without
  // it, the depot index is advanced here and the result is success, leaving the state alone.
  if (!context.fileQueue.empty()) {
    if (ProductManagerImpl* impl = Impl()) {
      ScopedWriteLock files(FilesLock);
      if (ServerFile* record = impl->GetFile(context.fileQueue.front().file_id)) record->downloadedChunkCount = 0;
    }
    context.fileQueue.erase(context.fileQueue.begin());
  }
  if (!updateState) {
    if (context.fileQueue.empty()) ++context.depotIndex;
    return EProductErrorCode_Success;
  }
  context.transferState = 0;
  if (!context.fileQueue.empty()) return EProductErrorCode_Pending;
  return NextDepot();
}

EProductErrorCode ChunkTransfer::NextDepot() {
  // Both endings after the last depot set state 3; requests still open for the task make the
  // difference between pending and success.
  ++context.depotIndex;
  if (context.depotIndex < context.targetDepots.size()) {
    context.transferState = 0;
    return EProductErrorCode_Pending;
  }
  RequestManager* requests = GetRequestManager();
  if (requests != nullptr && requests->HasRequest(context.taskHandle)) {
    context.transferState = 3;
    return EProductErrorCode_Pending;
  }
  context.transferState = 3;
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::RegisterFileChunks(uint64_t file) {
  // Fills the map from a chunk's digest to the places that need it, which SubmitChunk reads to
  // write one download everywhere. A digest at indexes 2 and 5 of one file and 0 of another makes
  // three places. Registering a file twice adds nothing, as InsertSorted keeps each index once.
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  ScopedReadLock files(FilesLock);
  const ServerFile* record = impl->GetFile(file);
  if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  for (const auto& [index, chunk] : record->chunks) {
    std::vector<uint32_t>& indexes = context.sharedChunks[chunk.sha][file];
    InsertSorted(indexes, index);
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::SetFilePendingInstall(uint64_t file, bool pending) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  ScopedWriteLock files(FilesLock);
  ServerFile* record = impl->GetFile(file);
  if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  record->pendingInstall = pending;
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::FinishAssembledFile(uint64_t file, const std::string& path, uint64_t size,
                                                     const std::string& digest, TaskTimer& timer) {
  // Marked first, so that a failure leaves the queue unmoved. The given file must be the front of
  // the queue, since FinishFile drops the front entry without comparing ids. Progress is counted
  // in stored bytes, not in the decoded size passed in.
  const EProductErrorCode marked = SetFilePendingInstall(file, true);
  if (marked != EProductErrorCode_Success) return marked;
  if (ProductManager* manager = ProductManager::GetInstance())
    ProductManagerAccess::AddFileSha(*manager, path, size, digest);
  timer.AddBytes(StoredSize(file));
  return FinishFile(false);
}


// ---- stage 9: the preload transfer ----

EProductErrorCode ChunkTransfer::DownloadPreloadDepots(TaskTimer& timer) {
  // Each call makes one step: a depot's front file while depots remain, otherwise the requests
  // still open.
  if (context.buildSpec.build_type != 1 && context.buildSpec.build_type != 2)
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  EProductErrorCode result = EProductErrorCode_Success;
  if (context.depotIndex < context.targetDepots.size()) {
    const DepotSpecification depot = context.targetDepots[context.depotIndex];
    context.intermediateFolder = IntermediateDirectory(depot.id, "pre");
    result = DownloadDepotFile(depot, timer, false);
    // A file found already downloaded is no failure: it is taken off the queue and the transfer
    // moves on.
    if (result == EProductErrorCode_DownloadedFileExists) result = FinishFile(true);
  } else if (requests->HasRequest(context.taskHandle)) {
    result = PumpRequests(timer);
  }
  if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  // Checked after the step, because that step may have passed the last depot or ended the last
  // request; the transfer is then finished in the same call.
  if (context.depotIndex >= context.targetDepots.size() && !requests->HasRequest(context.taskHandle))
    return FinishPreloadTransfer(timer);
  return result;
}

EProductErrorCode ChunkTransfer::FinishPreloadTransfer(TaskTimer& timer) {
  timer.Stop();
  timer.SetProcessed(timer.Total());
  if (context.branch.preload) {
    // The depots are marked before the branch is changed, and the configuration is saved last so
    // that it comes after both.
    const EProductErrorCode set = SetDepotsPreloadBuild(context.branch.build);
    if (set != EProductErrorCode_Success) return set;
  }
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  Branch* branch = ProductManagerAccess::GetBranch(*manager, context.targetBranch);
  if (branch == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const bool preload = context.branch.preload;
  const std::vector<uint64_t> depots = context.downloadedDepots;
  branch->Write([&](BranchState& state) {
    uint64_t build = 0;
    if (preload) {
      state.specification.preload_product_id = state.specification.build;
      build = state.specification.build;
    } else {
      state.specification.on_deck_downloaded_build_id = state.specification.on_deck_build;
      build = state.specification.on_deck_build;
    }
    // Replaces the depot list stored for this build. DeleteDownloadedBuildFolders later reads the
    // list to know which staging folders to remove.
    state.downloadedBuilds[build] = depots;
    return 0;
  });
  return ProductManagerAccess::SaveConfigInfo(*manager, context.taskHandle);
}

EProductErrorCode ChunkTransfer::SetDepotsPreloadBuild(uint64_t build) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  ScopedWriteLock depots(DepotsLock);
  for (const DepotSpecification& depot : context.targetDepots) {
    // A target depot with no catalogue record is passed over and does not fail the call.
    if (ServerDepot* record = impl->GetDepot(depot.id)) record->specification.preload_build_id = build;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::DeleteDownloadedBuildFolders(uint64_t branchId, const char* suffix, uint64_t build) {
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_GenericFailure, __LINE__);
  Branch* branch = ProductManagerAccess::GetBranch(*manager, branchId);
  if (branch == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::vector<uint64_t> depots;
  branch->Read([&](const BranchState& state) {
    for (const auto& [listed, ids] : state.downloadedBuilds) {
      // A build of 0 selects the depots of every listed build; another value selects that build's
      // alone.
      if (build != 0 && listed != build) continue;
      depots.insert(depots.end(), ids.begin(), ids.end());
    }
    return 0;
  });
  // The ids were copied out first, so the folders are deleted outside the branch's Read call. The
  // outcome of a deletion is not checked, and one that fails does not stop the rest.
  for (uint64_t depot : depots) {
    const std::string folder = IntermediateDirectory(depot, suffix);
    if (!folder.empty()) PlatformDeleteDirectory(folder.c_str(), true);
  }
  branch->Write([](BranchState& state) {
    state.downloadedBuilds.clear();
    return 0;
  });
  return EProductErrorCode_Success;
}


}  // namespace Rovanel
