// The private members the workers and the catalogue routines use. Most
// forward to one operation of the implementation, a store or a cache; the
// comments in ProductManager.h say which lock a caller holds around the
// record pointers handed out here.

#include <algorithm>
#include <cstring>
#include <string>

#include "ProductManager.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/FolderText.h"
#include "core/TextCopy.h"
#include "files/RVNFileInternal.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

// A file's path under a base folder: the base, a "/" when it has none at its
// end, then the file's relative path, with "/" for every "\".
std::string FilePathUnder(const std::string& base, const char* name) {
  // An empty base adds no "/", so the result is then just the relative name. The base's own
  // separators are converted too: "C:\games" with "bin\a.dat" becomes "C:/games/bin/a.dat", and a
  // base already ending in "\" doesn't get a second separator.
  std::string path = base;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path.push_back('/');
  path += name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// ---- catalogue records ----

Product* ProductManager::GetProduct(uint64_t product) { return mImpl->GetProduct(product); }

Product* ProductManager::AddProduct(uint64_t product) { return mImpl->AddProduct(product); }

void ProductManager::DeleteProduct(uint64_t product) { mImpl->DeleteProduct(product); }

Branch* ProductManager::GetBranch(uint64_t branch) { return mImpl->GetBranch(branch); }

// Takes no lock itself: the caller holds ProductsLock as writer, unlike DeleteBranchData, which
// leaves the locking to the implementation.
Branch* ProductManager::AddBranch(const BranchSpecification& branch, bool replace) {
  return mImpl->AddBranch(branch, replace);
}

// The branch leaves memory first and the install state is saved afterwards. The returned code is
// that of the save alone, so after a failure the branch is still gone from the catalogue.
EProductErrorCode ProductManager::DeleteBranchData(uint64_t branch, uint64_t product, TaskHandle task) {
  mImpl->DeleteBranchData(branch, product);
  return mImpl->SaveConfigInfo(task);
}

// An unknown branch is ignored without any report to the caller.
void ProductManager::ResetDownloadFilters(uint64_t branch) {
  if (Branch* record = mImpl->GetBranch(branch)) record->ResetDownloadFilters();
}

// False means either that the branch is unknown or that it has no diff against this build; callers
// that must tell the two apart look the branch up first.
bool ProductManager::HasDiffAgainstBuild(uint64_t branch, uint64_t build) {
  const Branch* record = mImpl->GetBranch(branch);
  return record != nullptr && record->HasDiffAgainstBuild(build);
}

bool ProductManager::BranchUserHasEncryptionKeys(uint64_t branch) { return mImpl->BranchUserHasEncryptionKeys(branch); }

// Takes no lock, because the pointer is only usable while the caller holds BuildsLock.
// GetBuildSpecification below fills a caller's object instead and so can lock by itself.
ServerBuild* ProductManager::GetBuild(uint64_t build) { return mImpl->GetBuild(build); }

bool ProductManager::GetBuildSpecification(uint64_t build, BuildSpecification& out) {
  ScopedReadLock lock(BuildsLock);
  return mImpl->GetBuildSpecification(build, out);
}

// Needs the writer lock even for a build that may already exist, since adding a new one puts it
// into the sorted list that lookups search.
ServerBuild* ProductManager::AddBuild(const BuildSpecification& build, const std::string& storageUrl, bool sort) {
  ScopedWriteLock lock(BuildsLock);
  return mImpl->AddBuild(build, storageUrl, sort);
}

// Empties only the build's list of deletions; the build record itself stays in the catalogue.
void ProductManager::RemoveDeleteList(uint64_t build) {
  ScopedWriteLock lock(BuildsLock);
  if (ServerBuild* record = mImpl->GetBuild(build)) record->toDelete.clear();
}

ServerDepot* ProductManager::GetDepot(uint64_t depot) { return mImpl->GetDepot(depot); }

// Both locks are needed: the build gives the order of its depots, and the depots say which files
// they list. They are taken in the catalogue's fixed order, builds before depots. If several
// depots list the file, the first in the build's order is returned.
ServerDepot* ProductManager::GetDepotForFile(uint64_t file, uint64_t build) {
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  const uint64_t depot = mImpl->FindDepotForFile(file, build);
  return depot != 0 ? mImpl->GetDepot(depot) : nullptr;
}

// The path is normalised before it is stored. It is passed on as C text, so anything after an
// embedded NUL would be dropped. The caller holds DepotsLock.
bool ProductManager::SetDepotBasePath(uint64_t depot, const std::string& path) {
  return mImpl->SetDepotBasePath(depot, NormalizedDirectoryPath(path.c_str()).c_str());
}

ServerFile* ProductManager::GetFile(uint64_t file) { return mImpl->GetFile(file); }

// Copies the record, so the caller can keep the result after releasing FilesLock, which it must
// hold during this call. For an unknown file, out is left as it was.
bool ProductManager::GetFileSpec(FileSpecification& out, uint64_t file) {
  const ServerFile* record = mImpl->GetFile(file);
  if (record == nullptr) return false;
  out = record->specification;
  return true;
}

bool ProductManager::GetDestinationServer(uint64_t product, uint64_t server, DestinationServer& out) {
  {
    // This block only checks that the product may use the server. Its end releases ProductsLock
    // before the server store is asked, as the store's data does not depend on the product record.
    ScopedReadLock lock(ProductsLock);
    const Product* record = mImpl->GetProduct(product);
    // A server the store knows is still refused when this product doesn't list it: with storageIds
    // 4 and 7, a request for 9 returns false without reaching the store.
    if (record == nullptr ||
        std::find(record->storageIds.begin(), record->storageIds.end(), server) == record->storageIds.end()) {
      return false;
    }
  }
  return mImpl->DestinationServers().GetDestinationServer(server, out);
}

void ProductManager::SetDependencyList(const std::vector<DependencySpecification>& list, bool replace) {
  mImpl->Dependencies().SetDependencyList(list, replace);
}

void ProductManager::SetDestinationServerList(const std::vector<DestinationServer>& list, bool replace) {
  mImpl->DestinationServers().SetDestinationServerList(list, replace);
}

// ---- file deltas ----

EProductErrorCode ProductManager::SetDiffList(const std::vector<uint64_t>& files, std::vector<ServerFileDelta>& deltas,
                                              TaskHandle task) {
  // The two lists are parallel, the delta at each index belonging to the file at the same index.
  // Three files with two deltas are refused before the store is touched, so a bad call leaves the
  // earlier deltas as they were.
  if (files.size() != deltas.size()) {
    return SetTaskErrorInfo(task, EProductErrorCode_InvalidInputParameter, 0, SourceFile_ProductManager, __LINE__,
                            "The delta list does not match its file list");
  }
  // The deltas go in by non-const reference, so callers should not count on their contents
  // afterwards.
  mImpl->FileDiffs().SetDiffList(files, deltas);
  return EProductErrorCode_Success;
}

bool ProductManager::GetFileDiff(uint64_t file, ServerFileDelta* out) {
  return out != nullptr && mImpl->FileDiffs().GetFileDiff(file, out);
}

void ProductManager::RemoveFileDiff(uint64_t file) { mImpl->FileDiffs().RemoveFileDiff(file); }

void ProductManager::DeleteBuildDiffs(uint64_t build) { mImpl->FileDiffs().DeleteBuildDiffs(build); }

void ProductManager::DeleteDepotDiffs(uint64_t depot) { mImpl->FileDiffs().DeleteDepotDiffs(depot); }

// ---- entitlements and content keys ----

void ProductManager::SetEntitlements(const std::vector<uint64_t>& ids) { mImpl->Entitlements().SetEntitlements(ids); }

void ProductManager::AddEntitledBranch(uint64_t product, uint64_t branch) {
  mImpl->Entitlements().AddEntitledBranch(product, branch);
}

// Both arrays must hold 32 bytes. The sizes in the parameter list are not enforced by the
// compiler, as the arguments arrive as plain pointers.
void ProductManager::AddEncryptionKey(uint64_t properties, const unsigned char key[32],
                                      const unsigned char counterStart[32]) {
  mImpl->Entitlements().AddEncryptionKey(properties, key, counterStart);
}

ServerEncryptionKey ProductManager::GetEncryptionDataFromPropertiesID(uint64_t properties) {
  return mImpl->Entitlements().GetEncryptionDataFromPropertiesID(properties);
}

// Starts from a depot, whose record leads to the properties identifier, hence DepotsLock. The
// lookup by properties identifier above reads only the entitlement cache and takes no catalogue
// lock.
ServerEncryptionKey ProductManager::GetEncryptionData(uint64_t depot) {
  ScopedReadLock lock(DepotsLock);
  return mImpl->GetEncryptionData(depot);
}

EProductErrorCode ProductManager::SaveEntitlementInfo(TaskHandle task) {
  return mImpl->Entitlements().Save(task, mImpl->ConfigurationFolder());
}

EProductErrorCode ProductManager::GetEntitlementDetails(TaskHandle task) {
  const EProductErrorCode mapped = InternalGetEntitlementMappings(task);
  // A failed request returns before the save, so this call does not write out entitlements after
  // an incomplete answer.
  if (mapped != EProductErrorCode_Success) return mapped;
  return SaveEntitlementInfo(task);
}

// ---- files, digests and the file-hash cache ----

void ProductManager::GetIntermediateDirectory(uint64_t depot, char* out, unsigned outSize, const char* suffix) {
  // On these early returns, and when the text does not fit, out is not written at all. Callers
  // therefore give it a known value, such as an empty string, beforehand.
  if (sInstance == nullptr || out == nullptr || suffix == nullptr || depot == 0) return;
  // No separator is added after the intermediate folder, so its text must already end with one.
  // Depot 42 with suffix "tmp" gives the folder followed by "42/tmp".
  const std::string text = mImpl->Intermediate().Get() + std::to_string(depot) + "/" + suffix;
  // Strictly less, to leave room for the terminating NUL: 20 characters need an outSize of at
  // least 21. A path that is too long is dropped, not cut, since a cut path would name another
  // place.
  if (text.size() < outSize) CopyTextBounded(text, out, outSize);
}

EProductErrorCode ProductManager::GetChunksCount(uint64_t file, unsigned& count, TaskHandle task) {
  // Returns before count is set, so count has a meaning only for the other results.
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  count = 0;
  if (file == 0) {
    return SetTaskErrorInfo(task, EProductErrorCode_InvalidInputParameter, 0, SourceFile_ProductManager, __LINE__,
                            nullptr);
  }
  ScopedReadLock lock(FilesLock);
  const ServerFile* record = mImpl->GetFile(file);
  if (record == nullptr) {
    return SetTaskErrorInfo(task, EProductErrorCode_CacheError, 0, SourceFile_ProductManager, __LINE__, nullptr);
  }
  count = static_cast<unsigned>(record->chunks.size());
  // An empty file has no chunks.
  if (record->specification.file_size == 0 || count > 0) return EProductErrorCode_Success;
  // The file has a size but its record holds no chunks, so the catalogue cannot answer yet.
  // Reporting success with a count of 0 would make it look like an empty file.
  return SetTaskErrorInfo(task, EProductErrorCode_CacheError, 0, SourceFile_ProductManager, __LINE__, nullptr);
}

// No lock is taken around the digest memo; that holds only because hashing steps run on the
// scheduler thread.
EProductErrorCode ProductManager::GetFileHash(const std::string& path, char* out, unsigned outSize, TaskHandle task,
                                              TaskTimer* timer) {
  return RVNFile::CalculateFileSHA(mImpl->DigestMemo(), path.c_str(), out, outSize, task, timer);
}

void ProductManager::GetChunkHash(const std::string& path, uint64_t lastWriteTime, uint32_t chunkIndex,
                                  const unsigned char* data, uint32_t size, char* out, unsigned outSize,
                                  char* keyBuffer, unsigned keyBufferSize, TaskTimer* timer) {
  RVNFile::CalculateChunkSHA(mImpl->DigestMemo(), path.c_str(), lastWriteTime, chunkIndex, data, size, out, outSize,
                             keyBuffer, keyBufferSize, timer);
}

EProductErrorCode ProductManager::CompareSHA(const std::string& path, const char* expected, TaskHandle task,
                                             TaskTimer* timer) {
  if (sInstance == nullptr) return EProductErrorCode_GenericFailure;
  // Zero-filled, so the text is terminated from the start, and its size also bounds the comparison
  // below.
  char computed[57] = {};
  const EProductErrorCode hashed = GetFileHash(path, computed, sizeof(computed), task, timer);
  if (hashed != EProductErrorCode_Success) return hashed;
  // Checked after hashing, so a file that cannot be read reports its own error rather than a
  // mismatch.
  if (expected == nullptr) return EProductErrorCode_HashMismatch;
  // The comparison is exact, including letter case: "ab12" and "AB12" are a mismatch.
  return std::strncmp(computed, expected, sizeof(computed)) == 0 ? EProductErrorCode_Success
                                                                 : EProductErrorCode_HashMismatch;
}

EProductErrorCode ProductManager::CompareFileSHA(const std::string& path, const std::string& expected,
                                                 TaskHandle task, TaskTimer* timer, bool hashWhenNotCached) {
  if (sInstance == nullptr) return EProductErrorCode_GenericFailure;
  // The cache's mutex is held for the whole comparison, including any hashing it does, so other
  // users of the cache wait until it ends.
  return mImpl->WithFileHashCache([&](FileHashCache& cache) {
    return cache.CompareFileSHA(path, task, timer, expected, hashWhenNotCached);
  });
}

EProductErrorCode ProductManager::CompareOpenFileSHA(int fd, const std::string& path, const std::string& expected,
                                                     TaskHandle task, TaskTimer* timer, bool hashWhenNotCached) {
  if (sInstance == nullptr) return EProductErrorCode_GenericFailure;
  return mImpl->WithFileHashCache([&](FileHashCache& cache) {
    return cache.CompareOpenFileSHA(fd, path, task, timer, expected, hashWhenNotCached);
  });
}

void ProductManager::AddFileSha(const std::string& path, uint64_t size, const std::string& digest) {
  if (sInstance == nullptr) return;
  mImpl->WithFileHashCache([&](FileHashCache& cache) {
    cache.AddFileSha(path, size, digest);
    return 0;
  });
}

void ProductManager::DeleteFileSha(const std::string& path) {
  if (sInstance == nullptr) return;
  mImpl->WithFileHashCache([&](FileHashCache& cache) {
    cache.DeleteFileSha(path);
    return 0;
  });
}

// Works in two steps: the paths are gathered under the catalogue locks, then the digests are
// removed under the cache's mutex. The locks are never held together here, so a long comparison in
// the cache cannot hold up catalogue writers through this call.
void ProductManager::DeleteFileSha(uint64_t depot, const char* baseFolder) {
  if (sInstance == nullptr || baseFolder == nullptr) return;
  std::vector<std::string> paths;
  {
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    const ServerDepot* record = mImpl->GetDepot(depot);
    if (record == nullptr) return;
    for (uint64_t fileId : record->fileIds) {
      // A file identifier without a record has no name to build a path from, so it is skipped and
      // the rest go on.
      if (const ServerFile* file = mImpl->GetFile(fileId)) {
        paths.push_back(FilePathUnder(baseFolder, file->specification.name));
      }
    }
  }
  // One hold of the mutex covers the whole depot, so no other cache user sees it half removed.
  mImpl->WithFileHashCache([&](FileHashCache& cache) {
    for (const std::string& path : paths) cache.DeleteFileSha(path);
    return 0;
  });
}

EProductErrorCode ProductManager::SaveFileHashConfigInfo(TaskHandle task) {
  if (sInstance == nullptr) return EProductErrorCode_GenericFailure;
  // Saving under the mutex keeps entries from changing while they are written.
  return mImpl->WithFileHashCache([&](FileHashCache& cache) { return cache.Save(task); });
}

}  // namespace Rovanel
