// The install and switch-branch install tasks on a real game folder: whole
// files, patches decoded against the installed from-file (also when that file
// was moved aside because the new build deletes it) and deletes; the restore
// after a failure while staging, after a decoded patch that is not the file,
// and after an abort; kept patches that fail their check; retried moves and
// commits.

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "files/RVNFileInternal.h"
#include "workers/InstallTestSupport.h"
#include "workers/ProductWorker.h"

namespace Rovanel {
namespace {

using namespace testing;

class Install : public InstallFixture {
 protected:
  void TearDown() override {
    RVNFile::SetRenameFaultForTesting({});
    InstallFixture::TearDown();
  }
  // The old build: a file the new build replaces whole, one it deletes, two
  // it patches (one of them from a file it deletes, under another name).
  void OldBuild() {
    OldFile(601, "data/a.bin", Content("old a", 150));
    OldFile(602, "data/gone.txt", "gone");
    OldFile(603, "b.bin", Content("old b", 200));
    OldFile(604, "moved/c.bin", Content("old c", 100));
    mFolder.Write("game/saves/user.sav", "mine");
  }
  void NewBuild() {
    WholeFile(701, "data/a.bin", Content("new a", 170));
    PatchedFile(703, "b.bin", Content("old b", 120) + "changed" + Content("old b", 150), 603);
    PatchedFile(704, "c2.bin", Content("old c", 90) + Content("grown", 80), 604);
    WholeFile(705, "new/d.txt", "d");
    DeletedByNewBuild(602);
    DeletedByNewBuild(604);
  }
};

TEST_F(Install, WholeFilesPatchesAndDeletes) {
  OldBuild();
  NewBuild();
  SetDepot(kNewDepot, [](ServerDepot& d) { d.specification.size_on_disk = 1000; });
  // A depot of the build that was not downloaded stays out of the install.
  AddDepot(7001, mNew, 5000);
  WholeFile(711, "other.bin", "o", 7001);
  TaskEnd end;
  ASSERT_EQ(RunInstall(end), EProductErrorCode_Success) << end.errors;

  const std::map<std::string, std::string> expected = {
      {"data/a.bin", Content("new a", 170)},
      {"b.bin", Content("old b", 120) + "changed" + Content("old b", 150)},
      {"c2.bin", Content("old c", 90) + Content("grown", 80)},
      {"new/d.txt", "d"},
      {"saves/user.sav", "mine"},
  };
  EXPECT_EQ(Snapshot(mGame), expected);
  EXPECT_FALSE(fs::exists(mGame + "moved"));  // emptied by the delete, pruned
  EXPECT_FALSE(fs::exists(mFolder / "inter/7000"));
  EXPECT_TRUE(fs::exists(Tmp(7001) + "other.bin"));
  EXPECT_EQ(end.total, 1000u);
  EXPECT_EQ(end.processed, end.total);

  const BranchSpecification spec = BranchSpec();
  EXPECT_EQ(spec.current_build_id, kNewBuild);
  EXPECT_EQ(spec.downloading_build_id, 0u);
  EXPECT_EQ(spec.current.architecture, Architecture_32bit);  // the download's filters
  EXPECT_FALSE(ProductWorker::DownloadFiltersSet(*Impl().GetBranch(kBranch)));
  {
    ScopedReadLock lock(DepotsLock);
    const ServerDepot* depot = Impl().GetDepot(kNewDepot);
    EXPECT_EQ(depot->specification.current_build_id, kNewBuild);
    EXPECT_FALSE(depot->pendingInstall);
  }
  ServerFileDelta delta;
  EXPECT_FALSE(ProductManagerAccess::GetFileDiff(Manager(), 703, &delta));
  EXPECT_TRUE(HasFileSha(mGame + "b.bin"));
  EXPECT_TRUE(HasFileSha(mGame + "data/a.bin"));
  EXPECT_FALSE(HasFileSha(mGame + "data/gone.txt"));
}

// A run killed after its commit and its clean-up but before it saved: the
// folder holds the new build, no staged copy, kept patch or marker is left,
// and the file-hash cache on disk still has the digests of the files the
// commit replaced. The next install finds the new files in place.
TEST_F(Install, ACommitWhoseRunDiedBeforeTheSaveIsFinishedByTheNextInstall) {
  OldFile(601, "a.bin", Content("old a", 150));
  OldFile(603, "b.bin", Content("old b", 200));
  Impl().WithFileHashCache([&](FileHashCache& cache) {
    cache.AddFileSha(mGame + "a.bin", 150, Sha(Content("old a", 150)));
    cache.AddFileSha(mGame + "b.bin", 200, Sha(Content("old b", 200)));
    return 0;
  });
  // Same size as the file it replaced, so only the time tells them apart.
  WholeFile(701, "a.bin", Content("new a", 150));
  PatchedFile(703, "b.bin", Content("old b", 100) + Content("new b", 130), 603);
  fs::remove_all(mFolder / "inter/7000");
  for (const char* name : {"a.bin", "b.bin"}) {
    const fs::path path = mGame + name;
    const auto before = fs::last_write_time(path);
    mFolder.Write(std::string("game/") + name, name[0] == 'a' ? Content("new a", 150)
                                                                : Content("old b", 100) + Content("new b", 130));
    fs::last_write_time(path, before + std::chrono::seconds(1));
  }
  TaskEnd end;
  ASSERT_EQ(RunInstall(end), EProductErrorCode_Success) << end.errors;
  EXPECT_EQ(ReadAll(mGame + "a.bin"), Content("new a", 150));
  EXPECT_EQ(ReadAll(mGame + "b.bin"), Content("old b", 100) + Content("new b", 130));
  EXPECT_EQ(BranchSpec().current_build_id, kNewBuild);
  // The cache now knows the files as they are.
  Impl().WithFileHashCache([&](FileHashCache& cache) {
    EXPECT_EQ(cache.CompareFileSHA(mGame + "a.bin", kNoTask, nullptr, Sha(Content("new a", 150)), false),
              EProductErrorCode_Success);
    return 0;
  });
}

TEST_F(Install, FailureWhileStagingTheThirdOfFiveRestoresEverything) {
  OldBuild();
  WholeFile(701, "data/a.bin", Content("new a", 170));
  PatchedFile(703, "b.bin", Content("new b", 200), 603);
  WholeFile(705, "new/d.txt", "d");
  WholeFile(706, "e.txt", "e");
  WholeFile(707, "f.txt", "f");
  DeletedByNewBuild(602);
  // The third file's downloaded copy is missing.
  fs::remove(Tmp(kNewDepot) + "new/d.txt");
  const auto game = Snapshot(mGame);
  const auto staged = Snapshot(Tmp(kNewDepot));

  TaskEnd end;
  EXPECT_EQ(RunInstall(end), EProductErrorCode_FileAccessError);
  EXPECT_NE(end.errors.find("Cannot find expected file for installation: " + Tmp(kNewDepot) + "new/d.txt"),
            std::string::npos)
      << end.errors;
  EXPECT_EQ(Snapshot(mGame), game);  // "__tmp" and "__del" gone, the deleted file back
  // The whole copies went back; the kept patch was not overwritten by its result.
  EXPECT_EQ(Snapshot(Tmp(kNewDepot)), staged);
  const BranchSpecification spec = BranchSpec();
  EXPECT_EQ(spec.current_build_id, kOldBuild);
  EXPECT_EQ(spec.downloading_build_id, kNewBuild);
  EXPECT_TRUE(ProductWorker::DownloadFiltersSet(*Impl().GetBranch(kBranch)));
}

TEST_F(Install, DecodedPatchThatIsNotTheFileFailsAndForgetsItsDelta) {
  OldBuild();
  PatchedFile(703, "b.bin", Content("new b", 200), 603);
  {
    // The catalogue's digest of the new file is not what the patch gives.
    ScopedWriteLock lock(FilesLock);
    std::snprintf(Impl().GetFile(703)->specification.sha, 57, "%s", Sha("other").c_str());
  }
  const auto game = Snapshot(mGame);
  TaskEnd end;
  EXPECT_EQ(RunInstall(end), EProductErrorCode_HashMismatch);
  EXPECT_EQ(Snapshot(mGame), game);
  ServerFileDelta delta;
  EXPECT_FALSE(ProductManagerAccess::GetFileDiff(Manager(), 703, &delta));
  EXPECT_FALSE(HasFileSha(mGame + "b.bin"));
}

// Patches whose blocks pass their digest check but are not a patch: a clear
// error, and the folder as it was.
TEST_F(Install, DamagedPatchesFailCleanly) {
  struct Case {
    const char* name;
    std::string file;  // the local patch file
    std::string body;  // what its digest is taken over
    EProductErrorCode result;
    const char* text;
  } cases[] = {
      {"wrong magic", std::string("CFX\1\1\0\0\0\3\0\0\0\0\0\0\0abc", 19), "abc",
       EProductErrorCode_DeltaPatchError, "File delta header is invalid for file "},
      // Its check cannot read it: the whole copy is wanted, and there is none.
      {"block table past the end", std::string("CFD\1\1\0\0\0\xff\0\0\0\0\0\0\0abc", 19), "abc",
       EProductErrorCode_FileAccessError, "Cannot find expected file for installation: "},
      {"block that is not VCDIFF", std::string("CFD\1\1\0\0\0\3\0\0\0\0\0\0\0abc", 19), "abc",
       EProductErrorCode_DeltaPatchError, "Error patching file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OldBuild();
    AddBranchRecord(kBranch, kOldBuild, kNewBuild);
    SetDepot(kNewDepot, [](ServerDepot& d) { d.pendingInstall = d.markInstallCompletion = true; });
    PatchedFile(703, "b.bin", Content("new b", 200), 603, Sha(c.body).c_str());
    mFolder.Write("inter/7000/tmp/b.bin_diff_703", c.file);
    const auto game = Snapshot(mGame);
    TaskEnd end;
    EXPECT_EQ(RunInstall(end), c.result);
    EXPECT_NE(end.errors.find(c.text), std::string::npos) << end.errors;
    EXPECT_EQ(Snapshot(mGame), game);
  }
}

TEST_F(Install, KeptPatchThatFailsItsCheckUsesTheWholeCopy) {
  struct Case {
    const char* name;
    bool wholeCopy;
    EProductErrorCode result;
  } cases[] = {
      {"whole copy there", true, EProductErrorCode_Success},
      {"no whole copy", false, EProductErrorCode_FileAccessError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OldBuild();
    AddBranchRecord(kBranch, kOldBuild, kNewBuild);
    SetDepot(kNewDepot, [](ServerDepot& d) { d.pendingInstall = d.markInstallCompletion = true; });
    const auto game = Snapshot(mGame);
    PatchedFile(703, "b.bin", Content("new b", 200), 603, std::string(56, '0').c_str());
    if (c.wholeCopy) mFolder.Write("inter/7000/tmp/b.bin", Content("new b", 200));
    DrainLog();
    TaskEnd end;
    EXPECT_EQ(RunInstall(end), c.result) << end.errors;
    EXPECT_NE(DrainLog().find("File SHA mismatch for the patch file " + Tmp(kNewDepot) + "b.bin_diff_703"),
              std::string::npos);
    if (c.wholeCopy) {
      EXPECT_EQ(ReadAll(mGame + "b.bin"), Content("new b", 200));
    } else {
      EXPECT_EQ(Snapshot(mGame), game);
    }
  }
}

TEST_F(Install, RetriedMovesAndCommits) {
  struct Case {
    const char* name;
    const char* from;  // renames whose source holds this text fail
    const char* to;    // and whose target holds this one
    int failures;
    EProductErrorCode result;
  } cases[] = {
      {"commit fails three times", "/game/__tmp/", ".tmp", 3, EProductErrorCode_Success},
      {"staged move fails nine times", "/inter/", "/game/__tmp/", 9, EProductErrorCode_Success},
      {"staged move fails ten times", "/inter/", "/game/__tmp/", 10, EProductErrorCode_FileAccessError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OldFile(601, "data/a.bin", Content("old a", 150));
    WholeFile(701, "data/a.bin", Content("new a", 170));
    SetDepot(kNewDepot, [](ServerDepot& d) { d.pendingInstall = d.markInstallCompletion = true; });
    AddBranchRecord(kBranch, kOldBuild, kNewBuild);
    std::atomic<int> failed{0};
    RVNFile::SetRenameFaultForTesting([&](const char* from, const char* to) {
      if (std::string(from).find(c.from) == std::string::npos || std::string(to).find(c.to) == std::string::npos)
        return 0;
      return failed.fetch_add(1) < c.failures ? EBUSY : 0;
    });
    TaskEnd end;
    EXPECT_EQ(RunInstall(end), c.result) << end.errors;
    RVNFile::SetRenameFaultForTesting({});
    EXPECT_GE(failed.load(), c.failures);
    EXPECT_EQ(ReadAll(mGame + "data/a.bin"), c.result == 0 ? Content("new a", 170) : Content("old a", 150));
    EXPECT_FALSE(fs::exists(mGame + "__tmp"));
  }
}

// A writer of the download folder swaps the checked file for another between
// the check and the move: the file checked is the file that moves, so the
// swapped one is never installed and the game keeps its old file.
TEST_F(Install, AFileSwappedBetweenTheCheckAndTheMoveIsNotInstalled) {
  OldFile(601, "data/a.bin", Content("old a", 150));
  WholeFile(701, "data/a.bin", Content("new a", 170));
  SetDepot(kNewDepot, [](ServerDepot& d) { d.pendingInstall = d.markInstallCompletion = true; });
  AddBranchRecord(kBranch, kOldBuild, kNewBuild);
  const std::string source = Tmp(kNewDepot) + "data/a.bin";
  const std::string hostile = mFolder / "hostile.bin";
  bool swapped = false;
  RVNFile::SetRenameFaultForTesting([&](const char* from, const char*) {
    if (swapped || std::string(from) != source) return 0;
    swapped = true;
    std::ofstream(hostile, std::ios::binary) << "not the checked file";
    fs::rename(hostile, source);
    return 0;
  });
  TaskEnd end;
  EXPECT_EQ(RunInstall(end), EProductErrorCode_HashMismatch) << end.errors;
  RVNFile::SetRenameFaultForTesting({});
  EXPECT_TRUE(swapped);
  EXPECT_NE(end.errors.find("The file changed while it was installed"), std::string::npos) << end.errors;
  EXPECT_EQ(ReadAll(mGame + "data/a.bin"), Content("old a", 150));
  EXPECT_FALSE(fs::exists(mGame + "__tmp"));
}

// Files are installed only from folders no other user may write.
TEST_F(Install, NothingIsInstalledFromAFolderOthersMayWrite) {
  OldFile(601, "data/a.bin", Content("old a", 150));
  WholeFile(701, "data/a.bin", Content("new a", 170));
  SetDepot(kNewDepot, [](ServerDepot& d) { d.pendingInstall = d.markInstallCompletion = true; });
  AddBranchRecord(kBranch, kOldBuild, kNewBuild);
  const std::string folder = Tmp(kNewDepot) + "data";
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  TaskEnd end;
  EXPECT_EQ(RunInstall(end), EProductErrorCode_FileAccessError) << end.errors;
  chmod(folder.c_str(), 0755);
  EXPECT_NE(end.errors.find("Other users may write the folder " + folder), std::string::npos) << end.errors;
  EXPECT_EQ(ReadAll(mGame + "data/a.bin"), Content("old a", 150));
}

TEST_F(Install, AbortWhileStagingRestoresTheFolder) {
  OldBuild();
  NewBuild();
  const auto game = Snapshot(mGame);
  const auto staged = Snapshot(Tmp(kNewDepot));
  // The last file's move keeps failing, so the task waits in stage 1.
  std::atomic<int> hits{0};
  RVNFile::SetRenameFaultForTesting([&](const char* from, const char*) {
    if (std::string(from).find("/inter/7000/tmp/new/d.txt") == std::string::npos) return 0;
    hits.fetch_add(1);
    return EBUSY;
  });
  TaskEnd end;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().InstallBranch(kBranch, handle, &TaskEnd::Record, &end, kProduct), EProductErrorCode_Success);
  for (int i = 0; i < 200 && hits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(hits.load(), 0);
  EXPECT_TRUE(fs::exists(mGame + "__del/data/gone.txt"));
  Manager().Abort(handle);
  EXPECT_EQ(end.Wait(), EProductErrorCode_Aborted);
  RVNFile::SetRenameFaultForTesting({});
  EXPECT_EQ(Snapshot(mGame), game);
  EXPECT_EQ(Snapshot(Tmp(kNewDepot)), staged);
  EXPECT_EQ(BranchSpec().current_build_id, kOldBuild);
}

TEST_F(Install, SwitchBranchInstall) {
  struct Case {
    const char* name;
    uint64_t sourceCurrent;  // the build installed on the branch switched from
  } cases[] = {
      {"from an installed branch", kOldBuild},
      {"from a branch with nothing installed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OldFile(601, "data/a.bin", Content("old a", 150));
    OldFile(602, "data/gone.txt", "gone");
    WholeFile(701, "data/a.bin", Content("new a", 170));
    DeletedByNewBuild(602);
    SetDepot(kNewDepot, [](ServerDepot& d) { d.pendingInstall = d.markInstallCompletion = true; });
    AddBranchRecord(81, c.sourceCurrent, 0);
    AddBranchRecord(82, 0, kNewBuild);
    TaskEnd end;
    TaskHandle handle = kNoTask;
    ASSERT_EQ(Manager().SwitchBranchInstall(82, 81, handle, mGame.c_str(), &TaskEnd::Record, &end, kProduct),
              EProductErrorCode_Success);
    ASSERT_EQ(end.Wait(), EProductErrorCode_Success) << end.errors;
    EXPECT_EQ(ReadAll(mGame + "data/a.bin"), Content("new a", 170));
    EXPECT_EQ(BranchSpec(82).current_build_id, kNewBuild);
    // Nothing installed on the source: its files are not the target's to delete.
    EXPECT_EQ(fs::exists(mGame + "data/gone.txt"), c.sourceCurrent == 0);
    EXPECT_EQ(BranchSpec(81).current_build_id, 0u);
    EXPECT_EQ(BranchSpec(81).current.architecture, c.sourceCurrent == 0 ? Architecture_64bit : kArchitectureNotSet);
    fs::remove_all(mGame);
  }
}

// The first save after a switch's commit records the branch it left as no
// longer installed: a run that dies after that save must not leave both
// branches installed in one folder.
TEST_F(Install, SwitchBranchInstallForgetsTheSourceInItsFirstSave) {
  OldFile(601, "data/a.bin", Content("old a", 150));
  WholeFile(701, "data/a.bin", Content("new a", 170));
  AddBranchRecord(81, kOldBuild, 0);
  AddBranchRecord(82, 0, kNewBuild);
  // Every save of the install state after the first one is lost, as when the
  // process dies right after it.
  std::atomic<int> saves{0};
  RVNFile::SetRenameFaultForTesting([&](const char*, const char* to) {
    if (std::string(to).find("rvnprod.dch") == std::string::npos) return 0;
    return saves.fetch_add(1) == 0 ? 0 : EIO;
  });
  TaskEnd end;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().SwitchBranchInstall(82, 81, handle, mGame.c_str(), &TaskEnd::Record, &end, kProduct),
            EProductErrorCode_Success);
  end.Wait();
  ASSERT_GE(saves.load(), 1);
  Shutdown();
  RVNFile::SetRenameFaultForTesting({});
  Initialize(kDefaultProduct, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
  ASSERT_NE(ProductManager::sInstance, nullptr);
  EXPECT_EQ(BranchSpec(82).current_build_id, kNewBuild);
  EXPECT_EQ(BranchSpec(81).current_build_id, 0u);
}

// A switch to the branch itself is refused: its end would forget the branch
// it had just installed.
TEST_F(Install, SwitchBranchInstallToItselfIsRefused) {
  OldFile(601, "data/a.bin", Content("old a", 150));
  AddBranchRecord(81, kOldBuild, kNewBuild);
  const auto game = Snapshot(mGame);
  TaskEnd end;
  TaskHandle handle = kNoTask;
  ASSERT_EQ(Manager().SwitchBranchInstall(81, 81, handle, mGame.c_str(), &TaskEnd::Record, &end, kProduct),
            EProductErrorCode_Success);
  EXPECT_EQ(end.Wait(), EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(BranchSpec(81).current_build_id, kOldBuild);
  EXPECT_EQ(Snapshot(mGame), game);
}

TEST_F(Install, RefusedBeforeAnythingMoves) {
  OldBuild();
  NewBuild();
  const auto game = Snapshot(mGame);
  struct Case {
    const char* name;
    uint64_t branch;
    std::function<void()> change;
    EProductErrorCode result;
  } cases[] = {
      {"unknown branch", 99, [] {}, EProductErrorCode_CacheError},
      {"download filters unset", kBranch, [&] { Impl().GetBranch(kBranch)->ResetDownloadFilters(); },
       EProductErrorCode_InvalidInputParameter},
      {"preload branch", kBranch,
       [&] {
         AddBranchRecord(kBranch, kOldBuild, kNewBuild)->Write([](BranchState& s) {
           s.specification.preload = true;
           return 0;
         });
       },
       EProductErrorCode_Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    TaskEnd end;
    EXPECT_EQ(RunInstall(end, c.branch), c.result) << end.errors;
    EXPECT_EQ(Snapshot(mGame), game);
  }
}

}  // namespace
}  // namespace Rovanel
