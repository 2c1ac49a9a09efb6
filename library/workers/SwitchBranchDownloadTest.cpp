// The switch-branch download from the exported call to its end, over HTTPS
// against the simulator on the real scheduler: another branch of the product
// downloaded over the installed one, its refusals, and the files set aside in
// "__del" going back when the transfer fails.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "Platform.h"

#include "workers/DownloadWorker.h"
#include "workers/TransferTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::CallbackLog;

// Branch 71 has build 700 installed in game/; branch 72 of the same product
// serves build 701: keep.txt unchanged, change.bin changed, new.bin new and
// gone.txt gone; branch 74 serves build 702 with change.bin patched from 700.
// Product 8 is another product.
const char kBranches[] = R"({"products":[
 {"id":7,"entitlement":70,
  "branches":[{"id":71,"build":700},{"id":72,"build":701},{"id":74,"build":702}],
  "builds":[
   {"id":700,"depots":[
     {"id":7000,"properties_id":55,"bytes_per_chunk":65536,"files":[
       {"name":"keep.txt","text":"the same on both branches","file_id":1},
       {"name":"change.bin","text":"the live version","file_id":2},
       {"name":"sub/gone.txt","text":"only on the live branch","file_id":3}]}]},
   {"id":701,"depots":[
     {"id":7010,"properties_id":55,"bytes_per_chunk":65536,"files":[
       {"name":"keep.txt","text":"the same on both branches","file_id":11},
       {"name":"change.bin","size":200000,"seed":"beta","file_id":12},
       {"name":"new.bin","size":150000,"seed":"new","file_id":13}]}]},
   {"id":702,"depots":[
     {"id":7020,"properties_id":55,"bytes_per_chunk":65536,"files":[
       {"name":"keep.txt","text":"the same on both branches","file_id":31},
       {"name":"change.bin","text":"the live version, patched","file_id":32}]}]}],
  "patches":[{"branch":74,"from_build":700,"files":[{"from_file_id":2,"to_file_id":32}]}]},
 {"id":8,"entitlement":80,"branches":[{"id":81,"build":800}],
  "builds":[{"id":800,"depots":[{"id":8000,"files":[{"name":"x.txt","text":"x","file_id":21}]}]}]}]})";

class SwitchBranchDownloadTest : public TransferTest {
 protected:
  std::string Catalogue() const override { return kBranches; }

  void SetUp() override {
    TransferTest::SetUp();
    mInstall = mFolder.Path() + "game/";
    AddProduct(7);
    AddProduct(8);
    Entitle({7, 8}, {{7, {71, 72, 74}}, {8, {81}}});
  }

  // The live branch as installed: its build and its files in game/.
  void InstallLive() {
    AddBranch(71, 7, 700, 700);
    mFolder.Write("game/keep.txt", "the same on both branches");
    mFolder.Write("game/change.bin", "the live version");
    mFolder.Write("game/sub/gone.txt", "only on the live branch");
  }

  // The switch's result; meanwhile runs with its task while it runs.
  EProductErrorCode Switch(uint64_t to, uint64_t from, EDepotLanguage language = Language_English,
                           const std::function<void(TaskHandle)>& meanwhile = {}) {
    DownloadBranchParams params(to, Architecture_64bit, Platform_Windows, language, Region_Europe, mInstall.c_str(),
                                false, false, kNoTask);
    CallbackLog done;
    EXPECT_EQ(Manager().SwitchBranchDownload(params, from, &CallbackLog::Record, &done, 7), EProductErrorCode_Success);
    if (meanwhile) meanwhile(params.task_handle);
    return done.WaitForResult(std::chrono::seconds(120));
  }

  std::set<uint64_t> ToDelete(uint64_t build) {
    std::set<uint64_t> out;
    ScopedReadLock builds(BuildsLock);
    if (const ServerBuild* record = Impl().GetBuild(build))
      for (const auto& [file, depot] : record->toDelete) out.insert(file);
    return out;
  }

  void ExpectFetched(uint64_t file, const char* name) {
    const std::string bytes = ReadAll(TmpPath(7010, name));
    EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), CatalogueSha(file)) << name;
    EXPECT_TRUE(FileRecord(file).pendingInstall) << name;
  }

  std::string mInstall;
};

TEST_F(SwitchBranchDownloadTest, DownloadsTheOtherBranchOverTheInstalledOne) {
  InstallLive();
  AddBranch(72, 7, 701);
  // Left by an earlier install: only a failed transfer moves it back.
  mFolder.Write("game/__del/old.txt", "set aside");
  mSim->ClearLog();
  ASSERT_EQ(Switch(72, 71), EProductErrorCode_Success) << DrainLog();
  EXPECT_EQ(ReadAll(mInstall + "__del/old.txt"), "set aside");
  EXPECT_FALSE(PlatformPathExists((mInstall + "old.txt").c_str()));
  // The source build's tree was fetched to learn what the new branch drops.
  EXPECT_EQ(Requests("/builds/700/tree"), 1u);
  EXPECT_EQ(ToDelete(701), std::set<uint64_t>{3});
  {
    ScopedReadLock builds(BuildsLock);
    EXPECT_EQ(Impl().GetBuild(701)->toDelete.at(3), 7010u);
  }
  ExpectFetched(12, "change.bin");
  ExpectFetched(13, "new.bin");
  // keep.txt is right in the install folder: kept, nothing fetched for it;
  // only the chunks of the two other files were asked for (4 + 3).
  EXPECT_FALSE(PlatformPathExists(TmpPath(7010, "keep.txt").c_str()));
  EXPECT_TRUE(FileRecord(11).present);
  EXPECT_EQ(Requests("/content/7/"), 7u);
  // The installed game is untouched until the switch is installed.
  EXPECT_EQ(ReadAll(mInstall + "change.bin"), "the live version");
  EXPECT_TRUE(PlatformPathExists((mInstall + "sub/gone.txt").c_str()));
  {
    ScopedReadLock depots(DepotsLock);
    EXPECT_TRUE(Impl().GetDepot(7010)->pendingInstall);
  }
  const bool recorded = ProductManagerAccess::GetBranch(Manager(), 72)->Read(
      [](const BranchState& state) { return state.downloadedBuilds.count(701) != 0; });
  EXPECT_TRUE(recorded);
}

TEST_F(SwitchBranchDownloadTest, FromABranchNotInstalledItIsAPlainDownload) {
  AddBranch(71, 7, 700, 0);
  AddBranch(72, 7, 701);
  mFolder.Write("game/keep.txt", "the same on both branches");
  mSim->ClearLog();
  ASSERT_EQ(Switch(72, 71), EProductErrorCode_Success) << DrainLog();
  EXPECT_EQ(Requests("/builds/700/tree"), 0u);
  EXPECT_TRUE(ToDelete(701).empty());
  EXPECT_TRUE(FileRecord(11).present);
  ExpectFetched(12, "change.bin");
  ExpectFetched(13, "new.bin");
}

// Patches come from the target's own installed build; a patch list that
// fails leaves the switch to whole files.
TEST_F(SwitchBranchDownloadTest, APatchListThatFailsLeavesWholeFiles) {
  InstallLive();
  AddBranch(72, 7, 701, 700);
  for (const char* server : {"/build-info", "/rvn-user"})
    mSim->Fault(std::string(R"({"path":")") + server +
                R"(/projects/7/branches/72/from_build/700/.json","status":500,"always":true})");
  mSim->ClearLog();
  ASSERT_EQ(Switch(72, 71), EProductErrorCode_Success) << DrainLog();
  EXPECT_GE(Requests("/branches/72/from_build/700/"), 1u);
  ExpectFetched(12, "change.bin");
  ExpectFetched(13, "new.bin");
}

// Patches apply to the files on disk: with the source installed they start
// from the source's build, whatever the target has installed elsewhere.
class SwitchBranchPatchTest : public SwitchBranchDownloadTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SwitchBranchPatchTest, PatchesStartFromTheInstalledSourceBuild) {
  InstallLive();
  AddBranch(74, 7, 702, GetParam());
  mSim->ClearLog();
  ASSERT_EQ(Switch(74, 71), EProductErrorCode_Success) << DrainLog();
  EXPECT_EQ(Requests("/branches/74/from_build/700/"), 1u);
  EXPECT_EQ(Requests("/from_build/705/"), 0u);
  EXPECT_EQ(Requests("/content/patches/7/32_2_0"), 1u);
  // change.bin comes as its patch only, keep.txt stays: no content chunk.
  EXPECT_EQ(Requests("/content/7/"), 0u);
  ServerFileDelta delta;
  ASSERT_TRUE(ProductManagerAccess::GetFileDiff(Manager(), 32, &delta));
  EXPECT_EQ(delta.fromFile, 2u);
  EXPECT_TRUE(FileRecord(32).pendingInstall);
}

INSTANTIATE_TEST_SUITE_P(TargetInstalled, SwitchBranchPatchTest, ::testing::Values(0u, 705u),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 0 ? std::string("Nowhere") : std::string("Elsewhere");
                         });

TEST_F(SwitchBranchDownloadTest, RefusesBeforeAnyRequest) {
  AddBranch(71, 7, 700, 700);
  AddBranch(73, 7, 0);  // no build assigned
  AddBranch(81, 8, 800, 800);
  AddBranch(72, 7, 701);
  const struct {
    const char* what;
    uint64_t to, from;
    EDepotLanguage language;
    EProductErrorCode result;
  } cases[] = {
      {"source of another product", 72, 81, Language_English, EProductErrorCode_InvalidInputParameter},
      {"a filter of 0", 72, 71, static_cast<EDepotLanguage>(0), EProductErrorCode_InvalidInputParameter},
      {"target unknown", 79, 71, Language_English, EProductErrorCode_CacheError},
      {"target without build", 73, 71, Language_English, EProductErrorCode_NoActiveBuild},
      {"to the branch itself", 71, 71, Language_English, EProductErrorCode_InvalidInputParameter},
  };
  DrainLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mSim->ClearLog();
    EXPECT_EQ(Switch(c.to, c.from, c.language), c.result);
    EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
    if (c.result == EProductErrorCode_NoActiveBuild) {
      EXPECT_NE(DrainLog().find("Branch 73 has no build assigned"), std::string::npos);
    }
  }
}

// The transfer fails on new.bin's writes, or is aborted while the chunks are
// held back: files a switch install left set aside come back into the game
// folder, and a missing "__del" is passed over.
struct FailedTransfer {
  const char* what;
  bool setAside, abort;
  EProductErrorCode result;
};
void PrintTo(const FailedTransfer& c, std::ostream* out) { *out << c.what; }

class SwitchBranchFailedTransferTest : public SwitchBranchDownloadTest,
                                       public ::testing::WithParamInterface<FailedTransfer> {};

TEST_P(SwitchBranchFailedTransferTest, MovesSetAsideFilesBack) {
  const FailedTransfer& c = GetParam();
  InstallLive();
  AddBranch(72, 7, 701);
  if (c.setAside) {
    PlatformDeleteFile((mInstall + "sub/gone.txt").c_str());
    mFolder.Write("game/__del/sub/gone.txt", "only on the live branch");
  }
  if (c.abort)
    mSim->Fault(R"({"path":"/content/7/*","stall":true,"always":true})");
  else
    SetChunkWriteFaultForTesting([](uint64_t file, uint32_t) { return file == 13 ? 28 : 0; });
  auto abortInTransfer = [&](TaskHandle handle) {
    if (!c.abort) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Manager().GetTaskStage(handle) != 11 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Manager().GetTaskStage(handle), 11u);
    Manager().Abort(handle);
  };
  DrainLog();
  EXPECT_EQ(Switch(72, 71, Language_English, abortInTransfer), c.result);
  const std::string log = DrainLog();
  EXPECT_EQ(ReadAll(mInstall + "sub/gone.txt"), "only on the live branch");
  EXPECT_FALSE(PlatformPathExists((mInstall + "__del").c_str()));
  EXPECT_NE(log.find(c.setAside ? "Moving files set aside in " + mInstall + "__del back into " + mInstall
                                : "No files set aside in " + mInstall + "__del"),
            std::string::npos)
      << log;
  // The installed files stay as they were.
  EXPECT_EQ(ReadAll(mInstall + "keep.txt"), "the same on both branches");
  EXPECT_EQ(ReadAll(mInstall + "change.bin"), "the live version");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchBranchFailedTransferTest,
    ::testing::Values(FailedTransfer{"WriteFailure", true, false, EProductErrorCode_FileAccessError},
           FailedTransfer{"WriteFailureNothingSetAside", false, false, EProductErrorCode_FileAccessError},
           FailedTransfer{"Abort", true, true, EProductErrorCode_Aborted}),
    [](const ::testing::TestParamInfo<FailedTransfer>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace Rovanel
