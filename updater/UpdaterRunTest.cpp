#include "UpdaterRun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ProductManager.h"
#include "ProgressWindow.h"
#include "SimulatorHarness.h"
#include "Tesselcore.h"
#include "app/InstanceMutex.h"
#include "os/CommandLine.h"
#include "os/RegistryStore.h"
#include "os/TestFolder.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

TEST(UpdaterArgumentsTest, SwitchesMatchWholeArgumentsOnly) {
  struct {
    std::vector<std::string> arguments;
    const char* label;
    bool beta, validate, link;
  } cases[] = {
      {{}, "", false, false, false},
      {{"-usebetabranch"}, "", true, false, false},
      {{"-validatelauncher", "-usebetabranch"}, "", true, true, false},
      // A link that carries a switch's text turns nothing on.
      {{"quorin://install/1-usebetabranch"}, "", false, false, true},
      {{"x-validatelauncher"}, "", false, false, false},
      {{"-usebetabranchx", "-UseBetaBranch"}, "", false, false, false},
      {{"quorin://run/1"}, "Beta", false, false, false},
      {{"quorinbeta://run/1"}, "Beta", false, false, true},
      {{"quorinbeta://run/1"}, "", false, false, false},
  };
  for (const auto& c : cases) {
    UpdaterArguments parsed = ParseUpdaterArguments(c.arguments, c.label);
    const std::string what = compat::JoinCommandLine(c.arguments) + " / " + c.label;
    EXPECT_EQ(parsed.useBetaBranch, c.beta) << what;
    EXPECT_EQ(parsed.validateLauncher, c.validate) << what;
    EXPECT_EQ(parsed.startedByLink, c.link) << what;
  }
  // The verification follows the branch the launcher runs.
  EXPECT_EQ(VerificationBranch(ParseUpdaterArguments({"-validatelauncher"}, ""), 1, 7), 1u);
  EXPECT_EQ(VerificationBranch(ParseUpdaterArguments({"-validatelauncher", "-usebetabranch"}, ""), 1, 7), 7u);
}

// A program folder of its own with a copy of the updater and a stand-in
// launcher that records its working folder and arguments, in a home, runtime
// folder and registry of the test's own.
class UpdaterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.Path().empty());
    mkdir(run_.c_str(), 0700);
    // The updater's window uses Qt's off-screen platform here, whose screen
    // and fonts are never freed, and a thread that starts as the process
    // exits leaves its stack record; the sanitizer build passes over them.
    std::ofstream(root_ / "lsan.supp") << "leak:libqoffscreen.so\nleak:libfontconfig.so\nleak:__pthread_getattr_np\n";
    fs::create_directories(elsewhere_);
    MakeProgramFolder(QUORIN_UPDATER_PROGRAM);
  }

  void MakeProgramFolder(const char* updater) {
    fs::remove_all(program_);
    fs::create_directories(program_);
    fs::copy_file(updater, program_ + "QuorinUpdater");
    std::ofstream(program_ + kLauncherProgram)
        << "#!/bin/sh\n"
           "out=\"$(dirname \"$0\")/launched\"\n"
           "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(program_ + kLauncherProgram, fs::perms::owner_all);
  }

  void Touch(const std::string& name) { std::ofstream(program_ + name) << ""; }
  bool Exists(const std::string& name) const { return fs::exists(program_ + name); }
  static std::string Read(const std::string& path) { return compat::ReadAll(path); }
  std::string Log() const { return Read(program_ + "logs/UpdaterLog.log"); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  void SetMultipleEnvironment(const std::string& label) {
    compat::RegistryValue value;
    value.type = compat::kRegDword;
    value.data = {1, 0, 0, 0};
    ASSERT_TRUE(compat::RegistryStore::SetValue(compat::RegistryHive::LocalMachine,
                                                "SOFTWARE\\Tarrow Studios\\Quorin-" + label, "multipleEnvironment",
                                                value));
  }

  struct Outcome {
    int status = -1000;  // the exit status, or -signal
    double seconds = 0;
  };

  // Starts the program folder's updater; with stopAt it is killed once it
  // stops itself at that step.
  pid_t Start(const std::vector<std::string>& arguments, const std::string& cwd, const std::string& stopAt) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (!stopAt.empty()) env.push_back("QUORIN_UPDATER_STOP_AT=" + stopAt);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program_ + "QuorinUpdater";
    std::vector<std::string> args = {path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(120);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(121);
    }
    return pid;
  }

  Outcome Run(const std::vector<std::string>& arguments, const std::string& cwd = "") {
    auto start = Clock::now();
    pid_t pid = Start(arguments, cwd.empty() ? program_ : cwd, "");
    Outcome out;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  }

  // True when it stopped at the step and was killed there.
  bool KillAt(const std::string& stage, const std::vector<std::string>& arguments) {
    pid_t pid = Start(arguments, program_, stage);
    if (pid <= 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid) return false;
    const bool stopped = WIFSTOPPED(status);
    kill(pid, SIGKILL);
    if (stopped) waitpid(pid, &status, 0);
    return stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The stand-in launcher's record: its working folder, then its arguments.
  std::string WaitLaunched() const {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (fs::exists(program_ + "launched")) return Read(program_ + "launched");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(not launched)";
  }

  compat::TestFolder root_;
  const std::string run_ = root_ / "run";
  const std::string program_ = root_ / "program/";
  const std::string elsewhere_ = root_ / "elsewhere";
  compat::ScopedEnvironment runtimeEnv_{"XDG_RUNTIME_DIR", run_};
  compat::ScopedEnvironment homeEnv_{"HOME", root_ / "home"};
  compat::ScopedEnvironment dataEnv_{"XDG_DATA_HOME", root_ / "data"};
  compat::ScopedEnvironment configEnv_{"XDG_CONFIG_HOME", root_ / "config"};
  compat::ScopedEnvironment registryEnv_{"QUORIN_REGISTRY_ROOT", root_ / "registry"};
  compat::ScopedEnvironment lsanEnv_{"LSAN_OPTIONS", "fast_unwind_on_malloc=0:suppressions=" + (root_ / "lsan.supp")};
  compat::ScopedEnvironment qpaEnv_{"QT_QPA_PLATFORM", "offscreen"};
  // Requests go nowhere but loopback: a port where nobody listens, unless a
  // test starts the simulator.
  compat::ScopedEnvironment servicesEnv_{"QUORIN_SERVICES_ROOT", "https://127.0.0.1:9/"};
  compat::ScopedEnvironment buildInfoEnv_{"QUORIN_BUILDINFO_ROOT", "https://127.0.0.1:9/"};
};

TEST_F(UpdaterProcessTest, LogOnStartRunsTheLauncherInTheSameFolder) {
  Outcome out = Run({}, elsewhere_);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(WaitLaunched(), elsewhere_ + "\n");
  // Nothing to install: the library never started.
  EXPECT_FALSE(Exists("logs"));

  fs::remove(program_ + kLauncherProgram);
  EXPECT_EQ(Run({}).status, 255);
}

TEST_F(UpdaterProcessTest, MarkersChooseTheOperationAndAreConsumed) {
  struct {
    std::vector<const char*> markers;
    std::vector<std::string> arguments;
    const char* config;
    const char* expected;
  } cases[] = {
      {{kUpdateMarker}, {}, "", "Install Branch task added for branch 1 on product 1"},
      {{kUpdateMarker}, {"-usebetabranch"}, "", "Install Branch task added for branch 7 on product 1"},
      {{kBetaMarker}, {}, "", "Switch Branch Install task added for branch 7 for product 1"},
      {{kMainMarker}, {"-usebetabranch"}, "", "Switch Branch Install task added for branch 1 for product 1"},
      {{kMainMarker, kBetaMarker, kUpdateMarker}, {}, "", "Install Branch task added for branch 1 on product 1"},
      {{kBetaMarker},
       {},
       "ClientProductId:5\r\nClientBranchId:3\nClientBetaBranchId:9\n",
       "Switch Branch Install task added for branch 9 for product 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    MakeProgramFolder(QUORIN_UPDATER_PROGRAM);
    std::ofstream(program_ + "RVNCfg.cfg") << c.config;
    for (const char* marker : c.markers) Touch(marker);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("quorin://run/3");
    EXPECT_EQ(Run(arguments).status, 0);
    std::string launched = WaitLaunched();
    EXPECT_NE(launched.find("[quorin://run/3]"), std::string::npos) << launched;
    const std::string log = Log();
    // Three attempts, each with the staging folder and then the program folder.
    EXPECT_EQ(Count(log, c.expected), 6u) << log;
    // The install is not available yet, so the download fallback ran too.
    EXPECT_NE(log.find("Refresh Entitlements task added"), std::string::npos);
    for (const char* marker : {kUpdateMarker, kBetaMarker, kMainMarker}) EXPECT_FALSE(Exists(marker)) << marker;
  }

  // "-usebetabranch" alone changes nothing.
  MakeProgramFolder(QUORIN_UPDATER_PROGRAM);
  EXPECT_EQ(Run({"-usebetabranch"}).status, 0);
  EXPECT_FALSE(Exists("logs"));
}

TEST_F(UpdaterProcessTest, RunningLauncherOfTheLabelKeepsTheMarkers) {
  std::ofstream(program_ + "RVNCfg.cfg") << "EnvironmentLabel:Beta\n";
  std::unique_ptr<InstanceMutex> launcher = CreateLauncherMutex("Beta");
  ASSERT_TRUE(launcher && launcher->CreatedNew());

  // Without the machine-wide value the label does not count, as for the
  // launcher: the default environment's mutex is free, so the build is
  // installed at once.
  Touch(kUpdateMarker);
  Outcome plain = Run({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_LT(plain.seconds, 5.0);
  EXPECT_FALSE(Exists(kUpdateMarker));
  WaitLaunched();
  fs::remove(program_ + "launched");

  SetMultipleEnvironment("Beta");
  Touch(kUpdateMarker);
  fs::remove_all(program_ + "logs");

  // A link of the label's scheme shortens the wait to a second.
  Outcome out = Run({"quorinbeta://install/8"});
  EXPECT_EQ(out.status, 0);
  EXPECT_GE(out.seconds, 0.9);
  EXPECT_LT(out.seconds, 5.0);
  EXPECT_TRUE(Exists(kUpdateMarker));
  EXPECT_FALSE(Exists("logs"));
  EXPECT_NE(WaitLaunched().find("[quorinbeta://install/8]"), std::string::npos);

  // The default environment's launcher is another one.
  launcher.reset();
  std::unique_ptr<InstanceMutex> other = CreateLauncherMutex("");
  fs::remove(program_ + "launched");
  EXPECT_EQ(Run({"quorinbeta://install/8"}).status, 0);
  EXPECT_FALSE(Exists(kUpdateMarker));
  WaitLaunched();
}

TEST_F(UpdaterProcessTest, SecondUpdaterLeavesAtOnce) {
  std::unique_ptr<InstanceMutex> updater = CreateUpdaterMutex("");
  ASSERT_TRUE(updater && updater->CreatedNew());
  Touch(kUpdateMarker);
  Outcome out = Run({"quorin://run/1"});
  EXPECT_EQ(out.status, 255);
  EXPECT_LT(out.seconds, 5.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Exists("launched"));
  EXPECT_TRUE(Exists(kUpdateMarker));
}

TEST_F(UpdaterProcessTest, BothPhasesRotateTheLogTwice) {
  Touch(kMainMarker);
  EXPECT_EQ(Run({"-validatelauncher"}).status, 0);
  WaitLaunched();
  const std::string previous = Read(program_ + "logs/UpdaterLog.previous.log");
  const std::string current = Log();
  EXPECT_NE(previous.find("Switch Branch Install task added"), std::string::npos) << previous;
  EXPECT_EQ(current.find("Switch Branch Install task added"), std::string::npos) << current;
  EXPECT_NE(current.find("Updater Arguments: -validatelauncher"), std::string::npos) << current;
  EXPECT_NE(current.find("Refresh Entitlements task added"), std::string::npos) << current;
}

// The updater killed at each step of installing a launcher build: the next
// start always ends with a launcher started, and a build whose install did
// not finish is installed again, as its marker is still there.
TEST_F(UpdaterProcessTest, KilledAtAnyStepTheNextStartRunsALauncher) {
  const struct {
    const char* stage;
    bool markerStays;
  } stages[] = {
      {"updater-mutex", true},  {"install-mutex", true}, {"install-attempt", true}, {"fallback", true},
      {"markers", true},        {"markers-deleted", false}, {"start-launcher", false},
  };
  for (const auto& s : stages) {
    SCOPED_TRACE(s.stage);
    MakeProgramFolder(QUORIN_UPDATER_STAGE_PROGRAM);
    Touch(kUpdateMarker);
    const std::string launcher = Read(program_ + kLauncherProgram);
    ASSERT_TRUE(KillAt(s.stage, {"quorin://run/2"}));
    EXPECT_EQ(Exists(kUpdateMarker), s.markerStays);
    EXPECT_FALSE(Exists("launched"));

    fs::remove_all(program_ + "logs");
    fs::remove(program_ + "QuorinUpdater");
    fs::copy_file(QUORIN_UPDATER_PROGRAM, program_ + "QuorinUpdater");
    // The dead updater's mutexes are free at once: no wait.
    Outcome out = Run({"quorin://run/2"});
    EXPECT_EQ(out.status, 0);
    EXPECT_LT(out.seconds, 8.0);
    EXPECT_NE(WaitLaunched().find("[quorin://run/2]"), std::string::npos);
    EXPECT_EQ(Read(program_ + kLauncherProgram), launcher);
    EXPECT_FALSE(Exists(kUpdateMarker));
    EXPECT_EQ(Count(Log(), "Install Branch task added"), s.markerStays ? 6u : 0u);
  }
}

}  // namespace

// The real road, with the library over HTTPS against the simulator: the
// launcher's update thread has staged a newer launcher build in "downloads/"
// and announced it; the updater installs it and starts the new launcher.
TEST_F(UpdaterProcessTest, InstallsTheStagedLauncherBuildAndStartsIt) {
  const std::string catalogue = root_ / "catalogue.json";
  std::ofstream(catalogue)
      << "{\"entitlements\":[10],\"products\":[{\"id\":1,\"name\":\"Quorin Launcher\",\"entitlement\":10,"
         "\"branches\":[{\"id\":1,\"name\":\"main\",\"build\":100,\"branch_type\":1}],"
         "\"builds\":[{\"id\":100,\"depots\":[{\"id\":1000,\"bytes_per_chunk\":32768,\"files\":["
         "{\"name\":\"QuorinLauncher\",\"text\":\"#!/bin/sh\\necho new > \\\"$(dirname \\\"$0\\\")/launched\\\"\\n\"}"
         "]}]}]}]}";
  Rovanel::testing::Simulator sim({"--catalogue", catalogue});
  sim.Fixture("[{\"path\":\"/rvn-user/auth\",\"method\":\"POST\",\"json\":{\"token\":\"session-token\","
              "\"session_id\":\"session-1\",\"entitlement_ids\":[10],\"lumo_token\":[\"t\",\"acc-7\",\"signed in\"]}},"
              "{\"path\":\"/rvn-user/rvs/vestra_lumo/accounts/me\",\"json\":{\"account\":{\"id\":\"acc-7\","
              "\"username\":\"Player\",\"email_address\":\"player@example.com\"}}}]");
  compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
  compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
  compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
  compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());

  // What the launcher does before it announces a build, in this process.
  Rovanel::Initialize(1, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  Rovanel::ProductManager* manager = Rovanel::ProductManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  manager->SetProductConfigDirPath(program_.c_str());
  manager->SetIntermediateProductDir((program_ + "downloads/").c_str());
  int result = -1;
  auto wait = [&](Rovanel::EProductErrorCode queued, const Rovanel::TaskHandle& handle) {
    if (queued != Rovanel::EProductErrorCode_Success) return static_cast<int>(queued);
    manager->Wait(handle);
    gTaskDone.store(false);
    return result;
  };
  Rovanel::TaskHandle handle = Rovanel::kNoTask;
  int signedIn = wait(manager->AuthorizeUser("Player", "password", handle, OnTaskComplete, &result), handle);
  ASSERT_EQ(signedIn, 0);
  ASSERT_EQ(wait(manager->RefreshEntitlements(handle, OnTaskComplete, &result), handle), 0);
  ASSERT_EQ(wait(manager->GetBranchInfo(1, handle, true, OnTaskComplete, &result, 1), handle), 0);
  Rovanel::DownloadBranchParams params(1, Rovanel::Architecture_32bit, Rovanel::Platform_Windows,
                                       Rovanel::Language_English, Rovanel::Region_NorthAmerica, program_.c_str(), false,
                                       false, Rovanel::kNoTask);
  Rovanel::EProductErrorCode queued = manager->DownloadBranch(params, OnTaskComplete, &result, 1, false);
  int downloaded = wait(queued, params.task_handle);
  ASSERT_EQ(downloaded, 0);
  Rovanel::Shutdown();
  Touch(kUpdateMarker);

  EXPECT_EQ(Run({}).status, 0) << Log();
  EXPECT_EQ(WaitLaunched(), "new\n");
  EXPECT_FALSE(Exists(kUpdateMarker));
}
