#include "workers/ChunkTransfer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include <curl/curl.h>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "files/RVNFileInternal.h"
#include "net/RequestManager.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TaskErrors.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {

// One place a decoded chunk goes to.
struct ChunkPlace {
  uint64_t file = 0;
  uint32_t index = 0;
  uint64_t expected = 0;  // the decoded length this place must receive
  uint64_t offset = 0;
  uint64_t size = 0;  // the copy's size: nothing is written past it
  uint64_t catalogueSize = 0;
  std::shared_ptr<RVNFile::ScopedFileHandle> handle;
  // 0 written, -1 not tried, else the write's error.
  int written = -1;
  // Failed writes of this place in a row.
  uint32_t failures = 0;
  // 18 or 16 when the place refuses the chunk's length.
  EProductErrorCode refused = EProductErrorCode_Success;
  bool settled = false;
};

// A finished chunk on its way through the decode pool. The pool's thread owns
// it until done is set; after that only the scheduler thread touches it.
struct ChunkJob {
  std::vector<char> reply;
  std::vector<unsigned char> bytes;
  ServerEncryptionKey keys;
  bool decrypt = false;
  bool decompress = false;
  bool decode = true;
  uint64_t expected = kAnyDecodedSize;
  std::string digest;
  TaskHandle task = kNoTask;
  std::vector<ChunkPlace> places;
  bool tableMissing = false;
  EProductErrorCode decoded = EProductErrorCode_Success;
  bool matches = false;
  std::atomic<bool> done{false};
};

namespace {

const char kCategory[] = "Download";
const char kCanceled[] = "User canceled download operation.";

std::mutex gFaultMutex;
std::function<int(uint64_t, uint32_t)> gWriteFault;

int InjectedWriteFault(uint64_t file, uint32_t index) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  return gWriteFault ? gWriteFault(file, index) : 0;
}

void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

bool IsUpperHexDigest(const char* sha) {
  size_t n = 0;
  for (; sha[n] != '\0'; ++n) {
    const char c = sha[n];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return n == 56;
}

// Writes all of data at offset; 0 or the error (a short write with no error
// counts as EIO).
int WriteWhole(FILE* file, const void* data, size_t length, uint64_t offset) {
  if (file == nullptr) return EBADF;
  const int fd = fileno(file);
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = pwrite(fd, at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && errno != 0 ? errno : EIO;
    at += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

void WritePlace(ChunkPlace& place, const std::vector<unsigned char>& bytes) {
  if (place.written == 0 || place.refused != EProductErrorCode_Success) return;
  if (bytes.size() != place.expected) {
    place.refused = EProductErrorCode_ChunkDecodeError;
    return;
  }
  if (place.offset > place.size || bytes.size() > place.size - place.offset) {
    place.refused = EProductErrorCode_CacheError;
    return;
  }
  const int fault = InjectedWriteFault(place.file, place.index);
  place.written = fault != 0 ? fault : WriteWhole(place.handle->GetHandle(), bytes.data(), bytes.size(), place.offset);
}

// Decrypts and inflates a finished chunk's bytes in place, with its depot's
// keys and flags; a failure is recorded on its task.
EProductErrorCode DecodeChunkRecord(ChunkJob& job) {
  return DecodeChunk(job.bytes, job.keys, job.decompress, job.decrypt, job.task, job.expected);
}

// The pool's part: decrypt, inflate, hash, then write every place.
void RunChunkJob(ChunkJob& job) {
  job.bytes = BufferShelf<unsigned char>::Instance().Take(job.reply.size());
  job.bytes.assign(job.reply.begin(), job.reply.end());
  BufferShelf<char>::Instance().Give(std::move(job.reply));
  if (job.decode) job.decoded = DecodeChunkRecord(job);
  if (job.decoded != EProductErrorCode_Success) return;
  job.matches = SHA224HexOf(job.bytes.data(), job.bytes.size()) == job.digest;
  if (!job.matches || job.tableMissing) return;
  for (ChunkPlace& place : job.places) WritePlace(place, job.bytes);
}

}  // namespace

void SetChunkWriteFaultForTesting(std::function<int(uint64_t file, uint32_t index)> fault) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gWriteFault = std::move(fault);
}

uint64_t ChunkTransfer::Geometry::Expected(uint32_t index) const {
  if (count <= 1) return size;
  if (index + 1 < count) return regular;
  const uint64_t before = regular * (count - 1);
  return before <= size ? size - before : 0;
}

namespace {
// Transfers alive: the buffer shelves are emptied when the last one goes, so
// an idle process keeps none of them.
std::mutex gLiveMutex;
size_t gLiveTransfers = 0;
}  // namespace

ChunkTransfer::ChunkTransfer(DownloadContext& owner)
    : attemptLimit(RequestRetrySchedule().attemptLimit), context(owner), mSignal(std::make_shared<JobSignal>()) {
  std::lock_guard<std::mutex> lock(gLiveMutex);
  ++gLiveTransfers;
}

ChunkTransfer::~ChunkTransfer() {
  mSignal->Drain();
  std::lock_guard<std::mutex> lock(gLiveMutex);
  if (--gLiveTransfers > 0) return;
  BufferShelf<char>::Instance().Clear();
  BufferShelf<unsigned char>::Instance().Clear();
}

void ChunkTransfer::Reset() {
  mSignal->Drain();
  mJobs.clear();
  mAdded.clear();
  mBytesRequested = 0;
  mOpenFiles.clear();
  mPrepared.clear();
  mGeometry.clear();
  mSizeBeforeStart.clear();
  mRetryDue = 0.0;
  mNextPiece = 0;
  mPatchListAsked = false;
}

EProductErrorCode ChunkTransfer::Fail(EProductErrorCode code, unsigned line, const char* info, unsigned detail) {
  return SetTaskErrorInfo(context.taskHandle, code, detail, SourceFile_TransferEngine, line, info);
}

bool ChunkTransfer::Aborted(const char* message) {
  if (!TaskIsAborted(context.taskHandle)) return false;
  Log(message, Logger::Info);
  return true;
}

bool ChunkTransfer::RetryDue() { return RequestClockMilliseconds() >= mRetryDue; }
void ChunkTransfer::SetRetryDue() { mRetryDue = RequestClockMilliseconds() + 100.0; }

std::string ChunkTransfer::IntermediateDirectory(uint64_t depot, const char* suffix) const {
  char folder[780] = {};
  if (ProductManager* manager = ProductManager::GetInstance())
    ProductManagerAccess::GetIntermediateDirectory(*manager, depot, folder, sizeof folder, suffix);
  return folder;
}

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

// ---- open files ----

ChunkTransfer::OpenFile* ChunkTransfer::FindEntry(uint64_t file) {
  for (OpenFile& entry : mOpenFiles)
    if (entry.file == file) return &entry;
  return nullptr;
}

EProductErrorCode ChunkTransfer::OpenEntry(uint64_t file, const std::string& path, OpenFile*& out) {
  out = FindEntry(file);
  if (out != nullptr) return EProductErrorCode_Success;
  // The oldest file gives way; a decode still writing to it keeps it open.
  while (mOpenFiles.size() >= kMaxOpenFiles) mOpenFiles.pop_front();
  OpenFile entry;
  entry.file = file;
  entry.handle = std::make_shared<RVNFile::ScopedFileHandle>();
  const EProductErrorCode opened = RVNFile::OpenFileReattempt(path, *entry.handle, context.taskHandle, "rb+");
  if (opened != EProductErrorCode_Success) return opened;
  mOpenFiles.push_back(std::move(entry));
  out = &mOpenFiles.back();
  return EProductErrorCode_Success;
}

void ChunkTransfer::CloseEntries(uint64_t file) {
  mOpenFiles.erase(std::remove_if(mOpenFiles.begin(), mOpenFiles.end(),
                                  [file](const OpenFile& entry) { return entry.file == file; }),
                   mOpenFiles.end());
}

// ---- stage 8 ----

EProductErrorCode ChunkTransfer::PreallocateFile(uint64_t file, uint64_t depot, const char* suffix) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const std::string folder = IntermediateDirectory(depot, suffix);
  std::string path;
  uint64_t target = 0;
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(file);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    const EProductErrorCode built = BuildFilePath(path, file, folder);
    if (built != EProductErrorCode_Success) return Fail(built, __LINE__);
    target = record->specification.file_size;
  }
  if (context.onDeck) target = StoredSize(file);
  uint64_t size = 0;
  if (PlatformGetFileSize(path.c_str(), size) == 0 && size == target) return EProductErrorCode_Success;
  if (!RetryDue()) return EProductErrorCode_Pending;
  const int result = RVNFile::PreallocateFile(path.c_str(), target);
  if (result == 0) {
    context.retryCount = 0;
    return EProductErrorCode_Success;
  }
  if (++context.retryCount < kWriteRetries) {
    SetRetryDue();
    return EProductErrorCode_Pending;
  }
  context.retryCount = 0;
  return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to preallocate file " + path).c_str(),
              static_cast<unsigned>(result));
}

EProductErrorCode ChunkTransfer::PrepareFiles(TaskTimer& timer) {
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
      if (mPrepared.count(file.file_id) != 0) {
        context.fileQueue.erase(context.fileQueue.begin());
        continue;
      }
      if (tasks != nullptr) tasks->SetCurrentFileID(context.taskHandle, file);
      if (context.retryCount == 0 && context.patches.count(file.file_id) == 0) {
        ServerFileDelta delta;
        if (ProductManagerAccess::GetFileDiff(*manager, file.file_id, &delta)) {
          bool needsTransfer = true;
          const EProductErrorCode prepared = PreparePatch(delta, file.file_id, depot.id, needsTransfer);
          if (prepared != EProductErrorCode_Success) return prepared;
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
        sized = PreallocatePatchFile(file.file_id, proceed);
      } else {
        std::string path;
        {
          ScopedReadLock files(FilesLock);
          const EProductErrorCode built = BuildFilePath(path, file.file_id, context.intermediateFolder);
          if (built != EProductErrorCode_Success) return Fail(built, __LINE__);
        }
        const uint64_t target = pre ? StoredSize(file.file_id) : file.file_size;
        uint64_t size = 0;
        sized = EProductErrorCode_Success;
        if (PlatformGetFileSize(path.c_str(), size) != 0 || size != target) {
          if (!RetryDue()) return EProductErrorCode_Pending;
          const int result = RVNFile::PreallocateFile(path.c_str(), target);
          if (result != 0) {
            if (++context.retryCount < kWriteRetries) {
              SetRetryDue();
              return EProductErrorCode_Pending;
            }
            context.retryCount = 0;
            return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to preallocate file " + path).c_str(),
                        static_cast<unsigned>(result));
          }
          proceed = false;  // one file sized per call: the stage yields
        }
      }
      if (sized != EProductErrorCode_Success) return sized;
      context.retryCount = 0;
      mPrepared.insert(file.file_id);
      timer.AddBytes(file.file_size);
      context.fileQueue.erase(context.fileQueue.begin());
    }
    if (context.fileQueue.empty()) ++context.prepareDepotIndex;
  }
  if (context.prepareDepotIndex < context.targetDepots.size()) return EProductErrorCode_Success;
  timer.Stop();
  timer.SetProcessed(timer.Total());
  timer.Start(context.totalDownloadBytes);
  context.retryCount = 0;
  mPatchListAsked = false;
  return EProductErrorCode_Success;
}

// ---- stage 9: queue handling ----

EProductErrorCode ChunkTransfer::FinishFile(bool updateState) {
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
  const EProductErrorCode marked = SetFilePendingInstall(file, true);
  if (marked != EProductErrorCode_Success) return marked;
  if (ProductManager* manager = ProductManager::GetInstance())
    ProductManagerAccess::AddFileSha(*manager, path, size, digest);
  timer.AddBytes(StoredSize(file));
  return FinishFile(false);
}

// ---- stage 9: one file ----

EProductErrorCode ChunkTransfer::DownloadDepotFile(const DepotSpecification& depot, TaskTimer& timer, bool decode) {
  if (context.fileQueue.empty()) {
    const EProductErrorCode refilled = context.RefillFileQueue(depot.id);
    if (refilled != EProductErrorCode_Success) return refilled;
    if (context.fileQueue.empty()) return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  const FileSpecification file = context.fileQueue.front();
  if (context.transferState == 0) {
    if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetCurrentFileID(context.taskHandle, file);
  }
  if (context.onDeck && context.patches.count(file.file_id) != 0) {
    const EProductErrorCode patched = TransferPatch(timer);
    if (patched == EProductErrorCode_Success || patched == EProductErrorCode_Pending) return patched;
    if (patched == EProductErrorCode_Aborted) return patched;
    // The kept patch cannot be fetched: the whole file goes to "pre".
    PlatformDeleteFile(context.patches[file.file_id].patchFilePath.c_str());
    context.patches.erase(file.file_id);
    if (ProductManager* manager = ProductManager::GetInstance())
      ProductManagerAccess::RemoveFileDiff(*manager, file.file_id);
    context.transferState = 0;
    mSizeBeforeStart.insert(file.file_id);
  }
  return StepFileTransfer(depot, timer, decode, file);
}

EProductErrorCode ChunkTransfer::StepFileTransfer(const DepotSpecification& depot, TaskTimer& timer, bool decode,
                                                  FileSpecification file) {
  EProductErrorCode result;
  switch (context.transferState) {
    case 0:
      result = StartFile(file, depot, false);
      if (result != EProductErrorCode_Success) return result;
      context.transferState = 1;
      [[fallthrough]];
    case 1:
      result = LaunchChunkRequests(file, decode, depot, timer);
      break;
    case 2:
      result = PumpRequests(timer);
      break;
    case 3:
      return PumpRequests(timer);
    default:
      return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  if (context.transferState == 3) return result;
  return ContinueTransfer(file, decode, depot, timer);
}

EProductErrorCode ChunkTransfer::StartFile(const FileSpecification& file, const DepotSpecification& depot,
                                           bool skipPrepared) {
  if (file.file_id == 0 || depot.id == 0) return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (mSizeBeforeStart.count(file.file_id) != 0) {
    // A fall-back from a patch could not size the copy at once.
    const EProductErrorCode sized = PreallocateFile(file.file_id, depot.id, PreloadForm() ? "pre" : "tmp");
    if (sized != EProductErrorCode_Success) return sized;
    mSizeBeforeStart.erase(file.file_id);
  }
  {
    ScopedReadLock depots(DepotsLock);
    const ServerDepot* record = impl->GetDepot(depot.id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    context.currentPropertiesId = record->propertiesId;
  }
  {
    ScopedWriteLock files(FilesLock);
    ServerFile* record = impl->GetFile(file.file_id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    record->downloadedChunkCount = 0;
    if (record->intermediatePath.empty()) {
      std::string path;
      const EProductErrorCode built = BuildFilePath(path, file.file_id, context.intermediateFolder);
      if (built != EProductErrorCode_Success) return Fail(built, __LINE__);
      record->intermediatePath = path;
    }
  }
  if (skipPrepared && mPrepared.count(file.file_id) != 0) return EProductErrorCode_DownloadedFileExists;
  unsigned count = 0;
  const EProductErrorCode counted = ProductManagerAccess::GetChunksCount(*manager, file.file_id, count,
                                                                         context.taskHandle);
  if (counted != EProductErrorCode_Success && !(count == 0 && file.file_size > 0)) return counted;
  if (count == 0 && file.file_size > 0) {
    Log("No data uploaded for file! Make sure data was uploaded successfully. You can force upload the data to "
        "correct this problem.",
        Logger::Warning);
    return Fail(EProductErrorCode_DownloadFailed, __LINE__);
  }
  if (file.chunk_count != 0 && file.chunk_count != count) {
    Log("Cannot download file because we are expecting " + std::to_string(file.chunk_count) +
            " chunks, but there are only " + std::to_string(count) + " uploaded!",
        Logger::Warning);
    return Fail(EProductErrorCode_DownloadFailed, __LINE__);
  }
  context.chunkCount = count;
  context.nextChunkIndex = 0;
  return EProductErrorCode_Success;
}

uint32_t ChunkTransfer::PlanBatch(const Geometry& geometry) {
  RequestManager* requests = GetRequestManager();
  const uint32_t remaining = context.chunkCount > context.nextChunkIndex ? context.chunkCount - context.nextChunkIndex : 0;
  const size_t listed = requests != nullptr ? requests->RequestCount() : kMaxChunkRequests;
  // Other tasks may hold more than the limit: no free slot, never a wrap.
  const uint32_t free = listed >= kMaxChunkRequests ? 0 : static_cast<uint32_t>(kMaxChunkRequests - listed);
  uint32_t batch = std::min(remaining, free);
  if (batch == 0) return 0;
  uint64_t left = budget > mBytesRequested ? budget - mBytesRequested : 0;
  uint32_t fits = 0;
  for (uint32_t index = context.nextChunkIndex; index < context.chunkCount && fits < batch; ++index) {
    const uint64_t size = geometry.Expected(index);
    if (size >= left) {
      // One chunk larger than the whole budget runs alone, or never.
      if (fits == 0 && mBytesRequested == 0) fits = 1;
      break;
    }
    left -= size;
    ++fits;
  }
  return std::min(batch, fits);
}

EProductErrorCode ChunkTransfer::StartNewest(size_t count) {
  RequestManager* requests = GetRequestManager();
  POSTAndGETRequestCommonParams& options = context.requestOptions;
  options.receiveSpeedCap = requests->EffectiveSpeedCap();
  for (size_t i = requests->RequestCount() - count; i < requests->RequestCount(); ++i) {
    const EProductErrorCode started = requests->LaunchGetRequest(options, i);
    if (started != EProductErrorCode_Success) return started;
  }
  ShareSpeedCap();
  return EProductErrorCode_Success;
}

void ChunkTransfer::ShareSpeedCap() {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return;
  // The cap is the task's: its running transfers share it evenly, those
  // already running included, whatever started them (a retry too).
  const uint64_t cap = requests->EffectiveSpeedCap();
  size_t running = 0;
  for (size_t i = 0; i < requests->RequestCount(); ++i) {
    const HTTPRequest* request = requests->RequestAt(i);
    if (request->owner == context.taskHandle && request->state == RequestState_Started) ++running;
  }
  if (running == 0) return;
  const uint64_t share = cap == kNoSpeedCap ? kNoSpeedCap : std::max<uint64_t>(1, cap / running);
  for (size_t i = 0; i < requests->RequestCount(); ++i) {
    HTTPRequest* request = requests->RequestAt(i);
    if (request->owner != context.taskHandle || request->state != RequestState_Started) continue;
    CurlRequestHandle& handle = *request->handle;
    if (handle.easy == nullptr || handle.speedCap == share) continue;
    // libcurl reads the cap at each step of a transfer, so a running one
    // follows the change; 0 lifts it.
    curl_easy_setopt(handle.easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(share == kNoSpeedCap ? 0 : share));
    handle.speedCap = share;
  }
}

EProductErrorCode ChunkTransfer::LaunchChunkRequests(const FileSpecification& file, bool decode,
                                                     const DepotSpecification& depot, TaskTimer& timer) {
  ProductManager* manager = ProductManager::GetInstance();
  ProductManagerImpl* impl = Impl();
  RequestManager* requests = GetRequestManager();
  if (impl == nullptr || requests == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (context.transferState == 0 || (context.chunkCount == 0 && context.nextChunkIndex == 0)) {
    if (context.chunkCount == 0) {
      std::string path;
      std::string digest;
      {
        ScopedReadLock files(FilesLock);
        const ServerFile* record = impl->GetFile(file.file_id);
        if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
        path = record->intermediatePath;
        digest = record->specification.sha;
      }
      RVNFile::ScopedFileHandle handle;
      const int opened = RVNFile::OpenFile(path.c_str(), "wb", handle);
      if (opened != 0)
        return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to open file " + path).c_str(),
                    static_cast<unsigned>(opened));
      handle.Close();
      const EProductErrorCode marked = SetFilePendingInstall(file.file_id, true);
      if (marked != EProductErrorCode_Success) return marked;
      ProductManagerAccess::AddFileSha(*manager, path, 0, digest);
      return EProductErrorCode_Success;
    }
    context.transferState = 1;
  }
  Geometry geometry;
  {
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    if (!GeometryOf(file.file_id, geometry)) return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  const uint32_t batch = PlanBatch(geometry);
  context.batchSize = batch;
  ServerEncryptionKey keys;
  bool decrypt = false, decompress = false;
  if (decode) {
    keys = ProductManagerAccess::GetEncryptionData(*manager, depot.id);
    decrypt = depot.encryption_type != Encryption_None;
    decompress = depot.compression_type != Compression_None;
    if (keys.Empty()) decrypt = false;
  }
  size_t added = 0;
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(file.file_id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    while (added < batch && context.nextChunkIndex < context.chunkCount) {
      const uint32_t index = context.nextChunkIndex;
      const auto found = record->chunks.find(index);
      const ServerChunk chunk = found != record->chunks.end() ? found->second : ServerChunk();
      bool launch = !std::binary_search(record->downloadedChunks.begin(), record->downloadedChunks.end(), index);
      if (launch) {
        const auto shared = context.sharedChunks.find(chunk.sha);
        if (shared != context.sharedChunks.end() && !shared->second.empty()) {
          // The first place still unwritten fetches the chunk for all of them
          // (a place written earlier, by another file, fetches nothing).
          bool found = false;
          for (const auto& [owner, indexes] : shared->second) {
            const ServerFile* holder = owner == file.file_id ? record : impl->GetFile(owner);
            for (uint32_t at : indexes) {
              if (holder != nullptr &&
                  std::binary_search(holder->downloadedChunks.begin(), holder->downloadedChunks.end(), at))
                continue;
              launch = owner == file.file_id && at == index;
              found = true;
              break;
            }
            if (found) break;
          }
          if (!found) launch = false;
        }
      }
      if (launch) {
        if (chunk.sha[0] == '\0') return Fail(EProductErrorCode_CacheError, __LINE__);
        // The digest becomes part of an address.
        if (!IsUpperHexDigest(chunk.sha)) return Fail(EProductErrorCode_InvalidServerData, __LINE__, chunk.sha);
        HTTPRequest* request = requests->AddRequest();
        if (request == nullptr) return Fail(EProductErrorCode_OutOfMemory, __LINE__);
        const uint64_t size = geometry.Expected(index);
        request->relativePath = std::to_string(context.productId) + "/" +
                                std::to_string(context.currentPropertiesId) + "/" + chunk.sha;
        request->userValue = index;
        request->fileId = file.file_id;
        request->expectedSize = chunk.chunk_size;
        request->attemptLimit = attemptLimit;
        request->owner = context.taskHandle;
        // The stored chunk is what arrives: nothing beyond its listed size.
        request->replyBound = chunk.chunk_size != 0 ? chunk.chunk_size : std::max<uint64_t>(size, 1) + 1024;
        const size_t room = static_cast<size_t>(std::min<uint64_t>(
            std::min<uint64_t>(file.file_size, geometry.regular != 0 ? geometry.regular : file.file_size),
            request->replyBound));
        if (request->reply.capacity() < room) {
          BufferShelf<char>::Instance().Give(std::move(request->reply));
          request->reply = BufferShelf<char>::Instance().Take(room);
        }
        request->reply.clear();
        request->decrypt = decrypt;
        request->decompress = decompress;
        if (decode) {
          request->key = keys.key;
          request->counterStart = keys.iv;
        }
        mAdded[request] = size;
        mBytesRequested += size;
        ++added;
      }
      ++context.nextChunkIndex;
    }
  }
  if (added > 0) {
    context.requestOptions.lowSpeedLimitOn = true;
    context.requestOptions.reportProgress = false;
    context.requestOptions.task = context.taskHandle;
    const EProductErrorCode started = StartNewest(added);
    if (started != EProductErrorCode_Success) return started;
    // With room for more the step goes on to start them: a wait for activity
    // here would leave the free slots empty meanwhile.
    return PumpRequests(timer, !CanLaunchMore(geometry));
  }
  if (context.nextChunkIndex < context.chunkCount) {
    const EProductErrorCode pumped = PumpRequests(timer);
    if (pumped == EProductErrorCode_Success || pumped == EProductErrorCode_Pending) context.transferState = 2;
    return pumped;
  }
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::ContinueTransfer(const FileSpecification& file, bool decode,
                                                  const DepotSpecification& depot, TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  const size_t listed = requests->RequestCount();
  const size_t limit = mBytesRequested >= budget ? listed : kMaxChunkRequests;
  if (listed < limit) {
    if (context.nextChunkIndex < context.chunkCount) {
      context.transferState = 1;
      const EProductErrorCode launched = LaunchChunkRequests(file, decode, depot, timer);
      if (launched != EProductErrorCode_Success && launched != EProductErrorCode_Pending) return launched;
      return EProductErrorCode_Pending;
    }
    if (!context.fileQueue.empty() && context.fileQueue.front().file_id == file.file_id)
      context.fileQueue.erase(context.fileQueue.begin());
    context.transferState = 0;
    if (context.fileQueue.empty()) return NextDepot();
    return EProductErrorCode_Pending;
  }
  context.transferState = 2;
  return EProductErrorCode_Pending;
}

// ---- stage 9: the pump and finished requests ----

EProductErrorCode ChunkTransfer::PumpRequests(TaskTimer& timer) { return PumpRequests(timer, true); }

bool ChunkTransfer::CanLaunchMore(const Geometry& geometry) const {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr || requests->RequestCount() >= kMaxChunkRequests) return false;
  if (context.nextChunkIndex >= context.chunkCount)
    return context.fileQueue.size() > 1 || context.depotIndex + 1 < context.targetDepots.size();
  const uint64_t left = budget > mBytesRequested ? budget - mBytesRequested : 0;
  return geometry.Expected(context.nextChunkIndex) < left;
}

EProductErrorCode ChunkTransfer::PumpRequests(TaskTimer& timer, bool mayWait) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  mSignal->SetWakeup(requests->Multi());
  const EProductErrorCode pumped = requests->Pump(context.requestOptions, mayWait);
  if (pumped != EProductErrorCode_Success && pumped != EProductErrorCode_Pending) return pumped;
  const EProductErrorCode processed = ProcessFinishedRequests(timer);
  if (processed != EProductErrorCode_Success && processed != EProductErrorCode_Pending) return processed;
  if (requests->HasRequest(context.taskHandle)) {
    if (context.transferState != 3) context.transferState = 2;
    // Only decodes are outstanding: wait for one of them briefly, woken by
    // its end, rather than spinning the scheduler thread.
    bool transferring = false;
    for (size_t i = 0; i < requests->RequestCount() && !transferring; ++i) {
      const HTTPRequest* request = requests->RequestAt(i);
      transferring = request->state == RequestState_Started;
    }
    if (!transferring && mSignal->Outstanding() > 0) mSignal->WaitForEnd(5);
    return EProductErrorCode_Pending;
  }
  if (context.transferState != 0) context.transferState = context.transferState == 3 ? 3 : 1;
  mBytesRequested = 0;
  mAdded.clear();
  return EProductErrorCode_Success;
}

EProductErrorCode ChunkTransfer::ProcessFinishedRequests(TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  for (size_t i = 0; i < requests->RequestCount();) {
    const HTTPRequest* request = requests->RequestAt(i);
    if (request->owner != context.taskHandle) {
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < requests->RequestCount() && requests->RequestAt(i + run)->owner == context.taskHandle &&
           requests->RequestAt(i + run)->fileId == request->fileId)
      ++run;
    const EProductErrorCode handled = HandleFinishedRun(i, run, timer);
    if (handled != EProductErrorCode_Success && handled != EProductErrorCode_Pending) return handled;
    i += run;
  }
  for (size_t i = requests->RequestCount(); i-- > 0;) {
    // A settled request leaves the list with its budget share.
    const HTTPRequest* request = requests->RequestAt(i);
    if (request->owner == context.taskHandle && request->state == RequestState_Consumed) Settle(i);
  }
  EProductErrorCode result = RetryFailedRequests(context.requestOptions, context.taskHandle);
  if (result == EProductErrorCode_Success) result = StartDueRequests(context.requestOptions, context.taskHandle);
  ShareSpeedCap();
  return result;
}

void ChunkTransfer::Settle(size_t index) {
  const HTTPRequest* request = GetRequestManager()->RequestAt(index);
  const auto added = mAdded.find(request);
  if (added != mAdded.end()) {
    mBytesRequested -= std::min(mBytesRequested, added->second);
    mAdded.erase(added);
  }
  const auto job = mJobs.find(request);
  if (job == mJobs.end()) return;
  // Settled: the decoded bytes serve the next chunk.
  if (job->second->done.load(std::memory_order_acquire))
    BufferShelf<unsigned char>::Instance().Give(std::move(job->second->bytes));
  mJobs.erase(job);
}

EProductErrorCode ChunkTransfer::HandleFinishedRun(size_t first, size_t count, TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  for (size_t k = first; k < first + count && k < requests->RequestCount(); ++k) {
    HTTPRequest& request = *requests->RequestAt(k);
    if (request.state != RequestState_Ended) continue;
    const auto job = mJobs.find(&request);
    if (job != mJobs.end()) {
      if (!job->second->done.load(std::memory_order_acquire)) continue;
      const EProductErrorCode settled = SettleChunk(request, *job->second, timer);
      if (settled == EProductErrorCode_Pending) continue;
      if (settled != EProductErrorCode_Success) return settled;
      request.state = RequestState_Consumed;
      continue;
    }
    const auto patch = context.patches.find(request.fileId);
    if (request.result != EProductErrorCode_Success) {
      if (patch != context.patches.end()) {
        const EProductErrorCode fallen = HandlePatchFailure(k, request.fileId);
        if (fallen != EProductErrorCode_Success && fallen != EProductErrorCode_Pending) return fallen;
        continue;
      }
      return request.result;
    }
    if (TaskIsAborted(context.taskHandle)) {
      Log("User cancelled download operation.", Logger::Info);
      return EProductErrorCode_Aborted;
    }
    EProductErrorCode step;
    if (patch != context.patches.end())
      step = CompletePatchPiece(request, patch->second, timer);
    else if (PreloadForm())
      step = WritePreloadChunk(request, timer);
    else
      step = SubmitChunk(request);
    if (step == EProductErrorCode_Pending) {
      if (mJobs.count(&request) != 0) continue;  // decoding beside the pump
      return EProductErrorCode_Pending;  // a write to try again: the run stops
    }
    if (step != EProductErrorCode_Success) return step;
    request.state = RequestState_Consumed;
  }
  return EProductErrorCode_Success;
}

// ---- normal chunks ----

EProductErrorCode ChunkTransfer::SubmitChunk(HTTPRequest& request) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::shared_ptr<ChunkJob> job;
  try {
    job = std::make_shared<ChunkJob>();
  } catch (const std::bad_alloc&) {
    return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  }
  struct Target {
    uint64_t file;
    std::string path;
  };
  std::vector<Target> targets;
  {
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(request.fileId);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    const auto chunk = record->chunks.find(request.userValue);
    if (chunk != record->chunks.end()) job->digest = chunk->second.sha;
    Geometry own;
    if (!GeometryOf(request.fileId, own)) return Fail(EProductErrorCode_CacheError, __LINE__);
    job->expected = own.Expected(request.userValue);
    const auto shared = context.sharedChunks.find(job->digest);
    if (shared == context.sharedChunks.end()) {
      job->tableMissing = true;
    } else {
      for (const auto& [fileId, indexes] : shared->second) {
        const ServerFile* target = impl->GetFile(fileId);
        Geometry geometry;
        if (target == nullptr || !GeometryOf(fileId, geometry)) return Fail(EProductErrorCode_CacheError, __LINE__);
        std::string path = target->intermediatePath;
        if (path.empty() && BuildFilePath(path, fileId, context.intermediateFolder) != EProductErrorCode_Success)
          return Fail(EProductErrorCode_CacheError, __LINE__);
        for (uint32_t index : indexes) {
          // A place written before (a run cut short, a resumed download) counts once.
          if (std::binary_search(target->downloadedChunks.begin(), target->downloadedChunks.end(), index)) continue;
          ChunkPlace place;
          place.file = fileId;
          place.index = index;
          place.expected = geometry.Expected(index);
          place.offset = geometry.count > 0 ? static_cast<uint64_t>(index) * geometry.regular : 0;
          place.size = geometry.size;
          const auto listed = target->chunks.find(index);
          place.catalogueSize = listed != target->chunks.end() ? listed->second.chunk_size : 0;
          job->places.push_back(std::move(place));
        }
        targets.push_back({fileId, path});
      }
    }
  }
  for (ChunkPlace& place : job->places) {
    for (const Target& target : targets) {
      if (target.file != place.file) continue;
      OpenFile* entry = nullptr;
      const EProductErrorCode opened = OpenEntry(place.file, target.path, entry);
      if (opened != EProductErrorCode_Success) return opened;
      place.handle = entry->handle;
    }
  }
  job->reply = std::move(request.reply);
  job->keys.key = request.key;
  job->keys.iv = request.counterStart;
  if (job->keys.Empty()) job->keys = ServerEncryptionKey();
  job->decrypt = request.decrypt && !job->keys.Empty();
  job->decompress = request.decompress;
  job->decode = true;
  job->task = context.taskHandle;
  mJobs[&request] = job;
  mSignal->JobStarted();
  std::shared_ptr<JobSignal> signal = mSignal;
  const bool queued = DecodePool::Instance().Submit([job, signal] {
    RunChunkJob(*job);
    job->done.store(true, std::memory_order_release);
    signal->JobEnded();
  });
  if (!queued) {
    mSignal->JobEnded();
    mJobs.erase(&request);
    return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  }
  return EProductErrorCode_Pending;
}

EProductErrorCode ChunkTransfer::SettleChunk(HTTPRequest& request, ChunkJob& job, TaskTimer& timer) {
  (void)request;
  if (job.decoded != EProductErrorCode_Success) return job.decoded;
  if (!job.matches) return Fail(EProductErrorCode_HashMismatch, __LINE__, job.digest.c_str());
  if (job.tableMissing)
    return Fail(EProductErrorCode_CacheError, __LINE__, ("Chunk map entry for sha not found " + job.digest).c_str());
  // Writes that failed are tried again here, on the scheduler thread, once
  // their pause is over.
  bool retrying = false;
  for (ChunkPlace& place : job.places) {
    if (place.settled || place.written == 0 || place.refused != EProductErrorCode_Success) continue;
    if (place.failures == 0) continue;  // the pool's failure is counted first
    if (!RetryDue()) return EProductErrorCode_Pending;
    retrying = true;
    place.written = -1;
    WritePlace(place, job.bytes);
  }
  (void)retrying;
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  struct Done {
    std::string path;
    uint64_t size;
    std::string digest;
  };
  std::vector<Done> completed;
  EProductErrorCode failure = EProductErrorCode_Success;
  unsigned detail = 0;
  uint64_t failedFile = 0;
  bool again = false;
  {
    ScopedWriteLock files(FilesLock);
    for (ChunkPlace& place : job.places) {
      if (place.settled) continue;
      if (place.refused != EProductErrorCode_Success) {
        failure = place.refused;
        break;
      }
      // Counted per place: good writes of the file's other chunks, which
      // run beside it, do not clear a place's failures.
      if (place.written != 0) {
        if (++place.failures >= kWriteRetries) {
          failure = EProductErrorCode_FileAccessError;
          detail = static_cast<unsigned>(place.written);
          failedFile = place.file;
          break;
        }
        again = true;
        continue;
      }
      place.settled = true;
      ServerFile* record = impl->GetFile(place.file);
      if (record == nullptr) continue;
      // The downloaded list is the set of written places: a place counts once.
      if (!InsertSorted(record->downloadedChunks, place.index)) continue;
      timer.AddBytes(context.useCatalogueSizes ? place.catalogueSize : job.bytes.size());
      ++record->downloadedChunkCount;
      if (record->downloadedChunks.size() >= record->chunks.size()) {
        record->downloadedChunkCount = 0;
        record->pendingInstall = true;
        completed.push_back({record->intermediatePath, record->specification.file_size, record->specification.sha});
        CloseEntries(place.file);
      }
    }
  }
  if (failure == EProductErrorCode_FileAccessError) {
    return Fail(failure, __LINE__, ("Unable to write file: " + std::to_string(failedFile)).c_str(), detail);
  }
  if (failure != EProductErrorCode_Success) return Fail(failure, __LINE__);
  if (ProductManager* manager = ProductManager::GetInstance()) {
    for (const Done& done : completed) ProductManagerAccess::AddFileSha(*manager, done.path, done.size, done.digest);
  }
  if (again) {
    SetRetryDue();
    return EProductErrorCode_Pending;
  }
  return EProductErrorCode_Success;
}

// ---- preload chunks ----

EProductErrorCode ChunkTransfer::WriteAt(OpenFile& entry, const std::vector<char>& data, uint64_t offset,
                                         uint64_t limit, uint32_t index) {
  if (offset > limit || data.size() > limit - offset) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (!RetryDue()) return EProductErrorCode_Pending;
  int result = InjectedWriteFault(entry.file, index);
  if (result == 0) result = WriteWhole(entry.handle->GetHandle(), data.data(), data.size(), offset);
  if (result == 0) {
    entry.writeRetries = 0;
    return EProductErrorCode_Success;
  }
  if (++entry.writeRetries < kWriteRetries) {
    SetRetryDue();
    return EProductErrorCode_Pending;
  }
  return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to write file: " + std::to_string(entry.file)).c_str(),
              static_cast<unsigned>(result));
}

EProductErrorCode ChunkTransfer::WritePreloadChunk(HTTPRequest& request, TaskTimer& timer) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::string path;
  uint64_t offset = 0, expected = 0;
  bool written = false;
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(request.fileId);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    path = record->intermediatePath;
    for (uint32_t i = 0; i < request.userValue; ++i) {
      const auto chunk = record->chunks.find(i);
      if (chunk != record->chunks.end()) offset += chunk->second.chunk_size;
    }
    const auto chunk = record->chunks.find(request.userValue);
    expected = chunk != record->chunks.end() ? chunk->second.chunk_size : 0;
    written = std::binary_search(record->downloadedChunks.begin(), record->downloadedChunks.end(), request.userValue);
  }
  if (written) return EProductErrorCode_Success;
  // The chunk is stored as received: its length is checked before it is.
  if (request.reply.size() != expected) return Fail(EProductErrorCode_ChunkDecodeError, __LINE__);
  OpenFile* entry = nullptr;
  const EProductErrorCode opened = OpenEntry(request.fileId, path, entry);
  if (opened != EProductErrorCode_Success) return opened;
  const EProductErrorCode wrote = WriteAt(*entry, request.reply, offset, StoredSize(request.fileId), request.userValue);
  if (wrote != EProductErrorCode_Success) return wrote;
  ScopedWriteLock files(FilesLock);
  ServerFile* record = impl->GetFile(request.fileId);
  if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (InsertSorted(record->downloadedChunks, request.userValue)) {
    timer.AddBytes(expected);
    ++record->downloadedChunkCount;
  }
  return EProductErrorCode_Success;
}

// ---- stage 9: the preload transfer ----

EProductErrorCode ChunkTransfer::DownloadPreloadDepots(TaskTimer& timer) {
  if (context.buildSpec.build_type != 1 && context.buildSpec.build_type != 2)
    return Fail(EProductErrorCode_InvalidInputParameter, __LINE__);
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  EProductErrorCode result = EProductErrorCode_Success;
  if (context.depotIndex < context.targetDepots.size()) {
    const DepotSpecification depot = context.targetDepots[context.depotIndex];
    context.intermediateFolder = IntermediateDirectory(depot.id, "pre");
    result = DownloadDepotFile(depot, timer, false);
    if (result == EProductErrorCode_DownloadedFileExists) result = FinishFile(true);
  } else if (requests->HasRequest(context.taskHandle)) {
    result = PumpRequests(timer);
  }
  if (result != EProductErrorCode_Success && result != EProductErrorCode_Pending) return result;
  if (context.depotIndex >= context.targetDepots.size() && !requests->HasRequest(context.taskHandle))
    return FinishPreloadTransfer(timer);
  return result;
}

EProductErrorCode ChunkTransfer::FinishPreloadTransfer(TaskTimer& timer) {
  timer.Stop();
  timer.SetProcessed(timer.Total());
  if (context.branch.preload) {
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
      if (build != 0 && listed != build) continue;
      depots.insert(depots.end(), ids.begin(), ids.end());
    }
    return 0;
  });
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
