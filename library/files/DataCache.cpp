/*
 * Keeps many named files in one encrypted pack: a four-byte length, a FlatBuffers index, then the
 * compressed entries back to back. Open decrypts and checks the index and keeps it in memory;
 * lookups hash a name to find its entry, and GetFile reads, decrypts and inflates that entry
 * alone. AddFiles writes a complete new pack beside the old one, swaps it in and opens it again.
 * Encryption runs in counter mode from the byte's place in the file, so a part can be read without
 * the rest. The keys must be set before Open or AddFiles, and one mutex guards the index and the
 * shared file position.
 */
#include "DataCache.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataCacheIndex_generated.h"
#include "Platform.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "core/Caught.h"
#include "files/AesCounterMode.h"
#include "core/Allocator.h"
#include "files/RVNFileInternal.h"
#include "files/ContentHash.h"
#include "files/TaskErrorBridge.h"

namespace Rovanel {
namespace RVNFile {

namespace fb = ::Rovanel::PackIndex;

// The private state of one pack. The mutex is recursive because AddFiles holds it from start to
// end and calls OpenPack and Open, which lock it again on the same thread.
struct DataCacheImpl {
  std::string name;
  // The index alone, copied to the start of its own buffer so its tables are aligned.
  std::vector<uint8_t> index;
  // Points into index, so it is valid only while that vector is left alone. Null means no pack is
  // loaded, and lookups test for that.
  const fb::DataCacheIndex* root = nullptr;
  // Place in the file of the first stored byte, right after the length and the index. Entry
  // offsets count from here.
  uint32_t blobBase = 0;
  uint64_t fileSize = 0;
  unsigned char key[16] = {};
  unsigned char counterStart[16] = {};
  ScopedFileHandle file;
  DataCacheErrorCallback callback = nullptr;
  mutable std::recursive_mutex mutex;
};

namespace {

constexpr int kSourceFile = kSourceFileRVNFile;

// The MD5 of a file name as two 64-bit halves. The pack holds these instead of the names, so names
// cannot be listed back from it.
struct PackKey {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const PackKey& other) const { return low == other.low && high == other.high; }
};

// Reads each half of the digest as a little-endian number, which keeps the stored keys the same on
// every machine. For "abc" the digest begins 90 01 50 98 3c d2 4f b0, giving low =
// 0xb04fd23c98500190. The bytes of the name are hashed as they are, so case and slashes matter.
PackKey KeyOf(const char* name) {
  unsigned char digest[16];
  if (!ComputeMD5Digest(name, static_cast<uint32_t>(std::strlen(name)), digest, sizeof(digest))) {
    std::memset(digest, 0, sizeof(digest));
  }
  PackKey key;
  for (int i = 7; i >= 0; --i) {
    key.low = (key.low << 8) | digest[i];
    key.high = (key.high << 8) | digest[8 + i];
  }
  return key;
}

// A copy of one index entry by value, so that a caller can go on using it after releasing the
// mutex.
struct EntryInfo {
  uint32_t uncompressedSize = 0;
  uint32_t storedSize = 0;
  uint64_t offset = 0;
};

// File access and error reporting for one call, tied to that call's callback context. It takes no
// lock itself: reads move the position of the shared handle, so the caller must hold the mutex
// around ReadDecrypted.
class PackIo {
 public:
  PackIo(DataCacheImpl& impl, void* context) : impl_(impl), context_(context) {}

  // Hands back the code it was given, so a failure can be reported and returned in one statement.
  // Both strings live only until the callback returns; a callback that wants to keep them must
  // copy them.
  EProductErrorCode Report(EProductErrorCode code, unsigned detail, unsigned line, const std::string& message) {
    if (impl_.callback != nullptr) {
      std::string text = MakeExtendedErrorCode(code, detail, 0, kSourceFile, line);
      impl_.callback(text.c_str(), message.c_str(), context_);
    }
    return code;
  }

  // Reads and decrypts [offset, offset + length) of the pack; out gets the
  // wanted bytes only.
  EProductErrorCode ReadDecrypted(uint64_t offset, uint64_t length, std::vector<unsigned char>& out) {
    out.clear();
    if (length == 0) return EProductErrorCode_Success;
    uint64_t start = offset & ~uint64_t{15};
    uint64_t lead = offset - start;
    uint64_t span = (length + lead + 15) & ~uint64_t{15};
    // Tested before the subtraction below, which would wrap round if start lay beyond the end of
    // the file.
    if (start >= impl_.fileSize) return ShortRead(__LINE__, 1);
    // The file need not end on a block boundary, so a widened read may be cut back to the end.
    // Only when the cut reaches the wanted bytes is it a failure: in the example a file of 106
    // bytes is enough, one of 103 is not.
    if (span > impl_.fileSize - start) span = impl_.fileSize - start;
    if (span < lead + length) return ShortRead(__LINE__, 1);
    // The length goes to DecryptBuffer as 32 bits, so a larger span would be truncated by the
    // cast.
    if (span > UINT32_MAX) return Report(EProductErrorCode_FileAccessError, 0, __LINE__,
                                         "Unable to perform read in file " + impl_.name);
    if (!impl_.file.IsOpen()) return ShortRead(__LINE__, 0);
    int seek = Seek(impl_.file, start);
    if (seek != 0) {
      return Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(seek), __LINE__,
                    "Unable to seek to offset " + std::to_string(start) + " in file " + impl_.name);
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(span));
    size_t got = std::fread(buffer.data(), 1, buffer.size(), impl_.file.GetHandle());
    // A read shorter than span is accepted as long as it covers the wanted bytes; got, not span,
    // is then what gets decrypted.
    if (got < lead + length) {
      unsigned detail = std::feof(impl_.file.GetHandle()) ? 1u : static_cast<unsigned>(ferror(impl_.file.GetHandle()));
      return ShortRead(__LINE__, detail);
    }
    unsigned char counter[16];
    std::memcpy(counter, impl_.counterStart, 16);
    // Moves the counter to the block where the read starts: for start 4096 it advances by 256. The
    // writer advances it the same way, which is what makes the two agree.
    AddToLittleEndianCounter(counter, start / 16);
    EProductErrorCode code =
        DecryptBuffer(buffer.data(), static_cast<uint32_t>(got), impl_.key, 16, counter, true);
    if (code != EProductErrorCode_Success) {
      return Report(code, 0, __LINE__, "Unable to decrypt from file " + impl_.name);
    }
    out.assign(buffer.begin() + static_cast<std::ptrdiff_t>(lead),
               buffer.begin() + static_cast<std::ptrdiff_t>(lead + length));
    return EProductErrorCode_Success;
  }

  // Encrypts data in place for its place in the file and writes it there.
  EProductErrorCode WriteEncrypted(FILE* file, const std::string& fileName, uint64_t offset, unsigned char* data,
                                   uint64_t length) {
    if (length == 0) return EProductErrorCode_Success;
    // How far into its counter block the data begins. The index goes to offset 4, so four filler
    // bytes are encrypted in front of it and then left out of the write; otherwise the key stream
    // would be shifted by four bytes.
    uint64_t lead = offset & 15;
    if (length + lead > UINT32_MAX) {
      return Report(EProductErrorCode_EncryptionError, 0, __LINE__, "Unable to encrypt for file " + fileName);
    }
    // The first block may start inside a counter block: encrypt a copy that
    // begins on the block boundary.
    std::vector<unsigned char> padded(static_cast<size_t>(lead + length));
    std::memcpy(padded.data() + lead, data, static_cast<size_t>(length));
    unsigned char counter[16];
    std::memcpy(counter, impl_.counterStart, 16);
    AddToLittleEndianCounter(counter, offset / 16);
    EProductErrorCode code =
        EncryptBuffer(padded.data(), static_cast<uint32_t>(padded.size()), impl_.key, 16, counter, true);
    if (code != EProductErrorCode_Success) {
      return Report(EProductErrorCode_EncryptionError, 0, __LINE__, "Unable to encrypt for file " + fileName);
    }
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(errno), __LINE__,
                    "Unable to seek to offset " + std::to_string(offset) + " in file " + fileName);
    }
    if (std::fwrite(padded.data() + lead, 1, static_cast<size_t>(length), file) != length) {
      return Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(ferror(file)), __LINE__,
                    "Unable to write file " + fileName);
    }
    return EProductErrorCode_Success;
  }

 private:
  EProductErrorCode ShortRead(unsigned line, unsigned detail) {
    return Report(EProductErrorCode_FileAccessError, detail, line, "Unable to perform read in file " + impl_.name);
  }

  DataCacheImpl& impl_;
  void* context_;
};

// Root is cleared together with the vector it points into; left behind, it would dangle.
void ForgetIndex(DataCacheImpl& impl) {
  impl.index.clear();
  impl.root = nullptr;
  impl.blobBase = 0;
}

// Scans the keys in order and returns the first match, or -1 when nothing is loaded, the name is
// null or the key is absent. The result also serves as the position in the entries, since OpenPack
// accepts only lists of equal length. The caller holds the mutex.
int FindKey(const DataCacheImpl& impl, const char* name) {
  if (impl.root == nullptr || name == nullptr) return -1;
  PackKey wanted = KeyOf(name);
  const auto* keys = impl.root->keys();
  for (flatbuffers::uoffset_t i = 0; i < keys->size(); ++i) {
    const fb::DataCacheKey* key = keys->Get(i);
    if (key->low() == wanted.low && key->high() == wanted.high) return static_cast<int>(i);
  }
  return -1;
}

// Makes no checks of its own: a pack must be loaded and index must be below the number of entries.
EntryInfo EntryAt(const DataCacheImpl& impl, unsigned index) {
  const fb::DataCacheEntry* entry = impl.root->entries()->Get(index);
  return EntryInfo{entry->uncompressed_size(), entry->stored_size(), entry->offset()};
}

// Why an Open failed: the file could not be read, or what it holds is damaged.
enum class OpenFailure { None, Io, Content };

// Loads the index in stages and sets failure ahead of each one, so that an early return already
// carries the right reason. The old index is dropped first, and the new one is stored only after
// all checks pass, so a failed open leaves no index at all.
EProductErrorCode OpenPack(DataCacheImpl& impl, void* context, OpenFailure& failure) {
  std::lock_guard<std::recursive_mutex> lock(impl.mutex);
  PackIo io(impl, context);
  ForgetIndex(impl);
  failure = OpenFailure::Io;
  unsigned long long size = 0;
  int result = GetFileSize(impl.name.c_str(), size);
  if (result != 0) {
    return io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(result), __LINE__,
                     "Unable to get info about file " + impl.name);
  }
  result = OpenFile(impl.name.c_str(), "rb", impl.file);
  if (result != 0) {
    return io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(result), __LINE__,
                     "Unable to open file " + impl.name);
  }
  impl.fileSize = size;
  if (size < 4) {
    failure = OpenFailure::Content;
    return io.Report(EProductErrorCode_FileAccessError, 0, __LINE__, "Unable to verify headers for " + impl.name);
  }
  std::vector<unsigned char> head;
  EProductErrorCode code = io.ReadDecrypted(0, 4, head);
  // Failure is still Io here: the file has at least four bytes by its size, so not getting them is
  // a read problem and not damage.
  if (code != EProductErrorCode_Success) return code;
  // The length is little-endian and put together byte by byte, so it does not depend on the
  // machine's byte order.
  uint32_t length = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                    (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
  failure = OpenFailure::Content;
  // A wrong key gives a length that does not fit.
  if (uint64_t{length} + 4 > size) {
    return io.Report(EProductErrorCode_EncryptionError, 0, __LINE__, "Error while decrypting " + impl.name);
  }
  std::vector<unsigned char> index;
  code = io.ReadDecrypted(4, length, index);
  if (code != EProductErrorCode_Success) {
    failure = OpenFailure::Io;
    return code;
  }
  flatbuffers::Verifier verifier(index.data(), index.size());
  // The index is checked before its tables are followed. Fewer than four bytes cannot hold even
  // the root offset of a FlatBuffer, so such a buffer does not reach the verifier.
  bool valid = index.size() >= 4 && fb::VerifyDataCacheIndexBuffer(verifier);
  const fb::DataCacheIndex* root = valid ? fb::GetDataCacheIndex(index.data()) : nullptr;
  if (valid) {
    // Entries must pair with keys and lie wholly inside the file.
    const auto* keys = root->keys();
    const auto* entries = root->entries();
    valid = keys != nullptr && entries != nullptr && keys->size() == entries->size();
    // Cannot go below zero, since length + 4 was found to fit in size.
    uint64_t blobSize = size - 4 - length;
    for (flatbuffers::uoffset_t i = 0; valid && i < entries->size(); ++i) {
      const fb::DataCacheEntry* entry = entries->Get(i);
      // The offset is tested first so that the subtraction cannot wrap, and the two values are
      // never added, as their sum could overflow. With a blob of 50 bytes, offset 50 and size 1
      // fail because 1 is more than the 0 bytes left.
      valid = entry->stored_size() != 0 && entry->offset() <= blobSize &&
              entry->stored_size() <= blobSize - entry->offset();
    }
  }
  if (!valid) {
    return io.Report(EProductErrorCode_FileAccessError, 0, __LINE__, "Unable to verify headers for " + impl.name);
  }
  impl.index = std::move(index);
  // Taken again from the vector that now owns the bytes, so root and index belong together.
  impl.root = fb::GetDataCacheIndex(impl.index.data());
  impl.blobBase = length + 4;
  failure = OpenFailure::None;
  return EProductErrorCode_Success;
}

}  // namespace

// Every member catches what it cannot finish for want of memory: a pack whose
// private part could not be made answers as one that is out of memory.
DataCache::DataCache(const char* fileName, DataCacheErrorCallback callback) : mImpl(LibNew<DataCacheImpl>()) {
  if (mImpl == nullptr) return;
  try {
    mImpl->name = fileName != nullptr ? fileName : "";
  } catch (...) {
    LogCaught("Data Cache");
    LibDelete(mImpl);
    mImpl = nullptr;
    return;
  }
  mImpl->callback = callback;
}

DataCache::~DataCache() { LibDelete(mImpl); }

// Copies the settings only: name, callback and keys. The index and the file handle stay with the
// other object, so the copy has to be opened before it can read.
DataCache::DataCache(const DataCache& other) : mImpl(LibNew<DataCacheImpl>()) {
  if (mImpl == nullptr || other.mImpl == nullptr) return;
  try {
    mImpl->name = other.mImpl->name;
  } catch (...) {
    LogCaught("Data Cache");
    LibDelete(mImpl);
    mImpl = nullptr;
    return;
  }
  mImpl->callback = other.mImpl->callback;
  std::memcpy(mImpl->key, other.mImpl->key, 16);
  std::memcpy(mImpl->counterStart, other.mImpl->counterStart, 16);
}

// Copies first and swaps after, so the old state is released when copy goes out of scope. Like a
// copied pack, this one is closed afterwards, even if it was open before.
DataCache& DataCache::operator=(const DataCache& other) {
  if (this == &other) return *this;
  DataCache copy(other);
  std::swap(mImpl, copy.mImpl);
  return *this;
}

// The pointer belongs to the pack and is good until the name is changed or the pack is assigned to
// or destroyed.
const char* DataCache::GetDataCacheFileName() const { return mImpl != nullptr ? mImpl->name.c_str() : ""; }

// Changes the name alone; the loaded index and the open handle stay as they are until the next
// Open.
void DataCache::SetDataCacheFileName(const char* name) try {
  if (mImpl == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
  mImpl->name = name != nullptr ? name : "";
} catch (...) {
  LogCaught("Set Data Cache File Name");
  // The old name stays.
}

// Copies 16 bytes from each pointer, so the caller may drop them afterwards. If either is null,
// both old values stay, so a key is never paired with the wrong counter start.
void DataCache::SetKeys(const unsigned char* key, const unsigned char* counterStart) {
  if (mImpl == nullptr || key == nullptr || counterStart == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
  std::memcpy(mImpl->key, key, 16);
  std::memcpy(mImpl->counterStart, counterStart, 16);
}

bool DataCache::Exists() const try {
  if (mImpl == nullptr) return false;
  return FileExists(mImpl->name.c_str());
} catch (...) {
  LogCaught("Data Cache");
  return false;
}

EProductErrorCode DataCache::Open(void* context) try {
  if (mImpl == nullptr) return EProductErrorCode_OutOfMemory;
  OpenFailure failure;
  return OpenPack(*mImpl, context, failure);
} catch (...) {
  LogCaught("Data Cache");
  return EProductErrorCode_OutOfMemory;
}

unsigned DataCache::GetNumFiles() const {
  if (mImpl == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
  return mImpl->root != nullptr ? mImpl->root->keys()->size() : 0;
}

// Answers from the index in memory without touching the disk, so it is false for all names until a
// pack is open. The size is optional and is left alone when the name is not found.
bool DataCache::HasFile(const char* name, unsigned* uncompressedSize) const {
  if (mImpl == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
  int at = FindKey(*mImpl, name);
  if (at < 0) return false;
  if (uncompressedSize != nullptr) *uncompressedSize = EntryAt(*mImpl, static_cast<unsigned>(at)).uncompressedSize;
  return true;
}

bool DataCache::GetFileUncompressedSize(unsigned index, unsigned* size) const {
  if (mImpl == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
  if (mImpl->root == nullptr || index >= mImpl->root->entries()->size()) return false;
  if (size != nullptr) *size = EntryAt(*mImpl, index).uncompressedSize;
  return true;
}

namespace {

// Holds the mutex for the disk read only. Inflating works on a local copy of the stored bytes, so
// several threads can do that slow part at once.
EProductErrorCode ReadEntry(DataCacheImpl& impl, const EntryInfo& entry, unsigned char* out, unsigned outSize,
                            void* context) {
  PackIo io(impl, context);
  // A larger buffer is fine; its extra bytes are not part of the result, whose length is the
  // recorded size.
  if (out == nullptr || outSize < entry.uncompressedSize) {
    return io.Report(EProductErrorCode_InvalidInputParameter, 0, __LINE__, "Invalid sized buffer provided.");
  }
  std::vector<unsigned char> stored;
  {
    std::lock_guard<std::recursive_mutex> lock(impl.mutex);
    EProductErrorCode code = io.ReadDecrypted(uint64_t{impl.blobBase} + entry.offset, entry.storedSize, stored);
    if (code != EProductErrorCode_Success) return code;
  }
  // Goes in as the room on offer and comes back as the size produced. The recorded size is offered
  // instead of outSize, so a caller's larger buffer does not hide an entry that inflates to too
  // much.
  unsigned produced = entry.uncompressedSize;
  EProductErrorCode code =
      ProductManager::DecompressData(stored.data(), static_cast<unsigned>(stored.size()), out, produced);
  // An entry must inflate to exactly its recorded size.
  if (code == EProductErrorCode_Success && produced != entry.uncompressedSize) code = EProductErrorCode_ChunkDecodeError;
  if (code != EProductErrorCode_Success) {
    // The callback sees a file access error with the decoder's code as its detail, while the
    // caller gets the decoder's code itself.
    io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(code), __LINE__,
              "Unable to decompress from file " + impl.name);
    return code;
  }
  return EProductErrorCode_Success;
}

}  // namespace

// Looks the name up under the mutex, copies the entry and lets go before ReadEntry, which locks
// again for its read. A missing name is reported as a file access error with BadRequest as detail,
// but returned as BadRequest.
EProductErrorCode DataCache::GetFile(const char* name, unsigned char* out, unsigned outSize, void* context) try {
  if (mImpl == nullptr) return EProductErrorCode_OutOfMemory;
  EntryInfo entry;
  {
    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    int at = FindKey(*mImpl, name);
    if (at < 0) {
      PackIo io(*mImpl, context);
      io.Report(EProductErrorCode_FileAccessError, EProductErrorCode_BadRequest, __LINE__,
                "Unable to find file " + std::string(name != nullptr ? name : "") + " in file " + mImpl->name);
      return EProductErrorCode_BadRequest;
    }
    entry = EntryAt(*mImpl, static_cast<unsigned>(at));
  }
  return ReadEntry(*mImpl, entry, out, outSize, context);
} catch (...) {
  LogCaught("Get File");
  return EProductErrorCode_OutOfMemory;
}

// The index is a position in the current pack. AddFiles can move it: once an entry is removed,
// those behind it move down by one.
EProductErrorCode DataCache::GetFile(unsigned index, unsigned char* out, unsigned outSize, void* context) try {
  if (mImpl == nullptr) return EProductErrorCode_OutOfMemory;
  EntryInfo entry;
  {
    std::lock_guard<std::recursive_mutex> lock(mImpl->mutex);
    if (mImpl->root == nullptr || index >= mImpl->root->entries()->size()) {
      PackIo io(*mImpl, context);
      io.Report(EProductErrorCode_FileAccessError, EProductErrorCode_BadRequest, __LINE__,
                "Unable to find file at index " + std::to_string(index) + " in file " + mImpl->name);
      return EProductErrorCode_BadRequest;
    }
    entry = EntryAt(*mImpl, index);
  }
  return ReadEntry(*mImpl, entry, out, outSize, context);
} catch (...) {
  LogCaught("Get File");
  return EProductErrorCode_OutOfMemory;
}

// Adds, replaces and removes in one pass. Null data removes a name, and other data replaces an
// entry of that name or is appended. The pack is rebuilt in a temporary file, so the old one stays
// whole until the final swap. The mutex is held throughout, so other readers wait.
EProductErrorCode DataCache::AddFiles(unsigned count, const char** names, const unsigned char** datas, unsigned* sizes,
                                      void* context) try {
  if (mImpl == nullptr) return EProductErrorCode_OutOfMemory;
  DataCacheImpl& impl = *mImpl;
  std::lock_guard<std::recursive_mutex> lock(impl.mutex);
  PackIo io(impl, context);
  if (count != 0 && (names == nullptr || datas == nullptr || sizes == nullptr)) {
    return io.Report(EProductErrorCode_InvalidInputParameter, 0, __LINE__, "Invalid arguments for file " + impl.name);
  }
  for (unsigned j = 0; j < count; ++j) {
    if (names[j] == nullptr) {
      return io.Report(EProductErrorCode_InvalidInputParameter, 0, __LINE__, "Invalid arguments for file " + impl.name);
    }
  }

  // An existing pack is read first: one that cannot be read now is left alone
  // rather than replaced by a pack of only the new files. A pack whose content
  // is damaged is replaced, as before.
  if (FileExists(impl.name.c_str()) && (impl.root == nullptr || !impl.file.IsOpen())) {
    OpenFailure failure;
    EProductErrorCode opened = OpenPack(impl, context, failure);
    // After a content failure the work goes on with root null, which OpenPack ensures, and the new
    // pack then holds the given files alone.
    if (opened != EProductErrorCode_Success && failure == OpenFailure::Io) return opened;
  }

  std::vector<PackKey> keys(count);
  for (unsigned j = 0; j < count; ++j) keys[j] = KeyOf(names[j]);

  struct Item {
    PackKey key;
    int given;  // index of the given file, or -1 for an old entry
    EntryInfo old;
  };
  std::vector<Item> items;
  std::vector<bool> matched(count, false);
  // Old entries come first and keep their order. With old entries a, b and given names c, a, the
  // result is a (new data), b, c.
  if (impl.root != nullptr) {
    const auto* oldKeys = impl.root->keys();
    for (flatbuffers::uoffset_t i = 0; i < oldKeys->size(); ++i) {
      PackKey key{oldKeys->Get(i)->low(), oldKeys->Get(i)->high()};
      int given = -1;
      for (unsigned j = 0; j < count; ++j) {
        if (keys[j] == key) {
          given = static_cast<int>(j);
          break;
        }
      }
      if (given >= 0) {
        // Marks repeats of the name too; otherwise the second loop would look at them again and,
        // after a removal, add the name back.
        for (unsigned j = 0; j < count; ++j) {
          if (keys[j] == key) matched[j] = true;
        }
        // Removal consists of not carrying the entry over; its bytes are then not copied to the
        // new file.
        if (datas[given] == nullptr) continue;
      }
      items.push_back({key, given, EntryAt(impl, i)});
    }
  }
  // Appends names the old pack did not have. Removing an unknown name does nothing, and when a new
  // name is given twice with data, the first one counts.
  for (unsigned j = 0; j < count; ++j) {
    if (matched[j] || datas[j] == nullptr) continue;
    bool repeated = false;
    for (const Item& item : items) repeated = repeated || item.key == keys[j];
    if (!repeated) items.push_back({keys[j], static_cast<int>(j), EntryInfo{}});
  }

  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<fb::DataCacheKey>> keyTables;
  std::vector<flatbuffers::Offset<fb::DataCacheEntry>> entryTables;
  for (const Item& item : items) {
    uint32_t uncompressed = item.given >= 0 ? sizes[item.given] : item.old.uncompressedSize;
    // FlatBuffers leaves out a field that equals its default, and a field left out cannot be
    // changed in place later. These large placeholders make sure the fields exist, even for the
    // first entry, whose final offset is 0. The index size is therefore settled before anything is
    // compressed.
    uint32_t stored = item.given >= 0 ? UINT32_MAX : item.old.storedSize;
    entryTables.push_back(fb::CreateDataCacheEntry(builder, uncompressed, stored, UINT64_MAX));
    keyTables.push_back(fb::CreateDataCacheKey(builder, item.key.low, item.key.high));
  }
  auto keyVector = builder.CreateVector(keyTables);
  auto entryVector = builder.CreateVector(entryTables);
  builder.Finish(fb::CreateDataCacheIndex(builder, keyVector, entryVector));
  uint32_t length = builder.GetSize();
  std::vector<unsigned char> index(builder.GetBufferPointer(), builder.GetBufferPointer() + length);
  // Points into index, which must not be resized from here on; the loop below fills in sizes and
  // offsets through it.
  fb::DataCacheIndex* newRoot = fb::GetMutableDataCacheIndex(index.data());

  std::string temporary = impl.name + ".tmp";
  ScopedFileHandle out;
  int opened = 0;
  // Ten tries with a pause of 100 ms after each failure, so a file that is blocked for a moment
  // gets about one second to come free.
  for (int attempt = 0; attempt < 10; ++attempt) {
    opened = OpenFile(temporary.c_str(), "wb", out);
    if (opened == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (opened != 0) {
    return io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(opened), __LINE__,
                     "Unable to open file " + temporary);
  }
  // Used for failures before the swap: it removes the temporary file, and the old pack has not
  // been touched.
  auto fail = [&](EProductErrorCode code) {
    out.Close();
    PlatformDeleteFile(temporary.c_str());
    return code;
  };

  unsigned char lengthBytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                  static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  EProductErrorCode code = io.WriteEncrypted(out.GetHandle(), temporary, 0, lengthBytes, 4);
  if (code != EProductErrorCode_Success) return fail(code);
  // Holds the place of the index, whose sizes and offsets are not known yet. The write continues
  // at byte 4, right behind the length, and the encrypted index later goes over these zeros.
  std::vector<unsigned char> zeros(length, 0);
  if (std::fwrite(zeros.data(), 1, zeros.size(), out.GetHandle()) != zeros.size()) {
    return fail(io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(ferror(out.GetHandle())), __LINE__,
                          "Unable to write file " + temporary));
  }

  // Deflate is most of a large save's time and the entries are independent,
  // so they are compressed side by side before the file is written in order.
  std::vector<std::vector<unsigned char>> compressed(items.size());
  std::vector<EProductErrorCode> compressCodes(items.size(), EProductErrorCode_Success);
  auto compressItem = [&](size_t i) {
    const Item& item = items[i];
    // Old entries are already compressed and are copied from the old pack later.
    if (item.given < 0) return;
    try {
      std::vector<unsigned char>& stored = compressed[i];
      unsigned capacity = sizes[item.given];
      // At least one byte, so that data() points at real memory even when the input is empty;
      // capacity still says 0.
      stored.resize(capacity == 0 ? 1 : capacity);
      // Starts with as much room as the input has. Data that does not shrink may need more, and
      // then the second try uses the size the first call left in capacity.
      EProductErrorCode result =
          ProductManager::CompressData(datas[item.given], sizes[item.given], stored.data(), capacity);
      if (result == EProductErrorCode_OutOfMemory) {
        stored.resize(capacity);
        result = ProductManager::CompressData(datas[item.given], sizes[item.given], stored.data(), capacity);
      }
      stored.resize(result == EProductErrorCode_Success ? capacity : 0);
      compressCodes[i] = result;
    } catch (...) {
      LogCaught("Add Files");
      compressCodes[i] = EProductErrorCode_OutOfMemory;
    }
  };
  uint64_t givenBytes = 0;
  for (const Item& item : items) givenBytes += item.given >= 0 ? sizes[item.given] : 0;
  unsigned workers = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 8u);
  // Below 4 MiB of new data, or with a single item, the calling thread does the work alone.
  if (givenBytes < (4u << 20) || items.size() < 2) workers = 1;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter gives each item to exactly one worker, and a worker that finishes early
    // simply takes the next one.
    for (size_t i = next++; i < items.size(); i = next++) compressItem(i);
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread is a worker too. It can drain the whole list alone,
  // so the work gets done even if no thread could be started.
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      LogCaught("Add Files");
      break;  // fewer threads, same result
    }
  }
  work();
  // Must come before the results are read, and before the locals the threads refer to go away.
  for (std::thread& t : pool) t.join();

  uint64_t running = 0;
  const uint64_t blobBase = uint64_t{length} + 4;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    // Items and index tables were made in the same order, so i means the same entry in both.
    fb::DataCacheEntry* entry = newRoot->mutable_entries()->GetMutableObject(static_cast<flatbuffers::uoffset_t>(i));
    std::vector<unsigned char> stored;
    if (item.given >= 0) {
      // Codes are looked at in item order, so the error reported does not depend on which thread
      // failed first.
      code = compressCodes[i];
      if (code != EProductErrorCode_Success) {
        return fail(io.Report(code, static_cast<unsigned>(code), __LINE__, "Unable to compress data for file " + temporary));
      }
      // Takes the buffer out of the list, so its memory is freed at the end of this turn and not
      // at the end of the save.
      stored.swap(compressed[i]);
      entry->mutate_stored_size(static_cast<unsigned>(stored.size()));
    } else {
      // Reads through the old handle with the old blobBase. The bytes must be decrypted and
      // encrypted again even though they do not change, because the key stream depends on their
      // place in the file.
      code = io.ReadDecrypted(uint64_t{impl.blobBase} + item.old.offset, item.old.storedSize, stored);
      if (code != EProductErrorCode_Success) return fail(code);
    }
    entry->mutate_offset(running);
    code = io.WriteEncrypted(out.GetHandle(), temporary, blobBase + running, stored.data(), stored.size());
    if (code != EProductErrorCode_Success) return fail(code);
    running += stored.size();
  }

  // Comes last because sizes and offsets are complete only now. The length is still the one
  // written at the start, as changing fields in place does not resize the index.
  code = io.WriteEncrypted(out.GetHandle(), temporary, 4, index.data(), length);
  if (code != EProductErrorCode_Success) return fail(code);
  // The new pack is on the disk before it takes the old one's place.
  if (std::fflush(out.GetHandle()) != 0 || fsync(fileno(out.GetHandle())) != 0) {
    return fail(io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(errno), __LINE__,
                          "Unable to write file " + temporary));
  }
  // Closing can still bring up a write error, so its result is checked before the old pack is
  // replaced.
  int closed = out.Close();
  if (closed != 0) {
    return fail(io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(closed), __LINE__,
                          "Unable to write file " + temporary));
  }
  // The old entries have been copied, and the handle would go on referring to the old file after
  // the swap. If the swap fails, the handle stays closed and the next AddFiles sees that and loads
  // the pack again.
  impl.file.Close();
  int replaced = ReplaceFile(temporary.c_str(), impl.name.c_str());
  if (replaced != 0) {
    PlatformDeleteFile(temporary.c_str());
    return io.Report(EProductErrorCode_FileAccessError, static_cast<unsigned>(replaced), __LINE__,
                     "Unable to move file " + temporary + " to file " + impl.name);
  }
  // Loads the index from the file just written, so later reads use the new offsets and the result
  // has passed the same checks as any other pack.
  return Open(context);
} catch (...) {
  LogCaught("Add Files");
  return EProductErrorCode_OutOfMemory;
}

}  // namespace RVNFile
}  // namespace Rovanel
