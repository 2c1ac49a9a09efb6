/*
 * Holds the catalogue in memory: products refer to branches, branches to builds, builds to depots
 * and depots to files, all by identifier, while the lists and maps here own the objects. Branches
 * and builds are kept sorted for binary search; depots and files sit in hash maps. Except for the
 * branch list, which has its own lock, the add and get methods rely on the caller to hold the
 * matching lock. Where several are taken the order is products, builds, depots, files, branch
 * list. Deleted products, branches and builds are parked until the destructor, while depots and
 * files are freed at once.
 */
#include "core/Caught.h"
#include "catalogue/ProductManagerImpl.h"

#include <algorithm>
#include <cstring>

#include "core/Allocator.h"
#include "core/LaunchConfigAccess.h"
#include "core/TextCopy.h"
#include "files/LocalFileKeys.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

// For records made with LibNew. The list is emptied too, so that no freed pointer can be found
// later; the caller keeps other threads out.
template <typename T>
void DestroyAll(std::vector<T*>& records) {
  for (T* record : records) LibDelete(record);
  records.clear();
}

template <typename T>
void DestroyAll(std::unordered_map<uint64_t, T*>& records) {
  for (auto& entry : records) LibDelete(entry.second);
  records.clear();
}

// Compares a build with a bare identifier, as lower_bound needs. It gives right answers only while
// mBuilds is sorted.
bool BuildBefore(const ServerBuild* build, uint64_t id) { return build->specification.id < id; }

}  // namespace

// The pack starts without a file name or keys; SetConfigurationFolder supplies both.
ProductManagerImpl::ProductManagerImpl() : mFileDiffs(*this), mPack("", &ReportDataCacheError) {}

// The inner block ends before the members are destroyed, which matters because mBranchListLock is
// itself a member. Retired records go last, under their own mutex.
ProductManagerImpl::~ProductManagerImpl() {
  {
    ScopedWriteLock products(ProductsLock);
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    ScopedWriteLock branches(mBranchListLock);
    ClearLocked();
    mEntitlements.SaveAndClear();
  }
  std::lock_guard<std::mutex> lock(mRetiredMutex);
  DestroyAll(mRetiredProducts);
  DestroyAll(mRetiredBranches);
  DestroyAll(mRetiredBuilds);
  for (LaunchConfigSpecification* config : mRetiredLaunchConfigs) LaunchConfigAccess::Destroy(config);
  mRetiredLaunchConfigs.clear();
}

// Frees the live records at once instead of retiring them, so pointers obtained earlier are dead
// afterwards. Retired records and entitlements are left alone.
void ProductManagerImpl::ClearCatalogue() {
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  ScopedWriteLock files(FilesLock);
  ScopedWriteLock branches(mBranchListLock);
  ClearLocked();
}

// The caller holds all five locks as writer; both callers take them in the same order.
void ProductManagerImpl::ClearLocked() {
  DestroyAll(mProducts);
  DestroyAll(mBranches);
  DestroyAll(mBuilds);
  DestroyAll(mDepots);
  DestroyAll(mFiles);
  mDependencies.Clear();
  mFileDiffs.Clear();
  mDestinationServers.Clear();
}

// The destructor frees both the live and the retired lists, so a record must be in only one of
// them; callers erase it from the live list first. The mutex is taken inside the catalogue locks,
// never around them.
void ProductManagerImpl::Retire(Product* product) {
  std::lock_guard<std::mutex> lock(mRetiredMutex);
  mRetiredProducts.push_back(product);
}

void ProductManagerImpl::Retire(Branch* branch) {
  std::lock_guard<std::mutex> lock(mRetiredMutex);
  mRetiredBranches.push_back(branch);
}

void ProductManagerImpl::Retire(ServerBuild* build) {
  std::lock_guard<std::mutex> lock(mRetiredMutex);
  mRetiredBuilds.push_back(build);
}

// ---- products ----

Product* ProductManagerImpl::AddProduct(uint64_t id) {
  // Identifier 0 stands for no product, so it cannot be added. A known identifier gives back the
  // existing object with its contents untouched.
  if (id == 0) return nullptr;
  if (Product* existing = GetProduct(id)) return existing;
  Product* product = LibNew<Product>(id);
  if (product == nullptr) return nullptr;
  try {
    // Growing the list can throw; the new object is not owned by any list yet and is freed here.
    mProducts.push_back(product);
  } catch (...) {
    LogCaught("Add Product");
    LibDelete(product);
    return nullptr;
  }
  return product;
}

// Products are kept in order of arrival, not sorted, hence the walk. The caller holds
// ProductsLock, as this takes no lock itself.
Product* ProductManagerImpl::GetProduct(uint64_t id) const {
  for (Product* product : mProducts) {
    if (product->Id() == id) return product;
  }
  return nullptr;
}

// Takes over the fresh configurations. The old ones are parked first, so pointers handed out
// earlier stay valid, and if that step throws the product still has its old list.
void ProductManagerImpl::ReplaceLaunchConfigs(Product& product, std::vector<LaunchConfigSpecification*> fresh) {
  {
    std::lock_guard<std::mutex> lock(mRetiredMutex);
    mRetiredLaunchConfigs.insert(mRetiredLaunchConfigs.end(), product.launchConfigs.begin(),
                                 product.launchConfigs.end());
  }
  product.launchConfigs = std::move(fresh);
}

// Removes the branches with the builds they name, then any build left that carries the product's
// identifier. For a branch with build 100 and current build 99, both go in the first pass and a
// further build 110 in the second.
void ProductManagerImpl::DeleteProduct(uint64_t id) {
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  ScopedWriteLock files(FilesLock);
  ScopedWriteLock branches(mBranchListLock);
  auto found = std::find_if(mProducts.begin(), mProducts.end(), [&](Product* p) { return p->Id() == id; });
  if (found == mProducts.end()) return;
  Product* product = *found;
  for (uint64_t branchId : product->branchIds) {
    // Searched again for each branch because every erase shifts the positions. GetBranch would not
    // do here: it locks the list this method already holds as writer.
    size_t at = FindBranchLocked(branchId);
    if (at == mBranches.size()) continue;
    Branch* branch = mBranches[at];
    const BranchSpecification spec = branch->GetSpecification();
    if (spec.build != 0) RemoveBuildLocked(spec.build);
    // May be the same build as the line before; the second call then finds nothing and returns.
    if (spec.current_build_id != 0) RemoveBuildLocked(spec.current_build_id);
    mBranches.erase(mBranches.begin() + static_cast<std::ptrdiff_t>(at));
    Retire(branch);
  }
  // Identifiers are collected first because RemoveBuildLocked erases from mBuilds, which would
  // break a loop running over it.
  std::vector<uint64_t> owned;
  for (ServerBuild* build : mBuilds) {
    if (build->specification.product_id == id) owned.push_back(build->specification.id);
  }
  for (uint64_t build : owned) RemoveBuildLocked(build);
  // The position found at the top is still good, since nothing in between changes mProducts.
  mProducts.erase(found);
  Retire(product);
}

// ---- branches ----

size_t ProductManagerImpl::FindBranchLocked(uint64_t id) const {
  auto at = std::lower_bound(mBranches.begin(), mBranches.end(), id,
                             [](const Branch* branch, uint64_t value) { return branch->Id() < value; });
  if (at != mBranches.end() && (*at)->Id() == id) return static_cast<size_t>(at - mBranches.begin());
  return mBranches.size();
}

// The lock covers only the search. The pointer may be used after it, because deleted branches are
// retired rather than freed; only clearing the catalogue or the destructor ends it.
Branch* ProductManagerImpl::GetBranch(uint64_t id) const {
  ScopedReadLock lock(mBranchListLock);
  size_t at = FindBranchLocked(id);
  return at < mBranches.size() ? mBranches[at] : nullptr;
}

namespace {

// Inserts at the branch's sorted place; the caller holds the list's lock as writer.
bool InsertBranch(std::vector<Branch*>& list, Branch* branch) {
  // Does not look for a duplicate; both callers have checked with GetBranch. Inserting 15 between
  // 10 and 20 puts it at index 1.
  const uint64_t id = branch->Id();
  auto at = std::lower_bound(list.begin(), list.end(), id,
                             [](const Branch* b, uint64_t value) { return b->Id() < value; });
  try {
    list.insert(at, branch);
  } catch (...) {
    LogCaught("Insert Branch");
    return false;
  }
  return true;
}

}  // namespace

// The caller holds ProductsLock as writer. That also keeps two adders apart, because the check for
// an existing branch and the insertion take mBranchListLock separately.
Branch* ProductManagerImpl::AddBranch(const BranchSpecification& specification, bool replace) {
  Product* product = GetProduct(specification.project);
  if (product == nullptr) return nullptr;
  if (Branch* existing = GetBranch(specification.id)) {
    // Without replace, an existing branch keeps its specification and the given one is ignored.
    if (replace) existing->SetSpecification(specification);
    SortBranches();
    return existing;
  }
  Branch* branch = LibNew<Branch>(specification);
  if (branch == nullptr) return nullptr;
  {
    // The block releases the lock before SortBranches, which takes the same one as writer.
    ScopedWriteLock lock(mBranchListLock);
    if (!InsertBranch(mBranches, branch)) {
      // The branch was never in the list, so nobody else can hold it and it is freed rather than
      // retired.
      LibDelete(branch);
      return nullptr;
    }
    product->AddBranchId(specification.id);
  }
  SortBranches();
  return branch;
}

// Takes ownership whatever the outcome: on false the branch has been freed and the caller must not
// touch it. A branch already in the catalogue wins over the loaded one.
bool ProductManagerImpl::AddLoadedBranch(Branch* branch) {
  if (branch == nullptr) return false;
  const BranchSpecification spec = branch->GetSpecification();
  Product* product = GetProduct(spec.project);
  if (product == nullptr || GetBranch(spec.id) != nullptr) {
    LibDelete(branch);
    return false;
  }
  ScopedWriteLock lock(mBranchListLock);
  if (!InsertBranch(mBranches, branch)) {
    LibDelete(branch);
    return false;
  }
  product->AddBranchId(spec.id);
  return true;
}

// Removes only the branch and its product's link to it; unlike DeleteProduct, it leaves the
// builds. An unknown product does not stop the branch from being deleted.
void ProductManagerImpl::DeleteBranchData(uint64_t branchId, uint64_t productId) {
  ScopedWriteLock products(ProductsLock);
  ScopedWriteLock branches(mBranchListLock);
  if (Product* product = GetProduct(productId)) product->RemoveBranchId(branchId);
  size_t at = FindBranchLocked(branchId);
  if (at == mBranches.size()) return;
  Branch* branch = mBranches[at];
  mBranches.erase(mBranches.begin() + static_cast<std::ptrdiff_t>(at));
  Retire(branch);
}

// Must be called without mBranchListLock, which it takes as writer.
void ProductManagerImpl::SortBranches() {
  ScopedWriteLock lock(mBranchListLock);
  // Each identifier is read once under its branch's lock; the list is mostly sorted already.
  std::vector<std::pair<uint64_t, Branch*>> keyed;
  keyed.reserve(mBranches.size());
  for (Branch* branch : mBranches) keyed.emplace_back(branch->Id(), branch);
  auto byId = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(keyed.begin(), keyed.end(), byId)) return;
  std::stable_sort(keyed.begin(), keyed.end(), byId);
  // Only pointers are rearranged and the size stays the same, so this step allocates nothing and
  // cannot fail halfway.
  for (size_t i = 0; i < keyed.size(); ++i) mBranches[i] = keyed[i].second;
}

bool ProductManagerImpl::EnableBranchDownload(uint64_t branchId, bool enabled) {
  Branch* branch = GetBranch(branchId);
  if (branch == nullptr) return false;
  branch->SetDownloadEnabled(enabled);
  return true;
}

// ---- builds ----

ServerBuild* ProductManagerImpl::AddBuild(const BuildSpecification& specification, const std::string& storageUrl,
                                          bool sort) {
  // The caller holds BuildsLock as writer. Identifier 0 is refused because branches use 0 for no
  // build.
  if (specification.id == 0) return nullptr;
  if (ServerBuild* existing = GetBuild(specification.id)) {
    existing->specification = specification;
    // An empty address keeps the one already known. The build's depots and delete list are not
    // touched by an update either.
    if (!storageUrl.empty()) existing->storageUrl = storageUrl;
    if (sort) SortBuilds();
    return existing;
  }
  ServerBuild* build = LibNew<ServerBuild>();
  if (build == nullptr) return nullptr;
  try {
    build->specification = specification;
    build->storageUrl = storageUrl;
    // Inserted at its sorted place, so GetBuild can find it even when the caller passed false for
    // sort.
    mBuilds.insert(std::lower_bound(mBuilds.begin(), mBuilds.end(), specification.id, BuildBefore), build);
  } catch (...) {
    LogCaught("Add Build");
    LibDelete(build);
    return nullptr;
  }
  if (sort) SortBuilds();
  return build;
}

ServerBuild* ProductManagerImpl::GetBuild(uint64_t id) const {
  auto at = std::lower_bound(mBuilds.begin(), mBuilds.end(), id, BuildBefore);
  // The end is tested first: for an identifier above all others there is no element to read.
  return at != mBuilds.end() && (*at)->specification.id == id ? *at : nullptr;
}

bool ProductManagerImpl::GetBuildSpecification(uint64_t id, BuildSpecification& out) const {
  const ServerBuild* build = GetBuild(id);
  if (build == nullptr) return false;
  // A copy, usable after BuildsLock is released. On false the caller's object is unchanged.
  out = build->specification;
  return true;
}

void ProductManagerImpl::SortBuilds() {
  auto byId = [](const ServerBuild* a, const ServerBuild* b) { return a->specification.id < b->specification.id; };
  if (!std::is_sorted(mBuilds.begin(), mBuilds.end(), byId)) std::stable_sort(mBuilds.begin(), mBuilds.end(), byId);
}

// Needs DepotsLock and FilesLock as writer. Depots and files are freed immediately, so pointers to
// them are good only while the matching lock is held.
void ProductManagerImpl::DestroyDepotAndFiles(uint64_t depotId) {
  auto depot = mDepots.find(depotId);
  if (depot == mDepots.end()) return;
  for (uint64_t fileId : depot->second->fileIds) {
    auto file = mFiles.find(fileId);
    // The file may already be gone, for instance when an earlier depot listed it too.
    if (file == mFiles.end()) continue;
    LibDelete(file->second);
    mFiles.erase(file);
  }
  LibDelete(depot->second);
  mDepots.erase(depot);
}

void ProductManagerImpl::RemoveBuildLocked(uint64_t id) {
  auto at = std::lower_bound(mBuilds.begin(), mBuilds.end(), id, BuildBefore);
  if (at == mBuilds.end() || (*at)->specification.id != id) return;
  ServerBuild* build = *at;
  for (uint64_t depot : build->depotIds) DestroyDepotAndFiles(depot);
  // The retired build lives on, so its list is emptied rather than left naming depots that no
  // longer exist.
  build->depotIds.clear();
  mBuilds.erase(at);
  Retire(build);
}

// ---- depots and files ----

ServerDepot* ProductManagerImpl::AddOrUpdateDepot(const DepotSpecification& specification, ServerBuild* build) {
  if (specification.build_id == 0 || build == nullptr || build->specification.id == 0) return nullptr;
  try {
    // Done before the lookup, so that a depot already known is also linked to this build.
    build->AddDepotId(specification.id);
    auto found = mDepots.find(specification.id);
    if (found != mDepots.end()) {
      // Only the specification is replaced; base path, properties identifier and file list survive
      // an update.
      found->second->specification = specification;
      return found->second;
    }
    ServerDepot* depot = LibNew<ServerDepot>();
    if (depot == nullptr) return nullptr;
    depot->specification = specification;
    try {
      mDepots.emplace(specification.id, depot);
    } catch (...) {
      LibDelete(depot);
      // Thrown on to the outer handler, which logs it and returns null.
      throw;
    }
    return depot;
  } catch (...) {
    LogCaught("Add Or Update Depot");
    return nullptr;
  }
}

ServerDepot* ProductManagerImpl::GetDepot(uint64_t id) const {
  auto found = mDepots.find(id);
  return found != mDepots.end() ? found->second : nullptr;
}

bool ProductManagerImpl::SetDepotBasePath(uint64_t depotId, const char* path) {
  if (path == nullptr || path[0] == '\0' || depotId == 0) return false;
  ServerDepot* depot = GetDepot(depotId);
  if (depot == nullptr) return false;
  std::string text(path);
  // Stored with forward slashes: C:\Games\A becomes C:/Games/A. No closing slash is added.
  std::replace(text.begin(), text.end(), '\\', '/');
  depot->basePath = std::move(text);
  return true;
}

// Needs BuildsLock and DepotsLock at least as reader. 0 means that no depot of the build lists the
// file: if depot 41 lists 4001 only, 4001 gives 41 and 4002 gives 0.
uint64_t ProductManagerImpl::FindDepotForFile(uint64_t file, uint64_t buildId) const {
  const ServerBuild* build = GetBuild(buildId);
  if (build == nullptr) return 0;
  for (uint64_t depotId : build->depotIds) {
    const ServerDepot* depot = GetDepot(depotId);
    // The binary search depends on the file list being sorted.
    if (depot != nullptr && std::binary_search(depot->fileIds.begin(), depot->fileIds.end(), file)) return depotId;
  }
  return 0;
}

ServerFile* ProductManagerImpl::AddOrUpdateFile(uint64_t depotId, uint64_t fileId, const char* sha, const char* name,
                                                uint64_t fileSize, uint64_t chunkCount, bool modifiable,
                                                uint64_t compressedSize) {
  FileSpecification spec;
  // Texts too long for their field are cut rather than refused.
  CopyTextBounded(spec.name, BoundedText(name, sizeof spec.name), TextOverflow::Cut);
  CopyTextBounded(spec.sha, BoundedText(sha, sizeof spec.sha), TextOverflow::Cut);
  spec.file_size = fileSize;
  spec.file_id = fileId;
  spec.chunk_count = chunkCount;
  spec.modifiable = modifiable;
  try {
    // An unknown depot is not an error; the file is then kept without being listed anywhere.
    if (ServerDepot* depot = GetDepot(depotId)) depot->AddFileId(fileId);
    auto [slot, added] = mFiles.try_emplace(fileId, nullptr);
    if (added) {
      slot->second = LibNew<ServerFile>();
      if (slot->second == nullptr) {
        // The slot was added with a null pointer. Left behind, it would make the next update treat
        // the file as existing and write through null.
        mFiles.erase(slot);
        return nullptr;
      }
    }
    ServerFile* file = slot->second;
    // An existing record is reused, so its downloaded chunks stay marked.
    file->specification = spec;
    file->compressedSize = compressedSize;
    return file;
  } catch (...) {
    LogCaught("Add Or Update File");
    return nullptr;
  }
}

void ProductManagerImpl::ReserveFiles(size_t count) {
  try {
    // Spares the map repeated growth while many files are read.
    mFiles.reserve(count);
  } catch (...) {
    LogCaught("Reserve Files");
    // Only a hint.
  }
}

ServerFile* ProductManagerImpl::GetFile(uint64_t id) const {
  auto found = mFiles.find(id);
  return found != mFiles.end() ? found->second : nullptr;
}

// ---- content keys ----

ServerEncryptionKey ProductManagerImpl::GetEncryptionData(uint64_t depotId) const {
  const ServerDepot* depot = GetDepot(depotId);
  // An unknown depot and one without a properties identifier both give a default-made key, not an
  // error.
  if (depot == nullptr || depot->propertiesId == 0) return ServerEncryptionKey();
  return mEntitlements.GetEncryptionDataFromPropertiesID(depot->propertiesId);
}

// Takes its locks itself, so the caller must not hold BuildsLock or DepotsLock as writer.
bool ProductManagerImpl::BranchUserHasEncryptionKeys(uint64_t branchId) const {
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  const Branch* branch = GetBranch(branchId);
  if (branch == nullptr) return false;
  const ServerBuild* build = GetBuild(branch->Build());
  // A build without depots answers false; otherwise the loop would pass with nothing checked.
  if (build == nullptr || build->depotIds.empty()) return false;
  for (uint64_t depotId : build->depotIds) {
    const ServerDepot* depot = GetDepot(depotId);
    if (depot == nullptr) return false;
    // Unencrypted depots need no key, so a build made up of them alone answers true.
    if (depot->specification.encryption_type == Encryption_None) continue;
    if (!mEntitlements.HasEncryptionKey(depot->propertiesId)) return false;
  }
  return true;
}

// ---- install-state location ----

void ProductManagerImpl::SetConfigurationFolder(const std::string& folder) {
  unsigned char key[32], counterStart[32];
  DeriveCacheKey(key, counterStart);
  {
    std::lock_guard<std::mutex> saved(mSavedMutex);
    // The digests belong to what was saved in the previous folder; kept, they could make a save
    // pass over documents the new pack lacks. The block ends first so that the two mutexes are
    // never held together.
    mSavedDigests.clear();
  }
  std::lock_guard<std::mutex> lock(mFolderMutex);
  mConfigFolder = folder;
  // The name is appended as it is, so the folder must end in a slash: /data/ gives
  // /data/rvnprod.dch.
  const std::string pack = folder + "rvnprod.dch";
  mPack.SetDataCacheFileName(pack.c_str());
  mPack.SetKeys(key, counterStart);
  std::memset(key, 0, sizeof key);
}

std::string ProductManagerImpl::ConfigurationFolder() const {
  std::lock_guard<std::mutex> lock(mFolderMutex);
  // Returns a copy made under the mutex, so a later change of folder does not affect the caller.
  return mConfigFolder;
}

}  // namespace Rovanel
