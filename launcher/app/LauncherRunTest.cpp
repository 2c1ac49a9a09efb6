// The launcher's own set-up, run whole against the simulator: the launcher's
// program (QuorinLauncherMain) in a staged program folder, with the page
// thread of testing/LauncherRun.cpp in place of the browser. What each piece
// does is seen where it lands: the page's callbacks, the platform's request
// log, the files on disk.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "Logger.h"
#include "SimulatorHarness.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/TaskWaitContext.h"
#include "os/TestFolder.h"

namespace fs = std::filesystem;
using namespace Rovanel;

namespace {

constexpr char kRequired[][16] = {"gameinfo.dat", "gameinfo.cch", "gamemedia.dch", "content.dch",
                                  "loc.dch",      "rating.dch",   "QuorinHelper",  "QuorinReporter"};
// Tools of the diagnostics report that this machine has; the browser is not
// among them, so the run goes on without its page.
constexpr const char* kTools[] = {"sh", "ps", "uname", "find", "ip", "ss", "lspci"};

using compat::ReadAll;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A launcher installed in a folder of its own, run as a player would run it:
// as root's invoking user would, when the tests run as root.
class StagedLauncher {
 public:
  explicit StagedLauncher(const Rovanel::testing::Simulator& sim, bool requiredFiles = true) : sim_(sim) {
    program_ = folder_ / "program/";
    fs::create_directories(program_);
    for (const char* name : {"home", "data", "config", "registry", "desktop", "bin"})
      fs::create_directories(folder_ / name);
    fs::create_directories(folder_ / "run");
    chmod((folder_ / "run").c_str(), 0700);
    // Empty data files: the packs do not open, which the run must bear.
    if (requiredFiles)
      for (const char* name : kRequired) Write(program_ + name, "");
    Write(program_ + "RVNCfg.cfg", "UserServerUrl:" + sim.AdminUrl() + "\nBuildInfoUrl:" + sim.BuildInfoUrl() +
                                       "\nRVSUrl:" + sim.RvsUrl() + "\n");
    fs::copy_file(sim.CaFile(), folder_ / "ca.pem");
    // The country code's service: an answer, so that no "not found" puts the
    // launcher offline for a moment (and its telemetry with it).
    sim.Fixture(R"({"path": "/status/services", "json": {}, "headers": {"X-Geo-Country": "DE"}})");
    // A link where the build and the temporary folder share a file system,
    // else a copy (a /tmp of its own, tmpfs say).
    std::error_code linked;
    fs::create_hard_link(QUORIN_LAUNCHER_RUN, program_ + "QuorinLauncher", linked);
    if (linked) fs::copy_file(QUORIN_LAUNCHER_RUN, program_ + "QuorinLauncher");
    for (const char* tool : kTools) {
      for (const char* bin : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (access((std::string(bin) + tool).c_str(), X_OK) == 0) {
          fs::create_symlink(std::string(bin) + tool, folder_ / ("bin/" + std::string(tool)));
          break;
        }
      }
    }
  }

  const std::string& Program() const { return program_; }
  std::string Desktop() const { return folder_ / "desktop"; }
  std::string Output() const { return ReadAll(folder_ / "output.txt"); }
  std::string Log() const { return ReadAll(program_ + "logs/LauncherLog.log"); }

  // Runs the launcher with its arguments and the scenario of its page thread;
  // the exit code, or -1000 after a time-out (the run is killed).
  int Run(const std::string& scenario, std::vector<std::string> arguments,
          const std::map<std::string, std::string>& extra = {}, int seconds = 240) {
    std::map<std::string, std::string> env = {
        {"HOME", folder_ / "home"},
        {"XDG_DATA_HOME", folder_ / "data"},
        {"XDG_CONFIG_HOME", folder_ / "config"},
        {"XDG_RUNTIME_DIR", folder_ / "run"},
        {"XDG_DESKTOP_DIR", Desktop()},
        {"QUORIN_REGISTRY_ROOT", folder_ / "registry"},
        {"QUORIN_SERVICES_ROOT", sim_.Url()},
        {"QUORIN_BUILDINFO_ROOT", sim_.BuildInfoUrl()},
        {"QUORIN_PUBLIC_KEY_PINS", sim_.Pin()},
        {"QUORIN_CA_FILE", folder_ / "ca.pem"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"PATH", folder_ / "bin"},
        {"QUORIN_RUN_SCENARIO", scenario},
        {"QUORIN_RUN_CONTROL", sim_.Text("controlUrl")},
        {"QUORIN_RUN_REPORT", folder_ / "report.txt"},
        // Qt's and fontconfig's caches stay until exit.
        {"ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0"},
    };
    if (const char* ubsan = getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = ubsan;
    for (const auto& [name, value] : extra) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    arguments.insert(arguments.begin(), program_ + "QuorinLauncher");
    std::vector<char*> argv, envp;
    for (std::string& each : arguments) argv.push_back(each.data());
    argv.push_back(nullptr);
    for (std::string& each : entries) envp.push_back(each.data());
    envp.push_back(nullptr);
    std::remove((folder_ / "report.txt").c_str());

    // The page is never rendered as root: a root run is the test user's
    // (scripts/setup makes it), else nobody's.
    const bool root = geteuid() == 0;
    uid_t user = 65534;
    gid_t group = 65534;
    if (const passwd* player = getpwnam("quorin-test")) {
      user = player->pw_uid;
      group = player->pw_gid;
    }
    if (root) Own(user, group);
    const std::string output = folder_ / "output.txt";
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      if (root && (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                   setresuid(user, user, user) != 0))
        _exit(126);
      if (chdir(program_.c_str()) != 0) _exit(125);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
        if (root) Own(0, 0);
        return -1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-child, SIGKILL);  // nothing of the run stays behind
    if (root) Own(0, 0);
    if (!WIFEXITED(status)) return -2000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return static_cast<int8_t>(WEXITSTATUS(status));
  }

  // The page thread's checks: "" when all passed and the run got to its end.
  std::string Failures() const {
    const std::string report = ReadAll(folder_ / "report.txt");
    if (report.find("DONE\n") == std::string::npos) return "the run did not get to its end\n" + Output();
    std::string failures;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("FAIL: ", 0) == 0) failures += line + "\n";
    return failures.empty() ? "" : failures + "--- the launcher's log:\n" + Log();
  }

 private:
  void Own(uid_t user, gid_t group) {
    chown(folder_.Path().c_str(), user, group);
    for (const auto& entry : fs::recursive_directory_iterator(folder_.Path())) {
      if (entry.path() == program_ + "QuorinLauncher") continue;  // the test's own program, linked
      lchown(entry.path().c_str(), user, group);
    }
  }

  const Rovanel::testing::Simulator& sim_;
  compat::TestFolder folder_;
  std::string program_;
};

std::string Catalogue(const std::string& folder, const std::string& json) {
  const std::string file = folder + "/catalogue.json";
  Write(file, json);
  return file;
}

// A normal run started with "-rundiagnostics": the survey's end reaches the
// page, the report is written with the game manager's "Game Info" and tells
// the page of each step and of its end, the platform's crash-report settings
// are applied, the localisation's, the survey's and the report's failures
// reach the platform's telemetry, a refused external open is answered as
// refused, and the shutdown takes the settings holder down.
TEST(LauncherRun, NormalRunWiresItsPiecesToThePageAndThePlatform) {
  compat::TestFolder fixtures;
  Rovanel::testing::Simulator sim({"--catalogue", Catalogue(fixtures.Path(), R"({"entitlements": [], "products": [],
      "client_data": {"crash_report_settings": {"mode": 2, "detect_hangs": true, "database": "quorin_reports"},
                      "entitlement_ids": [], "projects": []}})")});
  StagedLauncher launcher(sim);
  // Qt's off-screen platform has no opener of addresses: it refuses them all.
  const int code = launcher.Run("normal", {"-rundiagnostics"},
                                {{"QUORIN_RUN_CRASH_DATABASE", "quorin_reports"},
                                 {"QUORIN_RUN_CRASH_FLAGS", "46"},
                                 {"QUORIN_RUN_CRASH_FILTER", "on"},
                                 {"QUORIN_RUN_OPENER", "refuses"}});
  EXPECT_EQ(code, 0) << launcher.Output();
  EXPECT_EQ(launcher.Failures(), "");
  EXPECT_TRUE(fs::exists(launcher.Desktop() + "/QuorDiagnosticOutput.txt"));
}

// The platform's crash-report settings in their other forms: mode 0 turns
// the crash sender's filter off; a mode it does not know changes nothing.
TEST(LauncherRun, CrashReportModesOfThePlatform) {
  struct Case {
    const char* settings;
    const char* database;
    const char* flags;
    const char* filter;
  } cases[] = {
      {R"({"mode": 0, "database": "off_reports"})", "off_reports", "0", "off"},
      {R"({"mode": 7})", "rvn_client", "39", "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    compat::TestFolder fixtures;
    Rovanel::testing::Simulator sim({"--catalogue", Catalogue(fixtures.Path(), std::string(R"({"products": [],
        "client_data": {"projects": [], "crash_report_settings": )") + c.settings + "}}")});
    StagedLauncher launcher(sim);
    const int code = launcher.Run("normal", {"-rundiagnostics"},
                                  {{"QUORIN_RUN_CRASH_DATABASE", c.database},
                                   {"QUORIN_RUN_CRASH_FLAGS", c.flags},
                                   {"QUORIN_RUN_CRASH_FILTER", c.filter},
                                   {"QUORIN_RUN_OPENER", "refuses"}});
    EXPECT_EQ(code, 0) << launcher.Output();
    EXPECT_EQ(launcher.Failures(), "");
  }
}

// A first start with an uninstall link: the link is kept until the page is
// ready, and the uninstall it asks for closes the launcher afterwards.
TEST(LauncherRun, FirstStartWithAnUninstallLinkClosesTheLauncherAfterIt) {
  compat::TestFolder fixtures;
  Rovanel::testing::Simulator sim({"--catalogue", Catalogue(fixtures.Path(), R"({"products": []})")});
  StagedLauncher launcher(sim);
  const int code = launcher.Run("link", {"quorin://uninstall/7"}, {{"QUORIN_RUN_PRODUCT", "7"}});
  EXPECT_EQ(code, 0) << launcher.Output();
  EXPECT_EQ(launcher.Failures(), "");
}

// The first-time set-up (a required file is missing) starts the library
// once and makes no session object; the platform has nothing for it here,
// so it ends with its error.
TEST(LauncherRun, FirstTimeSetUpStartsTheLibraryOnce) {
  compat::TestFolder fixtures;
  Rovanel::testing::Simulator sim({"--catalogue", Catalogue(fixtures.Path(), R"({"products": []})")});
  StagedLauncher launcher(sim, false);
  launcher.Run("first-time", {});
  EXPECT_EQ(launcher.Failures(), "");
  EXPECT_NE(launcher.Log().find("Performing first time setup."), std::string::npos) << launcher.Log();
}

// "-uninstallactionsfull" uninstalls the games, never the launcher's own
// products or the updater's, whose ids come from the configuration file.
TEST(LauncherRun, UninstallEverythingKeepsTheLauncherAndTheUpdater) {
  compat::TestFolder fixtures;
  auto product = [](int id, const char* name, int branch, int build, const char* file) {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"entitlement\":" + std::to_string(id) +
           ",\"branches\":[{\"id\":" + std::to_string(branch) + ",\"name\":\"main\",\"build\":" +
           std::to_string(build) + ",\"branch_type\":1}],\"builds\":[{\"id\":" + std::to_string(build) +
           ",\"depots\":[{\"id\":" + std::to_string(build * 10) + ",\"bytes_per_chunk\":32768,\"files\":[{\"name\":\"" +
           file + "\",\"text\":\"" + name + "\\n\"}]}]}]}";
  };
  // The launcher and the updater under the ids of this configuration.
  Rovanel::testing::Simulator sim(
      {"--catalogue", Catalogue(fixtures.Path(), "{\"entitlements\":[11,12,7],\"products\":[" +
                                                     product(11, "Quorin Launcher", 111, 1100, "launcher.pak") + "," +
                                                     product(12, "Quorin Updater", 121, 1200, "updater.pak") + "," +
                                                     product(7, "Seven", 71, 700, "seven.pak") + "]}")});
  StagedLauncher launcher(sim);
  const std::string program = launcher.Program();
  std::ofstream(program + "RVNCfg.cfg", std::ios::app) << "ClientProductId:11\nUpdaterProductId:12\n";

  {
    // Installed as the launcher's own threads install them.
    compat::ScopedEnvironment services("QUORIN_SERVICES_ROOT", sim.Url());
    compat::ScopedEnvironment buildInfo("QUORIN_BUILDINFO_ROOT", sim.BuildInfoUrl());
    compat::ScopedEnvironment pins("QUORIN_PUBLIC_KEY_PINS", sim.Pin());
    compat::ScopedEnvironment ca("QUORIN_CA_FILE", sim.CaFile());
    LibraryApi& library = TesselcoreLibrary();
    OfflineMode offline;
    LauncherServices installer;
    installer.library = &library;
    installer.offline = &offline;
    Logger::SetDefaultLogFilePath((fixtures / "library.log").c_str());
    library.Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
    library.SetProductConfigDirPath(program.c_str());
    library.SetIntermediateProductDir((program + "downloads/").c_str());
    sim.Fixture(R"([{"path":"/rvn-user/auth","method":"POST","json":{"token":"t","session_id":"s",
        "entitlement_ids":[11,12,7],"lumo_token":["l","acc-7","signed in"]}},
        {"path":"/rvn-user/rvs/vestra_lumo/accounts/me","json":{"account":{"id":"acc-7","username":"Player"}}}])");
    auto wait = [&](const std::function<EProductErrorCode(TaskHandle&, TaskWaitContext&)>& start) {
      TaskWaitContext context(installer, "");
      return context.StartAndWait([&](TaskHandle& handle) { return start(handle, context); });
    };
    ASSERT_EQ(wait([&](TaskHandle& h, TaskWaitContext& c) {
                return library.AuthorizeUser("Player", "password", h, &TaskWaitContext::OnTaskDone, &c);
              }),
              EProductErrorCode_Success);
    for (auto [id, branch, folder] : {std::tuple{11, 111, program}, std::tuple{12, 121, program},
                                      std::tuple{7, 71, program + "games/Seven/"}}) {
      EXPECT_EQ(wait([&](TaskHandle& h, TaskWaitContext& c) {
                  return library.GetBranchInfo(branch, h, true, &TaskWaitContext::OnTaskDone, &c, id);
                }),
                EProductErrorCode_Success);
      DownloadBranchParams params(branch, Architecture_32bit, Platform_Windows, Language_English, Region_NorthAmerica,
                                  folder.c_str(), false, false, kNoTask);
      EXPECT_EQ(wait([&](TaskHandle& h, TaskWaitContext& c) {
                  EProductErrorCode queued = library.DownloadBranch(params, &TaskWaitContext::OnTaskDone, &c, id, false);
                  h = params.task_handle;
                  return queued;
                }),
                EProductErrorCode_Success);
      EXPECT_EQ(wait([&](TaskHandle& h, TaskWaitContext& c) {
                  return library.InstallBranch(branch, h, &TaskWaitContext::OnTaskDone, &c, id);
                }),
                EProductErrorCode_Success);
    }
    library.Shutdown();
  }
  ASSERT_TRUE(fs::exists(program + "games/Seven/seven.pak")) << ReadAll(fixtures / "library.log");

  const int code = launcher.Run("uninstall-all", {"-uninstallactionsfull"});
  EXPECT_EQ(code, 0) << launcher.Output();
  EXPECT_FALSE(fs::exists(program + "games/Seven/seven.pak"));
  EXPECT_TRUE(fs::exists(program + "launcher.pak"));
  EXPECT_TRUE(fs::exists(program + "updater.pak"));
  // What the mode removes of the launcher itself.
  EXPECT_FALSE(fs::exists(program + "loc.dch"));
  EXPECT_FALSE(fs::exists(program + "rvnprod.dch"));
}

}  // namespace
