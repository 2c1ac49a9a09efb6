#pragma once
// What the chunk transfer's files share: the records of a finished chunk on
// its way through the decode pool, and the small helpers each file uses.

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
#include "workers/ChunkTransfer.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {

// The files the decode pool writes normal chunks into, opened there (off the
// pump's thread) and kept open for the file's next chunks: at most 96, the
// oldest giving way; a write still holding one keeps it open.
class ChunkFileCache {
 public:
  // The file's open handle ("rb+"), opened when new; null and the open's
  // error when it cannot be opened.
  std::shared_ptr<RVNFile::ScopedFileHandle> Open(uint64_t file, const std::string& path, int& error);
  void Close(uint64_t file);
  void Clear();
  size_t Count();

 private:
  std::mutex mMutex;
  std::deque<std::pair<uint64_t, std::shared_ptr<RVNFile::ScopedFileHandle>>> mOpen;  // oldest first
};

// One place a decoded chunk goes to.
struct ChunkPlace {
  uint64_t file = 0;
  uint32_t index = 0;
  uint64_t expected = 0;  // the decoded length this place must receive
  uint64_t offset = 0;
  uint64_t size = 0;  // the copy's size: nothing is written past it
  uint64_t catalogueSize = 0;
  std::string path;  // the file's intermediate copy
  std::shared_ptr<ChunkFileCache> files;
  std::shared_ptr<RVNFile::ScopedFileHandle> handle;
  // 0 written, -1 not tried, else the write's (or the open's) error.
  int written = -1;
  bool openFailed = false;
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
  // The decoded bytes; the pool gives them back once every place has them,
  // and keeps them only for a write to try again.
  std::vector<unsigned char> bytes;
  uint64_t decodedSize = 0;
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

namespace transfer_detail {

inline constexpr char kCategory[] = "Download";
inline constexpr char kCanceled[] = "User canceled download operation.";

inline void Log(const std::string& text, Logger::LoggerLevel level) { Logger::Log(kCategory, text.c_str(), level); }

inline ProductManagerImpl* Impl() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? ProductManagerAccess::Impl(*manager) : nullptr;
}

// The error a test's write fault gives for (file, index), or 0.
int InjectedWriteFault(uint64_t file, uint32_t index);
// Writes all of data at offset; 0 or the error (a short write with no error
// counts as EIO).
int WriteWhole(FILE* file, const void* data, size_t length, uint64_t offset);
void WritePlace(ChunkPlace& place, const std::vector<unsigned char>& bytes);

}  // namespace transfer_detail
}  // namespace Rovanel
