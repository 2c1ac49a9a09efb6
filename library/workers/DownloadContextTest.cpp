// The planning operations of a download: the depot selection as a pure
// table, the parameter check, and against the simulator over HTTPS the branch
// information, the deletion of an installed depot that no longer matches, the
// clean-up of an abandoned build and the storage location.

#include "workers/DownloadContext.h"

#include <filesystem>

#include "catalogue/LibraryTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Drives the planning operations of a DownloadContext one at a time and compares return codes,
// context fields, catalogue state and files on disk with fixed expectations. Two helpers build
// depots and print a selection as text, so the filter table needs neither a context nor the
// simulator. The fixture tests share one context for product 7, and each starts by fetching a
// branch, because the later operations work on the build which that leaves in the context.
// Installed state is staged and observed by writing and reading the depots' current build in the
// catalogue under its lock.
DepotSpecification Depot(uint64_t id, EDepotContent type, uint64_t language, EDepotRegion region = Region_All,
                         bool defaultLanguage = false, bool defaultRegion = false) {
  DepotSpecification depot;
  depot.id = id;
  depot.depot_type = type;
  // The language arrives as an integer so that callers can pass a plain 0 for a neutral depot; an
  // integer does not convert to the enum by itself, hence the cast.
  depot.language = static_cast<EDepotLanguage>(language);
  depot.region = region;
  depot.default_language = defaultLanguage;
  depot.default_region = defaultRegion;
  return depot;
}

// Joins the ids of the selected depots in list order: depots 1, 2, 3 with true, false, true give
// "1,3", and no selection gives an empty text. The selection is read by depot index, so it needs
// at least one entry per depot.
std::string Selected(const std::vector<DepotSpecification>& depots, const std::vector<bool>& selection) {
  std::string out;
  for (size_t i = 0; i < depots.size(); ++i) {
    if (selection[i]) out += (out.empty() ? "" : ",") + std::to_string(depots[i].id);
  }
  return out;
}

TEST(MatchDepotFilters, Selection) {
  // Depot 1 is neutral and depot 3 is the only default. French matches neither 2 nor 3, so no
  // selected depot has a language and 3 is added: "1,3". English selects 2, which has a language,
  // so the default stays out: "1,2".
  const std::vector<DepotSpecification> languages = {
      Depot(1, Content_Core, 0), Depot(2, Content_Core, Language_English),
      Depot(3, Content_Core, Language_German, Region_All, true)};
  // Here depot 2 is the default. Europe matches 3, which has a region, so 2 is not added: "1,3".
  // The "not set" region matches neither, which leaves only the neutral depot 1 and brings in the
  // default: "1,2".
  const std::vector<DepotSpecification> regions = {
      Depot(1, Content_Core, 0), Depot(2, Content_Core, 0, Region_NorthAmerica, false, true),
      Depot(3, Content_Core, 0, Region_Europe)};
  // All three are neutral in language and region, so only the streaming and preload switches
  // decide. With both on, the executable drops out and the streaming depot stays: "2,3".
  const std::vector<DepotSpecification> types = {
      Depot(1, Content_Executable, 0), Depot(2, Content_Core, 0), Depot(3, Content_Streaming, 0)};
  DepotSpecification windows64 = Depot(4, Content_Core, 0);
  windows64.platform = Platform_Windows;
  windows64.architecture = Architecture_64bit;
  const std::vector<DepotSpecification> machine = {Depot(1, Content_Core, 0), windows64};

  // The rows point at the depot lists above instead of copying them. The language is an integer
  // because one row combines two language bits.
  struct Case {
    const char* name;
    const std::vector<DepotSpecification>* depots;
    uint64_t language;
    EDepotRegion region;
    bool streaming, preload;
    EDepotPlatform platform;
    EDepotArchitecture architecture;
    const char* selected;
  } cases[] = {
      {"no language matches: the default one", &languages, Language_French, Region_Europe, false, false,
       Platform_Windows, Architecture_64bit, "1,3"},
      {"a language matches: no default", &languages, Language_English, Region_Europe, false, false,
       Platform_Windows, Architecture_64bit, "1,2"},
      {"language bits are shared", &languages, Language_English | Language_German, Region_Europe, false, false,
       Platform_Windows, Architecture_64bit, "1,2,3"},
      {"no region matches: the default one", &regions, Language_English, Region_MAX, false, false,
       Platform_Windows, Architecture_64bit, "1,2,3"},
      {"region Europe", &regions, Language_English, Region_Europe, false, false, Platform_Windows,
       Architecture_64bit, "1,3"},
      {"region not set shares no bit", &regions, Language_English, kRegionNotSet, false, false, Platform_Windows,
       Architecture_64bit, "1,2"},
      {"streaming only when admitted", &types, Language_English, Region_Europe, false, false, Platform_Windows,
       Architecture_64bit, "1,2"},
      {"streaming admitted", &types, Language_English, Region_Europe, true, false, Platform_Windows,
       Architecture_64bit, "1,2,3"},
      {"no executable in a preload", &types, Language_English, Region_Europe, true, true, Platform_Windows,
       Architecture_64bit, "2,3"},
      {"platform and architecture equal", &machine, Language_English, Region_Europe, false, false,
       Platform_Windows, Architecture_64bit, "1,4"},
      {"another architecture", &machine, Language_English, Region_Europe, false, false, Platform_Windows,
       Architecture_32bit, "1"},
      {"another platform", &machine, Language_English, Region_Europe, false, false, Platform_Mac,
       Architecture_64bit, "1"},
  };
  for (const Case& c : cases) {
    // Sized to the depot count beforehand, since the function refuses a selection of another
    // length instead of resizing it.
    std::vector<bool> selection(c.depots->size());
    EXPECT_TRUE(DownloadContext::MatchDepotFilters(*c.depots, c.architecture, c.platform, c.language, c.region,
                                                   c.streaming, c.preload, selection))
        << c.name;
    EXPECT_EQ(Selected(*c.depots, selection), c.selected) << c.name;
  }

  // A default depot that is not admitted is not remembered either.
  const std::vector<DepotSpecification> gated = {Depot(1, Content_Streaming, Language_German, Region_All, true),
                                                 Depot(2, Content_Core, Language_English)};
  std::vector<bool> selection(2);
  EXPECT_TRUE(DownloadContext::MatchDepotFilters(gated, Architecture_64bit, Platform_Windows, Language_French,
                                                 Region_Europe, false, false, selection));
  // Depot 2 is English and does not match French, and the only default, depot 1, is streaming
  // while streaming is not admitted, so the fallback has no candidate and nothing is selected.
  EXPECT_EQ(Selected(gated, selection), "");

  // One entry per depot, or nothing is selected.
  std::vector<bool> wrong(2, true);
  // Three depots against two entries. The entries start as true so that the next check proves they
  // were cleared and not merely left alone.
  EXPECT_FALSE(DownloadContext::MatchDepotFilters(languages, Architecture_64bit, Platform_Windows, Language_English,
                                                  Region_Europe, false, false, wrong));
  EXPECT_EQ(wrong, std::vector<bool>(2, false));
  std::vector<bool> none;
  // No depots and no entries still agree in number, so this counts as a valid, empty selection.
  EXPECT_TRUE(DownloadContext::MatchDepotFilters({}, Architecture_64bit, Platform_Windows, Language_English,
                                                 Region_Europe, false, false, none));
}

// Branches 71 and 72 share build 700, and 73 has build 720. No branch refers to build 710, so
// fetching a branch does not bring in its depots, which the clean-up test relies on. In build 700,
// depot 7000 is neutral, 7001 and 7002 differ in language, and 7002 is the default.
const char kCatalogue[] = R"({"products":[
 {"id":7,"name":"Seven","entitlement":70,
  "branches":[{"id":71,"name":"live","build":700},
              {"id":72,"name":"off","build":700,"download_enabled":false},
              {"id":73,"name":"moved","build":720}],
  "builds":[{"id":700,"depots":[
      {"id":7000,"files":[{"name":"core.txt","text":"core"}]},
      {"id":7001,"language":1,"files":[{"name":"lang/en.txt","text":"english"}]},
      {"id":7002,"language":2,"default_language":true,"files":[{"name":"lang/de.txt","text":"deutsch"}]}]},
            {"id":710,"depots":[{"id":7100,"files":[{"name":"old.txt","text":"old"}]}]},
            {"id":720,"depots":[{"id":7200,"files":[{"name":"new.txt","text":"new"}]}]}]}
]})";

class DownloadPlanning : public LibraryTest {
 protected:
  std::string Catalogue() const override { return kCatalogue; }

  void SetUp() override {
    LibraryTest::SetUp();
    // Branch 99 is deliberately in neither this list nor the catalogue; a test uses it as the
    // unknown branch.
    Entitle({7}, {{7, {71, 72, 73}}});
    AddProduct(7);
    for (uint64_t branch : {71, 72, 73}) AddBranch(branch, 7);
    context.taskHandle = ErrorTask();
    context.productId = 7;
    // The trailing slash belongs to the form the context expects of an install folder. The tests
    // write their installed files under the same "game/" folder.
    context.installFolder = mFolder / "game/";
  }

  // Calls FetchBranchInfo again for as long as the task has a request open, and returns the last
  // code. The first error ends the loop. A Pending from the very first call is returned as it is,
  // because the loop is entered only on Success.
  EProductErrorCode Fetch(uint64_t branch) {
    context.targetBranch = branch;
    EProductErrorCode result = context.FetchBranchInfo();
    while (result == EProductErrorCode_Success && GetRequestManager()->HasRequest(context.taskHandle)) {
      result = context.FetchBranchInfo();
      // Pending only means "call again", but the loop condition continues on Success alone, so it
      // is mapped here. Without this the loop would stop at the first unfinished pass.
      if (result == EProductErrorCode_Pending) result = EProductErrorCode_Success;
    }
    return result;
  }
  // The branch's reply and build trees, as a download's first stages fetch them.
  void Fetched(uint64_t branch) {
    // The ASSERT macros need a function returning void, and a failure leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(Fetch(branch), EProductErrorCode_Success);
    ASSERT_EQ(context.branch.build != 0, true);
  }
  // Returns UINT64_MAX for a depot the catalogue does not know, which keeps it apart from 0, the
  // value of a depot with no installed build. The record is read only while the lock is held.
  uint64_t DepotCurrentBuild(uint64_t depot) {
    ScopedReadLock lock(DepotsLock);
    const ServerDepot* record = Impl().GetDepot(depot);
    return record != nullptr ? record->specification.current_build_id : UINT64_MAX;
  }
  // The depot must already be in the catalogue, as its record is used without a null test; call
  // this after Fetched has brought in the build's depots.
  void SetDepotCurrentBuild(uint64_t depot, uint64_t build) {
    ScopedWriteLock lock(DepotsLock);
    Impl().GetDepot(depot)->specification.current_build_id = build;
  }

  DownloadContext context;
};

// Each failing row spoils exactly one value, so the code can be traced to it. The first row shows
// that the "not set" values pass, while the "All" values, being 0, are refused. No task is
// assigned, so the returned code alone is judged.
TEST(CheckDownloadParams, Table) {
  struct Case {
    uint64_t product, branch;
    EDepotArchitecture architecture;
    EDepotPlatform platform;
    EDepotLanguage language;
    EDepotRegion region;
    EProductErrorCode code;
  } cases[] = {
      {7, 71, kArchitectureNotSet, kPlatformNotSet, kLanguageNotSet, kRegionNotSet, EProductErrorCode_Success},
      {7, 71, Architecture_64bit, Platform_Windows, Language_English, Region_Europe, EProductErrorCode_Success},
      {0, 71, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
       EProductErrorCode_InvalidRequestForProduct},
      {7, 0, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
       EProductErrorCode_InvalidInputParameter},
      {7, 71, Architecture_All, Platform_Windows, Language_English, Region_Europe,
       EProductErrorCode_InvalidInputParameter},
      {7, 71, Architecture_64bit, Platform_All, Language_English, Region_Europe,
       EProductErrorCode_InvalidInputParameter},
      {7, 71, Architecture_64bit, Platform_Windows, Language_All, Region_Europe,
       EProductErrorCode_InvalidInputParameter},
      {7, 71, Architecture_64bit, Platform_Windows, Language_English, Region_All,
       EProductErrorCode_InvalidInputParameter},
  };
  for (const Case& c : cases) {
    DownloadContext context;
    context.productId = c.product;
    context.targetBranch = c.branch;
    context.filters.Set(c.architecture, c.platform, c.language, c.region);
    EXPECT_EQ(context.CheckDownloadParams(), c.code) << c.product << " " << c.branch << " " << c.architecture;
  }
}

TEST_F(DownloadPlanning, BranchInformationAndDisabledDownloads) {
  Fetched(71);
  EXPECT_EQ(context.branch.build, 700u);
  // The depot count shows that the build tree has arrived too, not just the branch's own reply.
  EXPECT_EQ(ProductManagerAccess::GetDepotCountForBuild(Manager(), 700), 3u);
  EXPECT_EQ(Fetch(72), EProductErrorCode_Success);  // the catalogue learns it is disabled
  // Known to the catalogue as disabled: no request, a Warning and 40.
  DrainLog();
  // Both logs are emptied first, so the warning found and the absence of requests below belong to
  // the next Fetch alone.
  mSim->ClearLog();
  EXPECT_EQ(Fetch(72), EProductErrorCode_BranchDownloadDisabled);
  EXPECT_NE(DrainLog().find("Download has been disabled for branch 72"), std::string::npos);
  EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
  // Unknown to the catalogue: 1.
  EXPECT_EQ(Fetch(99), EProductErrorCode_InvalidInputParameter);
  // A branch without an assigned build: a Warning and 1.
  mSim->Fixture(R"({"path":"/build-info/projects/7/branches/73/.json","json":{"id":73,"project":7,"build":0}})");
  // The catalogue gives branch 73 build 720, but the fixture above answers its path with build 0,
  // so the refusal depends on the reply and comes only once that is in.
  EXPECT_EQ(Fetch(73), EProductErrorCode_InvalidInputParameter);
  EXPECT_NE(DrainLog().find("No assigned build for branch 73"), std::string::npos);
}

TEST_F(DownloadPlanning, UnselectedInstalledDepotIsDeleted) {
  Fetched(71);
  // Installed earlier with German; the download now asks for English.
  mFolder.Write("game/core.txt", "core");
  mFolder.Write("game/lang/de.txt", "deutsch");
  // Belongs to no depot but lies beside the German file, so it shows that deletion goes file by
  // file and does not take the whole folder.
  mFolder.Write("game/lang/other.txt", "not ours");
  // Build 700 is the branch's own build, which makes 7000 and 7002 count as installed. 7001 is
  // left unmarked, as a depot still to be downloaded.
  SetDepotCurrentBuild(7000, 700);
  SetDepotCurrentBuild(7002, 700);
  // English selects 7001 beside the neutral 7000. As 7001 has a language, the default 7002 is not
  // needed and becomes the installed depot to delete.
  context.filters.Set(Architecture_64bit, Platform_Windows, Language_English, Region_Europe);
  ASSERT_EQ(context.PrepareTargetDepots(), EProductErrorCode_Success);
  EXPECT_EQ(context.targetDepots.size(), 3u);
  ASSERT_EQ(context.SelectDepots(), EProductErrorCode_Success);

  EXPECT_EQ(context.downloadedDepots, (std::vector<uint64_t>{7000, 7001}));
  // Fatal on a wrong size, because the following lines index the first two entries.
  ASSERT_EQ(context.targetDepots.size(), 2u);
  EXPECT_EQ(context.targetDepots[1].id, 7001u);
  EXPECT_EQ(context.totalDownloadBytes, context.targetDepots[0].download_size + context.targetDepots[1].download_size);
  EXPECT_GT(context.totalSizeOnDisk, 0u);
  EXPECT_FALSE(fs::exists(mFolder / "game/lang/de.txt"));
  EXPECT_TRUE(fs::exists(mFolder / "game/lang/other.txt"));
  EXPECT_TRUE(fs::exists(mFolder / "game/core.txt"));  // still selected
  EXPECT_EQ(DepotCurrentBuild(7002), 0u);
  EXPECT_EQ(DepotCurrentBuild(7000), 700u);
  BranchSpecification spec;
  // Read back from the manager and not from the context, so the downloading mark is shown to have
  // reached the catalogue.
  ASSERT_TRUE(Manager().GetBranchSpecification(71, spec));
  EXPECT_EQ(spec.downloading_build_id, 700u);

  // Without an install folder nothing is deleted relative to the working folder.
  DownloadContext bare = context;
  bare.installFolder.clear();
  bare.totalDownloadBytes = 0;
  bare.downloadedDepots.clear();
  // Marked as installed, the English depot 7001 is dropped by the German filter below, so
  // SelectDepots has a deletion to do and must fail for want of an install folder.
  SetDepotCurrentBuild(7001, 700);
  bare.filters.Set(Architecture_64bit, Platform_Windows, Language_German, Region_Europe);
  EXPECT_EQ(bare.SelectDepots(), EProductErrorCode_InvalidInputParameter);
}

TEST_F(DownloadPlanning, AbandonedBuildLosesItsIntermediateFolders) {
  Fetched(73);
  char folder[1024] = {};
  // Every call fills the same buffer, so the path is returned as a copy; otherwise the second call
  // would overwrite the first result.
  auto intermediate = [&](uint64_t depot) {
    ProductManagerAccess::GetIntermediateDirectory(Manager(), depot, folder, sizeof folder, "");
    return std::string(folder);
  };
  // Build 710 was downloading and is not in the catalogue: its tree is fetched first.
  const std::string abandoned = intermediate(7100), current = intermediate(7200);
  // An empty path would make the next line create "/tmp" at the root of the file system, so the
  // test stops here.
  ASSERT_FALSE(abandoned.empty());
  // The subfolder makes the intermediate folder non-empty, so its removal has to be recursive.
  fs::create_directories(abandoned + "/tmp");
  fs::create_directories(current + "/tmp");
  context.previousDownloadingBuild = 710;
  EProductErrorCode result = context.DropAbandonedBuild();
  // Continues while the operation is pending or its request is still open. The check inside looks
  // at each result before the next call replaces it, so an error ends the test instead of looping
  // on.
  while (result == EProductErrorCode_Pending || GetRequestManager()->HasRequest(context.taskHandle)) {
    ASSERT_TRUE(result == EProductErrorCode_Pending || result == EProductErrorCode_Success) << result;
    result = context.DropAbandonedBuild();
  }
  EXPECT_EQ(result, EProductErrorCode_Success);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(current));
  // Nothing for the branch's own build.
  context.previousDownloadingBuild = 720;
  EXPECT_EQ(context.DropAbandonedBuild(), EProductErrorCode_Success);
  EXPECT_TRUE(fs::exists(current));
}

TEST_F(DownloadPlanning, StorageLocationSetsEveryContentFlag) {
  Fetched(71);
  // Left as an admin request leaves them.
  POSTAndGETRequestCommonParams& o = context.requestOptions;
  // These options are set to the opposite of what is expected below, so a flag that
  // SetStorageLocation forgets to write fails the test instead of passing by its default.
  o.pinning = o.authorization = o.fingerprintHeaders = o.sessionHeaders = o.sendHeaders = true;
  o.noAccessToken = false;
  o.clientApiKey = 99;
  o.buildInfoFallback = o.resume = true;
  o.lowSpeedLimitOn = false;
  // Non-zero on purpose: the operation must also set the depot index and the retry count back to
  // 0.
  context.depotIndex = 3;
  context.retryCount = 2;
  ASSERT_EQ(context.SetStorageLocation(), EProductErrorCode_Success);
  EXPECT_EQ(context.buildSpec.id, 700u);
  // The simulator's builds of type 1 have their own storage under its root.
  EXPECT_EQ(o.serverBaseUrl.rfind(mSim->Url(), 0), 0u) << o.serverBaseUrl;
  EXPECT_EQ(o.serverBaseUrl.back(), '/');
  EXPECT_FALSE(o.pinning || o.authorization || o.fingerprintHeaders || o.sessionHeaders || o.sendHeaders);
  EXPECT_TRUE(o.noAccessToken);
  EXPECT_EQ(o.clientApiKey, 0u);
  EXPECT_FALSE(o.buildInfoFallback || o.resume);
  EXPECT_TRUE(o.lowSpeedLimitOn && o.reportProgress);
  EXPECT_EQ(o.task, context.taskHandle);
  EXPECT_EQ(context.depotIndex, 0u);
  EXPECT_EQ(context.retryCount, 0u);

  // A storage address that is not http(s) is refused.
  {
    // The braces release the write lock before SetStorageLocation runs, since that call has to
    // read the same build record.
    ScopedWriteLock lock(BuildsLock);
    Impl().GetBuild(700)->storageUrl = "file:///etc/";
  }
  // Only the catalogue's record was changed, so the refusal also shows that a repeated call reads
  // the address afresh and does not reuse the one already in the context.
  EXPECT_EQ(context.SetStorageLocation(), EProductErrorCode_InvalidServerData);
}

}  // namespace
}  // namespace Rovanel
