#pragma once
// Digests of installed files confirmed earlier, with the size and last-write
// time they had then, so that an unchanged file needs no reading. Kept in
// memory and stored encrypted in "rvnfilehash.dat". No lock: its users are the
// scheduler thread and the product manager's start and end.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "ProductErrorCodes.h"

namespace Rovanel {

class TaskTimer;

// The process-wide switch, set by ProductManager::EnableFileHashConfig;
// every operation of the cache tests it when it runs.
extern std::atomic<bool> sFileHashConfigEnabled;

class FileHashCache {
 public:
  struct Record {
    uint64_t lastWriteTime = 0;
    std::string digest;
    uint64_t size = 0;
  };

  FileHashCache() = default;
  // Saves with no task.
  ~FileHashCache();
  FileHashCache(const FileHashCache&) = delete;
  FileHashCache& operator=(const FileHashCache&) = delete;

  // folder ends in "/".
  void SetDirectory(const std::string& folder);
  // The 32-byte key and counter start of the file (the built-in-table pair).
  void SetKeys(const unsigned char key[32], const unsigned char counterStart[32]);
  void Load();
  EProductErrorCode Save(TaskHandle task);
  void AddFileSha(const std::string& path, uint64_t size, const std::string& digest);
  void DeleteFileSha(const std::string& path);
  EProductErrorCode CompareFileSHA(const std::string& path, TaskHandle task, TaskTimer* timer,
                                   const std::string& expected, bool hashWhenNotCached);
  // The same for the file open as fd (found at path): its size and time are
  // the open file's, and it is hashed through fd, so the answer is about
  // that file whatever path names meanwhile.
  EProductErrorCode CompareOpenFileSHA(int fd, const std::string& path, TaskHandle task, TaskTimer* timer,
                                       const std::string& expected, bool hashWhenNotCached);

  const std::string& Path() const { return path_; }
  const std::unordered_map<std::string, Record>& Records() const { return records_; }
  // SHA-224 text of the lower-cased absolute path.
  static std::string KeyOf(const std::string& path);

 private:
  std::unordered_map<std::string, Record> records_;
  std::string path_;
  unsigned char key_[32] = {};
  unsigned char counterStart_[32] = {};
  bool keysSet_ = false;
};

}  // namespace Rovanel
