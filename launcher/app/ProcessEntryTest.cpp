#include "app/ProcessEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Logger.h"
#include "app/LauncherLog.h"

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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ProgramFolder() {
  std::string path = launcher::GetExecutablePath();
  return path.substr(0, path.rfind('/') + 1);
}

int Run(Entry& entry, std::vector<std::string> arguments) {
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
    EXPECT_EQ(Run(entry, {"-x"}), 7);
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
    EXPECT_EQ(Run(entry, c.arguments), 7);
    ASSERT_EQ(entry.starts.size(), 3u);  // two failures, then the start
    EXPECT_EQ(entry.starts[2].path, launcher::GetUpdaterExecutablePath());
    EXPECT_EQ(entry.starts[2].arguments, c.expected);
    EXPECT_FALSE(entry.starts[2].elevated);
  }
  Entry giveUp;
  giveUp.restart = true;
  giveUp.failStarts = 100;
  Run(giveUp, {});
  EXPECT_EQ(giveUp.starts.size(), 5u);
}

TEST(ProcessEntry, UnwritableDataFolderRestartsElevatedWithoutAWindow) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  const std::string downloads = ProgramFolder() + "downloads/";
  ASSERT_EQ(mkdir(downloads.c_str(), 0500) == 0 || errno == EEXIST, true);
  chmod(downloads.c_str(), 0500);
  Entry entry;
  EXPECT_EQ(Run(entry, {"-usebetabranch"}), 0);
  chmod(downloads.c_str(), 0700);
  rmdir(downloads.c_str());
  EXPECT_EQ(entry.created, 0);
  ASSERT_EQ(entry.starts.size(), 1u);
  EXPECT_TRUE(entry.starts[0].elevated);
  EXPECT_EQ(entry.starts[0].arguments, std::vector<std::string>{"-usebetabranch"});
  const std::string log = ReadAll(ProgramFolder() + "logs/AccessLog.log");
  EXPECT_NE(log.find("Doesn't have proper access to " + downloads), std::string::npos) << log;
  EXPECT_NE(log.find("Restarting as admin to fix permissions."), std::string::npos);
}

TEST(ProcessEntry, SubprocessAndUninstallRunsReportNoCrashes) {
  // Nothing turns the flag on again, so each case is its own process.
  for (const char* argument : {"--type=renderer", "-uninstallactions", "-uninstallactionsfull", "-x"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Entry inner;
      Run(inner, {argument});
      _exit(launcher::CrashReportingEnabled() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), std::string(argument) == "-x" ? 1 : 0) << argument;
  }
}

}  // namespace
