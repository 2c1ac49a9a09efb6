/*
 * Exercises the in-memory catalogue through mImpl: adding records, adding them again, looking them
 * up, changing them and deleting them. Before adding records a test takes the write lock of each
 * kind it touches, and where several are needed they are taken in the order products, builds,
 * depots, files. The deletion calls come only after those locks have been released. Many checks
 * compare pointers, because adding an id that is already present must hand back the existing
 * record and not a second one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "catalogue/CatalogueJson.h"
#include "catalogue/CatalogueTestSupport.h"

namespace Rovanel {
namespace {

using testing::CatalogueTest;

class CatalogueModel : public CatalogueTest {};

TEST_F(CatalogueModel, ProductsAndBranches) {
  ScopedWriteLock products(ProductsLock);
  // Id 0 is refused with null and leaves no product behind.
  EXPECT_EQ(mImpl->AddProduct(0), nullptr);
  EXPECT_TRUE(mImpl->Products().empty());
  Product* product = mImpl->AddProduct(5);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(mImpl->AddProduct(5), product);
  EXPECT_EQ(mImpl->Products().size(), 1u);

  EXPECT_EQ(mImpl->AddBranch(BranchSpec(1, 99), false), nullptr);  // unknown product
  // The ids go in as 30, 10, 20, so the ascending list checked below can only come from ordered
  // insertion. Each build is the id plus one, which gives branch 20 build 21.
  for (uint64_t id : {30, 10, 20}) ASSERT_NE(mImpl->AddBranch(BranchSpec(id, 5, id + 1), false), nullptr);
  EXPECT_EQ(product->branchIds, (std::vector<uint64_t>{10, 20, 30}));

  Branch* branch = mImpl->GetBranch(20);
  ASSERT_NE(branch, nullptr);
  // These lists sit beside the specification in the branch's state. Filling them now lets the
  // later checks tell a replaced specification from a state that was rebuilt from scratch.
  branch->Write([](BranchState& s) {
    s.diffBuilds = {7};
    s.launchConfigIds = {3};
    s.downloadedBuilds[21] = {4};
  });
  branch->SetDownloadFilters(Architecture_64bit, Platform_Windows, Language_English, Region_Europe);

  BranchSpecification changed = BranchSpec(20, 5, 99);
  std::strcpy(changed.name, "renamed");
  // The flag decides whether a branch that already exists takes the new specification. With false
  // it keeps build 21, with true it moves to build 99 and the new name, and both calls return the
  // same pointer.
  EXPECT_EQ(mImpl->AddBranch(changed, false), branch);
  EXPECT_EQ(branch->Build(), 21u);  // not replaced
  EXPECT_EQ(mImpl->AddBranch(changed, true), branch);
  EXPECT_EQ(branch->Build(), 99u);
  EXPECT_STREQ(branch->GetSpecification().name, "renamed");
  // The branch's own lists stay when its specification is replaced.
  branch->Read([](const BranchState& s) {
    EXPECT_EQ(s.diffBuilds, (std::vector<uint64_t>{7}));
    EXPECT_EQ(s.launchConfigIds, (std::vector<uint64_t>{3}));
    EXPECT_EQ(s.downloadedBuilds.count(21), 1u);
    EXPECT_TRUE(s.downloadFilters.Valid());
    return 0;
  });
  EXPECT_TRUE(branch->HasDiffAgainstBuild(7));
  EXPECT_FALSE(branch->HasDiffAgainstBuild(8));
  // The result tells whether the branch was found, not the new setting: switching branch 20 off
  // returns true, while 21, which is a build here and no branch, returns false.
  EXPECT_TRUE(mImpl->EnableBranchDownload(20, false));
  EXPECT_FALSE(branch->GetSpecification().download_enabled);
  EXPECT_FALSE(mImpl->EnableBranchDownload(21, true));
}

// Starts from a branch with no current build and no preloaded product, so the filters alone decide
// the result. Each false row leaves out a different one of the four, which shows that a single
// unset filter is enough.
TEST_F(CatalogueModel, IsInstalledNeedsEveryFilterUnlessSomethingIsInstalled) {
  ScopedWriteLock products(ProductsLock);
  mImpl->AddProduct(1);
  Branch* branch = mImpl->AddBranch(BranchSpec(1, 1), false);
  ASSERT_NE(branch, nullptr);
  struct Case {
    EDepotArchitecture a;
    EDepotPlatform p;
    uint64_t l;
    EDepotRegion r;
    bool installed;
  } cases[] = {
      {Architecture_32bit, Platform_Windows, Language_English, Region_All, true},
      {kArchitectureNotSet, Platform_Windows, Language_English, Region_All, false},
      {Architecture_32bit, kPlatformNotSet, Language_English, Region_All, false},
      {Architecture_32bit, Platform_Windows, kLanguageNotSet, Region_All, false},
      {Architecture_32bit, Platform_Windows, Language_English, kRegionNotSet, false},
  };
  for (const Case& c : cases) {
    branch->SetDownloadFilters(c.a, c.p, c.l, c.r);
    EXPECT_EQ(branch->IsInstalled(), c.installed);
  }
  branch->ResetDownloadFilters();
  EXPECT_FALSE(branch->IsInstalled());
  // GetSpecification returns a copy, so the edit takes effect only through SetSpecification. The
  // filters were just reset, so the preloaded product alone must make the branch count as
  // installed.
  BranchSpecification spec = branch->GetSpecification();
  spec.preload_product_id = 3;
  branch->SetSpecification(spec);
  EXPECT_TRUE(branch->IsInstalled());
}

TEST_F(CatalogueModel, BuildsDepotsAndFiles) {
  ScopedWriteLock builds(BuildsLock);
  ScopedWriteLock depots(DepotsLock);
  ScopedWriteLock files(FilesLock);
  BuildSpecification zero;
  EXPECT_EQ(mImpl->AddBuild(zero, "x", true), nullptr);
  ServerBuild* build = mImpl->AddBuild([] {
    BuildSpecification s;
    s.id = 9;
    return s;
  }(), "https://old/", false);
  ASSERT_NE(build, nullptr);
  // Added twice before any sort, a build is still found and kept once.
  for (uint64_t id : {4, 12, 4}) {
    BuildSpecification spec;
    spec.id = id;
    mImpl->AddBuild(spec, "", false);
  }
  // Builds 9, 4 and 12 remain; the second 4 adds nothing.
  EXPECT_EQ(mImpl->BuildCount(), 3u);
  // Adding a build again with an empty URL keeps the stored one, while a non-empty URL replaces
  // it.
  EXPECT_EQ(mImpl->AddBuild(build->specification, "", false)->storageUrl, "https://old/");
  EXPECT_EQ(mImpl->AddBuild(build->specification, "https://new/", false)->storageUrl, "https://new/");

  DepotSpecification orphan;
  orphan.id = 3;
  EXPECT_EQ(mImpl->AddOrUpdateDepot(orphan, build), nullptr);  // build_id 0
  EXPECT_EQ(AddDepot(3, build), AddDepot(3, build));
  AddDepot(1, build);
  // Depot 3 was added twice and before depot 1, yet the build lists each once and in ascending
  // order.
  EXPECT_EQ(build->depotIds, (std::vector<uint64_t>{1, 3}));

  AddFile(3, 50);
  AddFile(3, 40);
  AddFile(3, 50);
  EXPECT_EQ(mImpl->GetDepot(3)->fileIds, (std::vector<uint64_t>{40, 50}));
  // The arguments are the file and then the build, and 0 means not found. File 50 is in depot 3 of
  // build 9; the misses are a build without depots, a file in no depot and an unknown build.
  EXPECT_EQ(mImpl->FindDepotForFile(50, 9), 3u);
  EXPECT_EQ(mImpl->FindDepotForFile(50, 4), 0u);
  EXPECT_EQ(mImpl->FindDepotForFile(51, 9), 0u);
  EXPECT_EQ(mImpl->FindDepotForFile(50, 77), 0u);
  EXPECT_EQ(mImpl->DepotCount(), 2u);  // the lookups inserted nothing

  // Backslashes are stored as forward slashes. An empty path, depot 0 and the unknown depot 8 are
  // each refused with false.
  EXPECT_TRUE(mImpl->SetDepotBasePath(3, "C:\\Games\\Thing"));
  EXPECT_EQ(mImpl->GetDepot(3)->basePath, "C:/Games/Thing");
  EXPECT_FALSE(mImpl->SetDepotBasePath(3, ""));
  EXPECT_FALSE(mImpl->SetDepotBasePath(0, "x"));
  EXPECT_FALSE(mImpl->SetDepotBasePath(8, "x"));

  ServerFile* file = mImpl->GetFile(50);
  // Both calls use index 2, so the second overwrites the digest and size of the first and the map
  // keeps one entry. A digest of 56 characters plus its terminator exactly fills the 57-byte
  // field.
  file->AddChunk(2, std::string(56, 'B').c_str(), 100);
  file->AddChunk(2, std::string(56, 'C').c_str(), 200);
  EXPECT_EQ(file->chunks.size(), 1u);
  EXPECT_EQ(file->chunks[2].chunk_size, 200u);
  EXPECT_EQ(file->chunks[2].sha[0], 'C');
  // The first depot recorded for a file wins, so file 50 stays with depot 3.
  build->AddToDelete(50, 3);
  build->AddToDelete(50, 1);
  EXPECT_EQ(build->toDelete.at(50), 3u);
}

// Product 1 reaches its builds in two ways: 100 and 101 through branch 10, although they name
// product 7, and 102 through its own product id. Their depots and files must go with them, while
// product 2 keeps branch 20, build 200, depot 2000 and file 7.
TEST_F(CatalogueModel, DeletingAProductRemovesItsContentAndRetiresItsRecords) {
  Product* doomed = nullptr;
  Branch* doomedBranch = nullptr;
  ServerBuild* doomedBuild = nullptr;
  {
    ScopedWriteLock products(ProductsLock);
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    doomed = mImpl->AddProduct(1);
    mImpl->AddProduct(2);
    doomedBranch = mImpl->AddBranch(BranchSpec(10, 1, 100, 101), false);
    mImpl->AddBranch(BranchSpec(20, 2, 200), false);
    doomedBuild = AddBuild(100, 7);    // the branch's assigned build, whatever its product
    AddDepot(1000, AddBuild(101, 7));  // its installed build
    AddDepot(1001, AddBuild(102, 1));  // named by no branch, but of the product
    AddDepot(2000, AddBuild(200, 2));
    AddDepot(1002, doomedBuild);
    AddFile(1002, 5);
    AddFile(1000, 6);
    AddFile(2000, 7);
  }
  mImpl->DeleteProduct(99);  // unknown: nothing changes
  mImpl->DeleteProduct(1);
  ScopedReadLock products(ProductsLock);
  ScopedReadLock builds(BuildsLock);
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock files(FilesLock);
  EXPECT_EQ(mImpl->GetProduct(1), nullptr);
  EXPECT_NE(mImpl->GetProduct(2), nullptr);
  EXPECT_EQ(mImpl->GetBranch(10), nullptr);
  EXPECT_NE(mImpl->GetBranch(20), nullptr);
  for (uint64_t id : {100, 101, 102}) EXPECT_EQ(mImpl->GetBuild(id), nullptr) << id;
  EXPECT_NE(mImpl->GetBuild(200), nullptr);
  for (uint64_t id : {1000, 1001, 1002}) EXPECT_EQ(mImpl->GetDepot(id), nullptr) << id;
  EXPECT_EQ(mImpl->GetFile(5), nullptr);
  EXPECT_EQ(mImpl->GetFile(6), nullptr);
  EXPECT_NE(mImpl->GetFile(7), nullptr);
  // Holders of the old pointers still read valid records (AddressSanitizer
  // would report a freed one).
  EXPECT_EQ(doomed->Id(), 1u);
  EXPECT_EQ(doomedBranch->Id(), 10u);
  EXPECT_EQ(doomedBuild->specification.id, 100u);
}

TEST_F(CatalogueModel, RemovedBranchesAndReplacedLaunchConfigsStayReadable) {
  LaunchConfigSpecification* old = nullptr;
  Branch* branch = nullptr;
  {
    ScopedWriteLock products(ProductsLock);
    Product* product = mImpl->AddProduct(1);
    branch = mImpl->AddBranch(BranchSpec(3, 1), false);
    // The object's key supplies the configuration's id, so this one is found under 7.
    JsonDocument set = testing::ParseJson(R"({"7":{"name":"first"}})");
    JsonReadStatus status;
    std::vector<LaunchConfigSpecification*> configs;
    ReadLaunchConfigSet(set, configs, status);
    mImpl->ReplaceLaunchConfigs(*product, configs);
    old = product->GetLaunchConfig(7);
    ASSERT_NE(old, nullptr);
    // Replacing with an empty set takes configuration 7 out of the product but must not free it,
    // because its name is read through the old pointer further down.
    mImpl->ReplaceLaunchConfigs(*product, {});
    EXPECT_EQ(product->GetLaunchConfig(7), nullptr);
  }
  // Takes the branch id, then its product's id. The branch must also leave the product's
  // branchIds, which the last check confirms.
  mImpl->DeleteBranchData(3, 1);
  EXPECT_EQ(mImpl->GetBranch(3), nullptr);
  EXPECT_STREQ(old->name, "first");
  EXPECT_EQ(branch->Id(), 3u);
  ScopedReadLock products(ProductsLock);
  EXPECT_TRUE(mImpl->GetProduct(1)->branchIds.empty());
}

}  // namespace
}  // namespace Rovanel
