#pragma once
// The catalogue's side stores: file deltas between builds, dependencies and
// destination servers, each under its own lock, which comes after every
// catalogue-wide lock and is never held together with another store's. Also
// the catalogue's small utilities: the staging folder, reply byte buffers and
// the pruning of emptied folders.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Records.h"
#include "tasks/ReadWriteLock.h"

namespace Rovanel {

class ProductManagerImpl;

struct DeltaChunk {
  char sha[57] = {};
  uint64_t compressedSize = 0;
  uint32_t blockIndex = 0;
  uint64_t uncompressedSize = 0;
  uint32_t indexInBlock = 0xFFFFFFFFu;
  bool downloaded = false;
};

// Turns a file of an older build into the file of a newer one.
struct ServerFileDelta {
  uint64_t fromFile = 0;
  std::string storageKey;
  uint32_t blockCount = 0;
  std::string sha;
  uint32_t serverBlockSize = 0x20000000u;
  uint64_t uncompressedSize = 0;
  std::vector<uint64_t> uncompressedBlocks;
  uint64_t toBuild = 0;
  uint64_t toDepot = 0;
  std::unordered_map<uint32_t, DeltaChunk> chunks;  // by "index"
};

// A storage server of a product. The library only stores, copies and hands
// these out; nothing it reads fills them.
struct DestinationServer {
  uint64_t id = 0;
  std::string text_a;
  std::string text_b;
  std::string text_c;
  uint32_t value_a = 0;
  std::string text_d;
  std::string text_e;
  std::string text_f;
  uint32_t value_b = 0;
};

class DependencyStore {
 public:
  // An empty list changes nothing; without replace a non-empty store stays as
  // it is; otherwise each record is appended when new and overwrites its
  // namesake when replace is set.
  void SetDependencyList(const std::vector<DependencySpecification>& list, bool replace);
  // The record when the store has it and its platform and architecture are 0
  // or the ones asked.
  bool Matches(uint64_t id, EDepotPlatform platform, EDepotArchitecture architecture,
               DependencySpecification* out = nullptr) const;
  bool Get(uint64_t id, DependencySpecification& out) const;
  std::vector<DependencySpecification> List() const;
  bool Empty() const;
  void Clear();

 private:
  mutable ReadWriteLock mLock;
  std::vector<DependencySpecification> mList;
};

class FileDiffStore {
 public:
  explicit FileDiffStore(const ProductManagerImpl& owner) : mOwner(owner) {}

  // Equal lengths (the caller checks): each delta gets the depot that lists
  // its file in its target build (0 when none; deltas[i] receives it too) and
  // is stored under files[i], replacing an earlier one. Takes BuildsLock and
  // DepotsLock as reader.
  void SetDiffList(const std::vector<uint64_t>& files, std::vector<ServerFileDelta>& deltas);
  bool GetFileDiff(uint64_t file, ServerFileDelta* out) const;
  void RemoveFileDiff(uint64_t file);
  void DeleteBuildDiffs(uint64_t build);
  void DeleteDepotDiffs(uint64_t depot);
  // Copies of the deltas whose target build is build, in the map's order.
  std::vector<std::pair<uint64_t, ServerFileDelta>> DeltasOfBuild(uint64_t build) const;
  // Stores read deltas whole, each replacing the delta of its file.
  void Store(std::vector<std::pair<uint64_t, ServerFileDelta>> deltas);
  size_t Size() const;
  void Clear();

 private:
  const ProductManagerImpl& mOwner;
  mutable ReadWriteLock mLock;
  std::unordered_map<uint64_t, ServerFileDelta> mDeltas;
};

class DestinationServerStore {
 public:
  // The rules of DependencyStore::SetDependencyList.
  void SetDestinationServerList(const std::vector<DestinationServer>& list, bool replace);
  bool GetDestinationServer(uint64_t id, DestinationServer& out) const;
  size_t Size() const;
  void Clear();

 private:
  mutable ReadWriteLock mLock;
  std::vector<DestinationServer> mList;
};

// The download staging folder: '/' separators, ending with '/'.
class IntermediateFolder {
 public:
  // Null changes nothing.
  void Set(const char* folder);
  std::string Get() const;

 private:
  mutable std::mutex mMutex;
  std::string mFolder;
};

// Reply storage of the task manager: size bytes of data become the buffer.
void AssignReplyBytes(std::vector<unsigned char>& buffer, const void* data, size_t size);
// False (nothing copied) for a null destination, an empty buffer or a
// destination smaller than the buffer.
bool CopyReplyBytes(const std::vector<unsigned char>& buffer, void* out, size_t outSize);

// Deletes each emptied folder and then its parents, without recursion, up to
// (not including) the root; stops at the first folder that cannot be deleted.
// A folder that is not strictly inside the root is left alone, whatever
// trailing "/" either text has.
void PruneEmptyFolders(const std::vector<std::string>& folders, const std::string& root);

}  // namespace Rovanel
