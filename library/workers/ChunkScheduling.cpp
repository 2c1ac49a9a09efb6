// Scheduling: one file's per-file state, batch planning and the launch of
// chunk requests, the pump, and the walk over finished requests.

#include "workers/ChunkTransferInternal.h"

namespace Rovanel {

using namespace transfer_detail;

namespace {

// Accepts exactly 56 characters from 0-9 and A-F. Lower-case letters fail at once, while an empty,
// shorter or longer text fails only at the final count.
bool IsUpperHexDigest(const char* sha) {
  size_t n = 0;
  for (; sha[n] != '\0'; ++n) {
    const char c = sha[n];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return n == 56;
}
}  // namespace

// ---- stage 9: one file ----

EProductErrorCode ChunkTransfer::DownloadDepotFile(const DepotSpecification& depot, TaskTimer& timer, bool decode) {
  // The queue's front is the file in progress and stays there over many calls, until
  // ContinueTransfer erases it. A refill that succeeds but brings no file counts as an error,
  // because front() below needs an entry.
  if (context.fileQueue.empty()) {
    const EProductErrorCode refilled = context.RefillFileQueue(depot.id);
    if (refilled != EProductErrorCode_Success) return refilled;
    if (context.fileQueue.empty()) return Fail(EProductErrorCode_CacheError, __LINE__);
  }
  // Taken as a copy, because ContinueTransfer may erase the queue's front while this file is still
  // in use.
  const FileSpecification file = context.fileQueue.front();
  // State 0 means the file has not been started, so later passes over the same file do not set the
  // current file again.
  if (context.transferState == 0) {
    if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->SetCurrentFileID(context.taskHandle, file);
  }
  // A file with a kept patch is tried by patch first. Success, Pending and Aborted go straight
  // back to the caller; any other result gives up the patch and falls through to a transfer of the
  // whole file.
  if (context.onDeck && context.patches.count(file.file_id) != 0) {
    const EProductErrorCode patched = TransferPatch(timer);
    if (patched == EProductErrorCode_Success || patched == EProductErrorCode_Pending) return patched;
    if (patched == EProductErrorCode_Aborted) return patched;
    // The kept patch cannot be fetched: the whole file goes to "pre".
    PlatformDeleteFile(context.patches[file.file_id].patchFilePath.c_str());
    // The delete above reads its path from this entry, so the erase has to come second.
    context.patches.erase(file.file_id);
    if (ProductManager* manager = ProductManager::GetInstance())
      ProductManagerAccess::RemoveFileDiff(*manager, file.file_id);
    // State 0 makes StepFileTransfer call StartFile, which finds the mark set on the next line and
    // sizes the copy before anything else.
    context.transferState = 0;
    mSizeBeforeStart.insert(file.file_id);
  }
  return StepFileTransfer(depot, timer, decode, file);
}

// Runs one step of the file's state machine. 0 prepares the file and goes straight on to 1, 1
// launches chunk requests, 2 pumps those already listed, and 3 pumps without moving on to further
// chunks or files. After 1 and 2, ContinueTransfer picks the next state. Any other value is an
// error.
EProductErrorCode ChunkTransfer::StepFileTransfer(const DepotSpecification& depot, TaskTimer& timer, bool decode,
                                                  FileSpecification file) {
  EProductErrorCode result;
  switch (context.transferState) {
    case 0:
      result = StartFile(file, depot, false);
      // The state is still 0 here, so a later call begins with StartFile again.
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
  // A step that ends in state 3 stops here, because ContinueTransfer would overwrite it with 0, 1
  // or 2.
  if (context.transferState == 3) return result;
  return ContinueTransfer(file, decode, depot, timer);
}

// Prepares the context for one file: sizes the copy if that is owed, notes the depot's properties
// id for the chunk addresses, makes sure the file has an intermediate path, and checks the chunk
// count. With skipPrepared, a file listed in mPrepared ends with DownloadedFileExists before its
// chunks are counted.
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
    // The mark goes only after the sizing has succeeded, so a failed attempt is repeated at the
    // next start.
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
    // Only the counter restarts. The downloadedChunks list stays as it is, and LaunchChunkRequests
    // uses it to skip chunks that are already there.
    record->downloadedChunkCount = 0;
    // A path from an earlier start is kept, so a resumed file goes on in the same place.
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
  // A counting error is returned as it is, except when a non-empty file has count 0: that case
  // goes on to the check below, which logs the reason and returns DownloadFailed.
  if (counted != EProductErrorCode_Success && !(count == 0 && file.file_size > 0)) return counted;
  if (count == 0 && file.file_size > 0) {
    Log("No data uploaded for file! Make sure data was uploaded successfully. You can force upload the data to "
        "correct this problem.",
        Logger::Warning);
    return Fail(EProductErrorCode_DownloadFailed, __LINE__);
  }
  // A listed count of 0 means there is nothing to compare with. Otherwise the two must be equal:
  // 12 listed and 10 counted fails here, before any request is made.
  if (file.chunk_count != 0 && file.chunk_count != count) {
    Log("Cannot download file because we are expecting " + std::to_string(file.chunk_count) +
            " chunks, but there are only " + std::to_string(count) + " uploaded!",
        Logger::Warning);
    return Fail(EProductErrorCode_DownloadFailed, __LINE__);
  }
  // An empty file gets here with a count of 0, which LaunchChunkRequests takes as the order to
  // create it without requests.
  context.chunkCount = count;
  context.nextChunkIndex = 0;
  return EProductErrorCode_Success;
}

// Returns how many chunks may be requested now: the smallest of the chunks left, the free request
// slots and what the byte budget allows. With 10 chunks of 10 bytes left, 4 free slots and 25
// bytes of budget, the first chunk leaves 15, the second leaves 5 and the third does not fit, so
// the answer is 2.
uint32_t ChunkTransfer::PlanBatch(const Geometry& geometry) {
  RequestManager* requests = GetRequestManager();
  const uint32_t remaining = context.chunkCount > context.nextChunkIndex ? context.chunkCount - context.nextChunkIndex : 0;
  // Without a request manager the list counts as full, which gives a batch of 0.
  const size_t listed = requests != nullptr ? requests->RequestCount() : kMaxChunkRequests;
  // Other tasks may hold more than the limit: no free slot, never a wrap.
  const uint32_t free = listed >= kMaxChunkRequests ? 0 : static_cast<uint32_t>(kMaxChunkRequests - listed);
  uint32_t batch = std::min(remaining, free);
  if (batch == 0) return 0;
  // The requested bytes can exceed the budget when one large chunk runs alone, so the difference
  // stops at 0 instead of wrapping.
  uint64_t left = budget > mBytesRequested ? budget - mBytesRequested : 0;
  uint32_t fits = 0;
  for (uint32_t index = context.nextChunkIndex; index < context.chunkCount && fits < batch; ++index) {
    const uint64_t size = geometry.Expected(index);
    // A chunk exactly as large as what is left does not fit either, so the total stays below the
    // budget except for a chunk that runs alone.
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

void ChunkTransfer::StockReplyBuffers(size_t capacity) {
  // One stocking at a time: the shelf's bound ends it anyway.
  // Counted as a job, so that the transfer's end (which may empty the
  // shelves) waits for it.
  if (mStocking->exchange(true)) return;
  // The job holds these shared pointers and not this object, so it can still finish if the
  // transfer is gone by then.
  std::shared_ptr<std::atomic<bool>> stocking = mStocking;
  std::shared_ptr<JobSignal> signal = mSignal;
  mSignal->JobStarted();
  if (!DecodePool::Instance().Submit([stocking, signal, capacity] {
        BufferShelf<char>::Instance().Stock(capacity, kMaxChunkRequests);
        // Cleared before the job is reported as ended, so whoever waited for that end finds the
        // flag already down.
        stocking->store(false);
        signal->JobEnded();
      })) {
    // The pool did not take the job, so the flag and the job count are both put back here;
    // otherwise no later stocking could start and the count would stay too high.
    mStocking->store(false);
    mSignal->JobEnded();
  }
}

// Launches the last count entries of the request list, the ones just added: with 8 listed and a
// count of 3, these are 5, 6 and 7. The count must not exceed the list's length, because the
// subtraction is unsigned. The first failed launch ends the loop.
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
  // Besides having nothing to do, this keeps the division below from dividing by 0.
  if (running == 0) return;
  // A cap of 500000 over 4 running transfers gives 125000 each. The share is at least 1, because a
  // cap of 3 over 5 transfers would round down to 0, which libcurl takes as no limit.
  const uint64_t share = cap == kNoSpeedCap ? kNoSpeedCap : std::max<uint64_t>(1, cap / running);
  for (size_t i = 0; i < requests->RequestCount(); ++i) {
    HTTPRequest* request = requests->RequestAt(i);
    if (request->owner != context.taskHandle || request->state != RequestState_Started) continue;
    CurlRequestHandle& handle = *request->handle;
    // This runs on every pass, so handles that already have the right share are left alone.
    if (handle.easy == nullptr || handle.speedCap == share) continue;
    // libcurl reads the cap at each step of a transfer, so a running one
    // follows the change; 0 lifts it.
    curl_easy_setopt(handle.easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(share == kNoSpeedCap ? 0 : share));
    handle.speedCap = share;
  }
}

// Adds requests for the next chunks of the file, as many as PlanBatch allows, starts them together
// and pumps once. A file without chunks is only created. Success with nothing added means that
// every remaining chunk was skipped, and ContinueTransfer then moves on to the next file.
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
        // Path and digest are copied out so that the lock is not held while the file is opened.
        ScopedReadLock files(FilesLock);
        const ServerFile* record = impl->GetFile(file.file_id);
        if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
        path = record->intermediatePath;
        digest = record->specification.sha;
      }
      // Mode "wb" creates the file or cuts an existing one to length 0, which is all an empty file
      // needs.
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
  bool freshBuffer = false;
  size_t stockSize = 0;
  {
    // Held for the whole loop, because record and the chunk lists of other files are read
    // directly. It is released before any request is started.
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(file.file_id);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    // Only added requests count towards the batch; skipped chunks move the index on without using
    // up a place.
    while (added < batch && context.nextChunkIndex < context.chunkCount) {
      const uint32_t index = context.nextChunkIndex;
      const auto found = record->chunks.find(index);
      const ServerChunk chunk = found != record->chunks.end() ? found->second : ServerChunk();
      // The binary search needs downloadedChunks to be sorted, here and for the other holders
      // below.
      bool launch = !std::binary_search(record->downloadedChunks.begin(), record->downloadedChunks.end(), index);
      if (launch) {
        const auto shared = context.sharedChunks.find(chunk.sha);
        if (shared != context.sharedChunks.end() && !shared->second.empty()) {
          // The first place still unwritten fetches the chunk for all of them
          // (a place written earlier, by another file, fetches nothing).
          bool found = false;
          // Example: a chunk belongs at index 0 of file A and index 3 of file B. While A's place
          // is unwritten, only A's index 0 launches a request and B's index 3 is skipped. If A's
          // place is already written but B's is not, B fetches the chunk itself.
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
        // Reserves no more than the smallest of the file size, the regular chunk size and the
        // reply bound. A regular size of 0 is replaced by the file size.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(
            std::min<uint64_t>(file.file_size, geometry.regular != 0 ? geometry.regular : file.file_size),
            request->replyBound));
        if (request->reply.capacity() < room) {
          BufferShelf<char>::Instance().Give(std::move(request->reply));
          request->reply = BufferShelf<char>::Instance().Take(room, &freshBuffer);
          stockSize = std::max(stockSize, room);
        }
        // Drops bytes of an earlier reply but keeps the reserved room.
        request->reply.clear();
        request->decrypt = decrypt;
        request->decompress = decompress;
        if (decode) {
          request->key = keys.key;
          request->counterStart = keys.iv;
        }
        // The size is remembered by request so that the same amount can be taken off the budget
        // when the request is settled.
        mAdded[request] = size;
        mBytesRequested += size;
        ++added;
      }
      // Moves on for skipped chunks too, so each index is looked at once per start of the file.
      ++context.nextChunkIndex;
    }
  }
  if (freshBuffer) StockReplyBuffers(stockSize);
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
  // Chunks remain but none could be added, for want of a slot or of budget. Pumping lets running
  // requests finish and make room, and state 2 keeps the next step pumping.
  if (context.nextChunkIndex < context.chunkCount) {
    const EProductErrorCode pumped = PumpRequests(timer);
    if (pumped == EProductErrorCode_Success || pumped == EProductErrorCode_Pending) context.transferState = 2;
    return pumped;
  }
  return EProductErrorCode_Success;
}

// Decides what follows a launch or a pump: more chunks of this file, the next file or depot, or
// waiting. A file leaves the queue once its last chunk has been looked at, not when it has
// arrived, so requests of several files can run side by side.
EProductErrorCode ChunkTransfer::ContinueTransfer(const FileSpecification& file, bool decode,
                                                  const DepotSpecification& depot, TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr) return Fail(EProductErrorCode_HttpInitializationError, __LINE__);
  const size_t listed = requests->RequestCount();
  // With the budget used up the limit equals the list's length, so the test below fails and the
  // step only waits.
  const size_t limit = mBytesRequested >= budget ? listed : kMaxChunkRequests;
  if (listed < limit) {
    if (context.nextChunkIndex < context.chunkCount) {
      context.transferState = 1;
      const EProductErrorCode launched = LaunchChunkRequests(file, decode, depot, timer);
      if (launched != EProductErrorCode_Success && launched != EProductErrorCode_Pending) return launched;
      // A launch that succeeded is still reported as Pending, because the file has yet to be taken
      // off the queue.
      return EProductErrorCode_Pending;
    }
    // The id is compared first, so a queue whose front has changed meanwhile does not lose a
    // different file.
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

// Tells whether another step could start a request at once. When this file has no chunks left, a
// further file in the queue or a further depot is enough; otherwise the next chunk must fit the
// budget by the same strict test as in PlanBatch.
bool ChunkTransfer::CanLaunchMore(const Geometry& geometry) const {
  RequestManager* requests = GetRequestManager();
  if (requests == nullptr || requests->RequestCount() >= kMaxChunkRequests) return false;
  if (context.nextChunkIndex >= context.chunkCount)
    return context.fileQueue.size() > 1 || context.depotIndex + 1 < context.targetDepots.size();
  const uint64_t left = budget > mBytesRequested ? budget - mBytesRequested : 0;
  return geometry.Expected(context.nextChunkIndex) < left;
}

// Moves the transfers on, handles what has finished, and returns Pending as long as this task
// still has requests. Success means that none are left. With mayWait false the pump does not wait
// for activity.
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
    // Looks at the requests of all tasks, so a transfer of another task also prevents the wait
    // below.
    for (size_t i = 0; i < requests->RequestCount() && !transferring; ++i) {
      const HTTPRequest* request = requests->RequestAt(i);
      transferring = request->state == RequestState_Started;
    }
    if (!transferring && mSignal->Outstanding() > 0) mSignal->WaitForEnd(5);
    return EProductErrorCode_Pending;
  }
  // States 0 and 3 stay as they are, and 1 and 2 become 1, so that the next step launches again.
  if (context.transferState != 0) context.transferState = context.transferState == 3 ? 3 : 1;
  // With no request left, nothing can count against the budget, so both records start afresh.
  mBytesRequested = 0;
  mAdded.clear();
  return EProductErrorCode_Success;
}

// The order matters: parked decodes are settled first, then the list is walked without removing
// entries here, then consumed requests leave it and decoding ones are parked. Retries and due
// starts come last, when slots are free again.
EProductErrorCode ChunkTransfer::ProcessFinishedRequests(TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  const EProductErrorCode decoded = SettleParkedChunks(timer);
  if (decoded != EProductErrorCode_Success && decoded != EProductErrorCode_Pending) return decoded;
  for (size_t i = 0; i < requests->RequestCount();) {
    const HTTPRequest* request = requests->RequestAt(i);
    if (request->owner != context.taskHandle) {
      ++i;
      continue;
    }
    // Neighbouring requests of the same task and file are handled as one run. If entries 0 and 1
    // belong to file 1, entry 2 to another task and entry 3 to file 2, the runs are 0-1 and 3.
    size_t run = 1;
    while (i + run < requests->RequestCount() && requests->RequestAt(i + run)->owner == context.taskHandle &&
           requests->RequestAt(i + run)->fileId == request->fileId)
      ++run;
    const EProductErrorCode handled = HandleFinishedRun(i, run, timer);
    if (handled != EProductErrorCode_Success && handled != EProductErrorCode_Pending) return handled;
    i += run;
  }
  // Walked from the end, because taking an entry out shifts those behind it, which have been
  // visited already.
  for (size_t i = requests->RequestCount(); i-- > 0;) {
    // A settled request leaves the list with its budget share.
    HTTPRequest* request = requests->RequestAt(i);
    if (request->owner != context.taskHandle) continue;
    if (request->state == RequestState_Consumed) {
      Settle(i);
    } else if (request->bodyHandedOff && mJobs.count(request) != 0) {
      // Its chunk is decoding: the slot goes to the next request, and no
      // pass walks it until the pool is done.
      requests->ParkRequest(i);
      mParked.push_back(request);
    }
  }
  EProductErrorCode result = RetryFailedRequests(context.requestOptions, context.taskHandle);
  if (result == EProductErrorCode_Success) result = StartDueRequests(context.requestOptions, context.taskHandle);
  // Done whatever the result, because finished and restarted requests change how many transfers
  // share the cap.
  ShareSpeedCap();
  return result;
}


// Finishes parked requests whose decode is done. Those still decoding, or whose settling is
// Pending, stay parked for a later pass, so Pending is not returned from here.
EProductErrorCode ChunkTransfer::SettleParkedChunks(TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  for (auto it = mParked.begin(); it != mParked.end();) {
    HTTPRequest* request = *it;
    const auto job = mJobs.find(request);
    if (job == mJobs.end()) {
      it = mParked.erase(it);
      continue;
    }
    // The pool sets this flag from another thread; the acquire load has to come before any use of
    // the job's results.
    if (!job->second->done.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    if (TaskIsAborted(context.taskHandle)) {
      Log("User cancelled download operation.", Logger::Info);
      return EProductErrorCode_Aborted;
    }
    const EProductErrorCode settled = SettleChunk(*request, *job->second, timer);
    if (settled == EProductErrorCode_Pending) {
      ++it;
      continue;
    }
    if (settled != EProductErrorCode_Success) return settled;
    // Both calls still need the request, so it is released first and given up by the manager
    // second; the list entry goes last.
    Release(request);
    requests->RemoveParkedRequest(request);
    it = mParked.erase(it);
  }
  return EProductErrorCode_Success;
}

// Handles the ended requests of one run and marks the completed ones Consumed. It does not take
// those out of the list itself, so the indexes of the run stay usable; ProcessFinishedRequests
// removes them afterwards.
EProductErrorCode ChunkTransfer::HandleFinishedRun(size_t first, size_t count, TaskTimer& timer) {
  RequestManager* requests = GetRequestManager();
  for (size_t k = first; k < first + count && k < requests->RequestCount(); ++k) {
    HTTPRequest& request = *requests->RequestAt(k);
    if (request.state != RequestState_Ended) continue;
    if (mJobs.count(&request) != 0) {
      // Decoding beside the pump, or decoded and waiting to be settled.
      const EProductErrorCode completed = CompleteChunk(request, timer);
      // The state stays Ended, so a later pass comes back to this request, and the rest of the run
      // still gets its turn.
      if (completed == EProductErrorCode_Pending) continue;
      if (completed != EProductErrorCode_Success) return completed;
      request.state = RequestState_Consumed;
      continue;
    }
    const auto patch = context.patches.find(request.fileId);
    // A failed request for a patched file goes to HandlePatchFailure, and the run continues if
    // that succeeds or is pending. For other files the request's own error ends the transfer.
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
      step = CompleteChunk(request, timer);
    if (step == EProductErrorCode_Pending) {
      if (mJobs.count(&request) != 0) continue;  // decoding beside the pump
      return EProductErrorCode_Pending;  // a write to try again: the run stops
    }
    if (step != EProductErrorCode_Success) return step;
    request.state = RequestState_Consumed;
  }
  return EProductErrorCode_Success;
}


}  // namespace Rovanel
