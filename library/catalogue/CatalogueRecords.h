#pragma once
// The catalogue's records: products, branches, builds, depots, files and their
// chunks. Products, builds, depots and files have no lock of their own: they
// are read under the matching catalogue-wide lock as reader and changed under
// it as writer. A branch guards its fields with its own lock.

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Records.h"
#include "tasks/ReadWriteLock.h"

namespace Rovanel {

// Sorted insertion without duplicates; false when the value was there.
template <typename T>
bool InsertSorted(std::vector<T>& values, T value) {
  auto at = std::lower_bound(values.begin(), values.end(), value);
  if (at != values.end() && *at == value) return false;
  values.insert(at, value);
  return true;
}

// Appends unless present (for lists kept in arrival order).
template <typename T>
bool AppendUnique(std::vector<T>& values, T value) {
  if (std::find(values.begin(), values.end(), value) != values.end()) return false;
  values.push_back(value);
  return true;
}

class Product {
 public:
  explicit Product(uint64_t id);
  // Frees the current launch configurations; replaced ones were retired.
  ~Product();
  Product(const Product&) = delete;
  Product& operator=(const Product&) = delete;

  uint64_t Id() const { return specification.id; }
  LaunchConfigSpecification* GetLaunchConfig(uint64_t id) const;
  void AddBranchId(uint64_t branch) { InsertSorted(branchIds, branch); }
  void RemoveBranchId(uint64_t branch);

  ProductSpecification specification;
  std::vector<uint64_t> branchIds;  // sorted
  InstallerSpecification installer;
  std::vector<LaunchConfigSpecification*> launchConfigs;  // owned, in reading order
  std::vector<uint64_t> dependencyIds;
  std::vector<uint64_t> storageIds;
};

// What a branch holds besides its lock.
struct BranchState {
  BranchSpecification specification;
  std::vector<uint64_t> launchConfigIds;
  std::vector<uint64_t> diffBuilds;  // no duplicates
  CoreFilters downloadFilters;       // unset until a download sets them
  std::unordered_map<uint64_t, std::vector<uint64_t>> downloadedBuilds;
};

class Branch {
 public:
  explicit Branch(const BranchSpecification& specification);
  Branch(const Branch&) = delete;
  Branch& operator=(const Branch&) = delete;

  uint64_t Id() const;
  uint64_t Build() const;
  uint64_t CurrentBuild() const;
  uint64_t Project() const;
  BranchSpecification GetSpecification() const;
  void SetSpecification(const BranchSpecification& specification);
  bool HasDiffAgainstBuild(uint64_t build) const;
  std::vector<uint64_t> GetLaunchConfigIds();
  // False only while nothing is installed, nothing preloaded and a download
  // filter is still unset.
  bool IsInstalled() const;
  CoreFilters GetDownloadFilters() const;
  void SetDownloadFilters(EDepotArchitecture architecture, EDepotPlatform platform, uint64_t language,
                          EDepotRegion region);
  void ResetDownloadFilters();
  void SetDownloadEnabled(bool enabled);

  // The whole state under the branch's lock, for readers and writers of it.
  template <typename F>
  auto Read(F&& f) const {
    ScopedReadLock lock(mLock);
    return f(static_cast<const BranchState&>(mState));
  }
  template <typename F>
  auto Write(F&& f) {
    ScopedWriteLock lock(mLock);
    return f(mState);
  }

 private:
  mutable ReadWriteLock mLock;
  BranchState mState;
};

struct ServerBuild {
  void AddDepotId(uint64_t depot) { InsertSorted(depotIds, depot); }
  // An existing entry keeps its depot.
  void AddToDelete(uint64_t file, uint64_t depot) { toDelete.emplace(file, depot); }

  std::vector<uint64_t> depotIds;  // sorted
  std::unordered_map<uint64_t, uint64_t> toDelete;  // file -> depot
  BuildSpecification specification;
  std::string storageUrl;
};

struct ServerDepot {
  void AddFileId(uint64_t file) { InsertSorted(fileIds, file); }
  DepotSpecification ToDepotSpecification() const { return specification; }
  void SetDepotSpecification(const DepotSpecification& value) { specification = value; }

  DepotSpecification specification;
  std::vector<uint64_t> fileIds;  // sorted
  uint64_t propertiesId = 0;
  bool pendingInstall = false;
  bool markInstallCompletion = false;
  std::string basePath;  // '/' separators
};

struct ServerChunk {
  char sha[57] = {};
  uint64_t chunk_size = 0;
};

struct ServerFile {
  // Updates the chunk with that index or adds it. A digest that does not fit
  // leaves the chunk's digest empty.
  void AddChunk(uint32_t index, const char* sha, uint64_t size);
  void AddDownloadedChunk(uint32_t index) { InsertSorted(downloadedChunks, index); }
  FileSpecification ToFileSpecification() const { return specification; }
  void SetFileSpecification(const FileSpecification& value) { specification = value; }

  FileSpecification specification;
  std::unordered_map<uint32_t, ServerChunk> chunks;
  bool present = false;
  bool pendingInstall = false;
  uint32_t downloadedChunkCount = 0;
  std::vector<uint32_t> downloadedChunks;  // sorted
  std::string intermediatePath;
  uint64_t compressedSize = 0;
};

}  // namespace Rovanel
