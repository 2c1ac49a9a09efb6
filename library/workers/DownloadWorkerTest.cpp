// The branch download from the exported call to the last byte, over HTTPS
// against the simulator on the real scheduler: files reused from the install
// folder, the rest fetched, depots marked for installation and the state
// saved; and the files to delete, gathered without a lock-order deadlock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "Platform.h"

#include "workers/DownloadWorker.h"
#include "workers/TransferTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::CallbackLog;

const char kBuilds[] = R"({"products":[{"id":7,"entitlement":70,
  "branches":[{"id":71,"build":701},{"id":72,"build":701,"preload":true}],
  "builds":[
   {"id":700,"depots":[
     {"id":7000,"properties_id":55,"bytes_per_chunk":65536,"files":[
       {"name":"keep.txt","text":"the same in both builds","file_id":1},
       {"name":"gone.txt","text":"only in the old build","file_id":2}]},
     {"id":7005,"properties_id":56,"files":[{"name":"moved.txt","text":"moves to another depot","file_id":3}]}]},
   {"id":701,"depots":[
     {"id":7010,"properties_id":55,"bytes_per_chunk":65536,"files":[
       {"name":"keep.txt","text":"the same in both builds","file_id":11},
       {"name":"big.bin","size":300000,"seed":"big","file_id":12},
       {"name":"copy.bin","size":200000,"seed":"big","file_id":13},
       {"name":"empty.txt","text":"","file_id":14}]},
     {"id":7011,"properties_id":57,"files":[{"name":"moved.txt","text":"moves to another depot","file_id":15}]}]}]}]})";

class DownloadWorkerTest : public TransferTest {
 protected:
  std::string Catalogue() const override { return kBuilds; }

  EProductErrorCode Download(uint64_t branch, const std::string& install) {
    DownloadBranchParams params(branch, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                install.c_str(), false, false, kNoTask);
    CallbackLog done;
    EXPECT_EQ(Manager().DownloadBranch(params, &CallbackLog::Record, &done, 7, false), EProductErrorCode_Success);
    return done.WaitForResult(std::chrono::seconds(120));
  }

  // The simulator's reply for a path of the build-information server.
  std::string Get(const std::string& path) {
    CURL* easy = curl_easy_init();
    std::string url = mSim->BuildInfoUrl() + path, reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, mSim->CaFile().c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return reply;
  }
};

TEST_F(DownloadWorkerTest, DownloadsTheBranchEndToEnd) {
  const std::string install = mFolder.Path() + "game/";
  mFolder.Write("game/keep.txt", "the same in both builds");
  AddProduct(7);
  AddBranch(71, 7);  // known from an earlier branch-information task
  Entitle({7}, {{7, {71}}});
  DownloadBranchParams params(71, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                              install.c_str(), false, false, kNoTask);
  CallbackLog done;
  ASSERT_EQ(Manager().DownloadBranch(params, &CallbackLog::Record, &done, 7, false), EProductErrorCode_Success);
  ASSERT_EQ(done.WaitForResult(std::chrono::seconds(120)), EProductErrorCode_Success) << LastError() << DrainLog();
  for (const auto& [depot, file, name] : {std::tuple{7010, 12, "big.bin"}, std::tuple{7010, 13, "copy.bin"},
                                          std::tuple{7010, 14, "empty.txt"}, std::tuple{7011, 15, "moved.txt"}}) {
    const std::string bytes = ReadAll(TmpPath(depot, name));
    EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), CatalogueSha(file)) << name;
    EXPECT_TRUE(FileRecord(file).pendingInstall) << name;
  }
  // keep.txt was right in the install folder: nothing fetched for it.
  EXPECT_FALSE(PlatformPathExists(TmpPath(7010, "keep.txt").c_str()));
  EXPECT_TRUE(FileRecord(11).present);
  {
    ScopedReadLock depots(DepotsLock);
    EXPECT_TRUE(Impl().GetDepot(7010)->pendingInstall);
    EXPECT_TRUE(Impl().GetDepot(7011)->pendingInstall);
  }
  const bool recorded = ProductManagerAccess::GetBranch(Manager(), 71)->Read(
      [](const BranchState& state) { return state.downloadedBuilds.count(701) != 0; });
  EXPECT_TRUE(recorded);
}

TEST_F(DownloadWorkerTest, APreloadThenTheDownloadOfItsBuildDecodesTheKeptChunks) {
  AddProduct(7);
  AddBranch(72, 7);
  Entitle({7}, {{7, {72}}});
  const std::string install = mFolder.Path() + "game/";
  ASSERT_EQ(Download(72, install), EProductErrorCode_Success) << LastError() << DrainLog();
  // Kept encoded, sized to the sum of the stored chunks.
  const ServerFile big = FileRecord(12);
  uint64_t stored = 0;
  for (const auto& [index, chunk] : big.chunks) stored += chunk.chunk_size;
  const std::string pre = mIntermediate + "7010/pre/big.bin";
  ASSERT_EQ(ReadAll(pre).size(), stored);
  EXPECT_FALSE(PlatformPathExists(TmpPath(7010, "big.bin").c_str()));
  EXPECT_EQ(ProductManagerAccess::GetBranch(Manager(), 72)->GetSpecification().preload_product_id, 701u);
  // The build is released; one kept chunk of copy.bin was damaged on disk meanwhile.
  std::string branch = Get("projects/7/branches/72/.json");
  const size_t at = branch.find("\"preload\":true");
  ASSERT_NE(at, std::string::npos) << branch;
  branch.replace(at, 14, "\"preload\":false");
  for (const char* server : {"/build-info/", "/rvn-user/"})
    mSim->Fixture(std::string(R"({"path":")") + server + R"(projects/7/branches/72/.json","body":)" +
                  JsonQuote(branch) + "}");
  {
    std::fstream copy(mIntermediate + "7010/pre/copy.bin", std::ios::in | std::ios::out | std::ios::binary);
    copy.seekp(100);
    copy.put('\x5a');
  }
  mSim->ClearLog();
  ASSERT_EQ(Download(72, install), EProductErrorCode_Success) << LastError() << DrainLog();
  for (const auto& [file, name] : {std::pair{12, "big.bin"}, std::pair{13, "copy.bin"}, std::pair{14, "empty.txt"}}) {
    const std::string bytes = ReadAll(TmpPath(7010, name));
    EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), CatalogueSha(file)) << name;
    EXPECT_TRUE(FileRecord(file).pendingInstall) << name;
  }
  // Only the damaged file's chunks were fetched again.
  EXPECT_GT(Requests("/content/7/55/"), 0u);
  EXPECT_LE(Requests("/content/7/55/"), FileRecord(13).chunks.size());
  EXPECT_FALSE(PlatformPathExists((mIntermediate + "7010/pre").c_str()));
}

// Text that does not repeat within a block, so its delta is not trivial.
std::string Words(const std::string& seed, size_t size) {
  std::string out;
  uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

const std::string kOld = Words("old", 90000), kNew = kOld.substr(0, 40000) + Words("new", 3000) + kOld.substr(40000);

// A branch whose next build is on deck, with a patch of a.bin to it.
class OnDeckTest : public DownloadWorkerTest {
 protected:
  // A chunked patch: its pieces are kept on deck as received.
  virtual bool Chunked() const { return true; }
  std::string Catalogue() const override {
    const std::string patch = std::string(R"({"to_file_id":31,"from_file_id":21,"block_size":4000)") +
                              (Chunked() ? R"(,"chunked":true})" : "}");
    return R"({"products":[{"id":7,"entitlement":70,
    "branches":[{"id":73,"build":700,"on_deck_build":701}],
    "builds":[
     {"id":700,"depots":[{"id":7020,"properties_id":58,"bytes_per_chunk":65536,"files":[
       {"name":"a.bin","file_id":21,"text":")" + kOld + R"("}]}]},
     {"id":701,"depots":[{"id":7021,"properties_id":58,"bytes_per_chunk":65536,"files":[
       {"name":"a.bin","file_id":31,"text":")" + kNew + R"("},
       {"name":"b.bin","file_id":32,"size":150000,"seed":"b"}]}]}],
    "patches":[{"branch":73,"from_build":700,"to_on_deck":true,"files":[)" + patch + R"(]},
               {"branch":73,"from_build":700,"files":[)" + patch + "]}]}]}";
  }

  // The on-deck download, then the build released and downloaded; between
  // the two, whatever the test does to the kept files.
  void OnDeckThenRelease(const std::function<void()>& between) {
    const std::string install = mFolder.Path() + "game/";
    mFolder.Write("game/a.bin", kOld);
    AddProduct(7);
    AddBranch(73, 7, 700, 700);
    Entitle({7}, {{7, {73}}});
    ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, 700, mTask),
              EProductErrorCode_Success);
    DownloadBranchParams params(73, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                install.c_str(), false, false, kNoTask);
    {
      CallbackLog done;
      ASSERT_EQ(Manager().DownloadBranch(params, &CallbackLog::Record, &done, 7, true), EProductErrorCode_Success);
      ASSERT_EQ(done.WaitForResult(std::chrono::seconds(120)), EProductErrorCode_Success) << LastError() << DrainLog();
    }
    EXPECT_EQ(ProductManagerAccess::GetBranch(Manager(), 73)->GetSpecification().on_deck_downloaded_build_id, 701u);
    between();
    // Released: the branch's build is now the one on deck.
    std::string branch = Get("projects/7/branches/73/.json");
    const size_t at = branch.find("\"build\":700");
    ASSERT_NE(at, std::string::npos) << branch;
    branch.replace(at, 11, "\"build\":701");
    for (const char* server : {"/build-info/", "/rvn-user/"})
      mSim->Fixture(std::string(R"({"path":")") + server + R"(projects/7/branches/73/.json","body":)" +
                    JsonQuote(branch) + "}");
    mSim->ClearLog();
    CallbackLog done;
    ASSERT_EQ(Manager().DownloadBranch(params, &CallbackLog::Record, &done, 7, false), EProductErrorCode_Success);
    ASSERT_EQ(done.WaitForResult(std::chrono::seconds(120)), EProductErrorCode_Success) << LastError() << DrainLog();
    const std::string b = ReadAll(TmpPath(7021, "b.bin"));
    EXPECT_EQ(SHA224HexOf(b.data(), b.size()), CatalogueSha(32));
    EXPECT_TRUE(FileRecord(31).pendingInstall);
    EXPECT_FALSE(PlatformPathExists(Kept().c_str()));
  }
  std::string Kept() { return TmpPath(7021, "a.bin_diff_31", "pre"); }
};

TEST_F(OnDeckTest, TheReleasedBuildUsesThePatchKeptOnDeck) {
  OnDeckThenRelease([this] {
    EXPECT_TRUE(PlatformPathExists(Kept().c_str()));
    EXPECT_FALSE(PlatformPathExists(TmpPath(7021, "a.bin", "pre").c_str()));  // the patch, not the file
  });
  // The kept patch, decoded where the install looks for it; nothing fetched.
  ServerFileDelta delta;
  ASSERT_TRUE(ProductManagerAccess::GetFileDiff(Manager(), 31, &delta));
  const std::string patch = ReadAll(TmpPath(7021, "a.bin_diff_31"));
  ASSERT_GT(patch.size(), 8u + 8u * delta.blockCount);
  const std::string blocks = patch.substr(8 + 8 * delta.blockCount);
  EXPECT_EQ(SHA224HexOf(blocks.data(), blocks.size()), delta.sha);
  EXPECT_FALSE(PlatformPathExists(TmpPath(7021, "a.bin").c_str()));
  EXPECT_EQ(Requests("/content/"), 0u);
}

TEST_F(OnDeckTest, AKeptPatchDamagedOnDiskGivesTheWholeFile) {
  OnDeckThenRelease([this] {
    ASSERT_TRUE(PlatformPathExists(Kept().c_str()));
    // A byte inside the first block's encoded data, past the header and its
    // table of a few blocks.
    std::fstream kept(Kept(), std::ios::in | std::ios::out | std::ios::binary);
    kept.seekg(200);
    const char byte = static_cast<char>(kept.get());
    kept.seekp(200);
    kept.put(static_cast<char>(byte ^ 0x5a));
  });
  const std::string a = ReadAll(TmpPath(7021, "a.bin"));
  EXPECT_EQ(SHA224HexOf(a.data(), a.size()), CatalogueSha(31));
  ServerFileDelta delta;
  EXPECT_FALSE(ProductManagerAccess::GetFileDiff(Manager(), 31, &delta));  // the install copies the whole file
  EXPECT_GT(Requests("/content/7/58/"), 0u);
}

// Whole blocks: their stored lengths are not listed, so they cannot be kept
// at known places; the file is kept whole instead.
class OnDeckWholeBlocksTest : public OnDeckTest {
 protected:
  bool Chunked() const override { return false; }
};

TEST_F(OnDeckWholeBlocksTest, TheFileIsKeptWholeAndTheReleaseUsesIt) {
  OnDeckThenRelease([this] {
    EXPECT_FALSE(PlatformPathExists(Kept().c_str()));
    const ServerFile a = FileRecord(31);
    uint64_t stored = 0;
    for (const auto& [index, chunk] : a.chunks) stored += chunk.chunk_size;
    EXPECT_EQ(ReadAll(TmpPath(7021, "a.bin", "pre")).size(), stored);
  });
  const std::string a = ReadAll(TmpPath(7021, "a.bin"));
  EXPECT_EQ(SHA224HexOf(a.data(), a.size()), CatalogueSha(31));
  ServerFileDelta delta;
  EXPECT_FALSE(ProductManagerAccess::GetFileDiff(Manager(), 31, &delta));
  EXPECT_FALSE(PlatformPathExists(TmpPath(7021, "a.bin_diff_31").c_str()));
  EXPECT_EQ(Requests("/content/"), 0u);
}

TEST_F(DownloadWorkerTest, FilesToDeleteAreGatheredWithoutDeadlockAndMovedFilesStay) {
  AddProduct(7);
  Entitle({7}, {{7, {71}}});
  for (uint64_t build : {700, 701})
    ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), 7, build, mTask),
              EProductErrorCode_Success);
  ASSERT_EQ(ProductManagerAccess::InternalEnumerateDepotListOfBranch(Manager(), 7, 71, mTask),
            EProductErrorCode_Success);
  DownloadWorker worker;
  worker.context.taskHandle = mTask;
  {
    ScopedReadLock depots(DepotsLock);
    for (uint64_t id : {7010, 7011}) worker.context.targetDepots.push_back(Impl().GetDepot(id)->specification);
  }
  // Another thread holds the catalogue locks as reader meanwhile, as queries do.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      ScopedReadLock builds(BuildsLock);
      ScopedReadLock files(FilesLock);
    }
  });
  auto ended = std::async(std::launch::async, [&] {
    EXPECT_EQ(worker.CollectFilesToDelete(700, 700), EProductErrorCode_Success);
    return worker.CollectFilesToDelete(700, 701);
  });
  const bool finished = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  reader.join();
  ASSERT_TRUE(finished) << "the collection did not end";
  EXPECT_EQ(ended.get(), EProductErrorCode_Success);
  ScopedReadLock builds(BuildsLock);
  const auto& toDelete = Impl().GetBuild(701)->toDelete;
  EXPECT_EQ(toDelete.count(2), 1u);  // gone.txt: not in the new depot
  EXPECT_EQ(toDelete.at(2), 7010u);
  EXPECT_EQ(toDelete.count(1), 0u);  // keep.txt is in the new depot
  EXPECT_EQ(toDelete.count(3), 0u);  // moved.txt moved unchanged to a wanted depot
  EXPECT_EQ(toDelete.size(), 1u);
}

}  // namespace
}  // namespace Rovanel
