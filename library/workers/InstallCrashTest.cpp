// Installs killed with SIGKILL. Each round runs this test binary again as a
// host process: one run prepares an installed old build and a downloaded new
// one (whole files, patches, a file the new build deletes, a user file), the
// next installs and is killed at a chosen moment (after the moves aside, among
// the staged moves, inside the commit, after the commit before the save, or
// at a random file move), the next installs again, and a last one reports the
// install state. The game folder must then hold the old or the new build
// exactly, every file's SHA-224 checked, and the install state must say which.

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "core/PlatformInternal.h"
#include "files/RVNFileInternal.h"
#include "workers/InstallTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The two builds, as relative path -> content.
std::map<std::string, std::string> OldTree() {
  return {{"a.bin", Content("old a", 300)},    {"sub/b.bin", Content("old b", 200)},
          {"sub/c.bin", Content("old c", 150)}, {"gone/d.txt", "deleted by the new build"},
          {"e.bin", Content("old e", 90)},      {"saves/user.sav", "the user's"}};
}
std::map<std::string, std::string> NewTree() {
  return {{"a.bin", Content("new a", 320)},
          {"sub/b.bin", Content("old b", 100) + "patched" + Content("old b", 130)},
          {"sub/c.bin", Content("new c", 150)},
          {"moved/d2.txt", "deleted by the new build, patched"},
          {"e.bin", Content("old e", 90) + Content("tail", 70)},
          {"new/f.txt", "new"},
          {"sub/copy.bin", Content("old c", 150) + "copied"},
          {"saves/user.sav", "the user's"}};
}

std::map<std::string, std::string> Digests(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : tree) out[name] = Sha(content);
  return out;
}

// ---- the host, in the child process ----

class Host {
 public:
  explicit Host(const std::string& dir) : mDir(dir) {
    compat::SetMachineIdPathForTesting(mDir + "machine-id");
    SetExecutableDirectoryForTesting(mDir);
    Initialize(kProduct, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
    mManager = ProductManager::sInstance;
    mImpl = ProductManagerAccess::Impl(*mManager);
    mManager->SetIntermediateProductDir((mDir + "inter").c_str());
    mManager->SetTCSUrl("https://127.0.0.1:9/");  // never reached: nothing here transfers
  }
  ~Host() { Shutdown(); }

  void Prepare() {
    const std::string game = mDir + "game/";
    {
      ScopedWriteLock products(ProductsLock);
      mImpl->AddProduct(kProduct);
    }
    BuildSpecification spec;
    spec.product_id = kProduct;
    ServerBuild* builds[2];
    {
      ScopedWriteLock lock(BuildsLock);
      spec.id = kOldBuild;
      builds[0] = mImpl->AddBuild(spec, "", true);
      spec.id = kNewBuild;
      builds[1] = mImpl->AddBuild(spec, "", true);
    }
    {
      ScopedWriteLock lock(DepotsLock);
      DepotSpecification depot;
      depot.id = kOldDepot;
      depot.build_id = kOldBuild;
      ServerDepot* old = mImpl->AddOrUpdateDepot(depot, builds[0]);
      old->basePath = game;
      old->specification.current_build_id = kOldBuild;
      depot.id = kNewDepot;
      depot.build_id = kNewBuild;
      ServerDepot* fresh = mImpl->AddOrUpdateDepot(depot, builds[1]);
      fresh->basePath = game;
      fresh->pendingInstall = fresh->markInstallCompletion = true;
    }
    const auto old = OldTree();
    const auto fresh = NewTree();
    uint64_t id = 601;
    std::map<std::string, uint64_t> oldIds;
    for (const auto& [name, content] : old) {
      if (name == "saves/user.sav") {
        Write(game + name, content);
        continue;
      }
      AddFile(kOldDepot, id, name, content);
      Write(game + name, content);
      oldIds[name] = id++;
    }
    const std::string tmp = mDir + "inter/7000/tmp/";
    struct New {
      const char* name;
      const char* patchedFrom;
    } files[] = {{"a.bin", nullptr},          {"sub/b.bin", "sub/b.bin"}, {"sub/c.bin", nullptr},
                 {"moved/d2.txt", "gone/d.txt"}, {"e.bin", "e.bin"},     {"new/f.txt", nullptr},
                 // patched from a file the new build replaces whole
                 {"sub/copy.bin", "sub/c.bin"}};
    id = 701;
    for (const New& f : files) {
      const std::string& content = fresh.at(f.name);
      AddFile(kNewDepot, id, f.name, content)->pendingInstall = true;
      if (f.patchedFrom == nullptr) {
        Write(tmp + f.name, content);
      } else {
        ServerFileDelta delta = WriteKeptPatch(tmp + f.name + "_diff_" + std::to_string(id), old.at(f.patchedFrom),
                                               content, oldIds.at(f.patchedFrom));
        mImpl->FileDiffs().Store({{id, delta}});
      }
      ++id;
    }
    {
      ScopedWriteLock lock(BuildsLock);
      builds[1]->AddToDelete(oldIds.at("gone/d.txt"), 0);
    }
    BranchSpecification branch;
    branch.id = kBranch;
    branch.project = kProduct;
    branch.build = kNewBuild;
    branch.current_build_id = kOldBuild;
    branch.downloading_build_id = kNewBuild;
    Branch* record;
    {
      ScopedWriteLock lock(ProductsLock);
      record = mImpl->AddBranch(branch, true);
    }
    record->SetDownloadFilters(Architecture_64bit, Platform_Windows, 1, Region_Europe);
    ProductManagerAccess::SaveConfigInfo(*mManager, kNoTask);
  }

  int InstallOnce() {
    TaskEnd end;
    TaskHandle handle = kNoTask;
    mManager->InstallBranch(kBranch, handle, &TaskEnd::Record, &end, kProduct);
    return end.Wait();
  }

  int UninstallOnce() {
    TaskEnd end;
    TaskHandle handle = kNoTask;
    mManager->UnInstallBranch(kBranch, handle, &TaskEnd::Record, &end, kProduct);
    return end.Wait();
  }

  void ReportState() {
    BranchSpecification spec;
    mManager->GetBranchSpecification(kBranch, spec);
    Write(mDir + "state.txt", std::to_string(spec.current_build_id) + " " + std::to_string(spec.downloading_build_id));
  }

 private:
  static void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  ServerFile* AddFile(uint64_t depot, uint64_t id, const std::string& name, const std::string& content) {
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    return mImpl->AddOrUpdateFile(depot, id, Sha(content).c_str(), name.c_str(), content.size(), 1, false, 8);
  }

  std::string mDir;
  ProductManager* mManager = nullptr;
  ProductManagerImpl* mImpl = nullptr;
};

// "from|to|n": the n-th rename whose source holds "from" and whose target
// holds "to" kills the process before it happens; n 0 only counts. Gives the
// count of such renames so far.
const std::atomic<int>& KillAtRename(const std::string& kill) {
  static std::string from, to;
  static int n = 0;
  static std::atomic<int> seen{0};
  if (!kill.empty()) {
    const size_t a = kill.find('|'), b = kill.find('|', a + 1);
    from = kill.substr(0, a);
    to = kill.substr(a + 1, b - a - 1);
    n = std::atoi(kill.c_str() + b + 1);
    RVNFile::SetRenameFaultForTesting([](const char* source, const char* target) {
      if (std::string(source).find(from) == std::string::npos || std::string(target).find(to) == std::string::npos)
        return 0;
      if (++seen == n) raise(SIGKILL);
      return 0;
    });
  }
  return seen;
}

// Run by the rounds below in a process of its own, never directly.
TEST(InstallCrashHost, DISABLED_Run) {
  const std::string role = Env("QUORIN_CRASH_ROLE");
  Host host(Env("QUORIN_CRASH_DIR"));
  if (role == "prepare") {
    host.Prepare();
  } else if (role == "install") {
    const std::atomic<int>& seen = KillAtRename(Env("QUORIN_CRASH_KILL"));
    const int result = host.InstallOnce();
    RVNFile::SetRenameFaultForTesting({});
    std::ofstream(std::string(Env("QUORIN_CRASH_DIR")) + "result.txt") << result << " " << seen.load();
  } else if (role == "uninstall") {
    // Killed that many microseconds into the uninstall, or at a rename (those
    // of its saves), when given.
    const int after = std::atoi(Env("QUORIN_CRASH_AFTER_US"));
    if (after > 0) {
      std::thread([after] {
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        raise(SIGKILL);
      }).detach();
    }
    const std::atomic<int>& seen = KillAtRename(Env("QUORIN_CRASH_KILL"));
    const int result = host.UninstallOnce();
    RVNFile::SetRenameFaultForTesting({});
    std::ofstream(std::string(Env("QUORIN_CRASH_DIR")) + "result.txt") << result << " " << seen.load();
  } else if (role == "state") {
    host.ReportState();
  }
}

// ---- the rounds, in the test process ----

class InstallCrash : public ::testing::Test {
 protected:
  // Runs the host; its exit status as waitpid gives it.
  int RunHost(const std::string& role, const std::string& kill = "", int afterMicroseconds = 0) {
    const pid_t pid = testing::SpawnTestHost("InstallCrashHost.DISABLED_Run", "QUORIN_CRASH_",
                                             {"QUORIN_CRASH_ROLE=" + role, "QUORIN_CRASH_DIR=" + mFolder.Path(),
                                              "QUORIN_CRASH_KILL=" + kill,
                                              "QUORIN_CRASH_AFTER_US=" + std::to_string(afterMicroseconds)});
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  std::string Game() { return mFolder / "game"; }
  std::map<std::string, std::string> GameDigests() {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : Snapshot(Game())) out[name] = Sha(content);
    return out;
  }

  void Fresh() {
    fs::remove_all(mFolder.Root());
    fs::create_directories(mFolder.Root());
    mFolder.Write("machine-id", "00112233445566778899aabbccddeeff\n");
  }

  // One round: prepare, install killed at the point, install again, read the state.
  // Returns "new" or "old" for what the folder and state agree on, else what differs.
  std::string Round(const std::string& kill, bool& killed) {
    Fresh();
    if (RunHost("prepare") != 0) return "prepare failed";
    const int status = RunHost("install", kill);
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      return "install ended with " + std::to_string(status);
    }
    if (RunHost("install") != 0) return "second install did not run";
    const std::string result = ReadAll(mFolder / "result.txt");
    if (RunHost("state") != 0) return "state did not run";
    const std::string state = ReadAll(mFolder / "state.txt");
    const auto digests = GameDigests();
    if (digests == Digests(NewTree()) && state == "700 0" && result.rfind("0 ", 0) == 0) return "new";
    if (digests == Digests(OldTree()) && state == "600 700") return "old";
    std::string text = "result " + result + ", state " + state + ", files:";
    for (const auto& [name, digest] : digests) text += " " + name;
    return text;
  }

  TempFolder mFolder;
};

TEST_F(InstallCrash, KilledAtEachStageTheNextRunFinishesOrRollsBack) {
  struct Point {
    std::string name;
    std::string kill;
  };
  std::vector<Point> points = {
      {"after the moves aside", "/inter/|/game/__tmp/|1"},
      {"among the staged moves", "/inter/|/game/__tmp/|2"},
      {"after the commit, before the save", "|rvnfilehash|1"},
  };
  // Before each of the commit's file moves in turn, whatever order the folder
  // lists them in.
  for (int k = 1; k <= 7; ++k) {
    points.push_back({"commit move " + std::to_string(k), "/game/__tmp/|/game/|" + std::to_string(k)});
  }
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    bool killed = false;
    EXPECT_EQ(Round(p.kill, killed), "new");
    EXPECT_TRUE(killed);
  }
}

TEST_F(InstallCrash, KilledAtRandomMovesTheNextRunFinishesOrRollsBack) {
  // A whole install makes about twenty renames (moves and state saves).
  bool killed = false;
  std::mt19937 random(20261219);
  int outcomes[2] = {0, 0}, kills = 0;
  for (int round = 0; round < 8; ++round) {
    const int at = 1 + static_cast<int>(random() % 26);
    SCOPED_TRACE("rename " + std::to_string(at));
    const std::string outcome = Round("||" + std::to_string(at), killed);
    EXPECT_TRUE(outcome == "new" || outcome == "old") << outcome;
    ++outcomes[outcome == "new" ? 0 : 1];
    kills += killed;
  }
  std::printf("random rounds: %d killed; %d finished, %d rolled back\n", kills, outcomes[0], outcomes[1]);
}

// Killed before each rename of its saves in turn (a save cut short between
// its two renames leaves the state only as ".alt") until an uninstall runs
// whole, then at random moments: the next run finishes it.
TEST_F(InstallCrash, UninstallKilledAnywhereFinishesOnTheNextRun) {
  std::mt19937 random(1219);
  int killed = 0, renames = 0, randomRounds = 0;
  for (int round = 1; round <= 40 && randomRounds < 6; ++round) {
    const bool atRename = renames == 0;
    const std::string rename = atRename ? "||" + std::to_string(round) : "";
    const int after = atRename ? 0 : 1 + static_cast<int>(random() % 20000);
    randomRounds += !atRename;
    SCOPED_TRACE(atRename ? "killed at rename " + std::to_string(round)
                          : "killed after " + std::to_string(after) + " us");
    Fresh();
    ASSERT_EQ(RunHost("prepare"), 0);
    ASSERT_EQ(RunHost("install"), 0);
    ASSERT_EQ(ReadAll(mFolder / "result.txt").rfind("0 ", 0), 0u);
    const int status = RunHost("uninstall", rename, after);
    const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    killed += wasKilled;
    if (atRename && !wasKilled) {
      // Fewer renames than that: this uninstall ran whole.
      const std::string result = ReadAll(mFolder / "result.txt");
      ASSERT_EQ(result.rfind("0 ", 0), 0u) << result;
      renames = round - 1;
    }
    ASSERT_EQ(RunHost("uninstall"), 0);
    // 34: the killed run had already finished and saved.
    const std::string result = ReadAll(mFolder / "result.txt");
    EXPECT_TRUE(result.rfind("0 ", 0) == 0 || result.rfind("34 ", 0) == 0) << result;
    ASSERT_EQ(RunHost("state"), 0);
    EXPECT_EQ(ReadAll(mFolder / "state.txt"), "0 0");
    // Only what the user put there is left.
    EXPECT_EQ(GameDigests(), (std::map<std::string, std::string>{{"saves/user.sav", Sha("the user's")}}));
  }
  EXPECT_GT(renames, 0);
  EXPECT_EQ(randomRounds, 6);
  std::printf("uninstall rounds: %d killed; a whole uninstall renames %d times\n", killed, renames);
}

}  // namespace
}  // namespace Rovanel
