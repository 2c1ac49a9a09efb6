/*
 * Tests the dependency, file delta and entitlement key stores, together with the folder, reply
 * buffer and pruning helpers. The dependency and helper tests build their objects directly, while
 * the SideStores tests fill a catalogue through mImpl and the fixture's helpers and then query it.
 * Several locks at once are taken in the order products, builds, depots, files. The write locks
 * live in inner blocks, so they are released before the queries run. The pruning test works on
 * real folders below a temporary one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "catalogue/CatalogueTestSupport.h"

namespace Rovanel {
namespace {

using testing::CatalogueTest;

// Platform and architecture default to the All values, so a case names them only when it restricts
// the dependency.
DependencySpecification Dependency(uint64_t id, const char* name, EDepotPlatform platform = Platform_All,
                                   EDepotArchitecture architecture = Architecture_All) {
  DependencySpecification d;
  d.id = id;
  std::strcpy(d.name, name);
  d.platform = platform;
  d.architecture = architecture;
  return d;
}

// A miss becomes "(none)", which lets the tables below expect an absent identifier in the same way
// as a name.
std::string NameOf(const DependencyStore& store, uint64_t id) {
  DependencySpecification d;
  return store.Get(id, d) ? d.name : "(none)";
}

TEST(DependencyStore, SettingTheList) {
  struct Case {
    std::vector<DependencySpecification> before, incoming;
    bool replace;
    // Expected names after both calls. When one list repeats an identifier, the first entry wins
    // without replace ("x") and the last one with it ("y"). An empty incoming list does not clear
    // the store, even with replace.
    std::vector<std::pair<uint64_t, std::string>> after;
  } cases[] = {
      // Without replace a filled store is left alone, new identifiers included.
      {{Dependency(1, "a")}, {Dependency(1, "b"), Dependency(2, "c")}, false, {{1, "a"}, {2, "(none)"}}},
      {{Dependency(1, "a")}, {Dependency(1, "b"), Dependency(2, "c")}, true, {{1, "b"}, {2, "c"}}},
      {{}, {Dependency(1, "x"), Dependency(1, "y")}, false, {{1, "x"}}},
      {{}, {Dependency(1, "x"), Dependency(1, "y")}, true, {{1, "y"}}},
      {{Dependency(1, "a")}, {}, true, {{1, "a"}}},
  };
  for (const Case& c : cases) {
    DependencyStore store;
    store.SetDependencyList(c.before, true);
    store.SetDependencyList(c.incoming, c.replace);
    for (const auto& [id, name] : c.after) EXPECT_EQ(NameOf(store, id), name);
  }
  DependencyStore store;
  store.SetDependencyList({Dependency(1, "any"), Dependency(2, "win64", Platform_Windows, Architecture_64bit)}, true);
  // The entry was stored with both All values, so a platform and architecture it never named still
  // match.
  EXPECT_TRUE(store.Matches(1, Platform_Mac, Architecture_32bit));
  EXPECT_TRUE(store.Matches(2, Platform_Windows, Architecture_64bit));
  // The platform agrees but the architecture does not, and both have to.
  EXPECT_FALSE(store.Matches(2, Platform_Windows, Architecture_32bit));
  // An unknown identifier matches nothing, even with the widest arguments.
  EXPECT_FALSE(store.Matches(3, Platform_All, Architecture_All));
}

class SideStores : public CatalogueTest {};

TEST_F(SideStores, DeltasFindTheirDepotAndReplaceEachOther) {
  {
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    // File 300 is listed in depot 30 of build 3, which is the link the deltas below are resolved
    // through.
    AddDepot(30, AddBuild(3, 1));
    AddFile(30, 300);
  }
  std::vector<ServerFileDelta> deltas(3);
  deltas[0].toBuild = 3;
  deltas[0].storageKey = "first";
  deltas[1].toBuild = 3;  // the build lists file 301 in no depot
  deltas[2].toBuild = 3;
  deltas[2].storageKey = "second";
  // The two lists run in parallel, so file 300 goes with deltas[0] and deltas[2]. The call also
  // writes the depot it finds back into the caller's deltas, which is why they can be checked
  // afterwards.
  mImpl->FileDiffs().SetDiffList({300, 301, 300}, deltas);
  EXPECT_EQ(deltas[0].toDepot, 30u);
  EXPECT_EQ(deltas[1].toDepot, 0u);
  ServerFileDelta got;
  ASSERT_TRUE(mImpl->FileDiffs().GetFileDiff(300, &got));
  EXPECT_EQ(got.storageKey, "second");
  EXPECT_EQ(got.toDepot, 30u);
  // Three deltas went in, but the second one for file 300 replaced the first, leaving one for 300
  // and one for 301.
  EXPECT_EQ(mImpl->FileDiffs().DeltasOfBuild(3).size(), 2u);
  // This drops the delta of file 300. The one for 301 carries depot 0, so the store is expected to
  // be empty only after the delete by build.
  mImpl->FileDiffs().DeleteDepotDiffs(30);
  EXPECT_FALSE(mImpl->FileDiffs().GetFileDiff(300, nullptr));
  mImpl->FileDiffs().DeleteBuildDiffs(3);
  EXPECT_EQ(mImpl->FileDiffs().Size(), 0u);
}

TEST_F(SideStores, ContentKeys) {
  unsigned char key[32], iv[32], other[32];
  // Each buffer has its own fill byte, so one byte of a result tells which buffer it came from.
  std::memset(key, 1, 32);
  std::memset(iv, 2, 32);
  std::memset(other, 9, 32);
  EntitlementCache& cache = mImpl->Entitlements();
  cache.AddEncryptionKey(77, key, iv);
  cache.AddEncryptionKey(77, other, other);  // the first key stays
  EXPECT_EQ(cache.GetEncryptionDataFromPropertiesID(77).key[0], 1);
  EXPECT_TRUE(cache.GetEncryptionDataFromPropertiesID(78).Empty());

  ServerDepot* encrypted = nullptr;
  {
    ScopedWriteLock products(ProductsLock);
    ScopedWriteLock builds(BuildsLock);
    ScopedWriteLock depots(DepotsLock);
    mImpl->AddProduct(1);
    mImpl->AddBranch(BranchSpec(10, 1, 100), false);
    mImpl->AddBranch(BranchSpec(11, 1, 101), false);
    mImpl->AddBranch(BranchSpec(12, 1, 102), false);
    AddBuild(100, 1);  // no depots
    ServerBuild* plain = AddBuild(101, 1);
    AddDepot(1, plain)->specification.encryption_type = Encryption_None;
    AddDepot(2, plain)->specification.encryption_type = Encryption_None;
    encrypted = AddDepot(3, AddBuild(102, 1));
    encrypted->specification.encryption_type = Encryption_AES256;
    // No key is stored under 76, so branch 12 starts without what its encrypted depot needs.
    encrypted->propertiesId = 76;
  }
  // The build of branch 10 has no depots, and that counts as having no keys. Branch 11 passes
  // because neither of its depots is encrypted, and branch 13 was never added.
  EXPECT_FALSE(mImpl->BranchUserHasEncryptionKeys(10));
  EXPECT_TRUE(mImpl->BranchUserHasEncryptionKeys(11));
  EXPECT_FALSE(mImpl->BranchUserHasEncryptionKeys(12));
  EXPECT_FALSE(mImpl->BranchUserHasEncryptionKeys(13));
  {
    ScopedWriteLock depots(DepotsLock);
    encrypted->propertiesId = 77;
  }
  // Only the depot's properties identifier changed, to one with a stored key, so the answer
  // follows the depot's present state.
  EXPECT_TRUE(mImpl->BranchUserHasEncryptionKeys(12));
  // GetEncryptionData is called with the depots lock held, whereas the branch queries above run
  // with no lock held by the test.
  ScopedReadLock depots(DepotsLock);
  EXPECT_EQ(mImpl->GetEncryptionData(3).iv[0], 2);
  EXPECT_TRUE(mImpl->GetEncryptionData(1).Empty());   // no properties identifier
  EXPECT_TRUE(mImpl->GetEncryptionData(99).Empty());  // unknown depot
}

TEST(CatalogueUtilities, IntermediateFolderAndReplyBytes) {
  IntermediateFolder folder;
  folder.Set("C:\\stage\\a");
  EXPECT_EQ(folder.Get(), "C:/stage/a/");
  folder.Set("/var/stage/");
  EXPECT_EQ(folder.Get(), "/var/stage/");
  // Null keeps the folder set before.
  folder.Set(nullptr);
  EXPECT_EQ(folder.Get(), "/var/stage/");

  std::vector<unsigned char> buffer;
  AssignReplyBytes(buffer, "abcd", 4);
  // The filler shows that a refused copy writes nothing: four bytes do not fit a size of 3, so
  // out[0] is still 'x'.
  unsigned char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_FALSE(CopyReplyBytes(buffer, out, 3));
  EXPECT_EQ(out[0], 'x');
  EXPECT_FALSE(CopyReplyBytes(buffer, nullptr, 4));
  EXPECT_FALSE(CopyReplyBytes({}, out, 4));
  EXPECT_TRUE(CopyReplyBytes(buffer, out, 4));
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
}

TEST(CatalogueUtilities, PruningStopsAtTheRootAndStaysInsideIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* root;    // relative to the temporary folder; "" is the folder itself
    const char* folder;  // "@" stands for the temporary folder
    std::vector<const char*> gone, kept;
  } cases[] = {
      {"root/", "@root/a/b/", {"root/a/b", "root/a"}, {"root"}},
      {"root", "@root/a/b", {"root/a/b", "root/a"}, {"root"}},
      {"root//", "@root/a/b//", {"root/a/b", "root/a"}, {"root"}},
      // A folder that is not empty stops the walk at once.
      {"root", "@root/full", {}, {"root/full"}},
      // Outside the root, or leading out of it: nothing is touched.
      {"root/a", "@root/b/c", {}, {"root/b/c", "root/b"}},
      {"root", "@root", {}, {"root"}},
      {"root", "@root/a/../../outside", {}, {"outside", "root/a"}},
      {"root", "@rootother/x", {}, {"rootother/x"}},
  };
  for (const Case& c : cases) {
    testing::TempFolder temp;
    const std::string base = temp.Path();
    // The tree is built anew for each case, since pruning changes it. The folder rootother begins
    // with the same letters as root without lying inside it, so a bare prefix comparison would
    // wrongly prune it.
    for (const char* dir : {"root/a/b", "root/b/c", "root/full", "outside", "rootother/x"}) {
      fs::create_directories(base + dir);
    }
    temp.Write("root/full/file", "x");
    std::string folder = c.folder;
    // Only the leading "@" is replaced, so any doubled or trailing slashes and ".." parts of the
    // case reach the function unchanged.
    folder.replace(0, 1, base);
    PruneEmptyFolders({folder}, base + c.root);
    for (const char* gone : c.gone) EXPECT_FALSE(fs::exists(base + gone)) << c.folder << " " << gone;
    for (const char* kept : c.kept) EXPECT_TRUE(fs::exists(base + kept)) << c.folder << " " << kept;
  }
}

}  // namespace
}  // namespace Rovanel
