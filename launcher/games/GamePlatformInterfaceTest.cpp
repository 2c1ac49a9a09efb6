/*
 * Tests the Linux implementation of the platform layer with real child processes, temporary
 * folders and message pipes instead of mocks. The process tests start copies of a small child
 * program and look for them by path, by handle and through the watch. The pipe tests create the
 * pipe first, let a helper connect, send commands, read the reply and close; a thread plays the
 * helper in one fixture, and the derived fixture starts the real helper program. Elevation goes
 * through a recording double that refuses, accepts or runs the request. Environment variables and
 * the registry root are pointed into the test's folder.
 */
#include "games/GamePlatformInterface_Win.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "games/HelperCommands.h"
#include "os/RegistryStore.h"
#include "os/TestFolder.h"
#include "os/TextFile.h"

namespace {

using compat::ScopedEnvironment;
using compat::TestFolder;

// An ASSERT that fails in here returns from this function only; the calling test goes on, with the
// failure recorded.
void CopyProgram(const std::string& from, const std::string& to, mode_t mode = 0755) {
  std::string bytes;
  ASSERT_TRUE(compat::ReadTextFile(from, bytes));
  // Creates each parent folder in turn: for "/t/a/Game" first "/t", then "/t/a". The search begins
  // at 1 to skip the leading slash. The result of mkdir is not looked at, because the upper
  // folders usually exist already.
  for (size_t at = to.find('/', 1); at != std::string::npos; at = to.find('/', at + 1)) {
    mkdir(to.substr(0, at).c_str(), 0700);
  }
  FILE* out = std::fopen(to.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);
  // fopen's mode is narrowed by the umask and has no execute bit. chmod ignores the umask, so the
  // file gets exactly the mode asked for, even 0777.
  ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

// Polls every 20 ms and asks one last time after the deadline, so a condition that came true
// during the final sleep still counts. The condition runs many times; one that consumes what it
// reads has to keep its finding itself.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// ---- processes ----

TEST(GamePlatformProcessTest, AStartedGameIsWatchedUntilItExits) {
  TestFolder folder;
  const std::string game = folder / "games/Foo/bin/Game";
  CopyProgram(QUORIN_TEST_CHILD, game);
  GamePlatformInterface_Win platform;
  platform.SetProgramFolder(folder.Path());
  // Nothing is tracked yet, so there is neither a running process nor one to terminate.
  EXPECT_FALSE(platform.IsProcessRunning());
  EXPECT_FALSE(platform.TerminateProcess());

  const std::string report = folder / "report";
  // Outside texts (a user name) arrive as single arguments, blanks, quotes and all.
  const std::vector<std::string> arguments = {report, "400", "0", "John \"J\" Smith", "%USERNAME%", ""};
  std::string commandLine;
  // The relative folder is taken below the program folder, and the backslash in "bin\Game" counts
  // as a separator.
  ASSERT_TRUE(platform.CreateProcess("bin\\Game", "games/Foo", arguments, commandLine));
  // rfind with position 0 is a starts-with test: the command line has to begin with the full
  // program path in quotes.
  EXPECT_EQ(commandLine.rfind("\"" + game + "\" ", 0), 0u) << commandLine;
  uint32_t pid = platform.TrackedProcessId();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(platform.IsProcessRunning());

  // The enumeration finds it by its path; a path that differs only in case
  // has the same hash but is not this program.
  ProcessPathList all = platform.EnumerateProcesses();
  // The order by hash is part of what the list promises to its users.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.pathHash < b.pathHash; }));
  // The "." and ".." parts are resolved before the paths are compared. The result points into all,
  // which therefore has to stay alive until found is last used, at the end of the test.
  const ProcessPathEntry* found = FindProcessByPath(all, folder / "games/Foo/./bin/../bin/Game");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->processId, pid);
  EXPECT_EQ(found->pathHash, platform.HashProcessPath(folder / "GAMES/foo/BIN/game"));
  EXPECT_EQ(FindProcessByPath(all, folder / "GAMES/foo/BIN/game"), nullptr);

  ASSERT_TRUE(Eventually([&] { return !platform.IsProcessRunning(); }));
  std::string written;
  ASSERT_TRUE(compat::ReadTextFile(report, written));
  // The child reports its working folder and then, one per line, the arguments after the first
  // three. "%USERNAME%" arrives unexpanded, and the empty last argument leaves an empty line,
  // hence the two line ends at the close.
  EXPECT_EQ(written, folder / "games/Foo\nJohn \"J\" Smith\n%USERNAME%\n\n");

  // The listed handle still names the process that ended, not whoever got its id.
  GamePlatformInterface_Win watcher;
  watcher.OpenProcess(*found);
  EXPECT_EQ(watcher.TrackedProcessId(), pid);
  EXPECT_FALSE(watcher.IsProcessRunning());
}

TEST(GamePlatformProcessTest, ExecutablePathsStayInsideTheirFolder) {
  GamePlatformInterface_Win platform;
  platform.SetProgramFolder("/opt/quorin");
  const struct {
    const char* executable;
    const char* folder;
    const char* path;
  } cases[] = {
      {"bin/Game.exe", "games/Foo", "/opt/quorin/games/Foo/bin/Game.exe"},
      {"bin\\Game.exe", "games\\Foo", "/opt/quorin/games/Foo/bin/Game.exe"},
      {"bin/Game", "/srv/Games/Foo", "/srv/Games/Foo/bin/Game"},
      {"./Game", "", "/opt/quorin/Game"},
      {"Game", "./", "/opt/quorin/Game"},
      {"", "games/Foo", ""},
      {"../../bin/sh", "games/Foo", ""},
      {"/bin/sh", "games/Foo", ""},
      {"Game", "../elsewhere", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform.ResolveExecutablePath(c.executable, c.folder), c.path) << c.executable << " in " << c.folder;
  }
}

TEST(GamePlatformProcessTest, AMissingProgramStartsNothing) {
  TestFolder folder;
  CopyProgram(QUORIN_TEST_CHILD, folder / "Game");
  GamePlatformInterface_Win platform;
  platform.SetProgramFolder(folder.Path());
  std::string commandLine;
  // This game is started so that the failing start below has something to let go of.
  ASSERT_TRUE(platform.CreateProcess("Game", "", {"-", "1000", "0"}, commandLine));
  ASSERT_TRUE(platform.IsProcessRunning());
  // Noted now, because the failing start clears the tracked id. A process that has ended keeps its
  // /proc entry until it is reaped, so the entry's disappearance at the end of the test proves the
  // reaping.
  const std::string dropped = "/proc/" + std::to_string(platform.TrackedProcessId());
  std::string unchanged = "unchanged";
  EXPECT_FALSE(platform.CreateProcess("Missing", "", {}, unchanged));
  // A start that fails leaves the caller's command line as it was.
  EXPECT_EQ(unchanged, "unchanged");
  // The game tracked before is no longer tracked.
  EXPECT_EQ(platform.TrackedProcessId(), 0u);
  EXPECT_FALSE(platform.IsProcessRunning());
  // A directory is not a program either.
  EXPECT_FALSE(platform.CreateProcess("games", "", {}, unchanged));
  // The game let go of is still reaped when it ends: no zombie stays behind.
  EXPECT_TRUE(Eventually([&] { return access(dropped.c_str(), F_OK) != 0; }));
}

TEST(GamePlatformProcessTest, TheWatchReportsEachNewProcessOnce) {
  TestFolder folder;
  const std::string game = folder / "outside/Game";
  CopyProgram(QUORIN_TEST_CHILD, game);
  GamePlatformInterface_Win platform;
  // At 100 ms a round, the default wait of 5 seconds leaves room for about 50 rounds of the watch.
  platform.SetWatchInterval(std::chrono::milliseconds(100));
  ASSERT_TRUE(platform.StartProcessWatch());
  // Starting a watch that already runs also counts as success.
  EXPECT_TRUE(platform.StartProcessWatch());
  platform.GetStartedProcessIds();  // whatever started before this test

  // Started by someone else: the player, outside the launcher.
  compat::ProcessHandle outside;
  // Spawned directly, not through the platform object, so the watch is its only way to learn of
  // this process.
  ASSERT_EQ(compat::SpawnProcess({game, {"-", "3000", "0"}, ""}, outside), 0);
  ProcessPathEntry seen;
  // Each call hands out the newly started processes once, and the list dies with the round. The
  // entry is therefore copied out; the copy shares the handle and keeps it open.
  ASSERT_TRUE(Eventually([&] {
    ProcessPathList started = platform.GetStartedProcessIds();
    const ProcessPathEntry* entry = FindProcessByPath(started, game);
    if (entry != nullptr) seen = *entry;
    return entry != nullptr;
  }));
  EXPECT_EQ(seen.processId, outside.Id());
  EXPECT_TRUE(seen.handle->IsRunning());
  // The process is still running, but it has been handed out already and is not reported again.
  EXPECT_EQ(FindProcessByPath(platform.GetStartedProcessIds(), game), nullptr);

  // Stopped, then started again, the watch subscribes anew.
  platform.StopProcessWatch();
  ASSERT_TRUE(platform.StartProcessWatch());
  compat::ProcessHandle second;
  ASSERT_EQ(compat::SpawnProcess({game, {"-", "3000", "0"}, ""}, second), 0);
  EXPECT_TRUE(Eventually([&] { return FindProcessByPath(platform.GetStartedProcessIds(), game) != nullptr; }));
  platform.StopProcessWatch();
  // Both children would run on for a while. They are killed and then waited for, so that none of
  // them outlives the test and its folder.
  outside.Signal(SIGKILL);
  second.Signal(SIGKILL);
  outside.WaitForExit(2000);
  second.WaitForExit(2000);
}

TEST(GamePlatformProcessTest, BinaryTypesAndPathHashes) {
  TestFolder folder;
  // Pads every file with zero bytes to 256, so that even the short ones have room for a full
  // header.
  auto write = [&](const std::string& name, std::string bytes) {
    bytes.resize(256, '\0');
    FILE* out = std::fopen((folder / name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  };
  // A minimal PE file: "MZ" at the start, and at 0x3c the offset of the PE signature, here 0x80.
  // The machine type follows the four signature bytes, at 0x84.
  std::string pe(256, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3c] = static_cast<char>(0x80);
  // The length is given because the signature holds null bytes, at which a plain string assignment
  // would stop.
  std::memcpy(&pe[0x80], "PE\0\0", 4);
  std::string pe64 = pe, pe32 = pe;
  // The machine type is stored low byte first: 64 86 reads as 0x8664, which is x64, and 4c 01
  // below as 0x014c, which is 32-bit x86.
  pe64[0x84] = static_cast<char>(0x64);
  pe64[0x85] = static_cast<char>(0x86);
  pe32[0x84] = static_cast<char>(0x4c);
  pe32[0x85] = static_cast<char>(0x01);
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape. The byte 1 after "ELF" is the class for 32-bit files.
  write("elf32", "\x7f" "ELF\x01");
  write("pe64.exe", pe64);
  write("pe32.exe", pe32);
  write("text", "#!/bin/sh\n");
  CopyProgram(QUORIN_TEST_CHILD, folder / "native");
  GamePlatformInterface_Win platform;
  // The answer for the native child depends on how the tests were built, hence the pointer size.
  // False covers more than 32-bit programs: a text file and a missing file give it too.
  const struct {
    const char* name;
    bool wide;
  } cases[] = {{"native", sizeof(void*) == 8}, {"elf32", false}, {"pe64.exe", true}, {"pe32.exe", false},
               {"text", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(platform.GetBinaryType(c.name, folder.Path()), c.wide) << c.name;

  // 32-bit FNV-1a of the lower-cased path with '\' separators.
  EXPECT_EQ(platform.HashProcessPath("a"), 0xE40C292Cu);
  EXPECT_EQ(platform.HashProcessPath("C:/Games/Foo/Game.EXE"), platform.HashProcessPath("c:\\games\\foo\\game.exe"));
  // C3 9C and C3 BC are the UTF-8 forms of a capital and a small u umlaut, so lower-casing goes
  // beyond ASCII. The literals are split before "ber" because b is a hex digit.
  EXPECT_EQ(platform.HashProcessPath("/Spiele/\xC3\x9C" "ber"), platform.HashProcessPath("/spiele/\xC3\xBC" "ber"));
}

TEST(GamePlatformFolderTest, TheApplicationDataFolderFollowsTheDataHome) {
  TestFolder folder;
  {
    ScopedEnvironment data("XDG_DATA_HOME", folder / "data");
    GamePlatformInterface_Win platform;
    EXPECT_EQ(platform.GetAppDataFolder(""), folder / "data/Quorin Launcher");
    // The label is appended after " - "; without a label the folder has the plain name.
    EXPECT_EQ(platform.GetAppDataFolder("Beta"), folder / "data/Quorin Launcher - Beta");
  }
  // An empty XDG_DATA_HOME counts as not set, and the folder falls back to .local/share in the
  // home folder.
  ScopedEnvironment data("XDG_DATA_HOME", "");
  ScopedEnvironment home("HOME", folder.Path());
  GamePlatformInterface_Win platform;
  EXPECT_EQ(platform.GetAppDataFolder(""), folder / ".local/share/Quorin Launcher");
  // With no home folder either, the result is empty rather than a path relative to wherever the
  // launcher was started.
  ScopedEnvironment noHome("HOME", "");
  EXPECT_EQ(platform.GetAppDataFolder(""), "");
}

TEST(GamePlatformElevationTest, ElevatedStartsKeepEachArgumentWhole) {
  compat::RecordingElevation refusing(compat::RecordingElevation::Mode::Refuse);
  GamePlatformInterface_Win platform(&refusing);
  platform.SetProgramFolder("/opt/quorin");
  // The label contains a blank, and so does the pipe name made from it. Each has to come through
  // as one list entry instead of being split in two.
  std::vector<std::string> line = HelperCommandLine("/run/user/1/quorin/QuorinHelperPipeBeta Two", "Beta Two");
  // The double records the request and then refuses it, and the refusal comes back as false.
  EXPECT_FALSE(platform.RunElevated(kHelperProgramFile, line));
  ASSERT_EQ(refusing.Requests().size(), 1u);
  EXPECT_EQ(refusing.Requests()[0].path, "/opt/quorin/QuorinHelper");
  EXPECT_EQ(refusing.Requests()[0].arguments,
            (std::vector<std::string>{"-pipehandle", "/run/user/1/quorin/QuorinHelperPipeBeta Two",
                                      "-environmentlabel", "Beta Two"}));
  EXPECT_EQ(refusing.Requests()[0].workingFolder, "/opt/quorin/");
  // Only files of the launcher's own folder.
  EXPECT_FALSE(platform.RunElevated("../../bin/sh", {}));
  // The count is still one: the path that climbs out was turned down before the elevation was
  // asked.
  EXPECT_EQ(refusing.Requests().size(), 1u);

  compat::RecordingElevation accepting(compat::RecordingElevation::Mode::Accept);
  GamePlatformInterface_Win accepted(&accepting);
  EXPECT_TRUE(accepted.RunElevated(kHelperProgramFile, {"-pipehandle", "p"}));
  // Without a label the "-environmentlabel" pair is left out altogether.
  EXPECT_EQ(HelperCommandLine("p", ""), (std::vector<std::string>{"-pipehandle", "p"}));
}

// ---- the helper pipe ----

class HelperPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder stands in for XDG_RUNTIME_DIR, which by convention is open to its owner only.
    ASSERT_EQ(chmod(folder_.Path().c_str(), 0700), 0);
    platform_.SetHelperTimeouts(2000, 2000);
  }
  // A stand-in for the helper at the pipe's other end.
  std::unique_ptr<compat::MessagePipeConnection> ConnectAsHelper() {
    // Stays null when the connection fails; the callers check for that before they use it.
    std::unique_ptr<compat::MessagePipeConnection> connection;
    compat::ConnectMessagePipe(platform_.GetHelperPipeName(), connection, {geteuid()}, {2000});
    return connection;
  }
  // The order of the members matters: runtime_ needs the folder's path, and platform_ keeps the
  // address of elevation_. They are destroyed in reverse, so the platform goes first.
  TestFolder folder_;
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.Path()};
  compat::RecordingElevation elevation_{compat::RecordingElevation::Mode::Accept};
  GamePlatformInterface_Win platform_{&elevation_};
};

TEST_F(HelperPipeTest, CommandsGoInPiecesOfAtMost1024Bytes) {
  // There is no name before the pipe exists, so a helper can only be told of it after
  // CreateHelperPipe.
  EXPECT_EQ(platform_.GetHelperPipeName(), "");
  ASSERT_TRUE(platform_.CreateHelperPipe("Beta"));
  EXPECT_EQ(platform_.GetHelperPipeName(), folder_ / "quorin/QuorinHelperPipeBeta");

  std::vector<std::string> messages;
  // The helper needs its own thread because both ends wait for each other. Only that thread
  // touches messages until the join, after which the test can read them without a lock. A failed
  // ASSERT in the lambda ends the thread's function, not the test.
  std::thread helper([&] {
    auto connection = ConnectAsHelper();
    ASSERT_NE(connection, nullptr);
    for (int i = 0; i < 3; ++i) {
      std::string message;
      ASSERT_EQ(connection->Receive(message, 4096, {2000}), compat::PipeResult::Ok);
      messages.push_back(message);
    }
  });
  // With its closing null this is 2001 bytes: one piece of 1024 and one of 977, that is 976
  // letters and the null.
  EXPECT_TRUE(platform_.SendHelperCommand(std::string(2000, 'c')));
  // An empty command is not skipped; it goes out as a message of a single null byte.
  EXPECT_TRUE(platform_.SendHelperCommand(""));
  helper.join();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], std::string(1024, 'c'));
  EXPECT_EQ(messages[1], std::string(976, 'c') + '\0');
  EXPECT_EQ(messages[2], std::string(1, '\0'));

  EXPECT_TRUE(platform_.CloseHelperPipe());
  // The first close already let the pipe go, so a second one has nothing to close.
  EXPECT_FALSE(platform_.CloseHelperPipe());
  // No pipe: fails at once, nothing waits.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform_.SendHelperCommand("-kill"));
  // The old text shows that a failed read clears the reply instead of leaving what was there.
  std::string reply = "stale";
  EXPECT_FALSE(platform_.ReadHelperReply(reply));
  EXPECT_EQ(reply, "");
  // Half a second is well below the 2000 ms timeouts set in SetUp, so neither call can have waited
  // one out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(HelperPipeTest, RepliesAndWhatTheDependencyStepDoesWithThem) {
  const struct {
    const char* reply;  // null: the helper goes away without answering
    HelperReply kind;
    DependencyStep step;
  } cases[] = {
      {"installed", HelperReply::Installed, DependencyStep::DeleteInstallerAndGoOn},
      {"alreadyinstalled", HelperReply::AlreadyInstalled, DependencyStep::DeleteInstallerAndGoOn},
      {"failed", HelperReply::Failed, DependencyStep::Fail},
      {"rebooting", HelperReply::Other, DependencyStep::KeepInstallerAndGoOn},
      {nullptr, HelperReply::None, DependencyStep::Fail},
  };
  for (const auto& c : cases) {
    // Each row gets a new pipe, since the helper of the row before has gone away.
    ASSERT_TRUE(platform_.CreateHelperPipe(""));
    std::string recorded;
    std::thread helper([&] {
      auto connection = ConnectAsHelper();
      ASSERT_NE(connection, nullptr);
      ASSERT_EQ(connection->Receive(recorded, 4096, {2000}), compat::PipeResult::Ok);
      // The connection closes when the lambda returns. With no reply this is what makes the read
      // fail. With one, the answer has to stay readable afterwards, because the thread is joined
      // before ReadHelperReply is called.
      if (c.reply != nullptr) connection->Send(std::string(c.reply) + '\0');
    });
    std::string command;
    // Path, name and digest are each put in quotes, while the arguments follow as they are. The
    // recorded message also carries the closing null.
    ASSERT_TRUE(BuildHelperRunProgramCommand("/opt/quorin/dependencies/setup", "Runtime", "ab12", "/quiet", command));
    ASSERT_TRUE(platform_.SendHelperCommand(command));
    helper.join();
    std::string reply;
    bool read = platform_.ReadHelperReply(reply);
    EXPECT_EQ(read, c.reply != nullptr);
    // The outcome of the read is passed along with the text, so that silence is told apart from an
    // answer nobody knows: the first fails the step, the second goes on but keeps the installer.
    EXPECT_EQ(ClassifyHelperReply(read, reply), c.kind) << (c.reply ? c.reply : "none");
    EXPECT_EQ(DependencyStepForReply(ClassifyHelperReply(read, reply)), c.step);
    EXPECT_EQ(recorded,
              "-runprog \"/opt/quorin/dependencies/setup\" \"Runtime\" \"ab12\" /quiet" + std::string(1, '\0'));
    EXPECT_TRUE(platform_.CloseHelperPipe());
  }
}

TEST_F(HelperPipeTest, AHelperThatHangsOrNeverComesCannotHoldTheCaller) {
  // Short timeouts keep the test quick. The limits of two seconds below are generous on purpose,
  // for a busy machine.
  platform_.SetHelperTimeouts(200, 300);
  // Never connects.
  ASSERT_TRUE(platform_.CreateHelperPipe(""));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform_.SendHelperCommand("-kill"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(platform_.CloseHelperPipe());

  // Connects, takes the command, never answers; a long reply is cut to 1024 bytes.
  ASSERT_TRUE(platform_.CreateHelperPipe(""));
  // Keeps the helper's end open until the test has read the long reply.
  compat::WakeEvent done;
  std::thread helper([&] {
    auto connection = ConnectAsHelper();
    ASSERT_NE(connection, nullptr);
    std::string message;
    // Takes both commands before it answers, so the first read meets silence and times out, and
    // the reply arrives only after "-kill".
    connection->Receive(message, 4096, {2000});
    connection->Receive(message, 4096, {2000});
    connection->Send(std::string(1500, 'r') + '\0');
    // Waits for the signal, or for 5 seconds at most, so that the thread ends even if the test
    // stops early.
    compat::PipeWait wait{5000, &done, -1};
    connection->Receive(message, 4096, wait);
  });
  ASSERT_TRUE(platform_.SendHelperCommand("-runprog \"a\" \"b\" "));
  std::string reply;
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform_.ReadHelperReply(reply));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(platform_.SendHelperCommand("-kill"));
  EXPECT_TRUE(platform_.ReadHelperReply(reply));
  // The 1500 letters are cut at 1024, before the closing null is reached, and the read still
  // counts as a success.
  EXPECT_EQ(reply, std::string(1024, 'r'));
  // Has to come before the join, which would otherwise sit out the helper's last wait.
  done.Signal();
  helper.join();
  EXPECT_TRUE(platform_.CloseHelperPipe());
}

// The real helper program, started as this user through the recording double.
class RealHelperTest : public HelperPipeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: it prepares the runtime folder in which the pipe is created
    // below.
    HelperPipeTest::SetUp();
    // Sets the root for this process, which writes and reads the registry itself. The helper is a
    // separate process and gets the same folder through the environment variable in registry_.
    compat::SetRegistryRoot(folder_ / "registry");
    std::string helper = QUORIN_HELPER_PROGRAM;
    // RunElevated takes only files of the program folder, so that folder is set to the one the
    // built helper lies in.
    platform_.SetProgramFolder(helper.substr(0, helper.find_last_of('/')));
    elevation_.SetMode(compat::RecordingElevation::Mode::Run);
    // The pipe is created before the helper starts, because its name is one of the helper's
    // arguments.
    ASSERT_TRUE(platform_.CreateHelperPipe("Beta"));
    ASSERT_TRUE(platform_.RunElevated(kHelperProgramFile, HelperCommandLine(platform_.GetHelperPipeName(), "Beta")));
  }
  void TearDown() override { compat::SetRegistryRoot(""); }
  // With the digest the launcher took of the file, or the one given.
  std::string RunProgram(const std::string& installer, const std::string& name, const std::string& arguments,
                         std::string digest = "") {
    if (digest.empty()) digest = FileSha256Hex(installer);
    if (digest.empty()) digest = std::string(64, '0');  // no file to hash
    std::string command, reply;
    EXPECT_TRUE(BuildHelperRunProgramCommand(installer, name, digest, arguments, command));
    // A failed send or a missing reply gives a text of its own, so it cannot pass for a "failed"
    // that the helper really sent.
    if (!platform_.SendHelperCommand(command) || !platform_.ReadHelperReply(reply)) return "<none>";
    return reply;
  }
  // Members are built before SetUp runs, so the variable is in place when the helper is started
  // there.
  ScopedEnvironment registry_{"QUORIN_REGISTRY_ROOT", folder_ / "registry"};
};

TEST_F(RealHelperTest, RunsOnlyInstallersItCanTrust) {
  const std::string setup = folder_ / "dependencies/setup";
  CopyProgram(QUORIN_TEST_CHILD, setup);
  CopyProgram(QUORIN_TEST_CHILD, folder_ / "dependencies/broken");
  // The same program as setup, but writable by everyone; the mode is the only thing that can make
  // its result differ.
  CopyProgram(QUORIN_TEST_CHILD, folder_ / "dependencies/open", 0777);
  // The link leads to the very file that is accepted under its own name, so a refusal is due to
  // the link itself.
  ASSERT_EQ(symlink(setup.c_str(), (folder_ / "dependencies/link").c_str()), 0);
  const std::string report = folder_ / "ran";

  EXPECT_EQ(RunProgram(setup, "Runtime", report + " 0 0 \"two words\""), "installed");
  std::string ran;
  ASSERT_TRUE(compat::ReadTextFile(report, ran));
  // The helper starts the installer in the installer's own folder and splits the argument text
  // itself, keeping the quoted "two words" together.
  EXPECT_EQ(ran, folder_ / "dependencies\ntwo words\n");
  // The file passes the checks and runs; its end with 3 instead of 0 is what makes it "failed".
  EXPECT_EQ(RunProgram(folder_ / "dependencies/broken", "Runtime", "- 0 3"), "failed");
  EXPECT_EQ(RunProgram(folder_ / "dependencies/open", "Runtime", "- 0 0"), "failed");
  EXPECT_EQ(RunProgram(folder_ / "dependencies/link", "Runtime", "- 0 0"), "failed");
  EXPECT_EQ(RunProgram(folder_ / "dependencies/missing", "Runtime", "- 0 0"), "failed");
  // Only the file with the digest given runs.
  EXPECT_EQ(RunProgram(setup, "Runtime", report + " 0 0", std::string(64, 'a')), "failed");

  // The dependency's own installer marks it installed; then nothing runs.
  compat::RegistryValue installed;
  installed.type = compat::kRegSz;
  // The value is stored as raw bytes, and registry text includes its closing null.
  installed.data = {'I', 'n', 's', 't', 'a', 'l', 'l', 'e', 'd', 0};
  ASSERT_TRUE(compat::RegistryStore::SetValue(compat::RegistryHive::LocalMachine,
                                              "Software\\Tarrow Studios\\Quorin\\Installer\\Runtime", "Status",
                                              installed));
  // This installer gave "failed" when it ran earlier, so the different answer shows that it was
  // not started this time.
  EXPECT_EQ(RunProgram(folder_ / "dependencies/broken", "Runtime", "- 0 3"), "alreadyinstalled");

  std::string reply;
  ASSERT_TRUE(platform_.SendHelperCommand(kHelperKillCommand));
  EXPECT_TRUE(platform_.ReadHelperReply(reply));
  EXPECT_TRUE(platform_.CloseHelperPipe());
}

TEST_F(RealHelperTest, SetUpCommandsReachTheMachineRegistry) {
  std::string command;
  ASSERT_TRUE(BuildHelperInstallCommand("Foo", 12, "/srv/games/Foo", "/opt/quorin/quorinlauncher", "", "https://s",
                                        command));
  // No reply is read after the set-up commands; the test can send them one after the other.
  ASSERT_TRUE(platform_.SendHelperCommand(command));
  ASSERT_TRUE(BuildHelperFirewallCommand(true, "Foo", "/srv/games/Foo/Game", command));
  ASSERT_TRUE(platform_.SendHelperCommand(command));
  const std::string importFile = folder_ / "import/temp_12.reg";
  ASSERT_EQ(mkdir((folder_ / "import").c_str(), 0700), 0);
  FILE* out = std::fopen(importFile.c_str(), "w");
  std::fputs("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n\"Path\"=\"x\"\r\n", out);
  std::fclose(out);
  // Leaves the file to its owner alone, whatever mode the umask gave it when it was created.
  chmod(importFile.c_str(), 0600);
  ASSERT_TRUE(BuildHelperImportRegistryCommand(importFile, false, command));
  ASSERT_TRUE(platform_.SendHelperCommand(command));
  std::string reply;
  // "-kill" is answered after everything before it is done.
  ASSERT_TRUE(platform_.SendHelperCommand(kHelperKillCommand));
  // The registry must not be loaded before this reply, or the helper could still be working on the
  // commands.
  ASSERT_TRUE(platform_.ReadHelperReply(reply));
  EXPECT_TRUE(platform_.CloseHelperPipe());

  compat::RegistryHiveData machine;
  ASSERT_TRUE(compat::RegistryStore::Load(compat::RegistryHive::LocalMachine, machine));
  auto text = [&](const std::string& key, const std::string& name) {
    const compat::RegistryValue* value = machine.GetValue(key, name);
    return value == nullptr ? std::string("<none>") : std::string(value->data.begin(), value->data.end() - 1);
  };
  // One value for each of the three commands: the uninstall entry, the firewall entry and the
  // imported file. The firewall entry lies under "Quorin-Beta", because the helper was started
  // with the label "Beta".
  EXPECT_EQ(text("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo", "InstallLocation"), "/srv/games/Foo");
  EXPECT_EQ(text("Software\\Tarrow Studios\\Quorin-Beta\\Firewall", "Foo"), "/srv/games/Foo/Game");
  EXPECT_EQ(text("Software\\Foo", "Path"), "x");
}

}  // namespace
