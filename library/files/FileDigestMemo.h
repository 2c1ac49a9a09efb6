#pragma once
// Digests of files the library has hashed this run, keyed by the SHA-224 text
// of the path as given. Never written to disk; used from the scheduler thread.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Rovanel {

struct FileDigestEntry {
  uint64_t lastWriteTime = 0;
  char digest[57] = {};
  // Chunk size -> digest text per chunk number; empty = not computed yet.
  std::unordered_map<uint32_t, std::vector<std::string>> chunks;

  void Reset() {
    lastWriteTime = 0;
    digest[0] = '\0';
    chunks.clear();
  }
};

struct FileDigestMemo {
  std::unordered_map<std::string, FileDigestEntry> entries;
};

}  // namespace Rovanel
