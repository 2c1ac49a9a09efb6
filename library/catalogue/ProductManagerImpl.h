#pragma once
// The product manager's private implementation: the in-memory catalogue, its
// side stores, the signed-in user's entitlements and the install-state pack.
//
// Locks, always in this order: ProductsLock, BuildsLock, DepotsLock,
// FilesLock, the branch-list lock, then one store's, the entitlement cache's
// or one branch's own lock. Where an operation takes no catalogue-wide lock,
// its caller holds the one that guards the store it touches (reader for
// lookups, writer for changes); pointers it returns are used only while that
// lock is held.
//
// Records taken out of their lists (a deleted product, its branches and
// builds, a deleted branch, replaced launch configurations) are retired, not
// freed: tasks and callers may still hold pointers to them. They are freed
// with the implementation at shutdown.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataCache.h"
#include "Records.h"
#include "catalogue/CatalogueRecords.h"
#include "catalogue/EntitlementCache.h"
#include "catalogue/SideStores.h"
#include "core/JsonBuffer.h"
#include "files/FileDigestMemo.h"
#include "files/FileHashCache.h"
#include "files/ServerEncryptionKey.h"
#include "tasks/CatalogueLocks.h"

namespace Rovanel {

class ProductManagerImpl {
 public:
  ProductManagerImpl();
  // Clears the catalogue under every lock, saves and empties the entitlement
  // cache, then frees the retired records.
  ~ProductManagerImpl();
  ProductManagerImpl(const ProductManagerImpl&) = delete;
  ProductManagerImpl& operator=(const ProductManagerImpl&) = delete;

  // ---- products (caller holds ProductsLock) ----
  // The existing record, null for 0, else a new one appended.
  Product* AddProduct(uint64_t id);
  Product* GetProduct(uint64_t id) const;
  const std::vector<Product*>& Products() const { return mProducts; }
  // Takes every catalogue lock as writer itself.
  void DeleteProduct(uint64_t id);
  // The product's old launch configurations give way to fresh ones.
  void ReplaceLaunchConfigs(Product& product, std::vector<LaunchConfigSpecification*> fresh);

  // ---- branches (each under the branch's own lock) ----
  // Under the branch-list lock as reader.
  Branch* GetBranch(uint64_t id) const;
  // Caller holds ProductsLock as writer.
  Branch* AddBranch(const BranchSpecification& specification, bool replace);
  // A branch read from the install state; destroyed when its product is
  // missing or the list already has its identifier. Caller holds ProductsLock.
  bool AddLoadedBranch(Branch* branch);
  // Takes ProductsLock and the branch-list lock as writer.
  void DeleteBranchData(uint64_t branch, uint64_t product);
  void SortBranches();
  // False for a branch not in the list.
  bool EnableBranchDownload(uint64_t branch, bool enabled);
  ReadWriteLock& BranchListLock() const { return mBranchListLock; }

  // ---- builds (caller holds BuildsLock) ----
  // A new build goes to its sorted place at once, so a build added twice
  // before the list is sorted is still found the second time.
  ServerBuild* AddBuild(const BuildSpecification& specification, const std::string& storageUrl, bool sort);
  ServerBuild* GetBuild(uint64_t id) const;
  bool GetBuildSpecification(uint64_t id, BuildSpecification& out) const;
  void SortBuilds();
  size_t BuildCount() const { return mBuilds.size(); }

  // ---- depots and files (caller holds DepotsLock / FilesLock) ----
  // Nothing for a build_id of 0 or a build of id 0; otherwise the build lists
  // the depot, and the map's entry for it is replaced by the one given.
  ServerDepot* AddOrUpdateDepot(const DepotSpecification& specification, ServerBuild* build);
  ServerDepot* GetDepot(uint64_t id) const;
  bool SetDepotBasePath(uint64_t depot, const char* path);
  // The first depot of the build, in its order, that lists the file; 0 when none.
  uint64_t FindDepotForFile(uint64_t file, uint64_t build) const;
  ServerFile* AddOrUpdateFile(uint64_t depot, uint64_t file, const char* sha, const char* name, uint64_t fileSize,
                              uint64_t chunkCount, bool modifiable, uint64_t compressedSize);
  ServerFile* GetFile(uint64_t id) const;
  // The map's entry for the file, made empty (null) when new; the caller
  // holds FilesLock as writer and puts a record there or erases it.
  ServerFile*& FileSlot(uint64_t id) { return mFiles[id]; }
  // Room for this many files in the file map (a hint; caller holds FilesLock).
  void ReserveFiles(size_t count);
  size_t DepotCount() const { return mDepots.size(); }
  size_t FileCount() const { return mFiles.size(); }

  // ---- content keys ----
  // Caller holds DepotsLock as reader. Empty for an unknown depot or one
  // without a properties identifier.
  ServerEncryptionKey GetEncryptionData(uint64_t depot) const;
  // Takes BuildsLock and DepotsLock as reader.
  bool BranchUserHasEncryptionKeys(uint64_t branch) const;

  // ---- stores ----
  DependencyStore& Dependencies() { return mDependencies; }
  const DependencyStore& Dependencies() const { return mDependencies; }
  FileDiffStore& FileDiffs() { return mFileDiffs; }
  const FileDiffStore& FileDiffs() const { return mFileDiffs; }
  DestinationServerStore& DestinationServers() { return mDestinationServers; }
  EntitlementCache& Entitlements() { return mEntitlements; }
  const EntitlementCache& Entitlements() const { return mEntitlements; }
  IntermediateFolder& Intermediate() { return mIntermediate; }

  // ---- install state ----
  // The pack becomes folder + "rvnprod.dch" under the machine-bound keys;
  // the older file is folder + "rvnprod.dat". folder ends with "/".
  void SetConfigurationFolder(const std::string& folder);
  std::string ConfigurationFolder() const;
  RVNFile::DataCache& InstallStatePack() { return mPack; }
  // Every product's document into the pack; errors recorded on the task. A
  // document whose text this catalogue already wrote into the pack is left
  // as it is there (the pack's content is the same), so a save after a
  // change of one product compresses only that product's document.
  EProductErrorCode SaveConfigInfo(TaskHandle task);
  // Every document of the pack into the catalogue; 0 when each entry was
  // read, else the code of the first failure (a damaged entry is skipped and
  // the others are still read).
  EProductErrorCode LoadConfigInfo();
  // The older single-file form; nothing happens when it is missing, damaged
  // or of another version.
  void LoadOldConfigInfo();
  // The older file's "data" object.
  void ReadCatalogueJson(const JsonValue& data, int version);

  // Empties every list and map (under every lock as writer); records are freed.
  void ClearCatalogue();

  // ---- the product manager's own settings ----
  uint64_t DefaultProductId() const { return mDefaultProduct.load(); }
  void SetDefaultProductId(uint64_t id) { mDefaultProduct.store(id); }
  // 0 becomes the default product.
  uint64_t ProductOrDefault(uint64_t id) const { return id != 0 ? id : DefaultProductId(); }
  bool ServerLogging() const { return mServerLogging.load(); }
  void SetServerLogging(bool enabled) { mServerLogging.store(enabled); }

  // ---- digests of files ----
  // Used by the file-hashing steps on the scheduler thread only.
  FileDigestMemo& DigestMemo() { return mDigestMemo; }
  // The file-hash cache under its mutex for the length of f: tasks compare
  // files on the scheduler thread while a caller may delete staged files.
  template <typename F>
  auto WithFileHashCache(F&& f) {
    std::lock_guard<std::mutex> lock(mFileHashMutex);
    return f(mFileHashCache);
  }

 private:
  void ClearLocked();
  void RemoveBuildLocked(uint64_t id);
  void Retire(Product* product);
  void Retire(Branch* branch);
  void Retire(ServerBuild* build);
  void DestroyDepotAndFiles(uint64_t depot);
  // Position of the branch in the sorted list, or the list size.
  size_t FindBranchLocked(uint64_t id) const;

  std::vector<Product*> mProducts;
  std::vector<ServerBuild*> mBuilds;  // sorted by identifier when looked up
  std::unordered_map<uint64_t, ServerDepot*> mDepots;
  std::unordered_map<uint64_t, ServerFile*> mFiles;
  DependencyStore mDependencies;
  FileDiffStore mFileDiffs;
  DestinationServerStore mDestinationServers;
  mutable std::mutex mFolderMutex;
  std::string mConfigFolder;
  IntermediateFolder mIntermediate;
  EntitlementCache mEntitlements;
  RVNFile::DataCache mPack;
  // SHA-256 of each text this catalogue wrote into the pack (with its NUL).
  std::mutex mSavedMutex;
  std::unordered_map<uint64_t, std::array<unsigned char, 32>> mSavedDigests;
  std::atomic<uint64_t> mDefaultProduct{0};
  std::atomic<bool> mServerLogging{true};
  FileDigestMemo mDigestMemo;
  std::mutex mFileHashMutex;
  FileHashCache mFileHashCache;
  mutable ReadWriteLock mBranchListLock;
  std::vector<Branch*> mBranches;  // sorted by identifier

  std::mutex mRetiredMutex;
  std::vector<Product*> mRetiredProducts;
  std::vector<Branch*> mRetiredBranches;
  std::vector<ServerBuild*> mRetiredBuilds;
  std::vector<LaunchConfigSpecification*> mRetiredLaunchConfigs;
};

}  // namespace Rovanel
