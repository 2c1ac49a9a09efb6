#include "app/ProcessEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Logger.h"
#include "Tesselcore.h"
#include "app/LauncherLog.h"
#include "crash/CrashSender.h"
#include "os/TestFolder.h"

namespace {

struct Started {
  std::string path;
  std::vector<std::string> arguments;
  bool elevated = false;
};

struct Entry {
  std::vector<Started> starts;
  int created = 0;
  bool restart = false;
  bool validate = false;
  bool elevated = false;
  int failStarts = 0;

  launcher::EntryHooks Hooks() {
    launcher::EntryHooks hooks;
    hooks.createApplication = [this](int&, char**) {
      ++created;
      return true;
    };
    hooks.exec = [] { return 7; };
    hooks.restartRequested = [this] { return restart; };
    hooks.validateOnRestart = [this] { return validate; };
    hooks.isElevated = [this] { return elevated; };
    hooks.startUpdater = [this](const std::string& path, const std::vector<std::string>& arguments, bool up) {
      starts.push_back({path, arguments, up});
      return failStarts-- <= 0;
    };
    hooks.sleep = [](int) {};
    return hooks;
  }
};

using compat::ReadAll;

std::string ProgramFolder() {
  std::string path = launcher::GetExecutablePath();
  return path.substr(0, path.rfind('/') + 1);
}

int RunEntry(Entry& entry, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  static std::string program = launcher::GetExecutablePath();
  argv.push_back(program.data());
  for (std::string& each : arguments) argv.push_back(each.data());
  argv.push_back(nullptr);
  return launcher::LauncherMain(static_cast<int>(argv.size() - 1), argv.data(), entry.Hooks());
}

TEST(ProcessEntry, ProgramPathsSitBesideTheLauncher) {
  const std::string folder = ProgramFolder();
  EXPECT_EQ(launcher::GetUpdaterExecutablePath(), folder + "QuorinUpdater");
  EXPECT_EQ(launcher::GetReporterExecutablePath(), folder + "QuorinReporter");
}

TEST(ProcessEntry, NormalRunAndRestartThroughTheUpdater) {
  {
    Entry entry;
    EXPECT_EQ(RunEntry(entry, {"-x"}), 7);
    EXPECT_EQ(entry.created, 1);
    EXPECT_TRUE(entry.starts.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd) + "/", ProgramFolder());  // the program folder is the working folder
  }
  // The restart keeps the arguments and adds the validation once.
  struct Case {
    std::vector<std::string> arguments;
    bool validate;
    std::vector<std::string> expected;
  } cases[] = {
      {{"a b", "-usebetabranch"}, false, {"a b", "-usebetabranch"}},
      {{"-usebetabranch"}, true, {"-usebetabranch", "-validatelauncher"}},
      {{"-validatelauncher"}, true, {"-validatelauncher"}},
  };
  for (const Case& c : cases) {
    Entry entry;
    entry.restart = true;
    entry.validate = c.validate;
    entry.failStarts = 2;
    EXPECT_EQ(RunEntry(entry, c.arguments), 7);
    ASSERT_EQ(entry.starts.size(), 3u);  // two failures, then the start
    EXPECT_EQ(entry.starts[2].path, launcher::GetUpdaterExecutablePath());
    EXPECT_EQ(entry.starts[2].arguments, c.expected);
    EXPECT_FALSE(entry.starts[2].elevated);
  }
  Entry giveUp;
  giveUp.restart = true;
  giveUp.failStarts = 100;
  RunEntry(giveUp, {});
  EXPECT_EQ(giveUp.starts.size(), 5u);
}

TEST(ProcessEntry, UnwritableDataFolderRestartsElevatedWithoutAWindow) {
  if (geteuid() != 0) {
    const std::string downloads = ProgramFolder() + "downloads/";
    ASSERT_TRUE(mkdir(downloads.c_str(), 0500) == 0 || errno == EEXIST);
    chmod(downloads.c_str(), 0500);
    Entry entry;
    EXPECT_EQ(RunEntry(entry, {"-usebetabranch"}), 0);
    chmod(downloads.c_str(), 0700);
    rmdir(downloads.c_str());
    EXPECT_EQ(entry.created, 0);
    ASSERT_EQ(entry.starts.size(), 1u);
    EXPECT_TRUE(entry.starts[0].elevated);
    EXPECT_EQ(entry.starts[0].arguments, std::vector<std::string>{"-usebetabranch"});
    const std::string log = ReadAll(ProgramFolder() + "logs/AccessLog.log");
    EXPECT_NE(log.find("Doesn't have proper access to " + downloads), std::string::npos) << log;
    EXPECT_NE(log.find("Restarting as admin to fix permissions."), std::string::npos);
    return;
  }
  // As root, the unprivileged run is a child that drops to "nobody", for whom
  // the build folder is not writable.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Entry entry;
    int code = RunEntry(entry, {"-usebetabranch"});
    bool ok = code == 0 && entry.created == 0 && entry.starts.size() == 1 && entry.starts[0].elevated &&
              entry.starts[0].arguments == std::vector<std::string>{"-usebetabranch"};
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run with administrator rights, the launcher hands no folder to anyone: the
// user who asked for the rights could otherwise replace the programs that
// root and every other user run. What that user may not use is reported.
TEST(ProcessEntry, ElevatedRunChangesNoOwnerAndReportsWhatThePlayerCannotUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char pattern[] = "/tmp/entry-grant-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string closed = root + "/closed/";  // root's, 0755: the player may not write
  const std::string open = root + "/open/";      // the player's own
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(pattern, 0755), 0);
  const std::string log = root + "/access.log";
  Rovanel::Logger::SetDefaultLogFilePath(log.c_str());
  setenv("PKEXEC_UID", "65534", 1);
  launcher::GrantFolderAccess(closed);
  launcher::GrantFolderAccess(open);
  unsetenv("PKEXEC_UID");
  Rovanel::Logger::SetDefaultLogFilePath(nullptr);
  struct stat info {};
  ASSERT_EQ(stat(closed.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(open.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("Doesn't have proper access to " + closed + " for user 65534"), std::string::npos) << text;
  EXPECT_EQ(text.find(open), std::string::npos) << text;
  std::filesystem::remove_all(root);

  // No check follows and no restart is asked for.
  Entry entry;
  entry.elevated = true;
  EXPECT_EQ(RunEntry(entry, {}), 7);
  EXPECT_EQ(entry.created, 1);
  EXPECT_TRUE(entry.starts.empty());
}

// The two switches of the entry are whole arguments, as the application
// object reads them: a link or another argument that merely contains the text
// keeps crash reporting (and the access check).
TEST(ProcessEntry, SubprocessAndUninstallRunsReportNoCrashes) {
  struct Case {
    const char* argument;
    bool reporting;
  } cases[] = {
      {"--type=renderer", false},
      {"-uninstallactions", false},
      {"-uninstallactionsfull", false},
      {"-x", true},
      {"quorin://install/--type=renderer", true},
      {"x--type=gpu", true},
      {"quorin://run/-uninstallactions", true},
      {"-uninstallactionsx", true},
  };
  // Nothing turns the flag on again, so each case is its own process.
  for (const Case& c : cases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Entry inner;
      RunEntry(inner, {c.argument});
      _exit(launcher::CrashReportingEnabled() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), c.reporting ? 1 : 0) << c.argument;
  }
}

}  // namespace

namespace {

void CrashReportsTheKeptSession();

// A crash before the library started: the reporter gets the code alone, and
// the sender's record follows. Then, with the library running, the session
// kept for it. Both crashes use the one reporter beside the test program, so
// they run one after the other.
TEST(ProcessEntry, CrashStartsTheReporterThenWritesTheRecord) {
  const std::string folder = ProgramFolder();
  const std::string reporter = launcher::GetReporterExecutablePath();
  const std::string heard = folder + "reporter-heard.txt";
  unlink(heard.c_str());
  {
    std::ofstream script(reporter);
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << heard << "'\n"
           << "if [ \"$2\" = - ]; then cat >> '" << heard << "'; fi\n";
  }
  ASSERT_EQ(chmod(reporter.c_str(), 0700), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    launcher::SetUpCrashReporting("rvn_client");
    compat::SetUnhandledExceptionFilter(launcher::CrashFilter);
    raise(SIGSEGV);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadAll(heard), "11|");
  const std::string record = folder + "logs/rvn_client-" + std::to_string(child) + ".dmp";
  EXPECT_NE(ReadAll(record).find("application=QuorinLauncher version=1.17.1 flags=39 signal=11"), std::string::npos);
  unlink(record.c_str());
  unlink(heard.c_str());
  unlink(reporter.c_str());
  CrashReportsTheKeptSession();
}

// With the library running, the reporter hears the session that was kept
// for it; the filter itself never calls into the library.
void CrashReportsTheKeptSession() {
  const std::string folder = ProgramFolder();
  const std::string reporter = launcher::GetReporterExecutablePath();
  const std::string heard = folder + "reporter-heard.txt";
  unlink(heard.c_str());
  {
    std::ofstream script(reporter);
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << heard << "'\n"
           << "if [ \"$2\" = - ]; then cat >> '" << heard << "'; fi\n";
  }
  ASSERT_EQ(chmod(reporter.c_str(), 0700), 0);
  char state[] = "/tmp/crash-session-XXXXXX";
  ASSERT_NE(mkdtemp(state), nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    launcher::KeepSessionForCrashReports();  // no library yet: nothing kept
    Rovanel::SetStateFolder((std::string(state) + "/").c_str());
    Rovanel::Initialize(1, "Quorin Launcher", "1.17.1", nullptr, nullptr, "SESSION-KEPT-1");
    launcher::KeepSessionForCrashReports();
    launcher::SetUpCrashReporting("rvn_session");
    compat::SetUnhandledExceptionFilter(launcher::CrashFilter);
    raise(SIGSEGV);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadAll(heard), "11|-|SESSION-KEPT-1\n");  // the session never on the command line
  unlink((folder + "logs/rvn_session-" + std::to_string(child) + ".dmp").c_str());
  unlink(heard.c_str());
  unlink(reporter.c_str());
  std::filesystem::remove_all(state);
}

TEST(ProcessEntry, CrashReportingModes) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each mode's flag word; another mode changes nothing.
    launcher::SetUpCrashReporting("modes");
    struct Case {
      int mode;
      bool hangs;
      bool filter;
    } cases[] = {{1, true, true}, {0, false, false}, {2, false, true}, {2, true, true}, {7, false, true}};
    unsigned expected[] = {47, 0, 38, 46, 46};
    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      launcher::SetCrashReportingMode(cases[i].mode, cases[i].hangs);
      const compat::CrashDumpSender* sender = launcher::CurrentCrashSender();
      if (!sender || sender->GetFlags() != expected[i] || sender->IsExceptionFilterEnabled() != cases[i].filter)
        ++failures;
    }
    _exit(failures);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
