// The library's whole road as a host program walks it, through the exported
// interface of libTesselcore.so only, over HTTPS against the platform
// simulator: sign-in and entitlements, branch information, download, install,
// verify with a damaged and a missing file, switch to another branch with
// patches, update to a newer build with patches, verify of a patched file,
// uninstall. Every step runs in a fresh process (this test binary run again as
// the host), so each one starts from the install state the one before saved.
// After each step the test looks at what a player would: every file of the
// game folder against the build's SHA-224 digests, what was fetched, the build
// ids of the install state and the staging folders. The switch's and the
// update's installs are also killed at random moments, and the next start
// must finish them.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "ProductManager.h"
#include "SimulatorHarness.h"
#include "Tesselcore.h"
#include "core/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Rovanel::EProductErrorCode;
using Rovanel::ProductManager;
using Files = std::map<std::string, std::string>;  // relative path -> content

constexpr uint64_t kProduct = 7;
constexpr uint64_t kLive = 71;
constexpr uint64_t kBeta = 72;
constexpr size_t kChunk = 64 * 1024;
// The simulator's default account.
const char kUser[] = "player";
const char kPassword[] = "correct horse";

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

using Rovanel::testing::ReadAll;

void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Upper-case hex SHA-224, by OpenSSL itself rather than through the library.
std::string Sha224(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha224(), nullptr);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Random(const std::string& seed, size_t size) {
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937 random(seq);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// A changed copy: a few bytes in the middle differ.
std::string Edited(std::string bytes, size_t at, const std::string& with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// ---- the three builds ----

struct CatalogueFile {
  uint64_t id;
  std::string name;
  std::string content;
};

const std::string& ExeV1() {
  static const std::string v = Random("exe", 200000);
  return v;
}
const std::string& Level() {
  static const std::string v = Random("level", 150000);
  return v;
}

// Build 100 on the live branch; build 200 on the beta branch (the executable
// patched from 100, the level unchanged, the read-me replaced whole, a file
// dropped and one added); build 300, beta's update (executable and level
// patched from 200, the level in chunked patch pieces); build 150, an update
// of the live branch that only patches the executable and deletes nothing.
std::vector<CatalogueFile> Build(uint64_t build) {
  const std::string exe2 = Edited(ExeV1(), 70000, "beta build of the executable");
  if (build == 100)
    return {{1, "game.exe", ExeV1()},
            {2, "data/level.pak", Level()},
            {3, "data/readme.txt", "Read me, live.\n"},
            {4, "data/old.txt", "only on the live build"}};
  if (build == 150)
    return {{31, "game.exe", Edited(ExeV1(), 1000, "live fix")},
            {32, "data/level.pak", Level()},
            {33, "data/readme.txt", "Read me, live.\n"},
            {34, "data/old.txt", "only on the live build"}};
  if (build == 200)
    return {{11, "game.exe", exe2},
            {12, "data/level.pak", Level()},
            {13, "data/readme.txt", "Read me, beta.\n"},
            {14, "data/beta.txt", Random("beta", 70000)}};
  return {{21, "game.exe", Edited(exe2, 150000, "the update")},
          {22, "data/level.pak", Level() + Random("level tail", 40000)},
          {23, "data/readme.txt", "Read me, beta.\n"},
          {24, "data/new.bin", Random("new", 90000)}};
}

Files Tree(uint64_t build) {
  Files out;
  for (const CatalogueFile& f : Build(build)) out[f.name] = f.content;
  return out;
}

// The SHA-224 of every 64 KiB chunk of the build's files with the given ids.
std::set<std::string> ChunksOf(uint64_t build, std::set<uint64_t> ids) {
  std::set<std::string> out;
  for (const CatalogueFile& f : Build(build)) {
    if (ids.count(f.id) == 0) continue;
    for (size_t at = 0; at < f.content.size(); at += kChunk) out.insert(Sha224(f.content.substr(at, kChunk)));
  }
  return out;
}

// The catalogue; the branches serve liveBuild and betaBuild.
std::string Catalogue(uint64_t liveBuild, uint64_t betaBuild) {
  std::string builds;
  for (uint64_t build : {100, 150, 200, 300}) {
    std::string files;
    for (const CatalogueFile& f : Build(build)) {
      if (!files.empty()) files += ",";
      files += "{\"file_id\":" + std::to_string(f.id) + ",\"name\":\"" + f.name + "\",\"base64\":\"" +
               Base64(f.content) + "\"}";
    }
    if (!builds.empty()) builds += ",";
    builds += "{\"id\":" + std::to_string(build) + ",\"depots\":[{\"id\":" + std::to_string(build * 10) +
              ",\"properties_id\":55,\"bytes_per_chunk\":65536,\"files\":[" + files + "]}]}";
  }
  return "{\"entitlements\":[70],\"products\":[{\"id\":7,\"name\":\"Seven\",\"entitlement\":70,"
         "\"branches\":[{\"id\":71,\"name\":\"live\",\"build\":" +
         std::to_string(liveBuild) + "},{\"id\":72,\"name\":\"beta\",\"build\":" + std::to_string(betaBuild) +
         "}],\"builds\":[" + builds +
         "],\"patches\":["
         "{\"branch\":71,\"from_build\":100,\"files\":[{\"from_file_id\":1,\"to_file_id\":31}]},"
         "{\"branch\":72,\"from_build\":100,\"files\":[{\"from_file_id\":1,\"to_file_id\":11}]},"
         "{\"branch\":72,\"from_build\":200,\"files\":[{\"from_file_id\":11,\"to_file_id\":21},"
         "{\"from_file_id\":12,\"to_file_id\":22,\"chunked\":true}]}]}]}";
}

// ---- the host, in a process of its own ----

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool called = false;
  EProductErrorCode result = Rovanel::EProductErrorCode_NoResult;
  std::string errors;

  static void Callback(unsigned handle, EProductErrorCode result, void* user) {
    Done* done = static_cast<Done*>(user);
    char texts[8][64] = {}, infos[8][512] = {};
    char* textPointers[8];
    char* infoPointers[8];
    unsigned textSizes[8], infoSizes[8];
    for (int i = 0; i < 8; ++i) {
      textPointers[i] = texts[i];
      infoPointers[i] = infos[i];
      textSizes[i] = sizeof texts[i];
      infoSizes[i] = sizeof infos[i];
    }
    ProductManager::sInstance->GetTaskErrorList(handle, textPointers, textSizes, infoPointers, infoSizes, 8);
    std::lock_guard<std::mutex> lock(done->mutex);
    for (int i = 0; i < 8 && texts[i][0] != '\0'; ++i) done->errors += std::string(texts[i]) + " " + infos[i] + "; ";
    done->called = true;
    done->result = result;
    done->cv.notify_all();
  }
  // The task's result as "code errors".
  std::string Wait(EProductErrorCode submitted) {
    if (submitted != Rovanel::EProductErrorCode_Success) return "submit " + std::to_string(submitted);
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [this] { return called; })) return "no end";
    return std::to_string(result) + (errors.empty() ? "" : " " + errors);
  }
};

class Host {
 public:
  explicit Host(const std::string& dir) : mDir(dir) {
    Rovanel::SetStateFolder((dir + "state/").c_str());
    Rovanel::Initialize(kProduct, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
    Rovanel::Logger::SetDefaultLogFilePath((dir + "library.log").c_str());
    mManager = ProductManager::GetInstance();
    mManager->SetIntermediateProductDir((dir + "staging/").c_str());
  }
  ~Host() { Rovanel::Shutdown(); }

  // One step of the road; its outcome as text ("0" for success).
  std::string Step(const std::string& step) {
    if (step == "sign-in") {
      Done done;
      Rovanel::TaskHandle handle = 0;
      const std::string result =
          done.Wait(mManager->AuthorizeUser(kUser, kPassword, handle, &Done::Callback, &done));
      if (result != "0") return "sign-in " + result;
      // Kept by the host for its next starts, as a launcher keeps them.
      Rovanel::UserAccount account;
      mManager->GetCurrentUser(account);
      const char* token = mManager->GetCurrentUserAccessToken();
      WriteAll(mDir + "account.txt", "");
      fs::permissions(mDir + "account.txt", fs::perms::owner_read | fs::perms::owner_write);
      WriteAll(mDir + "account.txt", std::string(account.id) + "\n" + (token != nullptr ? token : ""));
      return Entitlements();
    }
    std::string user, token;
    {
      std::istringstream kept(ReadAll(mDir + "account.txt"));
      std::getline(kept, user);
      std::getline(kept, token);
    }
    // What the last start saved, before anything is asked of the platform.
    if (step == "saved branches") {
      if (!mManager->LoadUserEntitlements(user.c_str())) return "no saved entitlements for " + user;
      return Branches();
    }
    // Later starts sign in again with the session's token, as a launcher does.
    {
      Done done;
      Rovanel::TaskHandle handle = 0;
      const std::string result =
          done.Wait(mManager->AuthorizeUserWithAccessToken(token.c_str(), handle, &Done::Callback, &done));
      if (result != "0") return "token sign-in " + result;
    }
    const auto start = std::chrono::steady_clock::now();
    // Killed that many microseconds from here, when asked; how long the step
    // takes from here is kept.
    if (const int after = std::atoi(Env("QUORIN_ROAD_KILL_US")); after > 0) {
      std::thread([after] {
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        raise(SIGKILL);
      }).detach();
    }
    const std::string outcome = Task(step);
    WriteAll(mDir + "elapsed.txt", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
    return outcome;
  }

  // The step's task itself.
  std::string Task(const std::string& step) {
    Rovanel::TaskHandle handle = 0;
    const std::string game = mDir + "game/";
    Done done;
    if (step == "branches") {
      for (uint64_t branch : {kLive, kBeta}) {
        Done info;
        Rovanel::TaskHandle h = 0;
        const std::string result =
            info.Wait(mManager->GetBranchInfo(branch, h, true, &Done::Callback, &info, kProduct));
        if (result != "0") return "branch " + std::to_string(branch) + " " + result;
      }
      const std::string entitled = Entitlements();
      if (entitled != "0") return entitled;
      return Branches();
    }
    auto params = [&](uint64_t branch) {
      return Rovanel::DownloadBranchParams(branch, Rovanel::Architecture_64bit, Rovanel::Platform_Windows,
                                           Rovanel::Language_English, Rovanel::Region_Europe, game.c_str(), false,
                                           false, 0);
    };
    if (step == "download" || step == "update" || step == "update live") {
      Rovanel::DownloadBranchParams p = params(step == "update" ? kBeta : kLive);
      return done.Wait(mManager->DownloadBranch(p, &Done::Callback, &done, kProduct));
    }
    if (step == "install" || step == "install update" || step == "install live update")
      return done.Wait(
          mManager->InstallBranch(step == "install update" ? kBeta : kLive, handle, &Done::Callback, &done, kProduct));
    if (step == "verify" || step == "verify update")
      return done.Wait(
          mManager->VerifyBranch(step == "verify" ? kLive : kBeta, handle, &Done::Callback, &done, kProduct));
    if (step == "switch") {
      Rovanel::DownloadBranchParams p = params(kBeta);
      return done.Wait(mManager->SwitchBranchDownload(p, kLive, &Done::Callback, &done, kProduct));
    }
    if (step == "install switch")
      return done.Wait(
          mManager->SwitchBranchInstall(kBeta, kLive, handle, game.c_str(), &Done::Callback, &done, kProduct));
    if (step == "uninstall")
      return done.Wait(mManager->UnInstallBranch(kBeta, handle, &Done::Callback, &done, kProduct));
    if (step == "state") return "0";
    return "unknown step " + step;
  }

  // "live current/downloading beta current/downloading installed N", N the
  // branches with a build on disk (installed or downloaded).
  std::string State() {
    std::string out;
    for (uint64_t branch : {kLive, kBeta}) {
      Rovanel::BranchSpecification spec;
      if (!mManager->GetBranchSpecification(branch, spec)) {
        out += "none ";
        continue;
      }
      out += std::to_string(spec.current_build_id) + "/" + std::to_string(spec.downloading_build_id) + " ";
    }
    return out + "installed " + std::to_string(mManager->GetInstalledBranchesCount(kProduct));
  }

 private:
  std::string Entitlements() {
    if (!mManager->IsEntitledToProduct(kProduct)) return "not entitled to the product";
    if (!mManager->IsEntitledToBranch(kLive, kProduct) || !mManager->IsEntitledToBranch(kBeta, kProduct))
      return "not entitled to both branches";
    return "0";
  }

  // The product's branches as the catalogue holds them: "id name build" each.
  std::string Branches() {
    Rovanel::BranchSpecification branches[8];
    if (!mManager->GetUserBranchList(branches, 8, kProduct)) return "no branch list";
    std::string out;
    for (const Rovanel::BranchSpecification& b : branches) {
      if (b.id == 0) continue;
      out += std::to_string(b.id) + " " + b.name + " " + std::to_string(b.build) + "; ";
    }
    return out;
  }

  std::string mDir;
  ProductManager* mManager = nullptr;
};

// Run by the road below in a process of its own, never directly.
TEST(LibraryRoadHost, DISABLED_Step) {
  const std::string dir = Env("QUORIN_ROAD_DIR");
  std::string outcome, state;
  {
    Host host(dir);
    outcome = host.Step(Env("QUORIN_ROAD_STEP"));
    state = host.State();
  }
  WriteAll(dir + "outcome.txt", outcome);
  WriteAll(dir + "state.txt", state);
}

// ---- the road, in the test process ----

class LibraryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = (fs::temp_directory_path() / ("quorin-road-" + std::to_string(getpid()))).string() + "/";
    fs::remove_all(mDir);
    fs::create_directories(mDir + "certs");
    StartSimulator(200);
  }
  void TearDown() override {
    mSim.reset();
    if (!HasFailure()) fs::remove_all(mDir);
  }

  // The platform with the branches on these builds; a restart keeps the port
  // and the certificates, as the real services keep their address.
  void StartSimulator(uint64_t betaBuild, uint64_t liveBuild = 100) {
    WriteAll(mDir + "catalogue.json", Catalogue(liveBuild, betaBuild));
    std::vector<std::string> args = {"--catalogue", mDir + "catalogue.json", "--cert-dir", mDir + "certs/"};
    if (mSim) {
      args.push_back("--port");
      args.push_back(std::to_string(mSim->Port()));
      mSim.reset();
    }
    mSim = std::make_unique<Rovanel::testing::Simulator>(args);
    mSim->Control("POST", "accounts", "{\"username\":\"player\",\"entitlement_ids\":[70]}");
    setenv("QUORIN_SERVICES_ROOT", mSim->Url().c_str(), 1);
    setenv("QUORIN_BUILDINFO_ROOT", mSim->BuildInfoUrl().c_str(), 1);
    setenv("QUORIN_PUBLIC_KEY_PINS", mSim->Pin().c_str(), 1);
    setenv("QUORIN_CA_FILE", mSim->CaFile().c_str(), 1);
  }

  // Runs one step in a fresh host process, killed after killAfter
  // microseconds when given; its outcome, or "killed".
  std::string Run(const std::string& step, int killAfter = 0) {
    mSim->ClearLog();
    for (const char* kept : {"outcome.txt", "state.txt", "elapsed.txt"}) fs::remove(mDir + kept);
    const pid_t pid = Rovanel::testing::SpawnTestHost(
        "LibraryRoadHost.DISABLED_Step", "QUORIN_ROAD_",
        {"QUORIN_ROAD_STEP=" + step, "QUORIN_ROAD_DIR=" + mDir, "QUORIN_ROAD_KILL_US=" + std::to_string(killAfter)},
        mDir + "host.out");
    if (pid < 0) return "cannot start the host";
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "host ended with status " + std::to_string(status);
    return ReadAll(mDir + "outcome.txt");
  }

  std::string State() { return ReadAll(mDir + "state.txt"); }

  // Every file under the folder with its digest.
  static std::map<std::string, std::string> Digests(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file())
        out[fs::relative(entry.path(), folder).string()] = Sha224(ReadAll(entry.path().string()));
    return out;
  }
  static std::map<std::string, std::string> Digests(const Files& files) {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : files) out[name] = Sha224(content);
    return out;
  }
  // The game folder as a player finds it: the build and the user's own file.
  void ExpectGame(uint64_t build) {
    Files expected = Tree(build);
    expected["saves/user.sav"] = "the player's";
    EXPECT_EQ(Digests(mDir + "game/"), Digests(expected)) << "build " << build;
  }
  // No staged, set-aside or downloaded file is left anywhere.
  void ExpectNothingStaged() {
    EXPECT_EQ(Digests(mDir + "staging/"), (std::map<std::string, std::string>{}));
    EXPECT_FALSE(fs::exists(mDir + "game/__tmp"));
    EXPECT_FALSE(fs::exists(mDir + "game/__del"));
  }

  // The paths the step asked the simulator for.
  std::vector<std::string> Requested() {
    std::vector<std::string> out;
    rapidjson::Document log = mSim->Log();
    for (const auto& entry : log["entries"].GetArray()) out.push_back(entry["path"].GetString());
    return out;
  }
  // The chunk digests fetched from content storage.
  static std::set<std::string> ChunksFetched(const std::vector<std::string>& paths) {
    std::set<std::string> out;
    for (const std::string& p : paths)
      if (p.rfind("/content/7/55/", 0) == 0) out.insert(p.substr(p.rfind('/') + 1));
    return out;
  }
  static size_t Count(const std::vector<std::string>& paths, const std::string& part) {
    size_t n = 0;
    for (const std::string& p : paths) n += p.find(part) != std::string::npos;
    return n;
  }

  // The host's folders kept aside, and put back, with their files' times:
  // the file-hash cache knows a file by its time.
  void Keep() {
    fs::create_directories(mDir + "kept");
    for (const char* part : {"game", "state", "staging"}) {
      if (fs::exists(mDir + part)) {
        ASSERT_EQ(std::system(("cp -a '" + mDir + part + "' '" + mDir + "kept/'").c_str()), 0);
      }
    }
  }
  void PutBack() {
    for (const char* part : {"game", "state", "staging"}) {
      fs::remove_all(mDir + part);
      if (fs::exists(mDir + "kept/" + part)) {
        ASSERT_EQ(std::system(("cp -a '" + mDir + "kept/" + part + "' '" + mDir + "'").c_str()), 0);
      }
    }
  }

  std::string mDir;
  std::unique_ptr<Rovanel::testing::Simulator> mSim;
};

TEST_F(LibraryRoad, EveryStepCarriesTheInstallStateIntoTheNextStart) {
  ASSERT_EQ(Run("sign-in"), "0");
  ASSERT_EQ(Run("branches"), "71 live 100; 72 beta 200; ");
  EXPECT_EQ(Run("saved branches"), "71 live 100; 72 beta 200; ");
  EXPECT_EQ(State(), "0/0 0/0 installed 0");

  // Download and install the live branch.
  ASSERT_EQ(Run("download"), "0");
  std::vector<std::string> paths = Requested();
  EXPECT_EQ(ChunksFetched(paths), ChunksOf(100, {1, 2, 3, 4}));
  EXPECT_EQ(Count(paths, "/patches/"), 0u);
  EXPECT_EQ(State(), "0/100 0/0 installed 1");
  WriteAll(mDir + "game/saves/user.sav", "the player's");
  ASSERT_EQ(Run("install"), "0");
  ExpectGame(100);
  ExpectNothingStaged();
  EXPECT_EQ(State(), "100/0 0/0 installed 1");

  // A damaged and a missing file: only theirs are fetched again.
  {
    std::fstream exe(mDir + "game/game.exe", std::ios::in | std::ios::out | std::ios::binary);
    exe.seekp(100000);
    exe.put(static_cast<char>(ExeV1()[100000] ^ 0xff));
  }
  fs::remove(mDir + "game/data/readme.txt");
  ASSERT_EQ(Run("verify"), "0");
  ExpectGame(100);
  ExpectNothingStaged();
  EXPECT_EQ(State(), "100/0 0/0 installed 1");
  const std::set<std::string> repaired = ChunksFetched(Requested());
  EXPECT_FALSE(repaired.empty());
  for (const std::string& chunk : repaired) EXPECT_EQ(ChunksOf(100, {1, 3}).count(chunk), 1u) << chunk;

  // Over to the beta branch: the executable comes as a patch from the live
  // build, the unchanged level stays, only the rest is fetched whole.
  ASSERT_EQ(Run("switch"), "0");
  paths = Requested();
  EXPECT_GE(Count(paths, "/branches/72/from_build/100/"), 1u);
  EXPECT_GE(Count(paths, "/content/patches/7/11_1_0"), 1u);
  EXPECT_EQ(ChunksFetched(paths), ChunksOf(200, {13, 14}));
  ExpectGame(100);  // untouched until installed
  EXPECT_EQ(State(), "100/0 0/200 installed 2");
  ASSERT_EQ(Run("install switch"), "0");
  ExpectGame(200);
  ExpectNothingStaged();
  EXPECT_EQ(State(), "0/0 200/0 installed 1");

  // The platform publishes build 300 on the beta branch.
  StartSimulator(300);
  ASSERT_EQ(Run("update"), "0");
  paths = Requested();
  EXPECT_GE(Count(paths, "/branches/72/from_build/200/"), 1u);
  EXPECT_GE(Count(paths, "/content/patches/7/21_11_0"), 1u);
  // The level's patch comes in content chunks; none of the patched files' own
  // chunks is fetched, and the unchanged read-me not at all.
  const std::set<std::string> fetched = ChunksFetched(paths);
  for (const std::string& chunk : ChunksOf(300, {24})) EXPECT_EQ(fetched.count(chunk), 1u) << chunk;
  for (const std::string& chunk : ChunksOf(300, {21, 22, 23})) EXPECT_EQ(fetched.count(chunk), 0u) << chunk;
  EXPECT_GT(fetched.size(), ChunksOf(300, {24}).size());
  EXPECT_EQ(State(), "0/0 200/300 installed 1");
  ASSERT_EQ(Run("install update"), "0");
  ExpectGame(300);
  ExpectNothingStaged();
  EXPECT_EQ(State(), "0/0 300/0 installed 1");

  // A file the update patched is damaged: it is rebuilt from the new build.
  {
    std::fstream level(mDir + "game/data/level.pak", std::ios::in | std::ios::out | std::ios::binary);
    level.seekp(160000);
    level.put(static_cast<char>(Tree(300).at("data/level.pak")[160000] ^ 0xff));
  }
  ASSERT_EQ(Run("verify update"), "0");
  ExpectGame(300);
  ExpectNothingStaged();
  EXPECT_EQ(State(), "0/0 300/0 installed 1");
  const std::set<std::string> rebuilt = ChunksFetched(Requested());
  EXPECT_FALSE(rebuilt.empty());
  for (const std::string& chunk : rebuilt) EXPECT_EQ(ChunksOf(300, {22}).count(chunk), 1u) << chunk;

  // Uninstalled: only the player's own file stays.
  ASSERT_EQ(Run("uninstall"), "0");
  EXPECT_EQ(Digests(mDir + "game/"), Digests(Files{{"saves/user.sav", "the player's"}}));
  ExpectNothingStaged();
  EXPECT_EQ(State(), "0/0 0/0 installed 0");
  ASSERT_EQ(Run("state"), "0");
  EXPECT_EQ(State(), "0/0 0/0 installed 0");
}

// The switch's install and the updates' installs (patched files decoded from
// the platform's deltas, whole new files, files the build drops) killed with
// SIGKILL at random moments: the next start's install finishes it, and the
// folder then holds the new build exactly.
TEST_F(LibraryRoad, InstallsKilledAtRandomMomentsAreFinishedByTheNextStart) {
  const struct {
    const char* step;
    std::vector<const char*> before;
    uint64_t build;
    const char* state;
  } cases[] = {
      {"install switch", {"sign-in", "download", "install", "switch"}, 200, "0/0 200/0 installed 1"},
      {"install update", {"sign-in", "download", "install", "switch", "install switch", "update"}, 300,
       "0/0 300/0 installed 1"},
      // Nothing deleted: no files are set aside, so no "__del" tells a later
      // start that an install was under way.
      {"install live update", {"sign-in", "download", "install", "update live"}, 150, "150/0 0/0 installed 1"},
  };
  const unsigned seed = *Env("QUORIN_CRASH_SEED") != '\0' ? static_cast<unsigned>(std::atol(Env("QUORIN_CRASH_SEED")))
                                                          : static_cast<unsigned>(std::random_device{}());
  std::printf("install kill rounds: seed %u\n", seed);
  std::mt19937 random(seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    for (const char* part : {"game", "state", "staging", "kept"}) fs::remove_all(mDir + part);
    StartSimulator(200);
    for (const char* step : c.before) {
      if (std::string(step) == "update") StartSimulator(300);
      if (std::string(step) == "update live") StartSimulator(200, 150);
      ASSERT_EQ(Run(step), "0") << step;
    }
    WriteAll(mDir + "game/saves/user.sav", "the player's");
    Keep();
    ASSERT_EQ(Run(c.step), "0");
    ExpectGame(c.build);
    const long span = std::max(1000L, std::atol(ReadAll(mDir + "elapsed.txt").c_str()));
    Files installed = Tree(c.build);
    installed["saves/user.sav"] = "the player's";

    int kills = 0, unfinished = 0;
    for (int round = 0; round < 8; ++round) {
      const int after = 1 + static_cast<int>(random() % static_cast<unsigned long>(span));
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", killed after " +
                   std::to_string(after) + " us");
      PutBack();
      const std::string first = Run(c.step, after);
      kills += first == "killed";
      if (first != "killed") {
        EXPECT_EQ(first, "0");
      }
      const bool through = Digests(mDir + "game/") == Digests(installed);
      unfinished += !through;
      // 1: nothing left to install (no download filters), when the killed run
      // had already finished and saved.
      const std::string second = Run(c.step);
      EXPECT_TRUE(second == "0" || (through && second == "1")) << second;
      ExpectGame(c.build);
      ExpectNothingStaged();
      EXPECT_EQ(State(), c.state);
    }
    std::printf("%s kill rounds: %d of 8 killed, %d before the install was through; one takes about %ld us\n",
                c.step, kills, unfinished, span);
  }
}

}  // namespace
