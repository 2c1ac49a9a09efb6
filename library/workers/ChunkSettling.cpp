// Settling: a finished normal chunk handed to the decode pool, and its
// places entered in the catalogue once the pool is done with it.

#include "workers/ChunkTransferInternal.h"

namespace Rovanel {

using namespace transfer_detail;

namespace {

// Decrypts and inflates a finished chunk's bytes, with its depot's keys and
// flags, inflating into a kept buffer of the decoded size; a failure is
// recorded on its task.
EProductErrorCode DecodeChunkRecord(ChunkJob& job) {
  BufferShelf<unsigned char>& shelf = BufferShelf<unsigned char>::Instance();
  const bool sized = job.decompress && job.expected != kAnyDecodedSize && job.expected <= BufferShelf<unsigned char>::kLargest;
  std::vector<unsigned char> spare = sized ? shelf.Take(static_cast<size_t>(job.expected)) : std::vector<unsigned char>();
  const EProductErrorCode decoded =
      DecodeChunk(job.bytes, job.keys, job.decompress, job.decrypt, job.task, job.expected, sized ? &spare : nullptr);
  shelf.Give(std::move(spare));
  return decoded;
}

// The pool's part: decrypt, inflate, hash, then write every place.
void RunChunkJob(ChunkJob& job) {
  job.bytes = BufferShelf<unsigned char>::Instance().Take(job.reply.size());
  job.bytes.assign(job.reply.begin(), job.reply.end());
  BufferShelf<char>::Instance().Give(std::move(job.reply));
  if (job.decode) job.decoded = DecodeChunkRecord(job);
  if (job.decoded != EProductErrorCode_Success) return;
  job.decodedSize = job.bytes.size();
  job.matches = SHA224HexOf(job.bytes.data(), job.bytes.size()) == job.digest;
  if (!job.matches || job.tableMissing) return;
  bool again = false;
  for (ChunkPlace& place : job.places) {
    WritePlace(place, job.bytes);
    again |= place.written != 0 && place.refused == EProductErrorCode_Success;
  }
  // Given back here, so that the pump's thread never frees a chunk's bytes.
  if (!again) BufferShelf<unsigned char>::Instance().Give(std::move(job.bytes));
}
}  // namespace

void ChunkTransfer::Settle(size_t index) { Release(GetRequestManager()->RequestAt(index)); }

void ChunkTransfer::Release(const HTTPRequest* request) {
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


// ---- normal chunks ----

EProductErrorCode ChunkTransfer::CompleteChunk(HTTPRequest& request, TaskTimer& timer) {
  const auto job = mJobs.find(&request);
  if (job == mJobs.end()) return SubmitChunk(request);
  if (!job->second->done.load(std::memory_order_acquire)) return EProductErrorCode_Pending;
  return SettleChunk(request, *job->second, timer);
}

EProductErrorCode ChunkTransfer::SubmitChunk(HTTPRequest& request) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::shared_ptr<ChunkJob> job;
  try {
    job = std::make_shared<ChunkJob>();
  } catch (const std::bad_alloc&) {
    return Fail(EProductErrorCode_OutOfMemory, __LINE__);
  }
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
          place.path = path;
          place.files = mChunkFiles;
          job->places.push_back(std::move(place));
        }
      }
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
  // The body has arrived: the request is parked once this walk ends, and its
  // slot goes to the next chunk while this one is decoded.
  request.bodyHandedOff = true;
  return EProductErrorCode_Pending;
}

EProductErrorCode ChunkTransfer::SettleChunk(HTTPRequest& request, ChunkJob& job, TaskTimer& timer) {
  (void)request;
  if (job.decoded != EProductErrorCode_Success) return job.decoded;
  if (!job.matches) return Fail(EProductErrorCode_HashMismatch, __LINE__, job.digest.c_str());
  if (job.tableMissing)
    return Fail(EProductErrorCode_CacheError, __LINE__, ("Chunk map entry for sha not found " + job.digest).c_str());
  // Writes (and opens) that failed are tried again here, on the scheduler
  // thread, once their pause is over.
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
  const ChunkPlace* failedPlace = nullptr;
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
          failedPlace = &place;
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
      timer.AddBytes(context.useCatalogueSizes ? place.catalogueSize : job.decodedSize);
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
    if (failedPlace != nullptr && failedPlace->openFailed)
      return Fail(failure, __LINE__, ("Unable to open file " + failedPlace->path).c_str(), detail);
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


}  // namespace Rovanel
