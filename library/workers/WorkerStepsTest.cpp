// The shared steps of the download, verify, install and uninstall tasks on a
// started library and a real temporary folder: the folder write test, the
// path builders and their refusal of paths that leave the folder, the build's
// content address, the tree and flag look-ups, and the listed-file deletion.

#include "workers/WorkerSteps.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "catalogue/LibraryTestSupport.h"
#include "files/FileHashCache.h"
#include "net/RequestManager.h"

namespace Rovanel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The fixture adds a look-up in the file-hash cache, made through KeyOf so that the tests need not
// know the form of the cache's keys.
class WorkerSteps : public LibraryTest {
 protected:
  bool HasFileSha(const std::string& path) {
    return Impl().WithFileHashCache(
        [&](FileHashCache& cache) { return cache.Records().count(FileHashCache::KeyOf(path)) != 0; });
  }
};

TEST_F(WorkerSteps, InstallFolderAccessTest) {
  // Backslashes and no trailing separator: the test file goes straight inside.
  std::string folder = mFolder / "games/one";
  // Turns "/tmp/x/games/one" into "/tmp\x\games\one": only the first separator stays a slash. The
  // step has to convert the others, or the test file would not land in the folder checked below.
  std::string windowsForm = folder;
  for (char& c : windowsForm) {
    if (c == '/') c = '\\';
  }
  windowsForm[0] = '/';  // the root stays a root on this system
  EXPECT_EQ(TestInstallDirAccess(windowsForm), 0);
  EXPECT_TRUE(fs::is_directory(folder));  // created on the way
  EXPECT_FALSE(fs::exists(folder + "/InstallDirAccessTest.tmp"));
  // An empty folder shows more than the check above: no file under some other name was left behind
  // either.
  EXPECT_TRUE(fs::is_empty(folder));

  EXPECT_EQ(TestInstallDirAccess(""), 0);
  // A folder that cannot exist (a file is in its place) gives the file error.
  mFolder.Write("plain", "x");
  // "plain" is a file, so no "sub" can be made under it and the write's error must come back.
  EXPECT_NE(TestInstallDirAccess(mFolder / "plain/sub"), 0);
}

// The cases cover quotes around the path, a missing last separator, one already there and mixed
// separators. Quotes around nothing must give an empty text, not "/", which would name the root.
TEST(NormalizeDirectoryPath, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"C:\\Games\\One\"", "C:/Games/One/"},
      {"/games/one/", "/games/one/"},
      {"/games\\one", "/games/one/"},
      {"\"\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    NormalizeDirectoryPath(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST_F(WorkerSteps, PathsOfFilesStayInsideTheirFolder) {
  ServerBuild* build = AddBuild(700, 7);
  AddDepot(7000, build);
  // File 42 is a proper relative path with backslashes, 43 climbs out of the folder and 44 is
  // absolute. All three are in the catalogue, so the refusals below come from the join and not
  // from a failed look-up.
  AddFile(7000, 42, "data\\sub\\a.pak");
  AddFile(7000, 43, "../../etc/passwd");
  AddFile(7000, 44, "/etc/passwd");

  std::string out;
  ASSERT_EQ(BuildFilePath(out, 42, "C:\\games\\one"), EProductErrorCode_Success);
  EXPECT_EQ(out, "C:/games/one/data/sub/a.pak");
  ASSERT_EQ(GetDiffPath(out, 42, "/games/one/"), EProductErrorCode_Success);
  EXPECT_EQ(out, "/games/one/data/sub/a.pak_diff_42");

  // Each row fails for a different reason: a climbing name, an absolute name, an empty base for an
  // otherwise good file, and an id the catalogue does not have.
  struct Case {
    uint64_t file;
    const char* base;
    EProductErrorCode code;
  } refused[] = {
      {43, "/games/one", EProductErrorCode_InvalidServerData},
      {44, "/games/one", EProductErrorCode_InvalidServerData},
      {42, "", EProductErrorCode_InvalidInputParameter},
      {99, "/games/one", EProductErrorCode_CacheError},
  };
  for (const Case& c : refused) {
    // The marker is set again for each row, so a builder that wrote to out before failing would be
    // noticed.
    out = "unchanged";
    EXPECT_EQ(BuildFilePath(out, c.file, c.base), c.code) << c.file;
    EXPECT_EQ(GetDiffPath(out, c.file, c.base), c.code) << c.file;
    EXPECT_EQ(out, "unchanged");
  }

  // The kept patch of a depot's download sits in its "tmp" folder.
  ASSERT_EQ(GetTempDiffPath(out, 42, 7000), EProductErrorCode_Success);
  // The expected folder is asked from the library rather than spelled out, so the test holds
  // wherever the intermediate folder lies. The separator is added only if it is missing.
  char tmp[1024] = {};
  ProductManagerAccess::GetIntermediateDirectory(Manager(), 7000, tmp, sizeof tmp, "tmp");
  ASSERT_NE(tmp[0], '\0');
  std::string folder = tmp;
  if (folder.back() != '/') folder += '/';
  EXPECT_EQ(out, folder + "data/sub/a.pak_diff_42");
}

TEST_F(WorkerSteps, ContentAddressOfABuild) {
  const TaskHandle task = ErrorTask();
  BuildSpecification spec;
  POSTAndGETRequestCommonParams options(task);
  // Build 700 is not added until the loop below, so this call meets an unknown build.
  EXPECT_EQ(GetBuildSpecificationAndUrl(700, spec, task, options), EProductErrorCode_CacheError);

  // In the type 1 rows the storage address decides, and "before" as the expected address means
  // that the options were not touched. In the type 2 rows the storage address is usable but must
  // be ignored: without a service address the result is an empty address, not "before".
  struct Case {
    uint32_t type;
    const char* storage;
    const char* tcs;
    EProductErrorCode code;
    const char* url;
  } cases[] = {
      {1, "https://cdn.example/content", "", EProductErrorCode_Success, "https://cdn.example/content/"},
      {1, "http://cdn.example/c/", "", EProductErrorCode_Success, "http://cdn.example/c/"},
      {1, "file:///etc/", "", EProductErrorCode_InvalidServerData, "before"},
      {1, "", "", EProductErrorCode_InvalidServerData, "before"},
      {1, "https://cdn.example/a b/", "", EProductErrorCode_InvalidServerData, "before"},
      {2, "https://cdn.example/", "", EProductErrorCode_InvalidTCSURL, ""},
      {2, "https://cdn.example/", "https://tcs.example/", EProductErrorCode_Success, "https://tcs.example/"},
  };
  for (const Case& c : cases) {
    BuildSpecification build;
    build.id = 700;
    build.product_id = 7;
    build.build_type = c.type;
    std::snprintf(build.name, sizeof build.name, "seven");
    {
      ScopedWriteLock lock(BuildsLock);
      ASSERT_NE(Impl().AddBuild(build, c.storage, true), nullptr);
    }
    SetTCSServerUrl(c.tcs);
    options.serverBaseUrl = "before";
    spec = BuildSpecification();
    EXPECT_EQ(GetBuildSpecificationAndUrl(700, spec, task, options), c.code) << c.storage << " " << c.type;
    EXPECT_EQ(options.serverBaseUrl, c.url) << c.storage;
    // Checked for the refused rows too: the specification is handed over before the address is
    // judged.
    EXPECT_STREQ(spec.name, "seven");
  }
}

TEST_F(WorkerSteps, TreeLookUpsAndInstallFlags) {
  // The tree is built up one piece at a time, so each false has exactly one cause: no build, no
  // depot, no files and, with chunks required, a sized file without any.
  EXPECT_FALSE(IsBuildTreeLoaded(false, 700));
  ServerBuild* build = AddBuild(700, 7);
  EXPECT_FALSE(IsBuildTreeLoaded(false, 700));  // no depot
  AddDepot(7000, build);
  EXPECT_FALSE(IsBuildTreeLoaded(false, 700));  // a depot without files
  ServerFile* sized = AddFile(7000, 1, "a.bin", 10);
  // This file never gets a chunk, yet the tree counts as complete at the end because its size is
  // 0.
  AddFile(7000, 2, "empty.bin", 0);
  EXPECT_TRUE(IsBuildTreeLoaded(false, 700));
  EXPECT_FALSE(IsBuildTreeLoaded(true, 700));  // the sized file has no chunk
  {
    ScopedWriteLock lock(FilesLock);
    sized->AddChunk(0, std::string(56, 'C').c_str(), 10);
  }
  EXPECT_TRUE(IsBuildTreeLoaded(true, 700));

  const TaskHandle task = ErrorTask();
  std::vector<FileSpecification> files;
  EXPECT_EQ(GetDepotFileList(7000, files, task), EProductErrorCode_Success);
  // Two entries in the order they were added: the list follows the depot's own order.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_STREQ(files[0].name, "a.bin");
  EXPECT_STREQ(files[1].name, "empty.bin");
  // Emptied first, so that the check below would show any entry written for depot 0 or an absent
  // depot.
  files.clear();
  EXPECT_EQ(GetDepotFileList(0, files, task), EProductErrorCode_Success);
  EXPECT_EQ(GetDepotFileList(9999, files, task), EProductErrorCode_Success);
  EXPECT_TRUE(files.empty());

  {
    // Depots before files, the same order as in the steps themselves.
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock lock(FilesLock);
    Impl().GetDepot(7000)->pendingInstall = true;
    // Sets both flags on both files, so the checks below see them really cleared and not merely
    // unset from the start.
    for (uint64_t id : {1, 2}) Impl().GetFile(id)->present = Impl().GetFile(id)->pendingInstall = true;
  }
  EXPECT_EQ(ClearDepotPendingInstall(7000, true), EProductErrorCode_Success);
  EXPECT_EQ(ClearDepotPendingInstall(9999, true), EProductErrorCode_Success);
  // Taken only after the calls, which need write locks on the same two locks.
  ScopedReadLock depots(DepotsLock);
  ScopedReadLock lock(FilesLock);
  EXPECT_FALSE(Impl().GetDepot(7000)->pendingInstall);
  EXPECT_TRUE(Impl().GetDepot(7000)->markInstallCompletion);
  for (uint64_t id : {1, 2}) {
    EXPECT_FALSE(Impl().GetFile(id)->present);
    EXPECT_FALSE(Impl().GetFile(id)->pendingInstall);
  }
}

TEST_F(WorkerSteps, DepotBasePathsOfTheBranchBuild) {
  ServerBuild* build = AddBuild(700, 7);
  AddDepot(7000, build);
  AddDepot(7001, build);
  // Build 600 exists but has no depots, so the two calls below differ only in which build of the
  // branch they pick: 700 succeeds and 600 gives 16.
  AddBuild(600, 7);
  BranchSpecification branch;
  branch.build = 700;
  branch.current_build_id = 600;
  const TaskHandle task = ErrorTask();
  EXPECT_EQ(SetBuildDepotBasePaths(branch, task, "/games/one/", false), EProductErrorCode_Success);
  {
    ScopedReadLock lock(DepotsLock);
    EXPECT_EQ(Impl().GetDepot(7000)->basePath, "/games/one/");
    EXPECT_EQ(Impl().GetDepot(7001)->basePath, "/games/one/");
  }
  // The installed build has no depots.
  EXPECT_EQ(SetBuildDepotBasePaths(branch, task, "/games/one/", true), EProductErrorCode_CacheError);
}

TEST_F(WorkerSteps, DeleteListedFiles) {
  const std::string base = mFolder / "game";
  mFolder.Write("game/dir/a.txt", "a");
  mFolder.Write("outside.txt", "keep");
  // The cache entry is planted by hand, so that its removal along with the file can be seen.
  ProductManagerAccess::AddFileSha(Manager(), base + "/dir/a.txt", 1, std::string(56, 'A'));
  ASSERT_TRUE(HasFileSha(base + "/dir/a.txt"));

  std::vector<FileSpecification> list(4);
  // One name for each outcome, in order: deleted, absent, refused by the join, and failing to
  // delete. Each call that succeeds drops the front entry, so list[0] is the next case every time.
  const char* names[] = {"dir\\a.txt", "missing.txt", "../outside.txt", "dir"};
  for (size_t i = 0; i < list.size(); ++i) std::snprintf(list[i].name, sizeof list[i].name, "%s", names[i]);
  std::set<std::string> folders;
  uint32_t counter = 0;
  const TaskHandle task = ErrorTask();

  // An empty base folder is refused: nothing relative to "/" or here.
  EXPECT_EQ(DeleteNextListedFile("", list[0].name, task, folders, list, counter),
            EProductErrorCode_InvalidInputParameter);
  EXPECT_EQ(list.size(), 4u);

  EXPECT_EQ(DeleteNextListedFile(base, list[0].name, task, folders, list, counter), EProductErrorCode_Success);
  EXPECT_FALSE(fs::exists(base + "/dir/a.txt"));
  EXPECT_FALSE(HasFileSha(base + "/dir/a.txt"));
  // The recorded folder has forward slashes although the listed name used a backslash.
  EXPECT_EQ(folders, std::set<std::string>{base + "/dir"});
  EXPECT_EQ(list.size(), 3u);

  // Absent: the entry goes, nothing on disk changes.
  EXPECT_EQ(DeleteNextListedFile(base, list[0].name, task, folders, list, counter), EProductErrorCode_Success);
  EXPECT_EQ(list.size(), 2u);
  // Still one folder: an absent file adds none.
  EXPECT_EQ(folders.size(), 1u);

  // Leaving the folder: passed over with a Warning.
  DrainLog();
  // From "game" this name leads to the real outside.txt written above, so the file would be gone
  // if the join let it through.
  EXPECT_EQ(DeleteNextListedFile(base, list[0].name, task, folders, list, counter), EProductErrorCode_Success);
  EXPECT_EQ(ReadAll(mFolder / "outside.txt"), "keep");
  EXPECT_NE(DrainLog().find("Not deleting a file whose path leaves"), std::string::npos);
  EXPECT_EQ(list.size(), 1u);
  // One entry is left, so the counter has not moved yet.
  EXPECT_EQ(counter, 0u);

  // A delete that fails (a folder that is not empty) keeps its entry.
  mFolder.Write("game/dir/inner.txt", "x");
  EXPECT_EQ(DeleteNextListedFile(base, list[0].name, task, folders, list, counter),
            EProductErrorCode_FileAccessError);
  EXPECT_EQ(list.size(), 1u);
  const std::vector<std::string> errors = Errors(task);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("|Unable to delete file " + base + "/dir"), std::string::npos) << errors.back();
  EXPECT_EQ(errors.back().rfind("1.14.", 0), 0u);

  // The last entry: the list empties and the counter grows.
  std::snprintf(list[0].name, sizeof list[0].name, "dir/inner.txt");
  EXPECT_EQ(DeleteNextListedFile(base, list[0].name, task, folders, list, counter), EProductErrorCode_Success);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(counter, 1u);
}

TEST(WaitPending, SleepsThenAsksToBeCalledAgain) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitPending(), EProductErrorCode_Pending);
  // Only the lower bound is checked, since a sleep may last longer on a busy machine but not
  // shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace Rovanel
