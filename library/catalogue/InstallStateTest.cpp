/*
 * Drives saving and loading of the install state through a ProductManagerImpl on a temporary
 * folder. The usual path is to fill the catalogue with Populate, save it, then either read the
 * pack directly with Entry or restart and load it, and compare the result with the text
 * WriteCatalogueJson gives. Other tests go the opposite way: WritePack puts hand-written documents
 * into the pack and the catalogue is inspected after the load. The catalogue locks must be free
 * whenever a save, a load or Document runs, because the writer takes them itself, so locks are
 * held in short scopes or taken last.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "catalogue/CatalogueJson.h"
#include "catalogue/CatalogueTestSupport.h"
#include "catalogue/InstallState.h"
#include "files/AesCounterMode.h"
#include "files/LocalFileKeys.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// A made-up hash text; OlderSingleFile puts it into the one file entry of its document.
const std::string kSha(56, 'C');

// Pack, WritePack and Entry reach the file beside the manager, so a test can tell what is on disk
// from what the catalogue holds in memory.
class InstallState : public testing::CatalogueTest {
 protected:
  // Two products; the first with two branches sharing nothing, dependencies
  // and a delta, the second with one branch whose builds are the same.
  void Populate() {
    // The four locks are taken in the order ProductManagerImpl uses, products, builds, depots,
    // files; another order could deadlock against it. They are released when Populate returns,
    // before a test saves.
    ScopedWriteLock products(ProductsLock);
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    Product* first = mImpl->AddProduct(1);
    std::strcpy(first->specification.name, "First");
    // Product 1 depends on 900, the identifier of the dependency stored at the end of this method.
    first->dependencyIds = {900};
    Product* second = mImpl->AddProduct(2);
    std::strcpy(second->installer.install_folder, "C:/Games/Second");
    BranchSpecification a = BranchSpec(10, 1, 100, 99);
    // Branch 10 names builds 100 and 99 in its specification, so its document has to carry more
    // than one build.
    a.downloading_build_id = 100;
    mImpl->AddBranch(a, false)->SetDownloadFilters(Architecture_64bit, Platform_Windows, Language_Russian,
                                                   Region_All);
    mImpl->AddBranch(BranchSpec(11, 1, 110), false)->Write([](BranchState& s) {
      // These are branch fields outside the specification; they are set so that the round trip
      // covers them too.
      s.diffBuilds = {99};
      s.downloadedBuilds[110] = {1100};
    });
    mImpl->AddBranch(BranchSpec(20, 2, 200, 200), false);
    for (auto [build, depot, file] : {std::tuple{99, 990, 9900}, {100, 1000, 10000}, {110, 1100, 11000},
                                      {200, 2000, 20000}}) {
      // Builds below 200 belong to product 1 and build 200 to product 2, which gives four builds
      // in all. Each has one depot with one file.
      ServerBuild* b = AddBuild(build, build < 200 ? 1 : 2);
      ServerDepot* d = AddDepot(depot, b);
      // Derived from the depot's identifier so that a test can predict it: depot 1000 gets 1001.
      d->propertiesId = depot + 1;
      d->basePath = "/games/" + std::to_string(depot) + "/";
      ServerFile* f = AddFile(depot, file, "dir/file.bin");
      f->AddDownloadedChunk(0);
      // The listed file, 10001 for build 100, is not in the catalogue; a delete list may name such
      // files.
      b->AddToDelete(file + 1, depot);
    }
    DependencySpecification dependency;
    dependency.id = 900;
    std::strcpy(dependency.name, "runtime");
    mImpl->Dependencies().SetDependencyList({dependency}, true);
  }

  // Expected texts are made by the same writer as the saved ones, so equality shows that nothing
  // was lost, not that the format is right. The caller must not hold a catalogue lock as writer,
  // since WriteCatalogueJson takes them as reader.
  std::string Document(uint64_t product) {
    JsonStringBuffer text;
    JsonWriter writer(text);
    WriteCatalogueJson(*mImpl, product, writer);
    return text.GetString();
  }

  // Uses the file name and key derivation of SetConfigurationFolder, so this object and the
  // manager can read each other's packs.
  RVNFile::DataCache Pack() {
    RVNFile::DataCache pack((mFolder.Path() + "rvnprod.dch").c_str(), nullptr);
    unsigned char key[32], iv[32];
    DeriveCacheKey(key, iv);
    pack.SetKeys(key, iv);
    return pack;
  }

  // The pointer arrays refer into the entries, which outlive the call. Sizes are passed
  // explicitly, so a trailing NUL is stored only where the test added one. A failed assertion here
  // leaves only this helper, not the calling test.
  void WritePack(const std::vector<std::pair<std::string, std::string>>& entries) {
    RVNFile::DataCache pack = Pack();
    std::vector<const char*> names;
    std::vector<const unsigned char*> datas;
    std::vector<unsigned> sizes;
    for (const auto& [name, data] : entries) {
      names.push_back(name.c_str());
      datas.push_back(reinterpret_cast<const unsigned char*>(data.data()));
      sizes.push_back(static_cast<unsigned>(data.size()));
    }
    ASSERT_EQ(pack.AddFiles(static_cast<unsigned>(names.size()), names.data(), datas.data(), sizes.data(), nullptr),
              EProductErrorCode_Success);
  }

  // Opens the pack afresh on each call and so sees the file as it is now. The result keeps the
  // stored length, including the closing NUL, which is why callers compare with a text plus '\0'.
  std::string Entry(const char* name) {
    RVNFile::DataCache pack = Pack();
    EXPECT_EQ(pack.Open(nullptr), EProductErrorCode_Success);
    unsigned size = 0;
    if (!pack.HasFile(name, &size)) return "(missing)";
    std::string data(size, '\0');
    EXPECT_EQ(pack.GetFile(name, reinterpret_cast<unsigned char*>(data.data()), size, nullptr), 0);
    return data;
  }
};

TEST_F(InstallState, SavedAndLoadedAfterARestart) {
  Populate();
  {
    // The delta is added before the expected texts are taken, so that it is part of both the saved
    // and the compared document.
    std::vector<ServerFileDelta> deltas(1);
    deltas[0].toBuild = 100;
    deltas[0].storageKey = "delta";
    mImpl->FileDiffs().SetDiffList({10000}, deltas);
  }
  const std::string first = Document(1), second = Document(2);
  EXPECT_NE(first.find(R"("file_diffs":{"file_diff_set":{"10000":{"storage_key":"delta")"), std::string::npos);
  // One build object per branch and build, in branch order.
  EXPECT_NE(first.find(R"("build_tree":[{"id":100,)"), std::string::npos);
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);

  EXPECT_EQ(Entry("1"), first + '\0');
  EXPECT_EQ(Entry("2"), second + '\0');
  struct stat info {};
  ASSERT_EQ(stat((mFolder.Path() + "rvnprod.dch").c_str(), &info), 0);
  // The mask drops the file type bits; what remains must let the owner read and write and give
  // nobody else access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Restart();
  ASSERT_EQ(mImpl->LoadConfigInfo(), EProductErrorCode_Success);
  // Comparing whole documents covers each field the writer emits; fields it leaves out would go
  // unnoticed here.
  EXPECT_EQ(Document(1), first);
  EXPECT_EQ(Document(2), second);
  ScopedReadLock builds(BuildsLock);
  // Builds 99, 100, 110 and 200.
  EXPECT_EQ(mImpl->BuildCount(), 4u);
  ScopedReadLock depots(DepotsLock);
  EXPECT_EQ(mImpl->GetDepot(1000)->propertiesId, 1001u);
}

// A save adds or replaces entries but does not remove the one of a product that left the
// catalogue, so the next load brings product 2 and its branch back.
TEST_F(InstallState, EntriesOfDeletedProductsStayAndLoadAgain) {
  Populate();
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);
  mImpl->DeleteProduct(2);
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);
  EXPECT_NE(Entry("2"), "(missing)");
  Restart();
  ASSERT_EQ(mImpl->LoadConfigInfo(), EProductErrorCode_Success);
  ScopedReadLock products(ProductsLock);
  EXPECT_NE(mImpl->GetProduct(2), nullptr);
  EXPECT_NE(mImpl->GetBranch(20), nullptr);
}

// Entry 2 is not JSON and entry 4 is JSON but not an object. Both make the load return an error,
// yet products 1 and 3 stay. ProductManager::LoadConfigInfo answers such an error by reading the
// older file as well.
TEST_F(InstallState, DamagedEntriesAreSkippedAndTheOthersKept) {
  const std::string good1 = R"({"product_detail":{"id":1,"name":"one"}})";
  // Stored without its NUL: read within its own length all the same.
  const std::string good3 = R"({"product_detail":{"id":3}})";
  WritePack({{"1", good1 + '\0'}, {"2", std::string("not json") + '\0'}, {"3", good3}, {"4", "[1]"}});
  EXPECT_EQ(mImpl->LoadConfigInfo(), EProductErrorCode_CacheError);
  ScopedReadLock products(ProductsLock);
  EXPECT_STREQ(mImpl->GetProduct(1)->specification.name, "one");
  EXPECT_NE(mImpl->GetProduct(3), nullptr);
  EXPECT_EQ(mImpl->Products().size(), 2u);
}

TEST_F(InstallState, DocumentReadingRules) {
  // The builds are out of order on purpose, since GetBuild searches by halving and would miss some
  // in an unsorted list. Branches 7 and 8 name builds 30 and 10; no branch names 20.
  const std::string tree = R"("build_tree":[{"id":30,"depot_list":[]},{"id":10,"depot_list":[]},)"
                           R"({"id":20,"depot_list":[]}])";
  WritePack({
      {"1", R"({"product_detail":{"id":1,"dependency_list":[5]},"dependency_set":[{"id":5,"name":"first"}],)"
            R"("branch_specification":[{"id":7,"project":1,"build":30},{"id":8,"project":1,"build":10}],)" +
                tree + "}"},
      {"2", R"({"product_detail":{"id":2},"dependency_set":[{"id":5,"name":"second"},{"id":6}],)"
            R"("branch_specification":[{"id":9,"project":3,"build":40}]})"},
  });
  ASSERT_EQ(mImpl->LoadConfigInfo(), EProductErrorCode_Success);
  // The first document that brings dependencies fills the store.
  DependencySpecification dependency;
  ASSERT_TRUE(mImpl->Dependencies().Get(5, dependency));
  EXPECT_STREQ(dependency.name, "first");
  // The second document's set is dropped whole, not merged: even 6, which the first lacks, is
  // absent.
  EXPECT_FALSE(mImpl->Dependencies().Get(6, dependency));
  ScopedReadLock products(ProductsLock);
  ScopedReadLock builds(BuildsLock);
  // The unnamed last build is skipped and the list is still sorted.
  EXPECT_NE(mImpl->GetBuild(10), nullptr);
  EXPECT_NE(mImpl->GetBuild(30), nullptr);
  EXPECT_EQ(mImpl->GetBuild(20), nullptr);
  EXPECT_EQ(mImpl->GetProduct(1)->dependencyIds, (std::vector<uint64_t>{5}));
  // A branch of a product that no document describes still makes its product.
  EXPECT_NE(mImpl->GetProduct(3), nullptr);
  EXPECT_NE(mImpl->GetBranch(9), nullptr);
}

// The entitlement for branch 10 is added in both rounds, so the session token alone makes the
// difference. Signed out, both branches load; signed in, branch 11 is left out and its build 110
// with it.
TEST_F(InstallState, SignedInUsersLoadOnlyTheirEntitledBranches) {
  const std::string document =
      R"({"product_detail":{"id":1},"branch_specification":[{"id":10,"project":1,"build":100},)"
      R"({"id":11,"project":1,"build":110}],"build_tree":[{"id":100},{"id":110}]})";
  for (bool signedIn : {false, true}) {
    // Runs again for each round; the check that branch 11 is absent holds only if nothing of the
    // first round remains.
    SetUp();
    WritePack({{"1", document}});
    UserSession::CreateInstance();
    if (signedIn) UserSession::GetInstance()->SetSessionToken("token");
    mImpl->Entitlements().AddEntitledBranch(1, 10);
    ASSERT_EQ(mImpl->LoadConfigInfo(), EProductErrorCode_Success);
    UserSession::DestroyInstance();
    ScopedReadLock builds(BuildsLock);
    EXPECT_NE(mImpl->GetBranch(10), nullptr);
    EXPECT_NE(mImpl->GetBuild(100), nullptr);
    EXPECT_EQ(mImpl->GetBranch(11) != nullptr, !signedIn);
    EXPECT_EQ(mImpl->GetBuild(110) != nullptr, !signedIn);
  }
}

TEST_F(InstallState, OlderSingleFile) {
  // Takes the text by value because EncryptBuffer works in place. The whole file is one encrypted
  // buffer under the cache key.
  auto writeOld = [&](std::string text) {
    unsigned char key[32], iv[32];
    DeriveCacheKey(key, iv);
    EncryptBuffer(reinterpret_cast<unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), key, 32, iv,
                  false);
    mFolder.Write("rvnprod.dat", text);
  };
  const std::string data =
      R"("data":{"product_details":{"4":{"name":"Old","storage_list":[3]}},)"
      R"("product_dependencies":{"dependency_list":[{"id":8}]},)"
      R"("branch_specification":[{"id":40,"project":4,"build":400}],)"
      R"("build_tree":[{"id":400,"to_delete_files":[4001,4002],"depot_list":[{"id":41,"name":"d",)"
      R"("file_list":[{"file_id":4001,"name":"x","sha":")" + kSha + R"("}]}]}]})";
  // One version too old and one above kInstallStateVersion; both must leave the catalogue empty.
  // The read lock ends with each turn, before the next load needs to write.
  for (int version : {9, 13}) {
    writeOld(R"({"version":)" + std::to_string(version) + "," + data + "}");
    mImpl->LoadOldConfigInfo();
    ScopedReadLock products(ProductsLock);
    EXPECT_TRUE(mImpl->Products().empty()) << version;
  }
  writeOld(R"({"version":11,)" + data + "}");
  mImpl->LoadOldConfigInfo();
  ScopedReadLock products(ProductsLock);
  ScopedReadLock builds(BuildsLock);
  ASSERT_NE(mImpl->GetProduct(4), nullptr);
  EXPECT_STREQ(mImpl->GetProduct(4)->specification.name, "Old");
  EXPECT_EQ(mImpl->GetProduct(4)->storageIds, (std::vector<uint64_t>{3}));
  EXPECT_FALSE(mImpl->Dependencies().Empty());
  const ServerBuild* build = mImpl->GetBuild(400);
  ASSERT_NE(build, nullptr);
  // Version 11 lists files only; their depots are found once the tree is read.
  EXPECT_EQ(build->toDelete.at(4001), 41u);
  // No depot lists file 4002, so its entry is kept with depot 0, while 4001 was found in depot 41.
  EXPECT_EQ(build->toDelete.at(4002), 0u);
}

TEST_F(InstallState, LaterSavesKeepThePackInStepWithTheCatalogue) {
  Populate();
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);
  const std::string second = Entry("2");
  auto rename = [&](const char* name) {
    // The lock ends with the lambda, so the save that follows can read the catalogue.
    ScopedWriteLock products(ProductsLock);
    std::strcpy(mImpl->GetProduct(1)->specification.name, name);
  };
  rename("Changed");
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);
  EXPECT_EQ(Entry("1"), Document(1) + '\0');
  EXPECT_EQ(Entry("2"), second);
  // A pack that went away is written whole again.
  std::filesystem::remove(mFolder.Path() + "rvnprod.dch");
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);
  EXPECT_EQ(Entry("1"), Document(1) + '\0');
  EXPECT_EQ(Entry("2"), second);
  // A save that failed is made good by the next one.
  rename("Again");
  // A folder in the place of the temporary file makes the write fail. The failed save must not
  // count the new name as stored, or the next one would skip it.
  std::filesystem::create_directory(mFolder.Path() + "rvnprod.dch.tmp");  // the pack cannot be written
  EXPECT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_FileAccessError);
  std::filesystem::remove(mFolder.Path() + "rvnprod.dch.tmp");
  ASSERT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_Success);
  EXPECT_EQ(Entry("1"), Document(1) + '\0');
}

TEST_F(InstallState, SaveFailureIsRecordedAndReturned) {
  Populate();
  {
    ProductManagerImpl unplaced;  // no configuration folder: nothing may appear in the working folder
    EXPECT_EQ(unplaced.SaveConfigInfo(kNoTask), EProductErrorCode_FileAccessError);
    EXPECT_FALSE(std::filesystem::exists(".tmp"));
  }
  mImpl->SetConfigurationFolder(mFolder.Path() + "missing/deeper/");
  // A plain file now stands where the path needs a folder, so the folders below it cannot be made.
  mFolder.Write("missing", "a file, not a folder");
  EXPECT_EQ(mImpl->SaveConfigInfo(kNoTask), EProductErrorCode_FileAccessError);
}

}  // namespace
}  // namespace Rovanel
