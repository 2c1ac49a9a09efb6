/*
 * Answers whether a file has an expected digest from a record of its size and last-write time, and
 * reads the file only when there is no such record or the switch is off. Records come in through
 * AddFileSha and Load; the compare methods look them up by KeyOf and leave them unchanged, so a
 * caller that has hashed a file adds the result itself. Save turns the records into JSON,
 * compresses, encrypts and writes them, and Load undoes those steps in reverse. SetDirectory and
 * SetKeys have to come before Load, which otherwise returns without a word.
 */
#include "files/FileHashCache.h"

#include <sys/stat.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "Platform.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "files/AesCounterMode.h"
#include "core/Allocator.h"
#include "files/Compressor.h"
#include "core/JsonBuffer.h"
#include "core/PlatformInternal.h"
#include "core/TextCopy.h"
#include "files/RVNFileInternal.h"
#include "files/ContentHash.h"
#include "files/TaskErrorBridge.h"

namespace Rovanel {
namespace {

constexpr const char* kFileName = "rvnfilehash.dat";

}  // namespace

std::atomic<bool> sFileHashConfigEnabled{true};

void ProductManager::EnableFileHashConfig(bool enabled) { sFileHashConfigEnabled.store(enabled); }

// The result is dropped here, so a caller that must know whether the file was written calls Save
// itself first.
FileHashCache::~FileHashCache() { Save(kNoTask); }

// Without a folder the cache stays in memory: the bare name would land in
// whatever the working folder happens to be.
void FileHashCache::SetDirectory(const std::string& folder) { path_ = folder.empty() ? std::string() : folder + kFileName; }

// Copies both arrays, so the caller need not keep them. Until this has run, Load does nothing and
// a Save that has a folder ends in EncryptionError.
void FileHashCache::SetKeys(const unsigned char key[32], const unsigned char counterStart[32]) {
  std::memcpy(key_, key, 32);
  std::memcpy(counterStart_, counterStart, 32);
  keysSet_ = true;
}

std::string FileHashCache::KeyOf(const std::string& path) {
  char absolute[781] = {};
  // The result of the next call is not looked at: if it leaves the buffer alone, the path as
  // given, cut to fit, is what gets hashed.
  CopyTextBounded(absolute, path, TextOverflow::Cut);
  PlatformGetAbsolutePath(path.c_str(), absolute, sizeof(absolute));
  size_t length = std::strlen(absolute);
  // Folds ASCII letters only: "/Game/Data.BIN" becomes "/game/data.bin", while bytes of other
  // letters keep their case. Changing this changes the keys, and records already stored would no
  // longer be found.
  for (size_t i = 0; i < length; ++i) {
    if (absolute[i] >= 'A' && absolute[i] <= 'Z') absolute[i] = static_cast<char>(absolute[i] - 'A' + 'a');
  }
  return SHA224HexOf(absolute, length);
}

void FileHashCache::AddFileSha(const std::string& path, uint64_t size, const std::string& digest) {
  if (!sFileHashConfigEnabled.load()) return;
  uint64_t time = 0;
  // The time is read now but the size is the caller's, so add a file only once its content and
  // time are final. If the time can't be read, an earlier record for the path stays as it was.
  if (PlatformGetFileLastWriteTime(path.c_str(), time) != 0) return;
  records_[KeyOf(path)] = Record{time, digest, size};
}

void FileHashCache::DeleteFileSha(const std::string& path) {
  if (!sFileHashConfigEnabled.load()) return;
  records_.erase(KeyOf(path));
}

EProductErrorCode FileHashCache::CompareFileSHA(const std::string& path, TaskHandle task, TaskTimer* timer,
                                                const std::string& expected, bool hashWhenNotCached) {
  unsigned long long size = 0;
  // Comes before the switch and the lookup, because hashing needs the size too; a file that can't
  // be reached is an access error even when it has a record.
  if (RVNFile::GetFileSize(path.c_str(), size) != 0) return EProductErrorCode_FileAccessError;
  if (!sFileHashConfigEnabled.load()) return RVNFile::HashAndCompareFile(path.c_str(), task, timer, expected, size);
  std::string key = KeyOf(path);
  // The key is made from the lower-cased path, but on a case-sensitive file
  // system only the real path names the file.
  uint64_t time = 0;
  if (PlatformGetFileLastWriteTime(path.c_str(), time) != 0) return EProductErrorCode_FileAccessError;
  auto found = records_.find(key);
  if (found == records_.end()) {
    // hashWhenNotCached matters for a missing record only. A record that disagrees is answered
    // below without reading, whatever the flag says.
    return hashWhenNotCached ? RVNFile::HashAndCompareFile(path.c_str(), task, timer, expected, size)
                             : EProductErrorCode_HashMismatch;
  }
  // Size goes before time, so a file that changed in both reports FileSizeMismatch.
  if (found->second.size != size) return EProductErrorCode_FileSizeMismatch;
  if (found->second.lastWriteTime != time) return EProductErrorCode_HashMismatch;
  return found->second.digest == expected ? EProductErrorCode_Success : EProductErrorCode_HashMismatch;
}

EProductErrorCode FileHashCache::CompareOpenFileSHA(int fd, const std::string& path, TaskHandle task,
                                                    TaskTimer* timer, const std::string& expected,
                                                    bool hashWhenNotCached) {
  struct stat info {};
  // Only a regular file has a size that can be compared and hashed against; a folder or pipe open
  // as fd is refused.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return EProductErrorCode_FileAccessError;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  auto hash = [&] {
    std::string digest;
    EProductErrorCode result = RVNFile::HashWholeOpenFile(fd, task, timer, digest, size);
    if (result != EProductErrorCode_Success) return result;
    return digest == expected ? EProductErrorCode_Success : EProductErrorCode_HashMismatch;
  };
  if (!sFileHashConfigEnabled.load()) return hash();
  // The path serves for the lookup alone; everything else about the file comes from fd.
  auto found = records_.find(KeyOf(path));
  if (found == records_.end()) return hashWhenNotCached ? hash() : EProductErrorCode_HashMismatch;
  // The time as PlatformGetFileLastWriteTime gives it.
  constexpr int64_t kEpochDelta = 11644473600LL;
  // Counts 100 ns steps from 1601 and must agree with the stored times to the last digit.
  // 1700000000 s and 250 ns give 13344473600 * 10000000 + 2 = 133444736000000002. The sum is
  // signed so that times before 1970 work: -1 s becomes 11644473599.
  const uint64_t time = static_cast<uint64_t>(static_cast<int64_t>(info.st_mtim.tv_sec) + kEpochDelta) * 10000000ULL +
                        static_cast<uint64_t>(info.st_mtim.tv_nsec / 100);
  if (found->second.size != size) return EProductErrorCode_FileSizeMismatch;
  if (found->second.lastWriteTime != time) return EProductErrorCode_HashMismatch;
  return found->second.digest == expected ? EProductErrorCode_Success : EProductErrorCode_HashMismatch;
}

// Every failure returns quietly and leaves records_ as it was. Loaded records are merged in: one
// with a key already present replaces it, and the others stay.
void FileHashCache::Load() {
  if (!sFileHashConfigEnabled.load() || !keysSet_ || path_.empty()) return;
  unsigned long long size = 0;
  if (RVNFile::GetFileSize(path_.c_str(), size) != 0 || size == 0) return;
  ChunkerFileData file;
  if (RVNFile::ReadFileContents(path_.c_str(), &file) != 0 || file.data == nullptr) return;
  // Works in place, so file.data holds the compressed bytes afterwards.
  if (DecryptBuffer(file.data, static_cast<uint32_t>(file.data_size), key_, 32, counterStart_, false) !=
      EProductErrorCode_Success) {
    return;
  }
  Compressor compressor;
  compressor.source = file.data;
  compressor.sourceSize = static_cast<uint32_t>(file.data_size);
  // A damaged or shortened file is turned away here or by the parse below, before a record is
  // touched.
  if (compressor.Decompress() != EProductErrorCode_Success) return;
  std::vector<char> text(compressor.output, compressor.output + compressor.outputSize);
  JsonDocument document;
  ParseJsonBuffer(text, document);
  if (document.HasParseError() || !document.IsObject()) return;
  // Members by position: RapidJSON's iterator comparisons are ambiguous in C++20.
  for (rapidjson::SizeType i = 0; i < document.MemberCount(); ++i) {
    const auto& member = *(document.MemberBegin() + i);
    if (!member.value.IsObject()) continue;
    // Starts fresh for each member, so a field that is missing or of the wrong type keeps its
    // default of 0 or empty text instead of the previous member's value. An empty digest equals no
    // real one.
    Record record;
    const JsonValue& value = member.value;
    if (value.HasMember("last_modified") && value["last_modified"].IsUint64()) {
      record.lastWriteTime = value["last_modified"].GetUint64();
    }
    if (value.HasMember("size") && value["size"].IsUint64()) record.size = value["size"].GetUint64();
    if (value.HasMember("sha") && value["sha"].IsString()) record.digest = value["sha"].GetString();
    records_[std::string(member.name.GetString(), member.name.GetStringLength())] = record;
  }
}

// Writes the whole set, not the changes: a deleted record disappears from the file, and an empty
// cache replaces it with "{}". With the switch off or no folder there is nothing to do, which
// counts as success.
EProductErrorCode FileHashCache::Save(TaskHandle task) {
  if (!sFileHashConfigEnabled.load() || path_.empty()) return EProductErrorCode_Success;
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  for (const auto& [key, record] : records_) {
    writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    writer.StartObject();
    writer.Key("sha");
    writer.String(record.digest.c_str(), static_cast<rapidjson::SizeType>(record.digest.size()));
    writer.Key("last_modified");
    writer.Uint64(record.lastWriteTime);
    writer.Key("size");
    writer.Uint64(record.size);
    writer.EndObject();
  }
  writer.EndObject();

  Compressor compressor;
  // Points into text, which therefore has to outlive Compress.
  compressor.source = reinterpret_cast<const unsigned char*>(text.GetString());
  compressor.sourceSize = static_cast<uint32_t>(text.GetSize());
  compressor.level = 5;
  compressor.memoryLevel = 8;
  EProductErrorCode code = compressor.Compress();
  if (code != EProductErrorCode_Success) return code;
  // Encryption works in place, so it gets a buffer of its own, which each path below must free.
  unsigned char* buffer = static_cast<unsigned char*>(LibAlloc(compressor.outputSize));
  if (buffer == nullptr) {
    return RecordTaskError(task, EProductErrorCode_OutOfMemory, 0, kSourceFileRVNFile, __LINE__, nullptr);
  }
  std::memcpy(buffer, compressor.output, compressor.outputSize);
  uint32_t length = compressor.outputSize;
  // Without keys the save fails here, so unencrypted records are not written to disk.
  code = keysSet_ ? EncryptBuffer(buffer, length, key_, 32, counterStart_, false) : EProductErrorCode_EncryptionError;
  if (code != EProductErrorCode_Success) {
    LibFree(buffer);
    std::string info = "Unable to encrypt file " + path_;
    return RecordTaskError(task, EProductErrorCode_EncryptionError, static_cast<unsigned>(code), kSourceFileRVNFile,
                           __LINE__, info.c_str());
  }
  // Through the safe replacement, so an interrupted save keeps the old cache.
  int written = RVNFile::WriteFileSafely(path_.c_str(), buffer, length);
  // Freed before the result is looked at, so success and failure both release it, even if building
  // the message throws.
  LibFree(buffer);
  if (written != 0) {
    std::string info = "Unable to write to file " + path_;
    return RecordTaskError(task, EProductErrorCode_FileAccessError, static_cast<unsigned>(written), kSourceFileRVNFile,
                           __LINE__, info.c_str());
  }
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
