// Verify and repair killed with SIGKILL at random moments. Each round runs
// this test binary again as a host process that uses the library as a host
// does, against the simulator over HTTPS: an installed build (downloaded and
// installed once, then restored before every round) gets a damaged, a missing
// and a cut-short file; a verify is killed after a random delay, the next
// start verifies again and must finish with 0, and the game folder must then
// hold the build exactly (every file's SHA-224) with the install state still
// naming it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProductManager.h"
#include "Tesselcore.h"
#include "core/TestSupport.h"
#include "net/SimulatorHarness.h"
#include "tasks/TestTasks.h"

namespace Rovanel {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBranch = 71;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

using testing::ReadAll;

void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Sha224(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha224(), nullptr);
  char hex[3];
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    out += hex;
  }
  return out;
}

std::string Random(const std::string& seed, size_t size) {
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937 random(seq);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The build: a few files of a few 64 KiB chunks.
std::map<std::string, std::string> Build() {
  return {{"a.bin", Random("a", 300000)},
          {"b.bin", Random("b", 200000)},
          {"sub/c.bin", Random("c", 140000)},
          {"sub/d.txt", "a small text file"},
          {"e.bin", Random("e", 65536)}};
}

std::string Catalogue() {
  std::string files;
  for (const auto& [name, content] : Build()) {
    std::string base64(4 * ((content.size() + 2) / 3) + 1, '\0');
    base64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                                      reinterpret_cast<const unsigned char*>(content.data()),
                                                      static_cast<int>(content.size()))));
    files += std::string(files.empty() ? "" : ",") + "{\"name\":\"" + name + "\",\"base64\":\"" + base64 + "\"}";
  }
  return "{\"entitlements\":[70],\"products\":[{\"id\":7,\"entitlement\":70,"
         "\"branches\":[{\"id\":71,\"build\":700}],\"builds\":[{\"id\":700,\"depots\":[{\"id\":7000,"
         "\"depot_type\":1,\"bytes_per_chunk\":65536,\"files\":[" +
         files + "]}]}]}]}";
}

// ---- the host, in the child process ----

using testing_tasks::CallbackLog;

// A submitted task's end as the rounds read it: 1000 + a refusal, -1 when no
// callback came, else the task's result.
int Outcome(CallbackLog& done, EProductErrorCode submitted) {
  if (submitted != EProductErrorCode_Success) return 1000 + submitted;
  const EProductErrorCode result = done.WaitForResult(std::chrono::seconds(120));
  return result == EProductErrorCode_NoResult ? -1 : result;
}

// Run by the rounds below in a process of its own, never directly.
TEST(VerifyCrashHost, DISABLED_Run) {
  const std::string dir = Env("QUORIN_CRASH_DIR");
  const std::string role = Env("QUORIN_CRASH_ROLE");
  SetStateFolder((dir + "state/").c_str());
  Initialize(7, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
  ProductManager* manager = ProductManager::GetInstance();
  manager->SetIntermediateProductDir((dir + "staging/").c_str());
  int result = 0;
  {
    CallbackLog done;
    TaskHandle handle = 0;
    result = Outcome(done, role == "download" ? manager->AuthorizeUser("player", "correct horse", handle,
                                                                       &CallbackLog::Record, &done)
                                              : manager->AuthorizeUserWithAccessToken("tok-player-5f0c", handle,
                                                                                      &CallbackLog::Record, &done));
  }
  const std::string game = dir + "game/";
  long elapsed = 0;
  if (result == 0 && role == "download") {
    DownloadBranchParams params(kBranch, Architecture_64bit, Platform_Windows, Language_English, Region_Europe,
                                game.c_str(), false, false, 0);
    CallbackLog done;
    result = Outcome(done, manager->DownloadBranch(params, &CallbackLog::Record, &done, 7));
    if (result == 0) {
      CallbackLog installed;
      TaskHandle handle = 0;
      result = Outcome(installed, manager->InstallBranch(kBranch, handle, &CallbackLog::Record, &installed, 7));
    }
  } else if (result == 0 && role == "verify") {
    // Killed that many microseconds into the verify, when given.
    const int after = std::atoi(Env("QUORIN_CRASH_AFTER_US"));
    if (after > 0) {
      std::thread([after] {
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        raise(SIGKILL);
      }).detach();
    }
    const auto start = std::chrono::steady_clock::now();
    CallbackLog done;
    TaskHandle handle = 0;
    result = Outcome(done, manager->VerifyBranch(kBranch, handle, &CallbackLog::Record, &done, 7));
    elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }
  BranchSpecification spec;
  manager->GetBranchSpecification(kBranch, spec);
  const std::string state = std::to_string(spec.current_build_id) + "/" + std::to_string(spec.downloading_build_id) +
                            " installed " + std::to_string(manager->GetInstalledBranchesCount(7));
  Shutdown();
  WriteAll(dir + "result.txt", std::to_string(result) + " " + std::to_string(elapsed));
  WriteAll(dir + "state.txt", state);
}

// ---- the rounds, in the test process ----

class VerifyCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = (fs::temp_directory_path() / ("quorin-verify-crash-" + std::to_string(getpid()))).string() + "/";
    fs::remove_all(mDir);
    WriteAll(mDir + "catalogue.json", Catalogue());
    mSim = std::make_unique<testing::Simulator>(std::vector<std::string>{"--catalogue", mDir + "catalogue.json"});
    mSim->Control("POST", "accounts", "{\"username\":\"player\",\"entitlement_ids\":[70]}");
    setenv("QUORIN_SERVICES_ROOT", mSim->Url().c_str(), 1);
    setenv("QUORIN_BUILDINFO_ROOT", mSim->BuildInfoUrl().c_str(), 1);
    setenv("QUORIN_PUBLIC_KEY_PINS", mSim->Pin().c_str(), 1);
    setenv("QUORIN_CA_FILE", mSim->CaFile().c_str(), 1);
  }
  void TearDown() override {
    mSim.reset();
    if (!HasFailure()) fs::remove_all(mDir);
  }

  // Runs the host; its exit status as waitpid gives it.
  int RunHost(const std::string& role, int afterMicroseconds = 0) {
    fs::remove(mDir + "result.txt");
    const pid_t pid = testing::SpawnTestHost("VerifyCrashHost.DISABLED_Run", "QUORIN_CRASH_",
                                             {"QUORIN_CRASH_ROLE=" + role, "QUORIN_CRASH_DIR=" + mDir,
                                              "QUORIN_CRASH_AFTER_US=" + std::to_string(afterMicroseconds)});
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::map<std::string, std::string> GameDigests() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(mDir + "game"))
      if (entry.is_regular_file())
        out[fs::relative(entry.path(), mDir + "game").string()] = Sha224(ReadAll(entry.path().string()));
    return out;
  }
  static std::map<std::string, std::string> BuildDigests() {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : Build()) out[name] = Sha224(content);
    return out;
  }

  // The installed build as the first install left it, then damaged.
  void Restore(std::mt19937& random) {
    for (const char* part : {"game", "state", "staging"}) {
      fs::remove_all(mDir + part);
      if (fs::exists(mDir + "installed/" + part))
        fs::copy(mDir + "installed/" + part, mDir + part, fs::copy_options::recursive);
    }
    const auto build = Build();
    {
      std::fstream a(mDir + "game/a.bin", std::ios::in | std::ios::out | std::ios::binary);
      const size_t at = random() % build.at("a.bin").size();
      a.seekp(static_cast<std::streamoff>(at));
      a.put(static_cast<char>(build.at("a.bin")[at] ^ 0x55));
    }
    fs::remove(mDir + "game/b.bin");
    fs::resize_file(mDir + "game/sub/c.bin", random() % build.at("sub/c.bin").size());
  }

  std::string mDir;
  std::unique_ptr<testing::Simulator> mSim;
};

TEST_F(VerifyCrash, KilledAtRandomMomentsTheNextVerifyRepairsTheBuild) {
  ASSERT_EQ(RunHost("download"), 0);
  ASSERT_EQ(ReadAll(mDir + "result.txt").rfind("0 ", 0), 0u) << ReadAll(mDir + "result.txt");
  ASSERT_EQ(GameDigests(), BuildDigests());
  fs::create_directories(mDir + "installed");
  for (const char* part : {"game", "state", "staging"})
    if (fs::exists(mDir + part)) fs::copy(mDir + part, mDir + "installed/" + part, fs::copy_options::recursive);

  // QUORIN_CRASH_SEED repeats a run.
  const unsigned seed = *Env("QUORIN_CRASH_SEED") != '\0' ? static_cast<unsigned>(std::atol(Env("QUORIN_CRASH_SEED")))
                                                         : static_cast<unsigned>(std::random_device{}());
  std::printf("verify kill rounds: seed %u\n", seed);
  std::mt19937 random(seed);
  // An undisturbed repair first, to learn how long one takes.
  Restore(random);
  ASSERT_EQ(RunHost("verify"), 0);
  const std::string first = ReadAll(mDir + "result.txt");
  ASSERT_EQ(first.rfind("0 ", 0), 0u) << first;
  ASSERT_EQ(GameDigests(), BuildDigests());
  const long span = std::max(1000L, std::atol(first.c_str() + 2));

  int kills = 0, unfinished = 0;
  for (int round = 0; round < 8; ++round) {
    const int after = 1 + static_cast<int>(random() % static_cast<unsigned long>(span));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", killed after " +
                 std::to_string(after) + " us");
    Restore(random);
    const int status = RunHost("verify", after);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    kills += killed;
    // Killed before the repair was through: the folder is still wrong here.
    unfinished += GameDigests() != BuildDigests();
    if (!killed) {
      EXPECT_EQ(ReadAll(mDir + "result.txt").rfind("0 ", 0), 0u);
    }
    ASSERT_EQ(RunHost("verify"), 0);
    EXPECT_EQ(ReadAll(mDir + "result.txt").rfind("0 ", 0), 0u) << ReadAll(mDir + "result.txt");
    EXPECT_EQ(ReadAll(mDir + "state.txt"), "700/0 installed 1");
    EXPECT_EQ(GameDigests(), BuildDigests());
  }
  std::printf("verify kill rounds: %d of 8 killed, %d before the repair was through; a repair takes about %ld us\n",
              kills, unfinished, span);
}

}  // namespace
}  // namespace Rovanel
