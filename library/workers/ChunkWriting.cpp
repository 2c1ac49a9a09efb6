// Writing: the open-file table, whole writes at an offset, and the preload
// transfer's chunks, written as received.

#include "workers/ChunkTransferInternal.h"

namespace Rovanel {

using namespace transfer_detail;

namespace {
// Held while the hook runs as well as while it is replaced, so the function cannot be swapped out
// in the middle of a call. The mutex is not recursive: a hook that called
// SetChunkWriteFaultForTesting would deadlock.
std::mutex gFaultMutex;
std::function<int(uint64_t, uint32_t)> gWriteFault;
}  // namespace

namespace transfer_detail {

// Zero, also the answer with no hook set, tells the caller to go on with the real write; any other
// value is used as if the write had failed with that errno.
int InjectedWriteFault(uint64_t file, uint32_t index) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  return gWriteFault ? gWriteFault(file, index) : 0;
}

// Returns 0 or an errno value. pwrite takes its own offset and leaves the file position alone, so
// writes to different places can share one handle. A short write goes on from where it stopped: of
// 100 bytes for offset 1000, if 60 are taken, the next call writes 40 at 1060.
int WriteWhole(FILE* file, const void* data, size_t length, uint64_t offset) {
  if (file == nullptr) return EBADF;
  const int fd = fileno(file);
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = pwrite(fd, at, length, static_cast<off_t>(offset));
    // Interrupted before any byte was written: nothing has advanced, so the same call is repeated.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 would loop for ever, so it counts as EIO; errno is read only after a negative
    // result, since otherwise it may be left from an earlier call.
    if (n <= 0) return n < 0 && errno != 0 ? errno : EIO;
    at += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Leaves its outcome in the place: written becomes 0 on success or an errno value, while refused
// marks bytes that must not be stored. Written must start out nonzero, or the place counts as
// done. After a failed write or open the same place can be passed in again; a refused one is left
// alone.
void WritePlace(ChunkPlace& place, const std::vector<unsigned char>& bytes) {
  if (place.written == 0 || place.refused != EProductErrorCode_Success) return;
  if (place.handle == nullptr) {
    int error = 0;
    place.handle = place.files != nullptr ? place.files->Open(place.file, place.path, error) : nullptr;
    place.openFailed = place.handle == nullptr;
    if (place.openFailed) {
      // Without a file cache no error code was set, and 0 here would read as a finished write.
      place.written = error != 0 ? error : EBADF;
      return;
    }
  }
  if (bytes.size() != place.expected) {
    place.refused = EProductErrorCode_ChunkDecodeError;
    return;
  }
  // Subtracting after the first test avoids the wrap that offset plus length could have. With size
  // 100 and offset 90, 10 bytes pass and 11 are refused.
  if (place.offset > place.size || bytes.size() > place.size - place.offset) {
    place.refused = EProductErrorCode_CacheError;
    return;
  }
  const int fault = InjectedWriteFault(place.file, place.index);
  place.written = fault != 0 ? fault : WriteWhole(place.handle->GetHandle(), bytes.data(), bytes.size(), place.offset);
}


}  // namespace transfer_detail

// Gives a shared handle, or null with error set. The table is searched again after the open,
// because the lock was released in between; the loser of such a race uses the winner's handle, and
// its own closes on return.
std::shared_ptr<RVNFile::ScopedFileHandle> ChunkFileCache::Open(uint64_t file, const std::string& path, int& error) {
  error = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [id, handle] : mOpen)
      if (id == file) return handle;
  }
  // Opened off the lock: another file's writes need not wait for it.
  auto handle = std::make_shared<RVNFile::ScopedFileHandle>();
  error = RVNFile::OpenFile(path.c_str(), "rb+", *handle);
  if (error != 0) return nullptr;
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the evicted file closes without holding up other writes.
  std::shared_ptr<RVNFile::ScopedFileHandle> dropped;
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& [id, open] : mOpen)
    if (id == file) return open;  // opened meanwhile by another write
  // The entry opened longest ago goes, however recently it was used. Only the table's reference is
  // dropped; a write holding the handle can finish.
  if (mOpen.size() >= kMaxOpenFiles) {
    dropped = std::move(mOpen.front().second);
    mOpen.pop_front();
  }
  mOpen.emplace_back(file, handle);
  return handle;
}

void ChunkFileCache::Close(uint64_t file) {
  std::shared_ptr<RVNFile::ScopedFileHandle> dropped;
  std::lock_guard<std::mutex> lock(mMutex);
  // Open adds no second entry for a file, so the search can stop at the first match.
  for (auto it = mOpen.begin(); it != mOpen.end(); ++it) {
    if (it->first != file) continue;
    dropped = std::move(it->second);
    mOpen.erase(it);
    return;
  }
}

void ChunkFileCache::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpen.clear();
}

size_t ChunkFileCache::Count() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpen.size();
}

void SetChunkWriteFaultForTesting(std::function<int(uint64_t file, uint32_t index)> fault) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gWriteFault = std::move(fault);
}

// ---- open files ----

ChunkTransfer::OpenFile* ChunkTransfer::FindEntry(uint64_t file) {
  for (OpenFile& entry : mOpenFiles)
    if (entry.file == file) return &entry;
  return nullptr;
}

// The entry joins the table only once its file is open, so after a failed open out is null and the
// next call tries afresh. The pointer given out holds only while the entry stays in the table.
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

size_t ChunkTransfer::OpenFileCount() const { return mOpenFiles.size() + mChunkFiles->Count(); }

void ChunkTransfer::CloseEntries(uint64_t file) {
  mChunkFiles->Close(file);
  mOpenFiles.erase(std::remove_if(mOpenFiles.begin(), mOpenFiles.end(),
                                  [file](const OpenFile& entry) { return entry.file == file; }),
                   mOpenFiles.end());
}


// ---- preload chunks ----

EProductErrorCode ChunkTransfer::WriteAt(OpenFile& entry, const std::vector<char>& data, uint64_t offset,
                                         uint64_t limit, uint32_t index) {
  // Tested in this order so that the subtraction cannot wrap.
  if (offset > limit || data.size() > limit - offset) return Fail(EProductErrorCode_CacheError, __LINE__);
  if (!RetryDue()) return EProductErrorCode_Pending;
  int result = InjectedWriteFault(entry.file, index);
  if (result == 0) result = WriteWhole(entry.handle->GetHandle(), data.data(), data.size(), offset);
  if (result == 0) {
    entry.writeRetries = 0;
    return EProductErrorCode_Success;
  }
  // Failures are counted per file, and a successful write to it starts the count again. If the
  // limit were 3, the first two failures would answer Pending and the third would fail the task.
  if (++entry.writeRetries < kWriteRetries) {
    SetRetryDue();
    return EProductErrorCode_Pending;
  }
  return Fail(EProductErrorCode_FileAccessError, __LINE__, ("Unable to write file: " + std::to_string(entry.file)).c_str(),
              static_cast<unsigned>(result));
}

// Copies what it needs under the read lock and writes after releasing it, so disk work does not
// block users of the file records.
EProductErrorCode ChunkTransfer::WriteChunk(HTTPRequest& request, uint32_t index, uint64_t file) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  std::string path;
  uint64_t offset = 0, expected = 0;
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(file);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    path = record->intermediatePath;
    // A chunk starts where the ones before it end: with sizes 100, 100 and 40, chunk 2 goes to
    // offset 200.
    for (uint32_t i = 0; i < index; ++i) {
      const auto chunk = record->chunks.find(i);
      if (chunk != record->chunks.end()) offset += chunk->second.chunk_size;
    }
    const auto chunk = record->chunks.find(index);
    // A chunk with no record expects 0 bytes, so a reply with content is refused below.
    expected = chunk != record->chunks.end() ? chunk->second.chunk_size : 0;
  }
  // The chunk is stored as received: its length is checked before it is.
  if (request.reply.size() != expected) return Fail(EProductErrorCode_ChunkDecodeError, __LINE__);
  OpenFile* entry = nullptr;
  const EProductErrorCode opened = OpenEntry(file, path, entry);
  if (opened != EProductErrorCode_Success) return opened;
  return WriteAt(*entry, request.reply, offset, StoredSize(file), index);
}

EProductErrorCode ChunkTransfer::WritePreloadChunk(HTTPRequest& request, TaskTimer& timer) {
  ProductManagerImpl* impl = Impl();
  if (impl == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  {
    ScopedReadLock files(FilesLock);
    const ServerFile* record = impl->GetFile(request.fileId);
    if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
    // A chunk already recorded is not written or counted twice. The search relies on
    // downloadedChunks being sorted, so additions must keep the order.
    if (std::binary_search(record->downloadedChunks.begin(), record->downloadedChunks.end(), request.userValue))
      return EProductErrorCode_Success;
  }
  const EProductErrorCode wrote = WriteChunk(request, request.userValue, request.fileId);
  if (wrote != EProductErrorCode_Success) return wrote;
  ScopedWriteLock files(FilesLock);
  // Looked up again: the lock was released during the write, and the earlier pointer may no longer
  // be valid.
  ServerFile* record = impl->GetFile(request.fileId);
  if (record == nullptr) return Fail(EProductErrorCode_CacheError, __LINE__);
  const auto chunk = record->chunks.find(request.userValue);
  if (InsertSorted(record->downloadedChunks, request.userValue)) {
    timer.AddBytes(chunk != record->chunks.end() ? chunk->second.chunk_size : 0);
    ++record->downloadedChunkCount;
  }
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
