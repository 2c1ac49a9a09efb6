// Branch downloads killed with SIGKILL. A host process (this test binary run
// again) downloads a build of several hundred 64 KiB chunks from the
// simulator over HTTPS and is killed at a random moment; the next host
// resumes the same download from the install state and the partial files
// it left. When a host finishes, every file's copy must match its digest in
// the catalogue, the install state must say the build is downloaded and
// pending install, and nothing under the test's root outside the library's
// own folders may have changed. Then the next round starts afresh, until
// enough hosts were killed.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "workers/TransferTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr uint64_t kProduct = 7, kBranch = 71, kBuild = 701;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Two depots of files from 3 to 12 chunks, some ending inside a chunk, one
// depot stored plain; two files share their leading chunks.
std::string Catalogue() {
  auto files = [](int first, int count, int salt) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      const int id = first + i;
      const uint64_t size = (3 + (id * 7 + salt) % 10) * kChunk + (id % 3 == 0 ? 0 : id * 977);
      const std::string seed = id == first + 1 ? "f" + std::to_string(first) : "f" + std::to_string(id);
      if (!out.empty()) out += ",";
      out += R"({"name":"d)" + std::to_string(salt) + "/file" + std::to_string(id) + R"(.bin","file_id":)" +
             std::to_string(id) + R"(,"size":)" + std::to_string(size) + R"(,"seed":")" + seed + "\"}";
    }
    return out;
  };
  return R"({"products":[{"id":7,"entitlement":70,"branches":[{"id":71,"build":701}],
  "builds":[{"id":701,"depots":[
   {"id":7010,"properties_id":55,"bytes_per_chunk":65536,"files":[)" +
         files(100, 32, 1) + R"(]},
   {"id":7011,"properties_id":56,"bytes_per_chunk":65536,"compression":"none","encryption":"none","files":[)" +
         files(200, 12, 2) + "]}]}]}]}";
}

using testing_tasks::CallbackLog;

// ---- the host, in the child process ----

// The library on the root's "lib" folder (its state) and "inter" folder
// (intermediate files), downloading into the root's "game" folder.
class Host {
 public:
  explicit Host(const std::string& root) : mRoot(root) {
    compat::SetMachineIdPathForTesting(std::string(Env("QUORIN_DLCRASH_HOST")) + "machine-id");
    SetExecutableDirectoryForTesting(mRoot + "lib/");
    Initialize(kProduct, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
    SetAdminServerUrl(Env("QUORIN_DLCRASH_ADMIN"));
    SetRVSServerUrl(Env("QUORIN_DLCRASH_RVS"));
    SetBuildInfoServerUrl(Env("QUORIN_BUILDINFO_ROOT"));
    SetExtraCAFile(Env("QUORIN_CA_FILE"));
    SetPublicKeyPins(Env("QUORIN_PUBLIC_KEY_PINS"));
    SetPinningEnabled(true);
    mManager = ProductManager::sInstance;
    mImpl = ProductManagerAccess::Impl(*mManager);
    mManager->SetIntermediateProductDir((mRoot + "inter").c_str());
  }
  ~Host() { Shutdown(); }

  EProductErrorCode Download() {
    {
      ScopedWriteLock products(ProductsLock);
      if (mImpl->GetProduct(kProduct) == nullptr) mImpl->AddProduct(kProduct);
      if (ProductManagerAccess::GetBranch(*mManager, kBranch) == nullptr) {
        BranchSpecification spec;
        spec.id = kBranch;
        spec.project = kProduct;
        mImpl->AddBranch(spec, true);
      }
    }
    mImpl->Entitlements().SetEntitlementMappings({kProduct}, {{kProduct, {kBranch}}});
    const std::string install = mRoot + "game/";
    DownloadBranchParams params(kBranch, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                install.c_str(), false, false, kNoTask);
    CallbackLog ended;
    if (mManager->DownloadBranch(params, &CallbackLog::Record, &ended, kProduct, false) != EProductErrorCode_Success)
      return EProductErrorCode_GenericFailure;
    const EProductErrorCode result = ended.WaitForResult(std::chrono::seconds(120));
    return result == EProductErrorCode_NoResult ? EProductErrorCode_TimedOut : result;
  }

  // What the install state says of the build: one line per depot and file.
  std::string State() {
    std::string out;
    const Branch* branch = ProductManagerAccess::GetBranch(*mManager, kBranch);
    const bool recorded =
        branch != nullptr && branch->Read([](const BranchState& state) { return state.downloadedBuilds.count(kBuild) != 0; });
    out += std::string("downloaded ") + (recorded ? "yes" : "no") + "\n";
    ScopedReadLock builds(BuildsLock);
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    const ServerBuild* build = mImpl->GetBuild(kBuild);
    if (build == nullptr) return out + "no build\n";
    for (uint64_t id : build->depotIds) {
      const ServerDepot* depot = mImpl->GetDepot(id);
      if (depot == nullptr) continue;
      out += "depot " + std::to_string(id) + (depot->pendingInstall ? " pending" : " not pending") + "\n";
      for (uint64_t fileId : depot->fileIds) {
        const ServerFile* file = mImpl->GetFile(fileId);
        if (file != nullptr && !file->pendingInstall) out += "file " + std::to_string(fileId) + " not pending\n";
      }
    }
    return out;
  }

 private:
  std::string mRoot;
  ProductManager* mManager = nullptr;
  ProductManagerImpl* mImpl = nullptr;
};

// Run by the rounds below in a process of its own, never directly.
TEST(DownloadCrashHost, DISABLED_Run) {
  const std::string role = Env("QUORIN_DLCRASH_ROLE");
  const std::string out = std::string(Env("QUORIN_DLCRASH_HOST")) + role + ".txt";
  std::string text;
  {
    Host host(Env("QUORIN_DLCRASH_ROOT"));
    text = role == "download" ? std::to_string(host.Download()) : host.State();
  }
  std::ofstream(out, std::ios::binary) << text;
}

// ---- the rounds, in the test process ----

class DownloadCrash : public TransferTest {
 protected:
  std::string Catalogue() const override { return Rovanel::Catalogue(); }

  std::string Root() const { return mFolder.Path() + "root/"; }
  std::string HostFolder() const { return mFolder.Path() + "host/"; }

  // Starts a host; its process id.
  pid_t Spawn(const std::string& role) {
    return testing::SpawnTestHost("DownloadCrashHost.DISABLED_Run", "QUORIN_DLCRASH_",
                                  {"QUORIN_DLCRASH_ROLE=" + role, "QUORIN_DLCRASH_ROOT=" + Root(),
                                   "QUORIN_DLCRASH_HOST=" + HostFolder(), "QUORIN_DLCRASH_ADMIN=" + mSim->AdminUrl(),
                                   "QUORIN_DLCRASH_RVS=" + mSim->RvsUrl()});
  }
  // Runs a host to its end, or kills it after the given milliseconds (0:
  // never). True when it was killed before it ended.
  bool Run(const std::string& role, int killAfterMs, int& status) {
    const pid_t pid = Spawn(role);
    if (pid < 0) {
      status = -1;
      return false;
    }
    bool killed = false;
    if (killAfterMs > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMs);
      while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Not yet reaped, so the id is still this child's.
      kill(pid, SIGKILL);
      killed = true;
    }
    waitpid(pid, &status, 0);
    return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Every entry under the root but the library's folders: type, mode, size
  // and content digest (times change when the library tests the install
  // folder, which it may).
  std::map<std::string, std::string> Listing() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(Root()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = fs::relative(it->path(), Root()).string();
      if (name == "lib" || name == "inter") {
        it.disable_recursion_pending();
        continue;
      }
      const auto status = it->symlink_status();
      std::string entry = std::to_string(static_cast<int>(status.type())) + " " +
                          std::to_string(static_cast<unsigned>(status.permissions()));
      if (fs::is_regular_file(status)) {
        const std::string bytes = ReadAll(it->path().string());
        entry += " " + std::to_string(bytes.size()) + " " + SHA224HexOf(bytes.data(), bytes.size());
      }
      out[name] = entry;
    }
    return out;
  }

  void Fresh() {
    fs::remove_all(Root());
    fs::create_directories(Root() + "lib");
    mFolder.Write("root/game/saves/user.sav", "the user's own");
    mFolder.Write("root/notes.txt", "next to the library");
    mFolder.Write("root/game/readme.txt", "already in the game folder");
  }

  // The state and the copies a finished download must leave.
  void ExpectDownloaded(const std::map<std::string, std::string>& before) {
    int status = 0;
    Run("state", 0, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string expected = "downloaded yes\ndepot 7010 pending\ndepot 7011 pending\n";
    EXPECT_EQ(ReadAll(HostFolder() + "state.txt"), expected);
    size_t checked = 0;
    for (uint64_t depot : {7010, 7011}) {
      for (uint64_t file : FilesOf(depot)) {
        const ServerFile record = FileRecord(file);
        const std::string path = Root() + "inter/" + std::to_string(depot) + "/tmp/" + record.specification.name;
        const std::string bytes = ReadAll(path);
        EXPECT_EQ(bytes.size(), record.specification.file_size) << path;
        EXPECT_EQ(SHA224HexOf(bytes.data(), bytes.size()), record.specification.sha) << path;
        ++checked;
      }
    }
    EXPECT_EQ(checked, 44u);
    EXPECT_EQ(Listing(), before);
  }
};

TEST_F(DownloadCrash, KilledAtRandomMomentsTheDownloadResumesAndEndsRight) {
  ASSERT_EQ(ProductManagerAccess::InternalEnumerateFileListForSetBuild(Manager(), kProduct, kBuild, mTask),
            EProductErrorCode_Success);
  size_t chunks = 0;
  for (uint64_t depot : {7010, 7011})
    for (uint64_t file : FilesOf(depot)) chunks += FileRecord(file).chunks.size();
  ASSERT_GE(chunks, 300u);
  fs::create_directories(HostFolder());
  mFolder.Write("host/machine-id", "00112233445566778899aabbccddeeff\n");

  std::random_device device;
  const unsigned seed = std::getenv("QUORIN_DOWNLOAD_CRASH_SEED") != nullptr
                            ? static_cast<unsigned>(std::strtoul(Env("QUORIN_DOWNLOAD_CRASH_SEED"), nullptr, 10))
                            : device();
  std::printf("seed %u (QUORIN_DOWNLOAD_CRASH_SEED repeats it), %zu chunks\n", seed, chunks);
  std::mt19937 random(seed);

  // An undisturbed download sets the window the kills fall in.
  Fresh();
  std::map<std::string, std::string> before = Listing();
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  Run("download", 0, status);
  const int whole = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(ReadAll(HostFolder() + "download.txt"), "0");
  ExpectDownloaded(before);
  std::printf("an undisturbed download: %d ms\n", whole);
  if (HasFailure()) return;

  // Chunk requests of a run that resumed after a kill fewer than the whole
  // build's: the files it left were kept.
  size_t leastResumed = chunks;
  int kills = 0, runs = 0, downloads = 0;
  while (kills < 20 && runs < 80 && !HasFailure()) {
    Fresh();
    before = Listing();
    ++downloads;
    std::string times;
    // Killed until a host ends on its own; after ten kills the next one is
    // left to finish.
    for (int inRound = 0;; ++inRound) {
      const int after = inRound < 10 ? 1 + static_cast<int>(random() % static_cast<unsigned>(whole + whole / 4)) : 0;
      std::remove((HostFolder() + "download.txt").c_str());
      mSim->ClearLog();
      const bool killed = Run("download", after, status);
      ++runs;
      if (inRound > 0) leastResumed = std::min(leastResumed, Requests("/content/7/"));
      if (killed) {
        ++kills;
        times += " " + std::to_string(after);
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      const std::string result = ReadAll(HostFolder() + "download.txt");
      EXPECT_EQ(result, "0") << "after kills at" << times << " ms";
      break;
    }
    std::printf("download %d: killed at%s ms, then finished\n", downloads, times.empty() ? " (none)" : times.c_str());
    SCOPED_TRACE("kills at" + times + " ms");
    ExpectDownloaded(before);
  }
  std::printf("%d hosts killed over %d downloads, %d runs; a resumed run fetched %zu chunks at least\n", kills,
              downloads, runs, leastResumed);
  EXPECT_GE(kills, 20);
  EXPECT_LT(leastResumed, chunks);
}

}  // namespace
}  // namespace Rovanel
