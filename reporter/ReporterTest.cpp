// The reporter program against the simulator: exactly one error report or
// none for each command line, under the session given, and the launcher's
// files beside it untouched.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/SimulatorHarness.h"
#include "os/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using Rovanel::testing::Simulator;

const char kErrorPath[] = "/rvn-user/collect_errordata/.json";

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Every file under the folder with its bytes, but the program itself.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == "QuorinReporter") continue;
    files[name] = entry.is_regular_file() ? compat::ReadAll(entry.path().string()) : std::string("(folder)");
  }
  return files;
}

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/reporter-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mRoot = pattern;
    // The launcher's folder, with the reporter beside the launcher's own state.
    mInstall = mRoot / "install";
    mTemp = mRoot / "tmp";
    fs::create_directories(mInstall);
    fs::create_directories(mTemp);
    fs::copy_file(QUORIN_REPORTER_PATH, mInstall / "QuorinReporter");
  }
  void TearDown() override { fs::remove_all(mRoot); }

  // Runs the copy with these arguments, and input as its standard input when
  // given; its exit code.
  int Run(std::vector<std::string> args, const std::string* input = nullptr) {
    std::vector<std::string> env = {
        "QUORIN_SERVICES_ROOT=" + mSim.Url(),       "QUORIN_BUILDINFO_ROOT=" + mSim.BuildInfoUrl(),
        "QUORIN_PUBLIC_KEY_PINS=" + mSim.Pin(),     "QUORIN_CA_FILE=" + mSim.CaFile(),
        "TMPDIR=" + mTemp.string(),                 "PATH=/usr/bin:/bin",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "HOME"}) {
      if (const char* value = getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    args.insert(args.begin(), (mInstall / "QuorinReporter").string());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int channel[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input != nullptr) {
      if (pipe(channel) != 0) return -1;
      posix_spawn_file_actions_adddup2(&actions, channel[0], 0);
      posix_spawn_file_actions_addclose(&actions, channel[1]);
    }
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (input != nullptr) {
      close(channel[0]);
      if (spawned == 0 && write(channel[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
        ADD_FAILURE() << "the input was not written";
      close(channel[1]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The error reports the simulator received since the last call.
  std::vector<rapidjson::Document> Reports() {
    const rapidjson::Document log = mSim.Log(kErrorPath);
    std::vector<rapidjson::Document> out;
    for (const auto& entry : log["entries"].GetArray()) {
      out.emplace_back();
      out.back().Parse(entry["body"].GetString());
    }
    mSim.ClearLog();
    return out;
  }

  Simulator mSim;
  fs::path mRoot, mInstall, mTemp;
};

TEST_F(Reporter, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* error;  // the reported code; null: no report
  } cases[] = {
      {{}, 1, nullptr},
      {{"0"}, 0, nullptr},
      {{"abc"}, 0, nullptr},
      {{"-5"}, 0, nullptr},
      {{"+5"}, 0, nullptr},
      {{" 5"}, 0, nullptr},
      {{"5abc"}, 0, nullptr},
      {{"18446744073709551616"}, 0, nullptr},
      {{""}, 0, nullptr},
      {{"18446744073709551615"}, 0, "18446744073709551615"},
      {{"3221225477", "SESSION-FROM-LAUNCHER"}, 0, "3221225477"},
      {{"5", "SESSION-2", "ignored", "too"}, 0, "5"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    EXPECT_EQ(Run(c.args), c.exitCode);
    const std::vector<rapidjson::Document> reports = Reports();
    ASSERT_EQ(reports.size(), c.error != nullptr ? 1u : 0u);
    if (c.error != nullptr) {
      EXPECT_STREQ(reports[0]["error"].GetString(), c.error);
      EXPECT_STREQ(reports[0]["system"].GetString(), "client");
      EXPECT_STREQ(reports[0]["rvn_library_version"].GetString(), "1.17.1");
      if (c.args.size() > 1) {
        EXPECT_STREQ(reports[0]["session_id"].GetString(), c.args[1].c_str());
      }
    }
    // Without arguments nothing starts; every run leaves no folder of its own behind.
    EXPECT_TRUE(fs::is_empty(mTemp));
  }
}

// The crash filter's form: "-" in place of the session, which comes through
// standard input and so never shows on the command line. Input that is no
// session leaves the library's own.
TEST_F(Reporter, SessionThroughStandardInput) {
  struct Case {
    std::string input;
    const char* session;  // null: one the library made
  } cases[] = {
      {"SESSION-PIPED-1\n", "SESSION-PIPED-1"},
      {"SESSION-PIPED-2", "SESSION-PIPED-2"},
      {"", nullptr},
      {"\n", nullptr},
      {std::string(200, 'x') + "\n", nullptr},
      {"bad\tsession\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Run({"3221225477", "-"}, &c.input), 0);
    const std::vector<rapidjson::Document> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string session = reports[0]["session_id"].GetString();
    if (c.session != nullptr) {
      EXPECT_EQ(session, c.session);
    } else {
      EXPECT_GE(session.size(), 32u);
      EXPECT_NE(session, "-");
    }
  }
}

TEST_F(Reporter, WithoutASessionTheLibraryMakesOne) {
  EXPECT_EQ(Run({"7"}), 0);
  EXPECT_EQ(Run({"7"}), 0);
  const std::vector<rapidjson::Document> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  const std::string first = reports[0]["session_id"].GetString();
  EXPECT_GE(first.size(), 32u);
  EXPECT_NE(first, reports[1]["session_id"].GetString());  // one per process
}

// The launcher that crashed may still be running: the reporter writes nothing
// into its folder, even where the launcher's state is one it cannot load.
TEST_F(Reporter, LeavesTheLaunchersFilesByteIdentical) {
  WriteFile(mInstall / "rvnprod.dch", std::string("QDCH\x01\x00garbage that is no pack", 28));
  WriteFile(mInstall / "rvnprod.dat", "not an install state");
  WriteFile(mInstall / "rvnfilehash.dat", std::string(64, '\x5a'));
  WriteFile(mInstall / "clientgame.dat", "the launcher's games");
  fs::create_directories(mInstall / "user");
  WriteFile(mInstall / "user" / "entitlements.dat", "entitled");
  const auto before = Snapshot(mInstall);
  const auto times = fs::last_write_time(mInstall / "rvnprod.dch");

  EXPECT_EQ(Run({"3221225477", "S-9"}), 0);
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Snapshot(mInstall), before);
  EXPECT_EQ(fs::last_write_time(mInstall / "rvnprod.dch"), times);
  EXPECT_TRUE(fs::is_empty(mTemp));
}

TEST_F(Reporter, AFailedSendStillEndsWithZero) {
  mSim.Fault(R"({"path": "/rvn-user/collect_errordata/.json", "status": 400})");
  EXPECT_EQ(Run({"11"}), 0);
  EXPECT_EQ(Reports().size(), 1u);  // sent once, refused
}

}  // namespace
