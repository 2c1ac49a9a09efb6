// The uninstall task on a real game folder: the installed build's files go,
// what the user put there stays, emptied folders are pruned inside the
// install folder only; the downloading build's depot folders go when they were
// downloaded; nothing to remove is 34; an install folder that is empty or the
// root is refused before anything is deleted.

#include "workers/InstallTestSupport.h"
#include "workers/WorkerSteps.h"

namespace Rovanel {
namespace {

using namespace testing;

class Uninstall : public InstallFixture {
 protected:
  EProductErrorCode RunUninstall(TaskEnd& end, uint64_t branch = kBranch) {
    TaskHandle handle = kNoTask;
    EXPECT_EQ(Manager().UnInstallBranch(branch, handle, &TaskEnd::Record, &end, kProduct), EProductErrorCode_Success);
    return end.Wait();
  }
};

TEST_F(Uninstall, RemovesTheBuildsKeepsUserFilesAndPrunesInsideTheInstallFolder) {
  OldFile(601, "data/deep/a.bin", "a");
  OldFile(602, "data/b.bin", "b");
  OldFile(603, "gone/already.txt", "x");
  fs::remove(mGame + "gone/already.txt");  // listed, but no longer there
  OldFile(604, "top.bin", "t");
  mFolder.Write("game/saves/user.sav", "mine");
  mFolder.Write("game/rvnprod.int", "i");
  mFolder.Write("beside/keep.txt", "outside");
  // The build being downloaded: one depot fetched, one not yet.
  WholeFile(701, "data/a.bin", "new");
  AddDepot(7001, mNew, 0);
  WholeFile(711, "other.bin", "o", 7001);
  SetDepot(7001, [](ServerDepot& d) { d.pendingInstall = false; });

  TaskEnd end;
  ASSERT_EQ(RunUninstall(end), EProductErrorCode_Success) << end.errors;
  EXPECT_EQ(Snapshot(mGame), (std::map<std::string, std::string>{{"saves/user.sav", "mine"}}));
  EXPECT_FALSE(fs::exists(mGame + "data"));  // emptied sub-folders pruned
  EXPECT_TRUE(fs::exists(mFolder / "beside/keep.txt"));
  EXPECT_FALSE(fs::exists(mFolder / "inter/7000"));
  EXPECT_TRUE(fs::exists(mFolder / "inter/7001/tmp/other.bin"));  // not downloaded: not this build's
  const BranchSpecification spec = BranchSpec();
  EXPECT_EQ(spec.current_build_id, 0u);
  EXPECT_EQ(spec.downloading_build_id, 0u);
  EXPECT_EQ(spec.preload_product_id, 0u);
  EXPECT_EQ(spec.on_deck_downloaded_build_id, 0u);
  EXPECT_EQ(spec.current.architecture, kArchitectureNotSet);
  {
    ScopedReadLock lock(DepotsLock);
    EXPECT_EQ(Impl().GetDepot(kOldDepot)->specification.current_build_id, 0u);
    EXPECT_FALSE(Impl().GetDepot(kNewDepot)->pendingInstall);
  }

  // With nothing of the user's left the install folder goes too, and only it.
  fs::remove_all(mGame);
  OldFile(601, "data/deep/a.bin", "a");
  AddBranchRecord(kBranch, kOldBuild, 0);
  TaskEnd again;
  ASSERT_EQ(RunUninstall(again), EProductErrorCode_Success) << again.errors;
  EXPECT_FALSE(fs::exists(mGame));
  EXPECT_TRUE(fs::exists(mFolder / "beside/keep.txt"));
}

TEST_F(Uninstall, NothingToRemove) {
  AddBranchRecord(kBranch, 0, 0);
  OldFile(601, "a.bin", "a");
  DrainLog();
  TaskEnd end;
  EXPECT_EQ(RunUninstall(end), EProductErrorCode_BranchNotDownloaded);
  EXPECT_NE(DrainLog().find("Branch 71 has not been installed/downloaded"), std::string::npos);
  EXPECT_TRUE(fs::exists(mGame + "a.bin"));
}

TEST_F(Uninstall, AnInstallFolderThatIsEmptyOrTheRootIsRefused) {
  OldFile(601, "a.bin", "a");
  AddBranchRecord(kBranch, kOldBuild, 0);
  for (const char* base : {"", "/", "//"}) {
    SCOPED_TRACE(base);
    SetDepot(kOldDepot, [&](ServerDepot& d) { d.basePath = base; });
    TaskEnd end;
    EXPECT_EQ(RunUninstall(end), EProductErrorCode_InvalidInputParameter) << end.errors;
    EXPECT_NE(end.errors.find("No install folder to uninstall from"), std::string::npos) << end.errors;
    EXPECT_EQ(BranchSpec().current_build_id, kOldBuild);
  }
  EXPECT_TRUE(fs::exists(mGame + "a.bin"));
}

// The install state lost the installed build's file lists: the branch and the
// tree come from the service first, then the files go.
class UninstallFetchingTrees : public InstallFixture {
 protected:
  std::string Catalogue() const override {
    return R"({"entitlements":[70],"products":[{"id":7,"name":"Seven","entitlement":70,
      "branches":[{"id":71,"name":"live","build":700}],
      "builds":[{"id":700,"depots":[{"id":7000,"files":[{"name":"core.txt","text":"core"},
                                                       {"name":"sub/more.txt","text":"more"}]}]}]}]})";
  }
};

TEST_F(UninstallFetchingTrees, FetchesTheBranchAndTreeThenRemoves) {
  Entitle({7}, {{7, {71}}});
  SignIn();
  AddBranchRecord(kBranch, kNewBuild, 0);
  ASSERT_FALSE(IsBuildTreeLoaded(false, kNewBuild));  // the depot is known, its files are not
  mFolder.Write("game/core.txt", "core");
  mFolder.Write("game/sub/more.txt", "more");
  mFolder.Write("game/user.txt", "mine");
  TaskEnd end;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().UnInstallBranch(kBranch, handle, &TaskEnd::Record, &end, kProduct), EProductErrorCode_Success);
  ASSERT_EQ(end.Wait(), EProductErrorCode_Success) << end.errors;
  EXPECT_EQ(Snapshot(mGame), (std::map<std::string, std::string>{{"user.txt", "mine"}}));
  EXPECT_EQ(BranchSpec().current_build_id, 0u);
}

}  // namespace
}  // namespace Rovanel
