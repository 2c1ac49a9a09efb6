/*
 * Checks the installed files of a branch against the sizes and digests in the catalogue and
 * downloads the missing or damaged ones again, writing them straight to the installed copy. The
 * stage value picks the step: stage 0 loads the branch and its installed build, stage 1 picks the
 * depots and creates the chunk transfer and the hashing pool, and stage 2 handles one file at a
 * time. Waiting steps return Pending and are called again, so progress lives in the download
 * context and the worker's members. Pool threads hash ahead while the worker takes results in
 * queue order; the two sides share the pool's jobs and results under its mutex, and the task's
 * timer. Stage 2 ends once the last depot is passed, no request is left and no repaired file lacks
 * its completion mark.
 */
#include "core/Caught.h"
#include "workers/VerifyWorker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

constexpr char kCategory[] = "Verify Branch";
// Upper bound of one read, 1,048,576 bytes. A file of 3,000,000 bytes takes two full reads and a
// last one of 902,848 bytes.
constexpr size_t kHashBuffer = 1u << 20;

std::string Decimal(uint64_t value) { return std::to_string(value); }

void LogLine(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

// Gives null when there is no product manager. The pointer is looked up at each use and not
// stored, so each caller has to test it.
ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

std::string MultipleBuildsMessage(uint64_t branch, uint64_t first, uint64_t other) {
  return "Unable to verify. Encountered multiples builds installed for branch " + Decimal(branch) +
         ". First found " + Decimal(first) + " then encountered " + Decimal(other);
}

}  // namespace

// ---- the hashing threads ----

namespace {
// Zero means no override, so a test cannot ask for zero threads through it.
std::atomic<unsigned> gThreadsForTesting{0};
}  // namespace

void FileHashPool::SetThreadCountForTesting(unsigned threads) { gThreadsForTesting.store(threads); }

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1. A
// machine reporting 4 gets 4 threads and one reporting 32 gets 8. A count set for testing skips
// the clamp.
unsigned FileHashPool::DefaultThreadCount() {
  const unsigned set = gThreadsForTesting.load();
  if (set != 0) return set;
  const unsigned machine = std::thread::hardware_concurrency();
  return std::clamp(machine, 1u, 8u);
}

// Starts no thread; Queue does that as files arrive. A limit of 0 is raised to 1.
FileHashPool::FileHashPool(TaskHandle task, TaskTimer* timer, unsigned threads)
    : mTask(task), mTimer(timer), mMaxThreads(std::max(threads, 1u)) {}

FileHashPool::~FileHashPool() { Stop(); }

// Drops the jobs still waiting, while a thread inside Check notices mStop before its next read and
// gives up. Calling it again finds no threads to join, which matters because FinishVerify,
// OnTaskEnd and the destructor may all reach it. A stopped pool does not start again.
void FileHashPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    mJobs.clear();
  }
  // The mutex is released before the joins: Work and Check both lock it, so joining while holding
  // it would deadlock.
  mWake.notify_all();
  for (std::thread& thread : mThreads) {
    if (thread.joinable()) thread.join();
  }
  mThreads.clear();
}

// Hands one file to the pool; its answer is fetched later with Take under the same id. After Stop
// the file is dropped silently and gets no result. The thread test compares running threads with
// jobs still waiting: one thread and one waiting job start a second thread, one thread and an
// empty queue do not.
void FileHashPool::Queue(uint64_t file, const std::string& path, const std::string& digest, uint64_t size,
                         bool check) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStop) return;
    // One thread per queued file up to the limit: a depot of one file is
    // read by one thread, a depot of thousands by all of them.
    if (mThreads.size() < mMaxThreads && mThreads.size() <= mJobs.size()) {
      try {
        // The new thread begins by locking mMutex, which is held here, so it cannot look at the
        // queue before the job below has been added.
        mThreads.emplace_back([this] { Work(); });
      } catch (...) {
        LogCaught("Verify Worker");
        // Fewer threads; the ones running take the job.
      }
    }
    if (!mThreads.empty()) {
      mJobs.push_back({file, path, digest, size, check});
      mWake.notify_one();
      return;
    }
  }
  // No thread could be started: the file is checked here, so the task still ends.
  Result result = Check({file, path, digest, size, check});
  // Check locks this same mutex for its stop test, so it has to run before the lock is taken.
  std::lock_guard<std::mutex> lock(mMutex);
  mResults[file] = result;
}

// Waits up to the given time for one file's result and removes it from the map. A second call for
// the same file therefore finds nothing unless the file is queued again. False means either that
// the time ran out or that the pool was stopped without a result for the file.
bool FileHashPool::Take(uint64_t file, Result& out, unsigned milliseconds) {
  std::unique_lock<std::mutex> lock(mMutex);
  const auto ready = [&] { return mStop || mResults.count(file) != 0; };
  // Threads signal mDone for whichever file they finish, so the predicate looks for this id again
  // after each wake-up and the wait goes on if another file was meant.
  if (!ready()) mDone.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
  const auto found = mResults.find(file);
  if (found == mResults.end()) return false;
  out = found->second;
  mResults.erase(found);
  return true;
}

void FileHashPool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mWake.wait(lock, [&] { return mStop || !mJobs.empty(); });
      // A stop wins over waiting jobs, so the thread leaves without emptying the queue.
      if (mStop) return;
      job = std::move(mJobs.front());
      mJobs.pop_front();
    }
    Result result;
    try {
      // Runs without the lock, so that several files are hashed at the same time.
      result = Check(job);
    } catch (...) {
      LogCaught("Verify Worker");
      // An exception leaving a thread function would end the whole process. Storing an error code
      // also gives Take something to return; without a result VerifyFile would stay Pending on
      // this file.
      result.code = EProductErrorCode_OutOfMemory;
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mResults[job.file] = result;
    }
    mDone.notify_all();
  }
}

// Tests from cheap to costly: existence, then size, then the digest over the whole content. A size
// mismatch is thus found without reading a byte.
FileHashPool::Result FileHashPool::Check(const Job& job) {
  Result result;
  if (!RVNFile::FileExists(job.path.c_str())) {
    result.missing = true;
    return result;
  }
  // A file that may be modified passes by merely existing. VerifyFile looks only at the missing
  // flag for such a file, not at the code.
  if (!job.check) return result;
  unsigned long long size = 0;
  if (RVNFile::GetFileSize(job.path.c_str(), size) != 0) {
    // VerifyFile treats any code except success and Aborted as damage, so a file that cannot be
    // sized or opened is downloaded again too.
    result.code = EProductErrorCode_FileAccessError;
    return result;
  }
  // Bytes past the catalogue's size are damage too, never read as a match.
  if (size != job.size) {
    result.code = EProductErrorCode_HashMismatch;
    return result;
  }
  RVNFile::ScopedFileHandle handle;
  if (RVNFile::OpenFile(job.path.c_str(), "rb", handle) != 0) {
    result.code = EProductErrorCode_FileAccessError;
    return result;
  }
  // The buffer is no larger than the file needs: 500 bytes for a file of 500, 1 MiB for one of 5
  // MiB. An empty file still gets one byte, skips the loop and is compared by the digest of no
  // data.
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), kHashBuffer)));
  SHA224State sha;
  uint64_t done = 0;
  while (done < size) {
    // A paused task keeps its open file and its position and looks again every 50 ms. An abort
    // ends the pause.
    while (TaskIsPaused(mTask) && !TaskIsAborted(mTask)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> lock(mMutex);
      // Leaves only the pause loop; the test right after it turns the stop into Aborted.
      if (mStop) break;
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStop) {
        result.code = EProductErrorCode_Aborted;
        return result;
      }
    }
    if (TaskIsAborted(mTask)) {
      // Aborted is kept apart from a mismatch so that a cancelled read does not start a repair of
      // a file that may be intact.
      result.code = EProductErrorCode_Aborted;
      return result;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    const size_t got = std::fread(buffer.data(), 1, want, handle.GetHandle());
    if (got == 0) break;  // shorter than it said: the digest then differs
    sha.Process(buffer.data(), got);
    done += got;
    // Counted per file as well as in the timer, so VerifyFile can take exactly these bytes back
    // off the progress when the file has to be repaired.
    result.hashed += got;
    if (mTimer != nullptr) mTimer->AddBytes(got);
  }
  char text[kSHA224HexSize] = {};
  // Catches a short read before any digest is compared: 4,000 bytes read of an expected 4,096 are
  // a mismatch.
  if (done != size || !FinishSHA224Hex(sha, text, sizeof text)) {
    result.code = EProductErrorCode_HashMismatch;
    return result;
  }
  // Compared as text, so the catalogue digest must use the same letter case as FinishSHA224Hex
  // writes.
  result.code = job.digest == text ? EProductErrorCode_Success : EProductErrorCode_HashMismatch;
  return result;
}

// ---- the worker ----

VerifyWorker::VerifyWorker() { mContext.Reset(); }

VerifyWorker::~VerifyWorker() {
  // Hashing threads read the timer of this task: they go first.
  if (mHashes) mHashes->Stop();
}

void VerifyWorker::SetVerifyParams(uint64_t branchId, uint64_t productId, TaskHandle taskHandle) {
  mContext.targetBranch = branchId;
  mContext.flag_b = false;
  // With no folder set, FinishPrepare leaves the depots' base paths alone, and stage 1 later fills
  // this in from the first installed depot.
  mContext.installFolder.clear();
  mContext.productId = productId;
  mContext.taskHandle = taskHandle;
  mContext.requestOptions.task = taskHandle;
  mKeyOptions = POSTAndGETRequestCommonParams(taskHandle);
  product.store(productId);
}

// Records the error on the task with the caller's line and returns what the recording returns, so
// callers can report and leave in one statement. An empty text is passed on as null.
EProductErrorCode VerifyWorker::Fail(EProductErrorCode code, unsigned line, const std::string& info,
                                     unsigned detail) {
  return SetTaskErrorInfo(mContext.taskHandle, code, detail, SourceFile_DownloadWorker, line,
                          info.empty() ? nullptr : info.c_str());
}

// Returns false for another kind of task without touching its status.
bool VerifyWorker::Run() {
  if (Kind() != ERVNTaskType_VerifyBranch) return false;
  SetStatus(VerifyBranch());
  return true;
}

// Both halves are needed: the index can be past the last depot while chunks of the final repairs
// are still on their way.
bool VerifyWorker::IsDownloadIdle() const {
  RequestManager* requests = GetRequestManager();
  return mContext.depotIndex >= mContext.targetDepots.size() &&
         (requests == nullptr || !requests->HasRequest(mContext.taskHandle));
}

// Stage 1 does its work in a single call and leaves nothing to wait for. Stages 0 and 2 depend on
// requests that carry this task's handle.
bool VerifyWorker::IsStageComplete() {
  RequestManager* requests = GetRequestManager();
  switch (stage.load()) {
    case 0: return requests == nullptr || !requests->HasRequest(mContext.taskHandle);
    case 1: return true;
    case 2: return IsDownloadIdle();
    default: return true;
  }
}

void VerifyWorker::OnTaskEnd(EProductErrorCode) {
  if (mHashes) mHashes->Stop();
}

EProductErrorCode VerifyWorker::VerifyBranch() {
  switch (stage.load()) {
    case 0: return PrepareVerify();
    case 1: return SelectInstalledDepots();
    case 2: return VerifyFiles();
    default: return Fail(EProductErrorCode_InvalidTaskHandle, __LINE__);
  }
}

// ---- stage 0 ----

EProductErrorCode VerifyWorker::PrepareVerify() {
  RequestManager* requests = GetRequestManager();
  ProductManager* manager = ProductManager::GetInstance();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  DownloadContext& c = mContext;
  // A request under this handle marks a later call. The first call either finishes from the
  // catalogue or starts a request and returns; the following ones skip this block and process the
  // replies.
  if (!requests->HasRequest(c.taskHandle)) {
    if (c.productId == 0) return Fail(EProductErrorCode_InvalidRequestForProduct, __LINE__);
    if (c.targetBranch == 0) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
    c.branch.id = c.targetBranch;
    const bool known = manager->GetBranchSpecification(c.targetBranch, c.branch);
    // No request is needed if the installed build's tree is loaded, nor if the build id is 0,
    // because FinishPrepare rejects a branch that is not installed.
    if (known && (c.branch.current_build_id == 0 || IsBuildTreeLoaded(true, c.branch.current_build_id)))
      return FinishPrepare();
    mPendingBuilds.clear();
    // A known branch gets here only with a non-zero installed build whose tree is not loaded, so
    // that build is noted for UpdateBranchInfo.
    if (known) mPendingBuilds.push_back(c.branch.current_build_id);
    c.requestOptions.task = c.taskHandle;
    return RequestBranchInfo(c.taskHandle, c.productId, c.targetBranch, c.requestOptions);
  }
  const EProductErrorCode step =
      UpdateBranchInfo(c.taskHandle, c.productId, c.branch, c.requestOptions, mPendingBuilds, false);
  // Pending counts as waiting only while a request exists. With none left there is nothing to wait
  // for, and the catalogue checks below decide.
  if (step == EProductErrorCode_Pending && requests->HasRequest(c.taskHandle)) return step;
  if (step != EProductErrorCode_Success && step != EProductErrorCode_Pending) return step;
  // Read again because the replies may have changed the entry since the first look. The installed
  // build's tree must be there as well, since stage 1 lists its depots.
  if (!manager->GetBranchSpecification(c.targetBranch, c.branch)) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (c.branch.current_build_id != 0 && !IsBuildTreeLoaded(true, c.branch.current_build_id))
    return Fail(EProductErrorCode_CacheError, __LINE__);
  return FinishPrepare();
}

EProductErrorCode VerifyWorker::FinishPrepare() {
  DownloadContext& c = mContext;
  if (c.branch.current_build_id == 0)
    return Fail(EProductErrorCode_BranchNotDownloaded, __LINE__,
                "Branch could not be verified because it was not installed");
  if (!c.installFolder.empty()) {
    const EProductErrorCode set = SetBuildDepotBasePaths(c.branch, c.taskHandle, c.installFolder, true);
    if (set != EProductErrorCode_Success) return set;
  }
  // Tested before any hashing, so a branch with downloads disabled fails even if all its files are
  // intact.
  if (!c.branch.download_enabled)
    return Fail(EProductErrorCode_BranchDownloadDisabled, __LINE__,
                "Download has been disabled for branch " + Decimal(c.targetBranch));
  return EProductErrorCode_Success;
}

// ---- stage 1 ----

EProductErrorCode VerifyWorker::UseInstalledBuildStorage() {
  // The repair rebuilds the installed build, whatever build the branch has
  // moved on to: from here the context's target build is the installed one,
  // so its chunks come from that build's storage and its files' depots are
  // those of that build. The flags are those of a download's storage
  // requests: no pins, account, session or fingerprint headers, and no
  // header list at all.
  DownloadContext& c = mContext;
  // Saved and put back because this also runs in the middle of stage 2, after the key request,
  // where the repair has to go on with the same depot.
  const uint32_t depotIndex = c.depotIndex;
  const uint32_t retries = c.retryCount;
  c.branch.build = c.branch.current_build_id;
  c.onDeck = false;
  const EProductErrorCode located = c.SetStorageLocation();
  c.depotIndex = depotIndex;
  c.retryCount = retries;
  return located;
}

EProductErrorCode VerifyWorker::SelectInstalledDepots() {
  DownloadContext& c = mContext;
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (manager == nullptr || impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const uint64_t installed = c.branch.current_build_id;
  const EProductErrorCode located = UseInstalledBuildStorage();
  if (located != EProductErrorCode_Success) return located;
  const unsigned count = ProductManagerAccess::GetDepotCountForBuild(*manager, installed);
  if (count == 0) {
    LogLine("Verify branch error: " + Decimal(c.targetBranch) + ". Depot count is 0", Logger::Warning);
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  c.targetDepots.clear();
  {
    // Builds are locked before depots here, and depots before files in FinishVerify. A path taking
    // two of these locks the other way round could deadlock with them.
    ScopedReadLock builds(BuildsLock);
    ScopedReadLock depots(DepotsLock);
    const ServerBuild* build = impl->GetBuild(installed);
    if (build != nullptr) {
      for (uint64_t id : build->depotIds) {
        // The specification is copied, so the list stays usable after the locks are released. An
        // id without a catalogue record is skipped, which makes the count test below fail.
        if (const ServerDepot* depot = impl->GetDepot(id)) c.targetDepots.push_back(depot->specification);
      }
    }
  }
  if (c.targetDepots.size() != count) {
    LogLine("Unable to get list of depots for branch " + Decimal(c.targetBranch), Logger::Warning);
    c.targetDepots.clear();
    return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  // The build the depots are installed from: the executable and core depots
  // decide, else every depot must agree with the first.
  mVerifyBuild = 0;
  bool decided = false;
  // Core at build 70 and executable at 70 settle on 70; core at 70 and executable at 71 fail with
  // both numbers in the message. Depots at build 0 are not installed and have no say.
  for (const DepotSpecification& depot : c.targetDepots) {
    if (depot.depot_type != Content_Executable && depot.depot_type != Content_Core) continue;
    if (depot.current_build_id == 0) continue;
    if (mVerifyBuild == 0) {
      mVerifyBuild = depot.current_build_id;
      decided = true;
    } else if (depot.current_build_id != mVerifyBuild) {
      const std::string message = MultipleBuildsMessage(c.targetBranch, mVerifyBuild, depot.current_build_id);
      LogLine(message, Logger::Warning);
      return Fail(EProductErrorCode_DepotBuildMismatch, __LINE__, message);
    }
  }
  // No executable or core depot is installed. Here build 0 counts as a value too: depots at 0 and
  // 70 are a mismatch, while all at 0 pass this loop and fail in the test below. The list is not
  // empty, because its size equals a non-zero count.
  if (!decided) {
    mVerifyBuild = c.targetDepots.front().current_build_id;
    for (const DepotSpecification& depot : c.targetDepots) {
      if (depot.current_build_id != mVerifyBuild) {
        const std::string message = MultipleBuildsMessage(c.targetBranch, mVerifyBuild, depot.current_build_id);
        LogLine(message, Logger::Warning);
        return Fail(EProductErrorCode_DepotBuildMismatch, __LINE__, message);
      }
    }
  }
  if (mVerifyBuild == 0) {
    const std::string message =
        "Unable to verify. Can't determine installed build because we could not find any installed depots for "
        "branch " + Decimal(c.targetBranch);
    LogLine(message, Logger::Warning);
    return Fail(EProductErrorCode_CoreDepotsNotInstalled, __LINE__, message);
  }
  c.totalSizeOnDisk = 0;
  // The first pass looked only at executable and core depots, so the others are compared here.
  // With 70 chosen, a depot at 0 is removed and one at 69 fails the task.
  for (auto depot = c.targetDepots.begin(); depot != c.targetDepots.end();) {
    if (depot->current_build_id == 0) {
      depot = c.targetDepots.erase(depot);  // not installed: nothing to verify
      continue;
    }
    if (depot->current_build_id != mVerifyBuild)
      return Fail(EProductErrorCode_DepotBuildMismatch, __LINE__,
                  MultipleBuildsMessage(c.targetBranch, mVerifyBuild, depot->current_build_id));
    c.totalSizeOnDisk += depot->size_on_disk;
    ++depot;
  }
  if (!c.targetDepots.empty()) {
    ScopedReadLock depots(DepotsLock);
    const ServerDepot* first = impl->GetDepot(c.targetDepots.front().id);
    if (first == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    // This one folder serves the files of all the depots in the run, for hashing and for repair
    // alike.
    c.installFolder = first->basePath;
  }
  c.requestOptions.lowSpeedLimitOn = true;
  c.requestOptions.reportProgress = true;
  timer.Start(c.totalSizeOnDisk);
  c.depotIndex = 0;
  c.transferState = 0;
  c.fileQueue.clear();
  mTransfer = std::make_unique<ChunkTransfer>(c);
  mHashes = std::make_unique<FileHashPool>(c.taskHandle, &timer, FileHashPool::DefaultThreadCount());
  return EProductErrorCode_Success;
}

// ---- stage 2 ----

EProductErrorCode VerifyWorker::VerifyFiles() {
  DownloadContext& c = mContext;
  if (!mTransfer || !mHashes) return Fail(EProductErrorCode_CacheError, __LINE__);
  EProductErrorCode result = EProductErrorCode_Success;
  // Comes first because the file at the front cannot be repaired until the keys have arrived; no
  // other file is looked at meanwhile.
  if (mWaitingForDepotList) {
    result = ContinueRedownloadAfterKeys();
  } else if (c.depotIndex < c.targetDepots.size()) {
    result = VerifyNextFile();
  } else {
    // Past the last file: the last repairs' chunks are drained.
    RequestManager* requests = GetRequestManager();
    if (requests != nullptr && requests->HasRequest(c.taskHandle)) {
      c.transferState = 3;
      result = mTransfer->PumpRequests(timer);
    }
  }
  if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  SettleRepairedFiles();
  // A step that succeeded still becomes Pending here while depots, requests or the key reply are
  // outstanding. Repaired files are settled just before, so FinishVerify sees the latest
  // completions.
  if (mWaitingForDepotList || !IsDownloadIdle()) return EProductErrorCode_Pending;
  return FinishVerify();
}

// Queues the whole depot at once, so later files are hashed while the worker is still dealing with
// the front one.
EProductErrorCode VerifyWorker::QueueHashes() {
  DownloadContext& c = mContext;
  // BuildFilePath is called with FilesLock held, here and in StartFileRedownload.
  ScopedReadLock files(FilesLock);
  for (const FileSpecification& file : c.fileQueue) {
    std::string path;
    const EProductErrorCode built = BuildFilePath(path, file.file_id, c.installFolder);
    if (built != EProductErrorCode_Success) return Fail(built, __LINE__, file.name);
    mPaths[file.file_id] = path;
    mHashes->Queue(file.file_id, path, file.sha, file.file_size, !file.modifiable);
  }
  return EProductErrorCode_Success;
}

EProductErrorCode VerifyWorker::VerifyNextFile() {
  DownloadContext& c = mContext;
  const DepotSpecification depot = c.targetDepots[c.depotIndex];
  // An empty queue means the current depot's files have not been loaded yet. Hashes are queued
  // only right after a refill, so each loaded file gets one job.
  if (c.fileQueue.empty()) {
    const EProductErrorCode refilled = c.RefillFileQueue(depot.id);
    if (refilled != EProductErrorCode_Success) return refilled;
    if (c.fileQueue.empty()) {
      // A depot without files: the next one.
      ++c.depotIndex;
      c.transferState = 0;
      return EProductErrorCode_Success;
    }
    const EProductErrorCode queued = QueueHashes();
    if (queued != EProductErrorCode_Success) return queued;
  }
  return VerifyFile(depot);
}

EProductErrorCode VerifyWorker::PumpBetweenFiles() {
  // The pump marks the file at the front as transferring; the front file is
  // not being repaired, and must still be checked.
  const uint32_t state = mContext.transferState;
  const EProductErrorCode pumped = mTransfer->PumpRequests(timer);
  // Put back on failure as well. VerifyFile branches on states 1 and 2 first, so a state left over
  // from the pump would send an unchecked file into a transfer.
  mContext.transferState = state;
  return pumped;
}

// Takes the front file one step further. A running transfer has priority, then a repair already
// decided on, and only then is a hash result awaited. Each wait returns Pending and the next call
// starts again from the top.
EProductErrorCode VerifyWorker::VerifyFile(const DepotSpecification& depot) {
  DownloadContext& c = mContext;
  // A repair under way: its transfer goes on.
  if (c.transferState == 1 || c.transferState == 2)
    return mTransfer->StepFileTransfer(depot, timer, true, c.fileQueue.front());
  // A copy, so the entry stays readable even if a step below changes the queue.
  const FileSpecification file = c.fileQueue.front();
  RequestManager* requests = GetRequestManager();
  const bool transferring = requests != nullptr && requests->HasRequest(c.taskHandle);
  // Take has already removed this file's result, so the decision to repair is remembered by id.
  // Asking the pool again would wait for a result that does not come.
  if (mRepairDue == file.file_id) {
    // The chunks of the previous repair settle first: a chunk this file
    // shares with it must not be taken as written while still on its way,
    // nor written only into the earlier file.
    if (transferring) {
      const EProductErrorCode pumped = PumpBetweenFiles();
      if (pumped != EProductErrorCode_Success && pumped != EProductErrorCode_Pending) return pumped;
      return EProductErrorCode_Pending;
    }
    mRepairDue = 0;
    return RedownloadFile(file, depot);
  }
  const std::string& path = mPaths[file.file_id];
  if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetCurrentFileID(c.taskHandle, file);
  FileHashPool::Result checked;
  // Chunks of a repair in flight are pumped between looks, so a long hash
  // does not stall them.
  if (!mHashes->Take(file.file_id, checked, transferring ? 2 : 20)) {
    if (transferring) {
      const EProductErrorCode pumped = PumpBetweenFiles();
      if (pumped != EProductErrorCode_Success && pumped != EProductErrorCode_Pending) return pumped;
    }
    return EProductErrorCode_Pending;
  }
  bool repair = false;
  // Tested before the modifiable flag, so a modifiable file that has gone missing is downloaded
  // too.
  if (checked.missing) {
    LogLine("Redownloading. Unable to find file " + path, Logger::Info);
    ProductManagerImpl* impl = Impl();
    {
      ScopedWriteLock files(FilesLock);
      ServerFile* record = impl != nullptr ? impl->GetFile(file.file_id) : nullptr;
      if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
      record->downloadedChunks.clear();
    }
    repair = true;
  } else if (!file.modifiable) {
    // Must precede the general failure test, or a cancelled check would be logged and repaired as
    // corruption.
    if (checked.code == EProductErrorCode_Aborted) {
      LogLine("User canceled verify operation.", Logger::Info);
      return EProductErrorCode_Aborted;
    }
    if (checked.code != EProductErrorCode_Success) {
      // The bytes read for the damaged file are counted again by its repair.
      timer.SubtractBytes(checked.hashed);
      LogLine("Redownloading. Encountered corrupt file " + path, Logger::Info);
      repair = true;
    }
  }
  if (!repair) return mTransfer->FinishFile(true);
  // With earlier chunks still in flight only the decision is stored; the next calls drain them and
  // then start the repair.
  if (transferring) {
    mRepairDue = file.file_id;
    return EProductErrorCode_Pending;
  }
  return RedownloadFile(file, depot);
}

EProductErrorCode VerifyWorker::RedownloadFile(const FileSpecification& file, const DepotSpecification& depot) {
  DownloadContext& c = mContext;
  ProductManager* manager = ProductManager::GetInstance();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  // Keys are looked up at the first repair and, once found, not again, so a run that finds no
  // damage never asks for them.
  if (mKeysUnchecked) {
    if (!InstalledBuildHasKeys()) {
      mWaitingForDepotList = true;
      mKeyOptions.task = c.taskHandle;
      const EProductErrorCode asked = ProductManagerAccess::InitEnumerateDepotListOfBranch(
          *manager, c.productId, c.targetBranch, mKeyOptions);
      if (asked != EProductErrorCode_Success && asked != EProductErrorCode_Pending) return asked;
      return ContinueRedownloadAfterKeys();
    }
    mKeysUnchecked = false;
  }
  // The file is rebuilt where it is installed.
  c.intermediateFolder = c.installFolder;
  return StartFileRedownload(file, depot);
}

EProductErrorCode VerifyWorker::ContinueRedownloadAfterKeys() {
  DownloadContext& c = mContext;
  ProductManager* manager = ProductManager::GetInstance();
  RequestManager* requests = GetRequestManager();
  if (manager == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  const EProductErrorCode read =
      ProductManagerAccess::VerifyEnumerateDepotListOfBranch(*manager, c.productId, c.targetBranch, mKeyOptions);
  if (read != EProductErrorCode_Success) return read;
  // Until the request has completed, the waiting flag stays set and VerifyFiles comes straight
  // back here.
  if (!requests->RemoveCompletedRequest(c.taskHandle)) return EProductErrorCode_Pending;
  const EProductErrorCode located = UseInstalledBuildStorage();
  if (located != EProductErrorCode_Success) return located;
  mKeysUnchecked = false;
  mWaitingForDepotList = false;
  // The second look is final: keys still absent after the depot list was read end the task instead
  // of causing another request.
  if (!InstalledBuildHasKeys()) {
    LogLine("Encryption keys not found for active build " + Decimal(c.branch.current_build_id) + "\ton branch " +
                Decimal(c.targetBranch),
            Logger::Warning);
    return Fail(EProductErrorCode_AuthorizationError, __LINE__);
  }
  c.intermediateFolder = c.installFolder;
  // The file waiting for its keys is still at the front, since VerifyNextFile is not called during
  // the wait.
  if (c.fileQueue.empty() || c.depotIndex >= c.targetDepots.size()) return Fail(EProductErrorCode_CacheError, __LINE__);
  return StartFileRedownload(c.fileQueue.front(), c.targetDepots[c.depotIndex]);
}

// Begins a repair in a fixed order: reset the record, reserve the file's size on disk, register
// its chunks, then transfer. A failure before the last step leaves the file out of mRepairing.
EProductErrorCode VerifyWorker::StartFileRedownload(const FileSpecification& file, const DepotSpecification& depot) {
  DownloadContext& c = mContext;
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::string path;
  {
    // Whatever an earlier download left in the record, the repair starts
    // from nothing and writes to the installed copy.
    ScopedWriteLock files(FilesLock);
    const EProductErrorCode built = BuildFilePath(path, file.file_id, c.installFolder);
    if (built != EProductErrorCode_Success) return Fail(built, __LINE__, file.name);
    ServerFile* record = impl->GetFile(file.file_id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    record->downloadedChunks.clear();
    record->downloadedChunkCount = 0;
    record->intermediatePath = path;
    // Set again by the transfer once the last chunk is in.
    record->pendingInstall = false;
  }
  // Done after FilesLock is released, so disk work does not hold up other users of the file
  // records.
  const int sized = RVNFile::PreallocateFile(path.c_str(), file.file_size);
  if (sized != 0)
    return Fail(EProductErrorCode_FileAccessError, __LINE__, "Unable to preallocate file " + path,
                static_cast<unsigned>(sized));
  const EProductErrorCode registered = mTransfer->RegisterFileChunks(file.file_id);
  if (registered != EProductErrorCode_Success) return registered;
  // Entered before the first transfer step, because that step may already complete the file, and
  // SettleRepairedFiles looks only at ids in this set.
  mRepairing.insert(file.file_id);
  c.transferState = 0;
  return mTransfer->StepFileTransfer(depot, timer, true, file);
}

// One missing key is enough for false, even if the damaged file lies in an unencrypted depot, and
// so is a depot without a record. It takes DepotsLock itself.
bool VerifyWorker::InstalledBuildHasKeys() const {
  // The keys of the depots being repaired, those of the installed build: the
  // branch's newer build may not even be in the catalogue.
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return false;
  ScopedReadLock depots(DepotsLock);
  for (const DepotSpecification& depot : mContext.targetDepots) {
    const ServerDepot* record = impl->GetDepot(depot.id);
    if (record == nullptr) return false;
    if (record->specification.encryption_type == Encryption_None) continue;
    if (!impl->Entitlements().HasEncryptionKey(record->propertiesId)) return false;
  }
  return true;
}

// StartFileRedownload cleared pendingInstall, so finding it set means this repair has finished. It
// is cleared again so the file does not stay marked for an install. A file whose record is gone is
// dropped from the set.
void VerifyWorker::SettleRepairedFiles() {
  if (mRepairing.empty()) return;
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return;
  ScopedWriteLock files(FilesLock);
  for (auto it = mRepairing.begin(); it != mRepairing.end();) {
    ServerFile* record = impl->GetFile(*it);
    // The transfer marks a file complete by asking for its install; a file
    // rebuilt in place is installed already.
    if (record == nullptr || record->pendingInstall) {
      if (record != nullptr) record->pendingInstall = false;
      it = mRepairing.erase(it);
    } else {
      ++it;
    }
  }
}

// Called only when no request is left, so a file still in mRepairing can no longer receive its
// chunks.
EProductErrorCode VerifyWorker::FinishVerify() {
  DownloadContext& c = mContext;
  if (!mRepairing.empty()) {
    // A repaired file without all its chunks must not pass as verified.
    const std::string id = Decimal(*mRepairing.begin());
    return Fail(EProductErrorCode_DownloadFailed, __LINE__, "Repair of file " + id + " did not complete");
  }
  // Modifiable files found on disk are not read, so the counted bytes can fall short of the total;
  // this brings progress to the end.
  timer.SetProcessed(timer.Total());
  if (ProductManagerImpl* impl = Impl()) {
    ScopedReadLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    for (const DepotSpecification& depot : c.targetDepots) {
      const ServerDepot* record = impl->GetDepot(depot.id);
      if (record == nullptr) continue;
      for (uint64_t id : record->fileIds) {
        if (ServerFile* file = impl->GetFile(id)) {
          // Clears the download state of all files in the verified depots, not just the repaired
          // ones, whose intermediatePath pointed at the installed copy.
          file->downloadedChunks.clear();
          file->downloadedChunkCount = 0;
          file->intermediatePath.clear();
        }
      }
    }
  }
  c.sharedChunks.clear();
  if (mHashes) mHashes->Stop();
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
