/*
 * Runs the cache against real files in a temporary folder, under a machine identity the fixture
 * fixes. Fill puts known entries into a cache, which is then saved and loaded by other instances.
 * Decrypted and WriteEncrypted go round the cache to look at the stored text or to plant a chosen
 * one, using the same key derivation. Several tests rely on a cache saving itself when it goes out
 * of scope, so the scopes matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "catalogue/CatalogueTestSupport.h"
#include "catalogue/EntitlementCache.h"
#include "files/AesCounterMode.h"
#include "Platform.h"

namespace Rovanel {
namespace {

using testing::TempFolder;

// The identity file and the saved file live in separate folders, so nothing but the cache's own
// output or a planted file appears in the store.
class EntitlementFile : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseMachineId(mMachine, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"); }
  void TearDown() override { compat::SetMachineIdPathForTesting(""); }

  // A subfolder that does not exist at first, so that the first save has to create it.
  std::string Folder() const { return mStore.Path() + "config/"; }

  // The file as this machine decrypts it.
  std::string Decrypted() const {
    std::string bytes = testing::ReadAll(EntitlementCache::FilePath(Folder()));
    unsigned char machine[16], key[32], iv[32];
    PlatformGetUniqueMachineGUID(machine);
    EntitlementCache::DeriveFileKey(machine, key, iv);
    DecryptBuffer(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), key, 32, iv,
                  false);
    return bytes;
  }
  // Takes the text by value because it is encrypted in place.
  void WriteEncrypted(std::string text) const {
    unsigned char machine[16], key[32], iv[32];
    PlatformGetUniqueMachineGUID(machine);
    EntitlementCache::DeriveFileKey(machine, key, iv);
    EncryptBuffer(reinterpret_cast<unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), key, 32, iv,
                  false);
    mStore.Write("config/rvnent.dat", text);
  }

  TempFolder mMachine;
  TempFolder mStore;
};

// Values are given in descending order so that the tests see the sorting. Base 1 gives
// entitlements 2, 3, products 11, 21, branches 101, 201 for product 11, and for properties 6 a key
// of bytes 1 with a counter start of bytes 2.
void Fill(EntitlementCache& cache, uint64_t base) {
  cache.SetEntitlements({base + 2, base + 1});
  cache.SetEntitlementMappings({base + 20, base + 10}, {{base + 10, {base + 200, base + 100}}});
  unsigned char key[32], iv[32];
  std::memset(key, static_cast<int>(base), 32);
  std::memset(iv, static_cast<int>(base + 1), 32);
  cache.AddEncryptionKey(base + 5, key, iv);
}

TEST_F(EntitlementFile, SavedPerUserAndLoadedBack) {
  {
    EntitlementCache cache;
    ASSERT_TRUE(cache.LoadUser(Folder(), "alice"));  // no file yet
    Fill(cache, 1);
    // Also forgets the folder, so loading bob next does not save first.
    cache.SaveAndClear();
    EXPECT_TRUE(cache.GetEntitlements().empty());
    EXPECT_TRUE(cache.Folder().empty());
    ASSERT_TRUE(cache.LoadUser(Folder(), "bob"));
    EXPECT_TRUE(cache.GetEntitlements().empty());  // bob has no element yet
    Fill(cache, 50);
    ASSERT_EQ(cache.Save(kNoTask, Folder()), EProductErrorCode_Success);
  }
  // Private: the file 0600, the folder made 0700.
  struct stat info {};
  ASSERT_EQ(stat(EntitlementCache::FilePath(Folder()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string text = Decrypted();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops before the branches and keys.
  EXPECT_EQ(text.rfind(R"({"version":1,"data":[{"alice":{"entitlement":[2,3],"product":[11,21],)", 0), 0u) << text;

  EntitlementCache cache;
  ASSERT_TRUE(cache.LoadUser(Folder(), "alice"));
  EXPECT_EQ(cache.GetEntitlements(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(cache.GetEntitledProducts(), (std::vector<uint64_t>{11, 21}));
  EXPECT_EQ(cache.GetEntitledBranches(11), (std::vector<uint64_t>{101, 201}));
  EXPECT_TRUE(cache.IsEntitledToBranch(11, 201));
  EXPECT_FALSE(cache.IsEntitledToBranch(12, 201));
  EXPECT_EQ(cache.GetEncryptionDataFromPropertiesID(6).iv, std::vector<unsigned char>(32, 2));
  // Saving alice again leaves bob's element as it was.
  cache.SetEntitlements({9});
  ASSERT_EQ(cache.Save(kNoTask, Folder()), EProductErrorCode_Success);
  EntitlementCache other;
  ASSERT_TRUE(other.LoadUser(Folder(), "bob"));
  EXPECT_EQ(other.GetEntitlements(), (std::vector<uint64_t>{51, 52}));
  // Bob was added last, so his element runs to the closing "]}" of the file. Leaving off those two
  // characters gives his exact text, which must turn up unchanged after alice is saved again.
  const size_t bob = text.find("{\"bob\"");
  ASSERT_NE(bob, std::string::npos);
  const std::string after = Decrypted();
  EXPECT_NE(after.find(text.substr(bob, text.size() - 2 - bob)), std::string::npos) << after;
  EXPECT_NE(after.find(R"({"alice":{"entitlement":[9])"), std::string::npos) << after;
}

TEST_F(EntitlementFile, LoadDropsZerosAndDuplicatesAndIncompleteKeys) {
  std::string k32, k31;
  // The numbers 256 to 287 have the low bytes 0 to 31, so key[1] is read from 257 as 1.
  for (int i = 0; i < 32; ++i) k32 += (i ? "," : "") + std::to_string(i + 256);  // low bytes taken
  for (int i = 0; i < 31; ++i) k31 += (i ? "," : "") + std::to_string(i);
  WriteEncrypted(R"({"version":1,"data":[{"carol":{"entitlement":[5,0,3,5],"product":[4,4,0,1],)"
                 R"("branch":{"4":[9,9,2],"0":[1]},"encryption":{)"
                 R"("7":{"key":[)" + k32 + R"(],"iv":[)" + k32 + R"(]},)"
                 R"("8":{"key":[)" + k31 + R"(],"iv":[)" + k32 + R"(]}}}}]})");
  EntitlementCache cache;
  ASSERT_TRUE(cache.LoadUser(Folder(), "carol"));
  EXPECT_EQ(cache.GetEntitlements(), (std::vector<uint64_t>{3, 5}));
  // Zero stays in the product list although it is dropped from the entitlements and as a branch
  // name.
  EXPECT_EQ(cache.GetEntitledProducts(), (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_EQ(cache.GetEntitledBranches(4), (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(cache.EntitledBranchCount(0), 0u);
  EXPECT_EQ(cache.GetEncryptionDataFromPropertiesID(7).key[1], 1);
  EXPECT_TRUE(cache.GetEncryptionDataFromPropertiesID(8).Empty());
}

TEST_F(EntitlementFile, DamagedOrForeignFilesLoadNothing) {
  {
    EntitlementCache cache;
    cache.LoadUser(Folder(), "dave");
    Fill(cache, 1);
  }  // the destructor saves
  ASSERT_TRUE(std::filesystem::exists(EntitlementCache::FilePath(Folder())));

  testing::UseMachineId(mMachine, "ffeeddccbbaa99887766554433221100");
  // The failed load leaves this cache without a folder, so its destructor does not write over
  // dave's file.
  EntitlementCache foreign;
  EXPECT_FALSE(foreign.LoadUser(Folder(), "dave"));
  EXPECT_TRUE(foreign.GetEntitlements().empty());
  EXPECT_TRUE(foreign.Folder().empty());
  testing::UseMachineId(mMachine, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");

  // One text for each reason to refuse: not JSON, another version, a version that is a string,
  // data that is no array, a root that is no object, and arrays opened 100000 deep, which the
  // parser has to reject without exhausting the stack.
  const std::string damaged[] = {
      "{not json",
      R"({"version":2,"data":[]})",
      R"({"version":"1","data":[]})",
      R"({"version":1,"data":{}})",
      R"([1,2])",
      std::string(100000, '['),
  };
  for (const std::string& text : damaged) {
    // Encrypted under the right key, so each text gets through decryption and fails on its
    // content.
    WriteEncrypted(text);
    EntitlementCache cache;
    EXPECT_FALSE(cache.LoadUser(Folder(), "dave")) << text.substr(0, 30);
    EXPECT_TRUE(cache.GetEntitlements().empty());
    // The next save writes a file of this user alone.
    cache.SetEntitlements({4});
    // Has to be called outright: after the failed load no folder is remembered, and the destructor
    // would save nothing.
    EXPECT_EQ(cache.Save(kNoTask, Folder()), EProductErrorCode_Success);
    // A true result needs only a readable file, so this shows that the save replaced the damaged
    // one.
    EntitlementCache again;
    EXPECT_TRUE(again.LoadUser(Folder(), ""));
  }
}

TEST_F(EntitlementFile, SaveReportsItsFailure) {
  // With a plain file in the folder's place the folder cannot be made. A failed read alone would
  // not be reported, as Save then carries on as if the file had no users.
  mStore.Write("config", "a file where the folder should be");
  EntitlementCache cache;
  EXPECT_EQ(cache.Save(kNoTask, Folder()), EProductErrorCode_FileAccessError);
}

// Sixty saves from four threads go through one cache, so its save mutex is what keeps them apart.
// The load at the end checks that the file left behind is whole.
TEST_F(EntitlementFile, SavesFromSeveralThreadsDoNotMeet) {
  EntitlementCache cache;
  ASSERT_TRUE(cache.LoadUser(Folder(), "erin"));
  Fill(cache, 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (cache.Save(kNoTask, Folder()) != EProductErrorCode_Success) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EntitlementCache again;
  ASSERT_TRUE(again.LoadUser(Folder(), "erin"));
  EXPECT_EQ(again.GetEntitlements(), (std::vector<uint64_t>{2, 3}));
}

// A refresh loads the signed-in user again while the update thread checks
// the same user's branches: no check may find the cache empty meanwhile.
TEST_F(EntitlementFile, ReloadingTheSameUserNeverLooksUnentitled) {
  EntitlementCache cache;
  ASSERT_TRUE(cache.LoadUser(Folder(), "frank"));
  // Base 10 gives product 20 the branches 110 and 210, which is the pair the checker asks for.
  Fill(cache, 10);
  // Saved before the checker starts, because each reload takes the entries back from the file.
  ASSERT_EQ(cache.Save(kNoTask, Folder()), EProductErrorCode_Success);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread checker([&] {
    while (!done.load()) {
      if (!cache.IsEntitledToBranch(20, 110)) ++misses;
    }
  });
  // Each call saves, clears and reads again. A checker that got the lock between clearing and
  // reading would count a miss.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache.LoadUser(Folder(), "frank"));
  done.store(true);
  checker.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(cache.IsEntitledToBranch(20, 110));
}

TEST(EntitlementCache, MappingFilter) {
  EntitlementCache cache;
  cache.SetEntitlements({4, 3});
  EXPECT_EQ(cache.GetMappingFilterIds(), (std::vector<uint64_t>{3, 4}));
  const uint64_t filter[] = {5, 3};
  cache.SetMappingFilterIds(filter, 2);
  // 5 is in the filter but is no entitlement yet, so only 3 is left.
  EXPECT_EQ(cache.GetMappingFilterIds(), (std::vector<uint64_t>{3}));
  // Neither call changes the filter: one has a count of 0, the other a null array.
  cache.SetMappingFilterIds(filter, 0);
  cache.SetMappingFilterIds(nullptr, 2);
  // No folder was loaded, so this writes no file; it empties the entitlements and leaves the
  // filter.
  cache.SaveAndClear();
  cache.SetEntitlements({5, 3});
  // The result follows the filter's order 5, 3, although the entitlements are held sorted as 3, 5.
  EXPECT_EQ(cache.GetMappingFilterIds(), (std::vector<uint64_t>{5, 3}));
}

}  // namespace
}  // namespace Rovanel
