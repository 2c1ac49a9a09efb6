// The product manager on a started library: the start-up load, the request
// headers, the settings and session members, the queries at their
// capacities and the private members the workers use.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <atomic>
#include <thread>

#include "Platform.h"
#include "catalogue/CatalogueRequests.h"
#include "catalogue/LibraryTestSupport.h"
#include "core/LaunchConfigAccess.h"
#include "files/AesCounterMode.h"
#include "files/ContentHash.h"
#include "files/LocalFileKeys.h"

namespace Rovanel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Adds nothing to the library fixture; it gives these tests their suite name and QueryTest its
// base.
class ProductManagerTest : public LibraryTest {};

// ---- start-up ----

void WriteOlderFile(const std::string& folder, std::string text) {
  // Writes an older-format file the way the library expects to read it: the text is encrypted in
  // place with the derived cache key and keeps its length. The text is taken by value because its
  // bytes are overwritten.
  unsigned char key[32], iv[32];
  DeriveCacheKey(key, iv);
  EncryptBuffer(reinterpret_cast<unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), key, 32, iv,
                false);
  std::ofstream(folder + "rvnprod.dat", std::ios::binary) << text;
}

void WritePack(const std::string& folder) {
  // A separate implementation object writes the pack, so the library under test first meets these
  // contents on disk. Product 1 is named pack and the older file's product 2 is named old, which
  // lets the loaded names show their source.
  ProductManagerImpl impl;
  impl.SetConfigurationFolder(folder);
  {
    ScopedWriteLock lock(ProductsLock);
    std::strcpy(impl.AddProduct(1)->specification.name, "pack");
  }
  ASSERT_EQ(impl.SaveConfigInfo(kNoTask), EProductErrorCode_Success);
}

// Joins the names with a semicolon after each, so an empty catalogue gives an empty string and a
// single product gives a form like old;.
std::string ProductNames(ProductManagerImpl& impl) {
  ScopedReadLock lock(ProductsLock);
  std::string names;
  for (const Product* product : impl.Products()) names += std::string(product->specification.name) + ";";
  return names;
}

TEST_F(ProductManagerTest, StartLoadsThePackOnlyWhenItIsNewer) {
  // The fixture has already started the library. It must be down before each case can point it at
  // a folder of its own and watch a fresh load.
  Shutdown();
  struct Case {
    const char* name;
    bool pack, older;
    int packLater;  // seconds the pack was written after the older file
    bool damaged;
    const char* loaded;
  } cases[] = {
      {"neither", false, false, 0, false, ""},
      {"older file only", false, true, 0, false, "old;"},
      {"pack only", true, false, 0, false, "pack;"},
      {"pack newer", true, true, 10, false, "pack;"},
      {"older file newer", true, true, -10, false, "old;"},
      {"same time", true, true, 0, false, "old;"},
      {"newer pack damaged", true, true, 10, true, "old;"},
  };
  const std::string older = R"({"version":12,"data":{"product_details":{"2":{"name":"old"}}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the folder, so no case sees files left by another.
    const std::string folder = mFolder.Path() + std::to_string(&c - cases) + "/";
    fs::create_directories(folder);
    // The base time lies an hour back, so a pack dated ten seconds later is still in the past.
    // Times are set explicitly because two files written in quick succession could share one.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    if (c.older) {
      WriteOlderFile(folder, older);
      fs::last_write_time(folder + "rvnprod.dat", base);
    }
    if (c.pack) {
      WritePack(folder);
      // The damage is done before the time is set, since the write would otherwise move it. The
      // pack then looks newer but cannot be read, and the load has to fall back to the older file.
      if (c.damaged) std::ofstream(folder + "rvnprod.dch", std::ios::binary) << "not a pack at all";
      fs::last_write_time(folder + "rvnprod.dch", base + std::chrono::seconds(c.packLater));
    }
    // Read before the start, to prove afterwards that loading and shutting down left the older
    // file byte for byte as it was.
    const std::string olderBytes = c.older ? ReadAll(folder + "rvnprod.dat") : "";
    SetExecutableDirectoryForTesting(folder);
    Initialize(kDefaultProduct, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
    ASSERT_NE(ProductManager::sInstance, nullptr);
    EXPECT_EQ(ProductNames(Impl()), c.loaded);
    EXPECT_EQ(Manager().GetDefaultProductID(), kDefaultProduct);
    Shutdown();
    EXPECT_EQ(ProductManager::GetInstance(), nullptr);
    if (c.older) {
      EXPECT_EQ(ReadAll(folder + "rvnprod.dat"), olderBytes);  // never written
    }
    if (std::string(c.loaded) == "old;") {
      // What was loaded from the older file is in the pack now (beside the
      // entries the pack had: a save only adds and replaces).
      ProductManagerImpl reread;
      reread.SetConfigurationFolder(folder);
      // The damaged case is not read back; the other two that loaded the older file must find its
      // product in the pack.
      if (!c.damaged) {
        EXPECT_EQ(reread.LoadConfigInfo(), EProductErrorCode_Success);
        EXPECT_NE(ProductNames(reread).find("old;"), std::string::npos);
      }
    }
  }
}

TEST_F(ProductManagerTest, AdminRequestsCarryTheFourHeadersOnceBeforeTheFingerprint) {
  // A second start keeps the singleton: nothing is appended twice.
  Initialize(kDefaultProduct, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
  EXPECT_EQ(Manager().GetDefaultProductID(), kDefaultProduct);
  SignIn();
  // The sign-in may have made requests of its own. Clearing the log leaves just the one sent
  // below, so the count of 1 is meaningful.
  mSim->ClearLog();
  ProductManagerAccess::InternalGetEntitlements(Manager(), kNoTask);
  rapidjson::Document log = mSim->Log("/rvn-user/entitlement_ids/.json");
  ASSERT_EQ(log["entries"].Size(), 1u);
  std::vector<std::string> lines;
  for (const auto& header : log["entries"][0]["rawHeaders"].GetArray()) {
    const std::string name = header[0].GetString();
    // A prefix test by rfind at position 0. Other headers are ignored while the order of the
    // chosen ones is kept, so the list shows both a repeated header and a wrong order.
    if (name.rfind("x-rvn-", 0) == 0 || name == "x-src-fp") lines.push_back(name + ": " + header[1].GetString());
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "x-rvn-app: Quorin Launcher");
  EXPECT_EQ(lines[1], "x-rvn-app-ver: 3.4.5");
  EXPECT_EQ(lines[2], "x-rvn-lib-ver: 1.17.1");
  EXPECT_EQ(lines[3], "x-rvn-platform: Win/32");
  // Only the start is compared, since the fingerprint depends on the machine.
  EXPECT_EQ(lines[4].rfind("x-src-fp: ", 0), 0u);
}

// ---- settings and session ----

TEST_F(ProductManagerTest, FoldersAreNormalisedAndAFolderTooLongIsRefused) {
  struct Case {
    std::string given;
    std::string stored;  // empty: the one before stays
  } cases[] = {
      {"C:\\Games\\Data", "C:/Games/Data/"},
      {"/srv/games/", "/srv/games/"},
      {"", ""},
      {std::string(778, 'a'), std::string(778, 'a') + "/"},  // 779 bytes and the NUL: fits
      {std::string(779, 'a'), "(kept)"},
  };
  for (const Case& c : cases) {
    // Each case begins from a known folder, so a refusal shows as that folder still being there.
    Manager().SetProductConfigDirPath("/before/");
    Manager().SetProductConfigDirPath(c.given.c_str());
    // The marker (kept) stands for a refused folder. An empty stored value is taken literally: the
    // empty path is accepted, and the pack's name is then rvnprod.dch with no folder before it.
    const std::string expected = c.stored == "(kept)" ? "/before/" : c.stored;
    EXPECT_EQ(Impl().ConfigurationFolder(), expected) << c.given.size();
    EXPECT_STREQ(Impl().InstallStatePack().GetDataCacheFileName(), (expected + "rvnprod.dch").c_str());
  }
  // The last case was refused, so the folder is still /before/ here and a null must leave it that
  // way.
  Manager().SetProductConfigDirPath(nullptr);
  EXPECT_EQ(Impl().ConfigurationFolder(), "/before/");
  Manager().SetIntermediateProductDir("D:\\stage");
  EXPECT_EQ(Impl().Intermediate().Get(), "D:/stage/");
}

TEST_F(ProductManagerTest, TheTokenTextReadIsTheCallersOwnAndIsWipedByTheNextLook) {
  // Nobody is signed in yet, and that is reported as null, not as an empty string.
  EXPECT_EQ(Manager().GetCurrentUserAccessToken(), nullptr);
  SignIn("user-9", "secret-token");
  const char* token = Manager().GetCurrentUserAccessToken();
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "secret-token");
  UserAccount account;
  Manager().GetCurrentUser(account);
  EXPECT_STREQ(account.id, "user-9");
  // Taken under the session's lock: a sign-out meanwhile does not change it under the reader.
  Manager().LogoutCurrentUser();
  EXPECT_STREQ(token, "secret-token");
  // This call has two effects: it reports the sign-out, and it wipes the text behind the pointer
  // taken earlier, which the next line reads.
  EXPECT_EQ(Manager().GetCurrentUserAccessToken(), nullptr);
  EXPECT_STREQ(token, "");  // the next look wiped it
  Manager().GetCurrentUser(account);
  EXPECT_STREQ(account.id, "");
  // The token must not have reached the log at any step above.
  EXPECT_EQ(DrainLog().find("secret-token"), std::string::npos);
}

TEST_F(ProductManagerTest, SessionIdentifierIsMadeOnceAndKept) {
  // An empty identifier makes the next read create one. The first answer is copied into a string,
  // because the returned pointer refers to text that later calls publish into.
  SetSessionId("");
  const std::string first = Manager().GetCurrentSessionID();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(Manager().GetCurrentSessionID(), first);
  SetSessionId("from-the-caller");
  EXPECT_STREQ(Manager().GetCurrentSessionID(), "from-the-caller");
}

TEST_F(ProductManagerTest, HashesNeedRoomForSixtyFourDigitsAndTheNul) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  char out[80];
  std::memset(out, 'x', sizeof out);
  // One byte short: the digits would fit but not the NUL. The refusal must come before any write,
  // which the filler character shows.
  EXPECT_FALSE(ProductManager::HashData(abc, 3, out, 64));
  EXPECT_EQ(out[0], 'x');  // nothing written
  EXPECT_FALSE(ProductManager::HashData(abc, 0, out, sizeof out));
  EXPECT_FALSE(ProductManager::HashData(nullptr, 3, out, sizeof out));
  ASSERT_TRUE(ProductManager::HashData(abc, 3, out, 65));
  // The published SHA-256 value for the three letters, in upper case.
  EXPECT_STREQ(out, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  char withFingerprint[65];
  ASSERT_TRUE(ProductManager::HashDataWithFingerprint(abc, 3, withFingerprint, sizeof withFingerprint));
  // Hashing the joined text in one piece must match hashing data and fingerprint as two parts,
  // which fixes their order as data first.
  const std::string joined = "abc" + GetFingerprint();
  char expected[65];
  ASSERT_TRUE(ProductManager::HashData(reinterpret_cast<const unsigned char*>(joined.data()),
                                       static_cast<unsigned>(joined.size()), expected, sizeof expected));
  EXPECT_STREQ(withFingerprint, expected);
}

TEST_F(ProductManagerTest, EnableBranchDownloadSavesOnlyForAKnownBranch) {
  AddProduct(7);
  AddBranch(71, 7, 700);
  const std::string pack = mFolder.Path() + "rvnprod.dch";
  // The missing pack after this call shows that a refused change does not trigger a save.
  EXPECT_FALSE(Manager().EnableBranchDownload(99, true));
  EXPECT_FALSE(fs::exists(pack));
  EXPECT_TRUE(Manager().EnableBranchDownload(71, true));
  EXPECT_TRUE(fs::exists(pack));
  BranchSpecification spec;
  ASSERT_TRUE(Manager().GetBranchSpecification(71, spec));
  EXPECT_TRUE(spec.download_enabled);
}

TEST_F(ProductManagerTest, DeletingStagedFilesKeepsToTheStagingFolder) {
  AddProduct(7);
  AddBranch(71, 7, 700);
  ServerBuild* build = AddBuild(700, 7);
  AddDepot(11, build);
  AddDepot(12, build);
  AddFile(11, 1, "tmp/a.bin");
  const std::string stage = mFolder.Path() + "stage/";
  mFolder.Write("stage/11/tmp/a.bin", "a");
  mFolder.Write("stage/12/b.bin", "b");
  // Depot 13 is not listed by build 700, so its folder has to survive the clean-up of branch 71.
  mFolder.Write("stage/13/other.bin", "not this build's");
  // A cached hash for a staged file, under the folder of depot 11. It has to disappear with the
  // file, which the count of 0 at the end checks.
  ProductManagerAccess::AddFileSha(Manager(), stage + "11/tmp/a.bin", 1, std::string(56, 'A'));

  // Without a staging folder the depots' folders would be the working
  // folder's own: nothing is deleted.
  const fs::path work = mFolder.Root() / "work";
  // The folder is called 11 like the first depot, so a path built without a staging folder would
  // hit exactly this one.
  fs::create_directories(work / "11");
  std::ofstream(work / "11" / "keep.txt") << "mine";
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the result is checked,
  // so later tests do not run from inside this one's folder.
  fs::current_path(work);
  Manager().SetIntermediateProductDir("");
  Manager().DeleteDownloadedBranchFiles(71);
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(work / "11" / "keep.txt"));

  Manager().SetIntermediateProductDir(stage.c_str());
  Manager().DeleteDownloadedBranchFiles(71);
  EXPECT_FALSE(fs::exists(stage + "11"));
  EXPECT_FALSE(fs::exists(stage + "12"));
  EXPECT_TRUE(fs::exists(stage + "13/other.bin"));
  const size_t cached = Impl().WithFileHashCache([](FileHashCache& cache) { return cache.Records().size(); });
  EXPECT_EQ(cached, 0u);
}

// ---- queries at their capacities ----

class QueryTest : public ProductManagerTest {
 protected:
  // The base set-up starts the library, so it must run before records are added. Branch 11 has
  // build 0 and nothing installed, branches 30 and 31 have a build but no installed one, and
  // branch 20 is entitled without a catalogue record.
  void SetUp() override {
    ProductManagerTest::SetUp();
    // Products 1 and 3 in the catalogue, 2 entitled but unknown.
    AddProduct(1, "one");
    AddProduct(3, "three");
    AddProduct(kDefaultProduct, "default");
    AddBranch(10, 1, 100, 100);  // installed
    AddBranch(11, 1, 0, 0);      // neither active nor installed
    AddBranch(12, 1, 120, 120);  // installed, active
    AddBranch(30, 3, 300);
    AddBranch(31, 3, 310);
    Entitle({1, 2, 3}, {{1, {10, 11, 12}}, {3, {30, 31}}, {2, {20}}});
    ServerBuild* build = AddBuild(100, 1);
    // The last argument is the size on disk, which later checks read back. Build 100 is the only
    // one with a record here, although other branches name builds.
    AddDepot(1000, build, 5);
    AddDepot(1001, build, 7);
    AddFile(1000, 1, "a");
    AddFile(1000, 2, "b");
  }
};

TEST_F(QueryTest, ListsStopAtTheirCapacity) {
  ProductSpecification products[4];
  // A marker in the second position: since product 2 has no record, the successful call must leave
  // this text where it is.
  std::strcpy(products[1].name, "untouched");
  // Three products are entitled, so room for two is refused, even though only two of them have
  // records to copy.
  EXPECT_FALSE(Manager().GetUserProductsList(products, 2));
  ASSERT_TRUE(Manager().GetUserProductsList(products, 3));
  EXPECT_STREQ(products[0].name, "one");
  EXPECT_STREQ(products[1].name, "untouched");  // product 2 is unknown: skipped, not compacted
  EXPECT_STREQ(products[2].name, "three");

  BranchSpecification branches[4];
  // Counts leading records whose identifier is no longer the marker that reset puts in. Every
  // capacity check below therefore starts with a reset, apart from calls that follow one which
  // wrote nothing.
  auto written = [&] {
    unsigned n = 0;
    while (n < 4 && branches[n].id != 0xDEAD) ++n;
    return n;
  };
  auto reset = [&] {
    for (BranchSpecification& b : branches) b.id = 0xDEAD;
  };
  // Entitled branches: the count first, so a short array is never written.
  reset();
  EXPECT_FALSE(Manager().GetUserBranchList(branches, 2, 1));
  EXPECT_EQ(written(), 0u);
  EXPECT_TRUE(Manager().GetUserBranchList(branches, 3, 1));
  EXPECT_EQ(written(), 3u);
  reset();
  EXPECT_FALSE(Manager().GetUserBranchList(branches, 4, 2));  // branch 20 is not in the catalogue
  // Active branches of a product other than the default one.
  reset();
  // Branches 30 and 31 are both active, so the count of 2 refuses an array of one before anything
  // is copied.
  EXPECT_FALSE(Manager().GetUserActiveBranchList(branches, 1, 3));
  EXPECT_EQ(written(), 0u);
  EXPECT_TRUE(Manager().GetUserActiveBranchList(branches, 2, 3));
  EXPECT_EQ(written(), 2u);
  // Installed branches: written up to the capacity, then false.
  reset();
  EXPECT_FALSE(Manager().GetInstalledBranchesList(branches, 1, 1));
  EXPECT_EQ(written(), 1u);
  reset();
  EXPECT_TRUE(Manager().GetInstalledBranchesList(branches, 2, 1));
  EXPECT_EQ(written(), 2u);
  // Branch 11 is passed over and the list closes up, so 12 follows 10 directly. This differs from
  // the product list above, where the gap remains.
  EXPECT_EQ(branches[1].id, 12u);
  reset();
  EXPECT_TRUE(Manager().GetInstalledBranchesList(branches, 4, 99));  // unknown product: nothing
  EXPECT_EQ(written(), 0u);

  // Branches 10 and 12 have a build and 11 does not. The same two are installed, which is why the
  // installed count below is also 2.
  EXPECT_EQ(Manager().GetUserActiveBranchCount(1), 2u);
  EXPECT_EQ(Manager().GetUserBranchCount(99), 0u);
  EXPECT_EQ(Manager().GetInstalledBranchesCount(1), 2u);
  EXPECT_EQ(Manager().GetInstalledProductsCount(), 1u);
  // Product 1 is installed and needs a place, so a capacity of 0 fails. Products 3 and the default
  // one have nothing installed and take none.
  EXPECT_FALSE(Manager().GetInstalledProductsList(products, 0));
  EXPECT_TRUE(Manager().GetInstalledProductsList(products, 1));
}

TEST_F(QueryTest, DepotsAndFilesOfUnknownOrTooSmall) {
  DepotSpecification depots[2];
  // The build has two depots. Room for one gives false although the first record was written.
  EXPECT_FALSE(Manager().GetDepotList(100, depots, 1));
  EXPECT_TRUE(Manager().GetDepotList(100, depots, 2));
  EXPECT_FALSE(Manager().GetDepotList(999, depots, 2));
  // Starts from a value that cannot be the answer, so the 0 below shows that the failed call wrote
  // it.
  unsigned count = 77;
  EXPECT_FALSE(Manager().GetDepotCount(999, count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Manager().GetDepotCount(100, count));
  EXPECT_EQ(count, 2u);

  FileSpecification files[2];
  files[0].file_id = 0xBEEF;
  EXPECT_TRUE(Manager().GetFileList(files, 2, 555));  // unknown depot: nothing to write
  EXPECT_EQ(files[0].file_id, 0xBEEFu);
  count = 9;
  // The count fails for the same unknown depot for which the list succeeded above.
  EXPECT_FALSE(Manager().GetFileCount(555, count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(Manager().GetFileList(files, 1, 1000));
  EXPECT_TRUE(Manager().GetFileList(files, 2, 1000));
  EXPECT_EQ(files[1].file_id, 2u);
  EXPECT_FALSE(Manager().GetFileList(files, 2, 0));
  {
    // A listed file that the file map lacks.
    ScopedWriteLock lock(DepotsLock);
    // The depot now names file 42, for which no record was added. The list must fail on it instead
    // of leaving a gap.
    Impl().GetDepot(1001)->AddFileId(42);
  }
  EXPECT_FALSE(Manager().GetFileList(files, 2, 1001));
  uint64_t size = 0;
  EXPECT_TRUE(Manager().GetDepotUncompressedSize(1001, size));
  EXPECT_EQ(size, 7u);
  EXPECT_FALSE(Manager().GetDepotCompressedSize(4242, size));
  // The 7 from the successful call must not linger after a failed one.
  EXPECT_EQ(size, 0u);
}

TEST_F(QueryTest, BranchSizeCountsTheDepotsThatPassTheFilters) {
  AddBranch(50, 1, 500);
  ServerBuild* build = AddBuild(500, 1);
  // Sizes are distinct powers of ten, so each digit of a total tells which depot was counted. The
  // fields are set under the write lock after the depot is added, since AddDepot takes only its
  // size.
  auto depot = [&](uint64_t id, EDepotContent type, EDepotPlatform platform, uint64_t language, uint64_t size) {
    ServerDepot* d = AddDepot(id, build, size);
    ScopedWriteLock lock(DepotsLock);
    d->specification.depot_type = type;
    d->specification.platform = platform;
    d->specification.language = static_cast<EDepotLanguage>(language);
  };
  depot(5001, Content_Executable, Platform_All, 0, 1);
  depot(5002, Content_Core, Platform_Windows, Language_German, 10);
  depot(5003, Content_Core, Platform_Mac, 0, 100);
  depot(5004, Content_Streaming, Platform_All, 0, 1000);
  // Downloads have to be switched on for the branch, or the size would be 0 whatever the depots
  // hold.
  Impl().GetBranch(50)->SetDownloadEnabled(true);
  DownloadBranchParams params(50, Architecture_64bit, Platform_Windows, Language_German, Region_Europe, "", false,
                              false, kNoTask);
  // The executable depot of 1 and the German Windows depot of 10 pass. The Mac depot of 100 fails
  // on platform and the streaming depot of 1000 on its type.
  EXPECT_EQ(Manager().GetBranchUncompressedSize(params), 11u);
  params.flag_a = true;  // streaming depots too
  EXPECT_EQ(Manager().GetBranchUncompressedSize(params), 1011u);
  params.language = Language_French;
  // The German depot of 10 drops out, while those with language 0 suit any request: 1 + 1000.
  EXPECT_EQ(Manager().GetBranchUncompressedSize(params), 1001u);
  Impl().GetBranch(50)->Write([](BranchState& s) { s.specification.preload = true; });
  EXPECT_EQ(Manager().GetBranchUncompressedSize(params), 1000u);  // no executable on a preload branch
  Impl().GetBranch(50)->SetDownloadEnabled(false);
  EXPECT_EQ(Manager().GetBranchUncompressedSize(params), 0u);
}

TEST_F(QueryTest, LaunchConfigurationsAndDependenciesAtTheirCapacity) {
  {
    ScopedWriteLock lock(ProductsLock);
    Product* product = Impl().GetProduct(1);
    std::vector<LaunchConfigSpecification*> configs;
    for (uint64_t id : {1, 2, 3}) {
      configs.push_back(LaunchConfigAccess::Create());
      configs.back()->id = id;
      // Configuration 3 is for Mac only and the others for all platforms, so a Windows request
      // must drop 3 wherever a branch lists it.
      configs.back()->platform = id == 3 ? Platform_Mac : Platform_All;
    }
    Impl().ReplaceLaunchConfigs(*product, configs);
    product->dependencyIds = {7, 8, 9};
  }
  // Only branches with an installed build list their configurations.
  Impl().GetBranch(10)->Write([](BranchState& s) { s.launchConfigIds = {1, 3}; });
  Impl().GetBranch(12)->Write([](BranchState& s) { s.launchConfigIds = {2, 1}; });
  Impl().GetBranch(11)->Write([](BranchState& s) { s.launchConfigIds = {3}; });
  // Branches 10 and 12 together list 1, 3, 2. The repeated 1 counts once and the Mac configuration
  // 3 is filtered out, leaving two.
  EXPECT_EQ(Manager().GetLaunchConfigCount(Platform_Windows, Architecture_All, Region_All, 1), 2u);
  LaunchConfigSpecification* out[3] = {};
  EXPECT_TRUE(Manager().GetLaunchConfigList(nullptr, 3, Platform_Windows, Architecture_All, Region_All, 1));
  // Too small by one: the first match is written, the second place stays null and the call returns
  // false.
  EXPECT_FALSE(Manager().GetLaunchConfigList(out, 1, Platform_Windows, Architecture_All, Region_All, 1));
  EXPECT_EQ(out[0]->id, 1u);
  EXPECT_EQ(out[1], nullptr);
  EXPECT_TRUE(Manager().GetLaunchConfigList(out, 3, Platform_Windows, Architecture_All, Region_All, 1));
  EXPECT_EQ(out[1]->id, 2u);
  EXPECT_FALSE(Manager().GetLaunchConfigList(out, 3, Platform_Windows, Architecture_All, Region_All, 99));

  std::vector<DependencySpecification> list(3);
  for (size_t i = 0; i < 3; ++i) {
    list[i].id = 7 + i;
    // Dependencies 7 and 8 are for Windows and 9 for Mac, so where 9 stands among the identifiers
    // decides the two capacity checks below.
    list[i].platform = i == 2 ? Platform_Mac : Platform_Windows;
  }
  Impl().Dependencies().SetDependencyList(list, true);
  DependencySpecification deps[3];
  EXPECT_EQ(Manager().GetDependenciesCount(Platform_Windows, Architecture_All, 1), 2u);
  // Capacity of the two matches: the third identifier is left unexamined.
  EXPECT_FALSE(Manager().GetDependenciesList(deps, 2, Platform_Windows, Architecture_All, 1));
  EXPECT_EQ(deps[1].id, 8u);
  {
    ScopedWriteLock lock(ProductsLock);
    Impl().GetProduct(1)->dependencyIds = {9, 7, 8};  // the last one matches
  }
  // The identifier that does not match now comes first and uses no room, so both matches fit and
  // none is left over.
  EXPECT_TRUE(Manager().GetDependenciesList(deps, 2, Platform_Windows, Architecture_All, 1));
  EXPECT_FALSE(Manager().GetDependenciesList(deps, 3, Platform_Windows, Architecture_All, 3));  // none listed
}

// ---- a build tree stored while queries run ----

TEST_F(ProductManagerTest, QueriesDuringABuildTreeStoreSeeOnlyWholeFiles) {
  AddProduct(7);
  auto reply = [](int set) {
    std::string files;
    for (int f = 0; f < 300; ++f) {
      // The first reply names files 1001 to 1300 and the second 2001 to 2300. With no overlap, the
      // stores leave 600 files on one depot.
      const int id = 1000 * set + f + 1;
      if (f > 0) files += ',';
      files += R"({"file_id":)" + std::to_string(id) + R"(,"name":"f)" + std::to_string(id) + R"(","sha":")" +
               std::string(56, 'C') + R"(","file_size":5,"chunk_list":[{"sha":")" + std::string(56, 'D') +
               R"(","index":0}]})";
    }
    return R"({"id":700,"depot_list":[{"id":1,"name":"d","size_on_disk":9,"file_list":[)" + files + "]}]}";
  };
  const std::string replies[2] = {reply(1), reply(2)};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Each reader has its own buffer. Its 700 places exceed the 600 files the depot can reach,
      // so a false from the list cannot come from lack of room.
      std::vector<FileSpecification> files(700);
      while (!stop.load()) {
        unsigned count = 0;
        Manager().GetFileCount(1, count);
        // Every file the depot lists is in the catalogue, whole.
        if (!Manager().GetFileList(files.data(), static_cast<unsigned>(files.size()), 1)) failures.fetch_add(1);
        // Count and list are two separate calls, so a store may fall between them; only the places
        // the earlier count covers are checked. An identifier of 0 marks a place no call has
        // written yet.
        for (unsigned i = 0; i < count && i < files.size(); ++i) {
          if (files[i].sha[0] != 'C' && files[i].file_id != 0) failures.fetch_add(1);
        }
      }
    });
  }
  // Alternating the replies makes both file sets pass through the store repeatedly while the
  // readers run.
  for (int round = 0; round < 20; ++round) {
    JsonDocument document;
    const std::string& text = replies[round % 2];
    ParseJsonBuffer(text.data(), text.size(), document);
    ASSERT_EQ(StoreBuildTreeReply(Manager(), document, text, 7, 700, kNoTask), EProductErrorCode_Success);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  unsigned count = 0;
  EXPECT_TRUE(Manager().GetFileCount(1, count));
  // Both sets are still listed, so storing a tree adds to the depot's files and does not drop
  // those the new reply leaves out.
  EXPECT_EQ(count, 600u);
  ScopedReadLock files(FilesLock);
  EXPECT_EQ(Impl().GetFile(1001)->chunks.size(), 1u);
}

TEST_F(ProductManagerTest, AKnownFileNamedAgainKeepsItsRecordAndState) {
  AddProduct(7);
  ServerBuild* build = AddBuild(700, 7);
  AddDepot(1, build);
  ServerFile* known = AddFile(1, 5, "old", 3);
  {
    ScopedWriteLock lock(FilesLock);
    // State the reply does not carry: a staging path, a finished chunk 2 and a chunk 7. The rest
    // of the test checks that it survives.
    known->intermediatePath = "/stage/1/tmp/old";
    known->AddDownloadedChunk(2);
    known->AddChunk(7, std::string(56, 'A').c_str(), 70);
  }
  const std::string e(56, 'E'), f(56, 'F');
  const std::string text = R"({"id":700,"depot_list":[{"id":1,"name":"d","file_list":[)"
                           R"({"file_id":5,"name":"new","sha":")" + e + R"(","file_size":9,"downloaded_chunks_list":[3],)"
                           R"("chunk_list":[{"sha":")" + e + R"(","chunk_size":5,"index":0}]},)"
                           R"({"file_id":6,"name":"twice","sha":")" + e + R"("},)"
                           R"({"file_id":6,"name":"twice","sha":")" + f + R"(","chunk_list":[{"sha":")" + f +
                           R"(","index":1}]}]}]})";
  JsonDocument document;
  ParseJsonBuffer(text.data(), text.size(), document);
  ASSERT_EQ(StoreBuildTreeReply(Manager(), document, text, 7, 700, kNoTask), EProductErrorCode_Success);
  ScopedReadLock lock(FilesLock);
  // Compares addresses, not contents, since other code may hold a pointer to the record across a
  // store.
  EXPECT_EQ(Impl().GetFile(5), known);  // the same record: pointers to it stay good
  EXPECT_STREQ(known->specification.name, "new");
  EXPECT_EQ(known->specification.file_size, 9u);
  EXPECT_EQ(known->intermediatePath, "/stage/1/tmp/old");
  // The reply's finished chunk 3 is joined to the known 2 instead of replacing it.
  EXPECT_EQ(known->downloadedChunks, (std::vector<uint32_t>{2, 3}));
  ASSERT_EQ(known->chunks.size(), 2u);  // 0 from the reply, 7 kept
  EXPECT_EQ(known->chunks.at(0).sha[0], 'E');
  EXPECT_EQ(known->chunks.at(7).chunk_size, 70u);
  const ServerFile* twice = Impl().GetFile(6);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->specification.sha[0], 'F');  // the later object wins
  EXPECT_EQ(twice->chunks.count(1), 1u);
}

// ---- private members the workers use ----

TEST_F(ProductManagerTest, WorkerMembersCheckTheirArguments) {
  const TaskHandle task = ErrorTask();
  std::vector<uint64_t> files = {1, 2, 3};
  std::vector<ServerFileDelta> deltas(2);
  // Three files against two deltas: the lists must pair up, and a mismatch is refused before any
  // entry is stored.
  EXPECT_EQ(ProductManagerAccess::SetDiffList(Manager(), files, deltas, task), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(Impl().FileDiffs().Size(), 0u);
  RVNTaskParams params;
  RVNTaskManager::GetInstance()->GetTaskParams(task, params);
  EXPECT_EQ(std::string(params.error_text).rfind("1.1.0.21.3.", 0), 0u) << params.error_text;

  AddProduct(7);
  ServerBuild* build = AddBuild(700, 7);
  AddDepot(70, build);
  AddFile(70, 1, "empty", 0);
  AddFile(70, 2, "sized", 10);
  {
    ScopedWriteLock lock(FilesLock);
    // Both files lose their chunks, so only their sizes, 0 and 10, tell them apart.
    Impl().GetFile(1)->chunks.clear();
    Impl().GetFile(2)->chunks.clear();
  }
  struct Case {
    uint64_t file;
    EProductErrorCode result;
  } chunkCases[] = {{1, EProductErrorCode_Success}, {2, EProductErrorCode_CacheError},
                    {3, EProductErrorCode_CacheError}, {0, EProductErrorCode_InvalidInputParameter}};
  for (const Case& c : chunkCases) {
    // Starts at 5, so the check below shows the count is cleared in every case, the failing ones
    // included.
    unsigned count = 5;
    EXPECT_EQ(ProductManagerAccess::GetChunksCount(Manager(), c.file, count, task), c.result) << c.file;
    EXPECT_EQ(count, 0u);
  }

  mFolder.Write("game/file.txt", "content");
  const std::string path = mFolder / "game/file.txt";
  const std::string digest = SHA224HexOf("content", 7);
  std::string lower = digest;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(ProductManagerAccess::CompareSHA(Manager(), path, digest.c_str(), task, nullptr), EProductErrorCode_Success);
  // The comparison respects case: the right digest in lower-case letters is a mismatch.
  EXPECT_EQ(ProductManagerAccess::CompareSHA(Manager(), path, lower.c_str(), task, nullptr),
            EProductErrorCode_HashMismatch);
  // A correct digest with one more character must fail too, so the whole text is compared and not
  // just its first digits.
  EXPECT_EQ(ProductManagerAccess::CompareSHA(Manager(), path, (digest + "X").c_str(), task, nullptr),
            EProductErrorCode_HashMismatch);
  EXPECT_NE(ProductManagerAccess::CompareSHA(Manager(), path + ".missing", digest.c_str(), task, nullptr),
            EProductErrorCode_Success);

  Manager().SetIntermediateProductDir("/stage");
  const std::string text = "/stage/70/tmp";
  char out[64];
  std::strcpy(out, "unchanged");
  // The text has 13 characters, so a stated size of 13 lacks room for the NUL. Nothing may be
  // written then, not even a shortened path; 14 is enough.
  ProductManagerAccess::GetIntermediateDirectory(Manager(), 70, out, static_cast<unsigned>(text.size()), "tmp");
  EXPECT_STREQ(out, "unchanged");
  ProductManagerAccess::GetIntermediateDirectory(Manager(), 70, out, static_cast<unsigned>(text.size() + 1), "tmp");
  EXPECT_EQ(out, text);

  EXPECT_TRUE(ProductManagerAccess::GetEncryptionData(Manager(), 70).Empty());  // properties identifier 0
  unsigned char key[32] = {1}, iv[32] = {2};
  // The key is stored under properties identifier 55, not under the depot's own number. The depot
  // finds it only once its propertiesId is set to 55 below.
  ProductManagerAccess::AddEncryptionKey(Manager(), 55, key, iv);
  {
    ScopedWriteLock lock(DepotsLock);
    Impl().GetDepot(70)->propertiesId = 55;
  }
  EXPECT_FALSE(ProductManagerAccess::GetEncryptionData(Manager(), 70).Empty());
}

}  // namespace
}  // namespace Rovanel
