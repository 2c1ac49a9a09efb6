/*
 * Runs whole reports against a temporary folder tree and a command table of small shell scripts,
 * then checks the report byte for byte, the progress and completion calls and the capture files
 * left behind. The fixture supplies settings and sources whose callbacks record into its own
 * vectors, which the tests read after the run. Cancelling is tried both from inside a progress
 * callback and from a second thread. The desktop lookup and the UTF-16 conversion are called
 * directly, without a run.
 */
#include "DiagnosticsReport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "TestFolder.h"

namespace {

using namespace std::chrono_literals;
using compat::SystemTool;

// Gives the exact bytes expected for one section, with CRLF line ends. Empty content still leaves
// the heading, the blank line and a closing CRLF, which is how a failed step or a missing file
// shows in the report.
std::string Section(const std::string& title, const std::string& content) {
  return "====================\r\n" + title + "\r\n====================\r\n\r\n" + content + "\r\n";
}

// The word after the script becomes $0 of the shell, so the arguments the report adds begin at $1,
// as the ping script needs.
compat::ToolCommand Shell(const std::string& script) { return compat::FixedCommand({"/bin/sh", "-c", script, "tool"}); }

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    // The old value is copied before Apply runs, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
  ~ScopedEnvironment() {
    // Restoring backwards matters when one name was set twice: with saved values "first" and then
    // "second", the last one applied is "first", the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first.c_str(), it->second);
  }

 private:
  static void Apply(const char* name, const std::optional<std::string>& value) {
    // No value means the variable is removed, which differs from setting it to an empty string.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DiagnosticsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME moves into the test folder and the XDG variables are cleared, so the settings of
    // whoever runs the test can't steer the lookup. The user-dirs file names Bureau rather than
    // Desktop, so a report found there shows that the file was read.
    env_.Set("HOME", folder_ / "home");
    env_.Set("XDG_DESKTOP_DIR", std::nullopt);
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    folder_.Write("home/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    std::filesystem::create_directories(folder_.Path() / "home/Bureau");
    folder_.Write("launcher/logs/LauncherLog.log", "launcher started\n");
    folder_.Write("hosts", "127.0.0.1 localhost\n");
  }

  DiagnosticsSettings Settings() const {
    DiagnosticsSettings settings;
    settings.launcherFolder = folder_ / "launcher";
    settings.hosts = {"services.test", "builds.test", "content.test", "www.test", "accounts.test", "mods.test"};
    settings.hostsFile = folder_ / "hosts";
    // Short enough that the hanging tool ends quickly, while the other scripts have ample time to
    // finish.
    settings.toolLimits.timeout = 300ms;
    return settings;
  }

  DiagnosticsSources Sources() {
    DiagnosticsSources sources;
    compat::CommandTable& t = sources.commands;
    // Starting from an empty table leaves every tool not set below without a command; the IPConfig
    // and Path Ping steps rely on this to fail. The callbacks capture the fixture, so a report
    // must not run after the fixture is gone.
    t = compat::CommandTable();
    compat::ToolCommand display;
    display.builtin = [](const std::vector<std::string>& args, int) {
      // Unlike the shell tools, this one writes to the file named in its first argument and not to
      // the capture descriptor.
      std::ofstream(args.at(0), std::ios::binary) << "display report\n";
      return 0;
    };
    t.Set(SystemTool::DisplayDiagnostics, display);
    t.Set(SystemTool::ProcessList, Shell("echo tasks"));
    t.Set(SystemTool::SystemInfo, Shell("sleep 30"));  // hangs: stopped at its deadline
    // Prints each argument followed by a bar and then fails, so the capture file that stays behind
    // shows how the tool was called.
    t.Set(SystemTool::RegistryQuery, Shell("printf '%s|' \"$@\"; exit 1"));
    // The escapes are the bytes ff fe, then 74 00, 72 00 and e9 00; the Tree section must
    // therefore hold 74 72 c3 a9 in UTF-8, with the mark gone.
    t.Set(SystemTool::FolderTree, Shell("printf '\\377\\376t\\000r\\000\\351\\000'"));  // UTF-16 with its mark
    t.Set(SystemTool::AntiVirus, Shell("echo av"));
    t.Set(SystemTool::NetworkStatistics, Shell("echo net"));
    t.Set(SystemTool::Ping, Shell("echo ping \"$1\""));
    sources.telemetry.sendEvent = [this](const std::string& name, const std::string&, const std::string&,
                                         const std::string&) { events_.push_back(name); };
    sources.onProgress = [this](int done, int total) {
      progress_.push_back(done);
      EXPECT_EQ(total, 33);
    };
    sources.onComplete = [this](bool ok) { complete_.push_back(ok); };
    sources.gamesDiagnosticText = [](std::string& text) {
      text = "game A: ready";
      return true;
    };
    sources.readMachineDword = [](const std::string& key, const std::string& name, uint32_t& value) {
      // The value is 1 for exactly this key and name and 0 for others, so "ENABLED" in the report
      // shows that the right value was asked for.
      value = key == "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System" && name == "EnableLUA";
      return true;
    };
    return sources;
  }

  std::string Desktop(const std::string& name = DiagnosticsReport::kOutputFileName) const {
    return "home/Bureau/" + name;
  }

  TestFolder folder_;
  ScopedEnvironment env_;
  std::vector<std::string> events_;
  std::vector<int> progress_;
  std::vector<bool> complete_;
};

TEST_F(DiagnosticsReportTest, WritesEverySectionInOrderIntoTheDesktopFolder) {
  DiagnosticsReport report(Settings(), Sources());
  auto start = std::chrono::steady_clock::now();
  report.Run();
  // The system information script sleeps for 30 seconds, so staying under 10 requires that it was
  // stopped at its 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Failed and timed-out steps count as well, so the progress values must run from 1 to 33 without
  // a gap.
  std::vector<int> steps(33);
  for (int i = 0; i < 33; ++i) steps[i] = i + 1;
  EXPECT_EQ(progress_, steps);
  EXPECT_EQ(complete_, std::vector<bool>{true});
  EXPECT_EQ(report.GetError(), 0);
  EXPECT_FALSE(report.IsRunning());
  EXPECT_EQ(report.GetOutputPath(), folder_ / Desktop());

  // The anti-virus script prints one line per call; two lines in its section mean the step ran it
  // twice into one capture.
  std::string expected = Section("DxDiag", "display report\n") + Section("TaskList", "tasks\n") +
                         // System Info timed out; the three registry queries ended with 1: no sections.
                         Section("Tree", "tr\xc3\xa9") + Section("UAC Results", "ENABLED\r\n") +
                         Section("IPConfig", "") +  // no counterpart: a failed step
                         Section("AntiVirus", "av\nav\n") + Section("Hosts", "127.0.0.1 localhost\n") +
                         Section("Launcher Log", "launcher started\n");
  // Only LauncherLog.log exists in the folder, and the other seven logs must still appear, as
  // empty sections in this order.
  for (const char* title : {"Launcher Previous Log", "Updater Log", "Updater Previous Log", "Helper Log",
                            "Helper Previous Log", "Access Log", "Access Previous Log"}) {
    expected += Section(title, "");
  }
  expected += Section("NetStat", "net\n");
  expected += Section("Ping",
                      "ping services.test\nping builds.test\nping content.test\nping www.test\n"
                      "ping accounts.test\nping mods.test\n");
  // Ping gathers its six hosts in one section, whereas a path ping without a command gives a
  // failed section for each host.
  for (int i = 0; i < 6; ++i) expected += Section("Path Ping", "");
  expected += Section("Game Info", "game A: ready\r\n");
  EXPECT_EQ(folder_.Read(Desktop()), expected);
  EXPECT_FALSE(folder_.Exists(Desktop(std::string(DiagnosticsReport::kOutputFileName) + ".tmp")));
  // Masking with all permission bits makes this an exact match with 0600: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(folder_ / Desktop()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Captures of failed tools stay for the next run to append to; the others are gone.
  for (const char* kept : {"systeminfo.txt", "registryHKLM.txt", "registryHKCU.txt", "registryHKLMBrowser.txt"}) {
    EXPECT_TRUE(folder_.Exists(std::string("launcher/") + kept)) << kept;
  }
  for (const char* gone : {"report.txt", "tasklist.txt", "tree.txt", "anitvirus.txt", "netstat.txt", "ping.txt",
                           "pathping.txt"}) {
    EXPECT_FALSE(folder_.Exists(std::string("launcher/") + gone)) << gone;
  }
  // The environment label is empty here, so the registry key ends at the product name with nothing
  // added.
  EXPECT_NE(folder_.Read("launcher/registryHKLM.txt").find("HKLM\\SOFTWARE\\Tarrow Studios\\Quorin|/s|/reg:32|"),
            std::string::npos);
  // A tool that fails or times out must not be reported as a failure to write the report.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "Error writing to diagnostic output file"), 0);
}

TEST_F(DiagnosticsReportTest, CancelInsideThePingLoopLeavesNoReport) {
  // An earlier report is put in place first, so the check below also shows that a cancelled run
  // removes the old one.
  folder_.Write(Desktop(), "an older report");
  DiagnosticsSources sources = Sources();
  // The callback has to be built before the report that it cancels, so it reaches the report
  // through this pointer, which is filled in before Run.
  DiagnosticsReport* running = nullptr;
  auto onProgress = sources.onProgress;
  sources.onProgress = [&](int done, int total) {
    onProgress(done, total);
    // NetStat is step 20 and the six pings are steps 21 to 26, so this cancels after the second
    // host with four still to go.
    if (done == 22) running->Cancel();
  };
  DiagnosticsReport report(Settings(), std::move(sources));
  running = &report;
  report.Run();
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), 22);
  // A cancelled run still completes with true; false is what a run gives when the report could not
  // be created, as the test without a desktop shows.
  EXPECT_EQ(complete_, std::vector<bool>{true});
  EXPECT_FALSE(folder_.Exists(Desktop()));
  EXPECT_FALSE(folder_.Exists(Desktop(std::string(DiagnosticsReport::kOutputFileName) + ".tmp")));
  EXPECT_FALSE(report.IsRunning());

  // The next run starts afresh.
  progress_.clear();
  complete_.clear();
  DiagnosticsReport again(Settings(), Sources());
  again.Run();
  EXPECT_EQ(progress_.size(), 33u);
  EXPECT_TRUE(folder_.Exists(Desktop()));
}

TEST_F(DiagnosticsReportTest, CancelFromThePageStopsAHangingToolWithinASlice) {
  DiagnosticsSettings settings = Settings();
  // With a limit of 60 seconds, only the cancel can end the hanging tool within the second allowed
  // below.
  settings.toolLimits.timeout = 60s;
  DiagnosticsSources sources = Sources();
  // Polled by this thread while the worker reports progress, so it must be atomic; the plain
  // progress vector could not be read during the run.
  std::atomic<int> reached{0};
  auto onProgress = sources.onProgress;
  sources.onProgress = [&](int done, int total) {
    onProgress(done, total);
    reached = done;
  };
  DiagnosticsReport report(settings, std::move(sources));
  std::thread worker([&] { report.Run(); });
  // Step 3 hangs; cancel while the worker waits for it.
  while (reached.load() < 2) std::this_thread::sleep_for(1ms);
  // Step 2 being reported doesn't mean the tool of step 3 has started yet; the pause gives the
  // worker time to be waiting for it.
  std::this_thread::sleep_for(50ms);
  auto cancelled = std::chrono::steady_clock::now();
  report.Cancel();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  // The interrupted step is still counted, and no step after it begins.
  EXPECT_EQ(reached.load(), 3);
  EXPECT_EQ(complete_, std::vector<bool>{true});
  EXPECT_FALSE(folder_.Exists(Desktop()));
}

TEST_F(DiagnosticsReportTest, WithoutADesktopNoStepRuns) {
  std::filesystem::remove_all(folder_.Path() / "home/Bureau");
  DiagnosticsReport report(Settings(), Sources());
  report.Run();
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(complete_, std::vector<bool>{false});
  EXPECT_EQ(report.GetError(), 19);
  // No capture file may appear either, which shows that the desktop is looked up before the first
  // tool runs.
  EXPECT_FALSE(folder_.Exists("launcher/report.txt"));
}

TEST_F(DiagnosticsReportTest, DesktopFolderFromXdg) {
  const std::string home = folder_ / "home";
  std::filesystem::create_directories(folder_.Path() / "home/Desktop");
  std::filesystem::create_directories(folder_.Path() / "elsewhere/desk top");
  struct Case {
    const char* name;
    std::optional<std::string> desktopVariable;
    std::optional<std::string> userDirs;  // the file's whole text; none: no file
    std::optional<std::string> homeVariable;
    int result;
    std::string folder;
  };
  // A path containing ".." is refused with EINVAL even though the folder it leads to exists, while
  // a well-formed path to a missing folder gives ENOENT. A trailing slash is dropped from the
  // result.
  const Case cases[] = {
      {"variable", folder_ / "elsewhere/desk top", std::nullopt, home, 0, folder_ / "elsewhere/desk top"},
      {"user dirs under home", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/Bureau/\"\n", home, 0, home + "/Bureau"},
      {"user dirs absolute, last line wins", std::nullopt,
       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DESKTOP_DIR=\"" + (folder_ / "elsewhere/desk top") + "\"\n", home, 0,
       folder_ / "elsewhere/desk top"},
      {"no file", std::nullopt, std::nullopt, home, 0, home + "/Desktop"},
      {"climbing out", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/../elsewhere\"\n", home, EINVAL, ""},
      {"variable climbing out", folder_ / "home/../elsewhere", std::nullopt, home, EINVAL, ""},
      {"missing folder", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home, ENOENT, ""},
      {"no home", std::nullopt, std::nullopt, std::nullopt, ENOENT, ""},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so its destructor puts the fixture's values back before the next
    // one. XDG_CONFIG_HOME stays unset throughout, which keeps the user-dirs file under
    // HOME/.config.
    ScopedEnvironment env;
    env.Set("HOME", c.homeVariable);
    env.Set("XDG_DESKTOP_DIR", c.desktopVariable);
    // Removes the file left by SetUp or the previous case, so that a case without text really has
    // no file.
    std::filesystem::remove(folder_.Path() / "home/.config/user-dirs.dirs");
    if (c.userDirs) folder_.Write("home/.config/user-dirs.dirs", *c.userDirs);
    // On an error the caller's string must keep its old content, which this marker makes visible.
    std::string found = "untouched";
    EXPECT_EQ(DiagnosticsReport::FindDesktopFolder(found), c.result) << c.name;
    EXPECT_EQ(found, c.result == 0 ? c.folder : "untouched") << c.name;
  }
}

TEST_F(DiagnosticsReportTest, Utf16Conversion) {
  // The pair d83d de00 gives 10000 + (3d << 10) + 200 = 1f600 in hexadecimal. The lone d800
  // becomes the replacement character ef bf bd without swallowing the b after it. The expected
  // literal is split before that b because it would otherwise be read as another digit of the
  // hexadecimal escape.
  const unsigned char text[] = {'a', 0, 0xe9, 0, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde, 0x00, 0xd8, 'b', 0, 'c'};
  // a, e acute, euro sign, a pair for U+1F600, a lone high surrogate, b; the odd last byte is dropped.
  EXPECT_EQ(DiagnosticsReport::Utf16ToUtf8(text, sizeof(text)),
            "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"
            "b");
}

}  // namespace
