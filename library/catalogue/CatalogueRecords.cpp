/*
 * Implements the lookups and updates of the catalogue's records. The Branch methods hand a lambda
 * to Read or Write, so each holds the branch's lock for that one call and returns copies. Values
 * from two separate calls can therefore belong to different states; a caller that needs them to
 * agree should fetch them in a single Read. The other records are changed here without taking a
 * lock.
 */
#include "catalogue/CatalogueRecords.h"

#include <cstring>
#include <iterator>

#include "core/LaunchConfigAccess.h"
#include "core/TextCopy.h"

namespace Rovanel {

Product::Product(uint64_t id) { specification.id = id; }

Product::~Product() {
  for (LaunchConfigSpecification* config : launchConfigs) LaunchConfigAccess::Destroy(config);
}

// Scans from the front because the list is in reading order, not sorted by id. Null entries are
// skipped, and an unknown id gives null.
LaunchConfigSpecification* Product::GetLaunchConfig(uint64_t id) const {
  for (LaunchConfigSpecification* config : launchConfigs) {
    if (config != nullptr && config->id == id) return config;
  }
  return nullptr;
}

// Relies on branchIds being sorted. The equality test protects the neighbour: removing 20 from
// {10, 30} lands on 30, which must stay.
void Product::RemoveBranchId(uint64_t branch) {
  auto at = std::lower_bound(branchIds.begin(), branchIds.end(), branch);
  if (at != branchIds.end() && *at == branch) branchIds.erase(at);
}

// Needs no lock, as no other thread can reach the branch while it is being constructed.
Branch::Branch(const BranchSpecification& specification) { mState.specification = specification; }

uint64_t Branch::Id() const {
  return Read([](const BranchState& s) { return s.specification.id; });
}

uint64_t Branch::Build() const {
  return Read([](const BranchState& s) { return s.specification.build; });
}

uint64_t Branch::CurrentBuild() const {
  return Read([](const BranchState& s) { return s.specification.current_build_id; });
}

uint64_t Branch::Project() const {
  return Read([](const BranchState& s) { return s.specification.project; });
}

BranchSpecification Branch::GetSpecification() const {
  return Read([](const BranchState& s) { return s.specification; });
}

void Branch::SetSpecification(const BranchSpecification& specification) {
  Write([&](BranchState& s) { s.specification = specification; });
}

bool Branch::HasDiffAgainstBuild(uint64_t build) const {
  return Read([&](const BranchState& s) {
    return std::find(s.diffBuilds.begin(), s.diffBuilds.end(), build) != s.diffBuilds.end();
  });
}

std::vector<uint64_t> Branch::GetLaunchConfigIds() {
  return Write([](BranchState& s) { return s.launchConfigIds; });
}

bool Branch::IsInstalled() const {
  return Read([](const BranchState& s) {
    return s.specification.current_build_id != 0 || s.specification.preload_product_id != 0 ||
           s.downloadFilters.Valid();
  });
}

CoreFilters Branch::GetDownloadFilters() const {
  return Read([](const BranchState& s) { return s.downloadFilters; });
}

void Branch::SetDownloadFilters(EDepotArchitecture architecture, EDepotPlatform platform, uint64_t language,
                                EDepotRegion region) {
  Write([&](BranchState& s) {
    s.downloadFilters.Set(architecture, platform, static_cast<EDepotLanguage>(language), region);
  });
}

void Branch::ResetDownloadFilters() {
  Write([](BranchState& s) { s.downloadFilters.Reset(); });
}

// Changes the flag inside one write lock. Getting the specification, editing it and setting it
// back could overwrite a change made in between.
void Branch::SetDownloadEnabled(bool enabled) {
  Write([&](BranchState& s) { s.specification.download_enabled = enabled; });
}

// Expects ids sorted and without duplicates, like fileIds; an empty list changes nothing.
void ServerDepot::MergeFileIds(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  if (fileIds.empty()) {
    fileIds = ids;
    return;
  }
  // When all new ids lie beyond the last one, appending keeps the order: {10, 20} with {30, 40}.
  // With {20, 30} the test fails, and the union below yields {10, 20, 30}.
  if (fileIds.back() < ids.front()) {
    fileIds.insert(fileIds.end(), ids.begin(), ids.end());
    return;
  }
  std::vector<uint64_t> merged;
  merged.reserve(fileIds.size() + ids.size());
  std::set_union(fileIds.begin(), fileIds.end(), ids.begin(), ids.end(), std::back_inserter(merged));
  fileIds.swap(merged);
}

void ServerFile::AddChunk(uint32_t index, const char* sha, uint64_t size) {
  // Indexing creates the entry when it is missing, so adding and updating share one path. The size
  // is stored whatever becomes of the digest.
  ServerChunk& chunk = chunks[index];
  CopyTextBounded(chunk.sha, BoundedText(sha, sizeof chunk.sha));
  chunk.chunk_size = size;
}

}  // namespace Rovanel
