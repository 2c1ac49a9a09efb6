// The synchronous catalogue queries. Each answers from memory under reader
// locks and never writes past the capacity it is given. Lists copied out of
// the entitlement cache are taken under its lock and released before any
// catalogue lock, so the two are never held in the wrong order.

#include <algorithm>
#include <cstring>
#include <vector>

#include "ProductManager.h"
#include "core/Caught.h"
#include "catalogue/ProductManagerImpl.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

// A catalogue branch with an assigned build.
bool IsActive(const ProductManagerImpl& impl, uint64_t branchId) {
  // A branch the catalogue lacks counts as inactive, so an entitled identifier with no record is
  // left out of the active count without an error.
  const Branch* branch = impl.GetBranch(branchId);
  return branch != nullptr && branch->Build() != 0;
}

// The depots of a build in its order, skipping those the map lacks; the
// caller holds BuildsLock and DepotsLock. False as soon as one more depot
// would need a record past the capacity.
bool CopyDepotsLocked(const ProductManagerImpl& impl, const ServerBuild& build, DepotSpecification* out,
                      unsigned capacity, unsigned& copied) {
  // The counter is reset first and grows only with a written record, so after false it still tells
  // how many leading entries were filled. With two known depots and a capacity of 1, the first is
  // written, the second returns false and copied stays 1.
  copied = 0;
  for (uint64_t depotId : build.depotIds) {
    const ServerDepot* depot = impl.GetDepot(depotId);
    if (depot == nullptr) continue;
    // Tested after the missing-depot check, so a depot the map lacks cannot fail a full array. A
    // capacity of 0 returns before out is touched, which is what lets GetDepotList accept a null
    // array.
    if (copied >= capacity) return false;
    out[copied++] = depot->specification;
  }
  return true;
}

// Zero is a wildcard only on the record's side: have 0 matches anything, while have 2 with want 0
// is refused.
bool Matches(uint64_t have, uint64_t want) { return have == 0 || have == want; }
// The bit-mask form of the same rule: have 6 passes want 2 because one bit is shared, have 4 does
// not. A want of 0 shares no bit, so it finds only records whose own mask is 0.
bool SharesBits(uint64_t have, uint64_t want) { return have == 0 || (have & want) != 0; }

bool LaunchConfigMatches(const LaunchConfigSpecification& config, EDepotPlatform platform,
                         EDepotArchitecture architecture, EDepotRegion region) {
  // Platform and architecture must be equal as whole values, while the region needs just one
  // common bit. The casts to 32 bits come before the widening to 64, so a value with its top bit
  // set is not sign-extended and the two sides stay comparable.
  return Matches(static_cast<uint32_t>(config.platform), static_cast<uint32_t>(platform)) &&
         Matches(static_cast<uint32_t>(config.architecture), static_cast<uint32_t>(architecture)) &&
         SharesBits(config.reserved, static_cast<uint32_t>(region));
}

// The launch configurations a branch with an installed build lists, each
// once, in first-seen order. The caller holds ProductsLock.
std::vector<const LaunchConfigSpecification*> MatchingLaunchConfigs(const ProductManagerImpl& impl,
                                                                    const Product& product, EDepotPlatform platform,
                                                                    EDepotArchitecture architecture,
                                                                    EDepotRegion region) {
  // Identifiers are gathered over all branches before any is looked up, because branches may share
  // configurations. Lists {1, 3} and {2, 1} give 1, 3, 2; if the filter then drops 3, the result
  // is 1, 2.
  std::vector<uint64_t> ids;
  for (uint64_t branchId : product.branchIds) {
    Branch* branch = impl.GetBranch(branchId);
    // This reads CurrentBuild, not the assigned Build that IsActive reads: a branch that could be
    // downloaded but is not installed contributes nothing.
    if (branch == nullptr || branch->CurrentBuild() == 0) continue;
    for (uint64_t id : branch->GetLaunchConfigIds()) AppendUnique(ids, id);
  }
  std::vector<const LaunchConfigSpecification*> out;
  for (uint64_t id : ids) {
    // An identifier the product has no record for is dropped. The pointers collected here are the
    // product's own records, not copies, so the caller must keep ProductsLock while it works
    // through them.
    const LaunchConfigSpecification* config = product.GetLaunchConfig(id);
    if (config != nullptr && LaunchConfigMatches(*config, platform, architecture, region)) out.push_back(config);
  }
  return out;
}

// The caller holds ProductsLock, since the product's branch list is walked here. The
// installed-product queries use the result as a yes or no: a product is installed once one of its
// branches is.
size_t CountInstalledBranchesLocked(const ProductManagerImpl& impl, const Product& product) {
  size_t count = 0;
  for (uint64_t branchId : product.branchIds) {
    const Branch* branch = impl.GetBranch(branchId);
    if (branch != nullptr && branch->IsInstalled()) ++count;
  }
  return count;
}

}  // namespace

// ---- entitlements ----

bool ProductManager::IsEntitledToProduct(uint64_t product) {
  // The instance test must stay first, because the right-hand side goes through mImpl. With the
  // library not started the answer is simply false.
  return sInstance != nullptr && mImpl->Entitlements().IsEntitledToProduct(product);
}

bool ProductManager::IsEntitledToBranch(uint64_t branch, uint64_t product) {
  if (sInstance == nullptr) return false;
  // The cache takes the product first and the branch second, the reverse of this method's
  // parameters. Both are uint64_t, so swapping them would compile without a word.
  return mImpl->Entitlements().IsEntitledToBranch(mImpl->ProductOrDefault(product), branch);
}

unsigned ProductManager::GetUserProductsCount() {
  if (sInstance == nullptr) return 0;
  // Taken from the entitlement cache alone, so it can include products the catalogue has no record
  // of. GetUserProductsList wants room for those too.
  return static_cast<unsigned>(mImpl->Entitlements().EntitledProductCount());
}

bool ProductManager::GetUserProductsList(ProductSpecification* products, unsigned capacity) try {
  if (sInstance == nullptr || products == nullptr) return false;
  // The capacity is checked against the very copy the loop walks, so a change in the cache
  // meanwhile cannot push a write past the array.
  const std::vector<uint64_t> entitled = mImpl->Entitlements().GetEntitledProducts();
  if (capacity < entitled.size()) return false;
  ScopedReadLock lock(ProductsLock);
  for (size_t i = 0; i < entitled.size(); ++i) {
    const Product* product = mImpl->GetProduct(entitled[i]);
    if (product == nullptr) continue;  // the record is skipped, not compacted
    // Only the identifier and the name are written; the record's other fields keep what the caller
    // had in them, as do whole records at skipped positions. A caller that must tell those apart
    // has to clear the array first.
    products[i].id = product->specification.id;
    std::memcpy(products[i].name, product->specification.name, sizeof(products[i].name));
  }
  return true;
} catch (...) {
  LogCaught("Get User Products List");
  return false;
}

unsigned ProductManager::GetUserBranchCount(uint64_t product) {
  if (sInstance == nullptr) return 0;
  const uint64_t id = mImpl->ProductOrDefault(product);
  const EntitlementCache& cache = mImpl->Entitlements();
  // A product without entitlement gives 0, the same answer as an entitled product with no
  // branches.
  if (!cache.IsEntitledToProduct(id)) return 0;
  return static_cast<unsigned>(cache.EntitledBranchCount(id));
}

bool ProductManager::GetUserBranchList(BranchSpecification* branches, unsigned capacity, uint64_t product) try {
  if (sInstance == nullptr || branches == nullptr) return false;
  const uint64_t id = mImpl->ProductOrDefault(product);
  const EntitlementCache& cache = mImpl->Entitlements();
  if (!cache.IsEntitledToProduct(id)) return false;
  const std::vector<uint64_t> entitled = cache.GetEntitledBranches(id);
  if (capacity < entitled.size()) return false;
  for (size_t i = 0; i < entitled.size(); ++i) {
    const Branch* branch = mImpl->GetBranch(entitled[i]);
    // Unlike the product list, one branch missing from the catalogue fails the whole call. The
    // entries before it are already written by then, so false does not mean an untouched array.
    if (branch == nullptr) return false;
    branches[i] = branch->GetSpecification();
  }
  return true;
} catch (...) {
  LogCaught("Get User Branch List");
  return false;
}

unsigned ProductManager::GetUserActiveBranchCount(uint64_t product) try {
  if (sInstance == nullptr) return 0;
  const uint64_t id = mImpl->ProductOrDefault(product);
  const EntitlementCache& cache = mImpl->Entitlements();
  if (!cache.IsEntitledToProduct(id)) return 0;
  unsigned count = 0;
  // The loop walks a copy of the list, so the cache is not held while the branches are looked up.
  // The copy can throw on allocation, which the handler turns into a count of 0.
  for (uint64_t branch : cache.GetEntitledBranches(id)) {
    if (IsActive(*mImpl, branch)) ++count;
  }
  return count;
} catch (...) {
  LogCaught("Get User Active Branch Count");
  return 0;
}

bool ProductManager::GetUserActiveBranchList(BranchSpecification* branches, unsigned capacity,
                                             uint64_t product) try {
  if (sInstance == nullptr || branches == nullptr) return false;
  const uint64_t id = mImpl->ProductOrDefault(product);
  if (!mImpl->Entitlements().IsEntitledToProduct(id)) return false;
  // The count of the product asked for, not of the default one.
  if (capacity < GetUserActiveBranchCount(id)) return false;
  unsigned copied = 0;
  for (uint64_t branchId : mImpl->Entitlements().GetEntitledBranches(id)) {
    const Branch* branch = mImpl->GetBranch(branchId);
    if (branch == nullptr) continue;
    // One snapshot is both tested and handed out. Testing the live branch and copying it
    // afterwards could return a record whose build had become 0 in between.
    const BranchSpecification spec = branch->GetSpecification();
    if (spec.build == 0) continue;
    // Reaching this still ends in true: if a third branch turns active after the count, an array
    // of two is returned full and the third is left out.
    if (copied >= capacity) break;  // a branch became active since the count
    branches[copied++] = spec;
  }
  return true;
} catch (...) {
  LogCaught("Get User Active Branch List");
  return false;
}

// ---- installed content ----

unsigned ProductManager::GetInstalledBranchesCount(uint64_t product) {
  if (sInstance == nullptr) return 0;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  return record != nullptr ? static_cast<unsigned>(CountInstalledBranchesLocked(*mImpl, *record)) : 0;
}

bool ProductManager::GetInstalledBranchesList(BranchSpecification* branches, unsigned capacity, uint64_t product) {
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  // An unknown product has no installed branches, so this is success with nothing written, in line
  // with the 0 that GetInstalledBranchesCount gives.
  if (record == nullptr) return true;
  unsigned copied = 0;
  for (uint64_t branchId : record->branchIds) {
    const Branch* branch = mImpl->GetBranch(branchId);
    if (branch == nullptr || !branch->IsInstalled()) continue;
    // Checked only once there is a record to write, so a null array or a capacity of 0 is accepted
    // when nothing is installed. With two installed branches and room for one, the first is
    // written and the call returns false.
    if (copied >= capacity || branches == nullptr) return false;
    branches[copied++] = branch->GetSpecification();
  }
  return true;
}

unsigned ProductManager::GetInstalledProductsCount() {
  if (sInstance == nullptr) return 0;
  ScopedReadLock lock(ProductsLock);
  unsigned count = 0;
  for (const Product* product : mImpl->Products()) {
    // A product counts once however many of its branches are installed.
    if (CountInstalledBranchesLocked(*mImpl, *product) != 0) ++count;
  }
  return count;
}

bool ProductManager::GetInstalledProductsList(ProductSpecification* products, unsigned capacity) {
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(ProductsLock);
  unsigned copied = 0;
  for (const Product* product : mImpl->Products()) {
    if (CountInstalledBranchesLocked(*mImpl, *product) == 0) continue;
    // The number written is not reported. A caller sizes the array with GetInstalledProductsCount,
    // but that takes the lock separately, so the answer can change between the two calls and false
    // has to be handled.
    if (copied >= capacity || products == nullptr) return false;
    products[copied++] = product->specification;
  }
  return true;
}

// ---- products, branches, builds, depots and files ----

bool ProductManager::GetProductSpecification(ProductSpecification& product, uint64_t productId) {
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(productId));
  if (record == nullptr) return false;
  product = record->specification;
  return true;
}

bool ProductManager::GetBranchSpecification(uint64_t branch, BranchSpecification& out) {
  // Branch 0 is refused outright; there is no default to fall back on, as ProductOrDefault
  // provides for products.
  if (sInstance == nullptr || branch == 0) return false;
  const Branch* record = mImpl->GetBranch(branch);
  if (record == nullptr) return false;
  out = record->GetSpecification();
  return true;
}

bool ProductManager::GetDepotCount(uint64_t build, unsigned& count) {
  if (sInstance == nullptr) return false;
  // On a started library the count is written even on failure. An unknown build and a known build
  // without depots both give 0 and are both reported as a cache error.
  count = GetDepotCountForBuild(build);
  if (count > 0) return true;
  SetTaskErrorInfo(kNoTask, EProductErrorCode_CacheError, 0, SourceFile_ProductManager, __LINE__, nullptr);
  return false;
}

unsigned ProductManager::GetDepotCountForBuild(uint64_t build) {
  if (sInstance == nullptr) return 0;
  ScopedReadLock lock(BuildsLock);
  const ServerBuild* record = mImpl->GetBuild(build);
  // Counts the identifiers the build lists, including those the depot map lacks, so GetDepotList
  // may write fewer records than this says.
  return record != nullptr ? static_cast<unsigned>(record->depotIds.size()) : 0;
}

EProductErrorCode ProductManager::InternalGetDepotCount(uint64_t build, unsigned& count, TaskHandle task) {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  count = GetDepotCountForBuild(build);
  if (count > 0) return EProductErrorCode_Success;
  // The same failure as in GetDepotCount, but recorded against the caller's task instead of
  // kNoTask, with the code passed back as the result.
  return SetTaskErrorInfo(task, EProductErrorCode_CacheError, 0, SourceFile_ProductManager, __LINE__, nullptr);
}

bool ProductManager::GetDepotList(uint64_t build, DepotSpecification* depots, unsigned capacity) {
  if (sInstance == nullptr) return false;
  // Locks are taken as builds, then depots, then files throughout these queries. Taking two of
  // them the other way round elsewhere could deadlock once writers are waiting.
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depotsLock(DepotsLock);
  const ServerBuild* record = mImpl->GetBuild(build);
  if (record == nullptr) return false;
  unsigned copied = 0;
  if (!CopyDepotsLocked(*mImpl, *record, depots, depots != nullptr ? capacity : 0, copied)) return false;
  // A build whose listed depots are all absent from the map is reported as a failure, not as an
  // empty list.
  return copied > 0;
}

bool ProductManager::GetDepotUncompressedSize(uint64_t depot, uint64_t& size) {
  // Cleared before any test, so a failed call leaves 0 and not the caller's earlier value.
  size = 0;
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(DepotsLock);
  const ServerDepot* record = mImpl->GetDepot(depot);
  if (record == nullptr) return false;
  size = record->specification.size_on_disk;
  return true;
}

bool ProductManager::GetDepotCompressedSize(uint64_t depot, uint64_t& size) {
  size = 0;
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(DepotsLock);
  const ServerDepot* record = mImpl->GetDepot(depot);
  if (record == nullptr) return false;
  size = record->specification.download_size;
  return true;
}

uint64_t ProductManager::GetBranchUncompressedSize(const DownloadBranchParams& params) try {
  if (sInstance == nullptr) return 0;
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock files(FilesLock);
  const Branch* branch = mImpl->GetBranch(params.branch_id);
  if (branch == nullptr) return 0;
  const BranchSpecification spec = branch->GetSpecification();
  // A result of 0 covers many cases: library not started, unknown branch, download switched off,
  // no build, or no depot that passes the filters.
  if (!spec.download_enabled || spec.build == 0) return 0;
  const ServerBuild* build = mImpl->GetBuild(spec.build);
  if (build == nullptr || build->depotIds.empty()) return 0;
  // The locks are held already: the unlocked copy, not GetDepotList.
  std::vector<DepotSpecification> list(build->depotIds.size());
  unsigned copied = 0;
  // The result can be ignored because there is a slot for each listed identifier. Depots missing
  // from the map leave copied below the vector's size, which is why the sum runs to copied.
  CopyDepotsLocked(*mImpl, *build, list.data(), static_cast<unsigned>(list.size()), copied);
  uint64_t total = 0;
  for (unsigned i = 0; i < copied; ++i) {
    const DepotSpecification& depot = list[i];
    // A depot must pass all the filters to be added. For a Windows request, a depot of size 1 for
    // all platforms and a Windows depot of 10 give 11, while a Mac depot of 100 is left out.
    if (!Matches(static_cast<uint32_t>(depot.architecture), static_cast<uint32_t>(params.architecture))) continue;
    if (!Matches(static_cast<uint32_t>(depot.platform), static_cast<uint32_t>(params.platform))) continue;
    if (!SharesBits(depot.language, params.language)) continue;
    if (!SharesBits(static_cast<uint32_t>(depot.region), static_cast<uint32_t>(params.region))) continue;
    // Streaming content is added only when the caller asks for it through flag_a, and executable
    // content is left out while the branch is in preload.
    if (depot.depot_type == Content_Streaming && !params.flag_a) continue;
    if (depot.depot_type == Content_Executable && spec.preload) continue;
    total += depot.size_on_disk;
  }
  return total;
} catch (...) {
  LogCaught("Get Branch Uncompressed Size");
  return 0;
}

bool ProductManager::GetFileCount(uint64_t depot, unsigned& count) {
  count = 0;
  if (sInstance == nullptr || depot == 0) return false;
  ScopedReadLock lock(DepotsLock);
  const ServerDepot* record = mImpl->GetDepot(depot);
  if (record == nullptr) return false;
  count = static_cast<unsigned>(record->fileIds.size());
  return true;
}

bool ProductManager::GetFileList(FileSpecification* files, unsigned capacity, uint64_t depot) {
  if (sInstance == nullptr || depot == 0) return false;
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock filesLock(FilesLock);
  const ServerDepot* record = mImpl->GetDepot(depot);
  // A depot that is not in the map has no files to list and succeeds with nothing written, while
  // depot 0 has already failed above. GetFileCount differs: it fails for both.
  if (record == nullptr) return true;
  unsigned copied = 0;
  for (uint64_t fileId : record->fileIds) {
    const ServerFile* file = mImpl->GetFile(fileId);
    // A listed file without a record fails the call instead of being skipped as a missing depot
    // is. Whoever stores files must therefore make the depot's list and the file records visible
    // together.
    if (file == nullptr || copied >= capacity || files == nullptr) return false;
    files[copied++] = file->specification;
  }
  return true;
}

// ---- launch configurations, installer, dependencies ----

unsigned ProductManager::GetLaunchConfigCount(EDepotPlatform platform, EDepotArchitecture architecture,
                                              EDepotRegion region, uint64_t product) try {
  if (sInstance == nullptr) return 0;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  if (record == nullptr) return 0;
  // The list is built just to be measured, so that the count and GetLaunchConfigList share one
  // filter and cannot drift apart.
  return static_cast<unsigned>(MatchingLaunchConfigs(*mImpl, *record, platform, architecture, region).size());
} catch (...) {
  LogCaught("Get Launch Config Count");
  return 0;
}

bool ProductManager::GetLaunchConfigList(LaunchConfigSpecification** configs, unsigned capacity,
                                         EDepotPlatform platform, EDepotArchitecture architecture,
                                         EDepotRegion region, uint64_t product) try {
  if (sInstance == nullptr) return false;
  // Asking for no records succeeds before the product is even looked up, so true here says nothing
  // about whether it exists.
  if (configs == nullptr || capacity == 0) return true;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  if (record == nullptr) return false;
  unsigned written = 0;
  for (const LaunchConfigSpecification* config :
       MatchingLaunchConfigs(*mImpl, *record, platform, architecture, region)) {
    if (written >= capacity) return false;
    // The library's own record: the caller reads it and must not change it.
    configs[written++] = const_cast<LaunchConfigSpecification*>(config);
  }
  // False can mean an unknown product, no match, or too small an array; in the last case the
  // entries that fit were written. The pointers outlive the lock and are good only while the
  // product keeps those records.
  return written > 0;
} catch (...) {
  LogCaught("Get Launch Config List");
  return false;
}

bool ProductManager::GetInstaller(InstallerSpecification& installer, uint64_t product) {
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  if (record == nullptr) return false;
  installer = record->installer;
  return true;
}

unsigned ProductManager::GetDependenciesCount(EDepotPlatform platform, EDepotArchitecture architecture,
                                              uint64_t product) {
  if (sInstance == nullptr) return 0;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  if (record == nullptr) return 0;
  unsigned count = 0;
  for (uint64_t id : record->dependencyIds) {
    // Called without an output record, so this only asks whether the identifier matches.
    if (mImpl->Dependencies().Matches(id, platform, architecture)) ++count;
  }
  return count;
}

bool ProductManager::GetDependenciesList(DependencySpecification* dependencies, unsigned capacity,
                                         EDepotPlatform platform, EDepotArchitecture architecture,
                                         uint64_t product) {
  if (sInstance == nullptr) return false;
  ScopedReadLock lock(ProductsLock);
  const Product* record = mImpl->GetProduct(mImpl->ProductOrDefault(product));
  if (record == nullptr || record->dependencyIds.empty()) return false;
  unsigned copied = 0;
  for (uint64_t id : record->dependencyIds) {
    // The room is tested before the match, so a full array fails even if the remaining identifiers
    // would not match. With 7 and 8 matching and 9 not, the order 7, 8, 9 fails at a capacity of
    // 2, while 9, 7, 8 succeeds.
    if (copied >= capacity || dependencies == nullptr) return false;  // identifiers left unexamined
    if (mImpl->Dependencies().Matches(id, platform, architecture, &dependencies[copied])) ++copied;
  }
  return copied > 0;
}

}  // namespace Rovanel
