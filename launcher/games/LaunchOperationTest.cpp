/*
 * Checks how a game's launch picks a configuration, fills its arguments, starts or notices the
 * process and reports the outcome. The recorded cases script the library, take the manager's write
 * lock, call the operation's updates by hand and then compare the platform's recorded calls with
 * the telemetry and page lines. The last two tests run a copied child program on the real platform
 * and tick the harness until a condition holds. Settings go into the harness before a game is
 * added; a test that changes them later resets the manager and adds the game again.
 */
#include "games/LaunchOperation.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "Logger.h"
#include "games/GamePlatformInterface_Win.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"
#include "os/TextFile.h"

namespace {

using namespace Rovanel;

// What the game's process calls asked for, and what they answer.
class RecordingPlatform : public NullPlatform {
 public:
  // Starts nothing: it keeps the request and answers with startSucceeds, which a test sets before
  // the launch.
  bool CreateProcess(const std::string& executable, const std::string& folder,
                     const std::vector<std::string>& arguments, std::string& commandLine) override {
    starts.push_back({executable, folder, arguments});
    commandLine = executable;
    // The inherited running flag follows the answer, so a refused start leaves no process that
    // seems to run.
    processRunning = startSucceeds;
    return startSucceeds;
  }
  // Gives the same answer for any program, so a test chooses the width through the field without
  // needing a real executable.
  bool GetBinaryType(const std::string&, const std::string&) override { return wide; }
  // Keeps only the process id, which is enough to tell which entry of a list was chosen.
  void OpenProcess(const ProcessPathEntry& process) override { opened.push_back(process.processId); }

  // The member order matters: CreateProcess fills this with a braced list of executable, folder
  // and arguments.
  struct Start {
    std::string executable, folder;
    std::vector<std::string> arguments;
  };
  std::vector<Start> starts;
  std::vector<uint32_t> opened;
  bool startSucceeds = true;
  bool wide = false;
};

class LaunchTest : public ::testing::Test {
 protected:
  // Relies on folder_ being declared before harness_: members are built in declaration order, so
  // the path exists when the harness takes it, and the folder outlives the harness.
  LaunchTest() : harness_(folder_.Path(), Settings()) {}

  // Static because it runs in the constructor's initialiser list, before the fixture is complete.
  static GameManagerSettings Settings() {
    GameManagerSettings settings;
    settings.is64BitSystem = true;
    return settings;
  }
  void SetUp() override {
    // Set before the game is added, so that its platform is the recording one; the reference cast
    // in Platform() throws std::bad_cast for another type.
    harness_.settings.makePlatform = [] { return std::make_unique<RecordingPlatform>(); };
    game_ = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    // The fixture does not create this folder. The recording platform runs nothing, so the path
    // matters only as text.
    game_->installFolder = InstallFolder(folder_ / "games/Seven");
  }
  RecordingPlatform& Platform() { return dynamic_cast<RecordingPlatform&>(game_->Platform()); }
  // The display name comes from the id, so 3 gives "Play 3". Working folder and arguments default
  // to empty, and a test names just the parts it is about.
  ScriptedLibrary::LaunchRecord Config(uint64_t id, const std::string& exe, const std::string& working = "",
                                       const std::string& args = "") {
    ScriptedLibrary::LaunchRecord config;
    config.id = id;
    config.name = "Play " + std::to_string(id);
    config.exePath = exe;
    config.workingDir = working;
    config.launchArgs = args;
    return config;
  }
  // Two updates: the first marks the start, the second makes the process.
  void Launch() {
    // Held over both updates and released on return. A failed ASSERT below leaves this helper but
    // not the test that called it, which is why callers check the number of starts before they
    // index the list.
    WriteLock lock(harness_.Manager().Lock());
    ASSERT_TRUE(game_->StartOperation(GameOperation::kLaunch, false));
    ASSERT_EQ(game_->GetStateName(), "running");
    game_->CurrentOperation()->Update();
    // Still new after the first update: the process is not asked for until the second one.
    EXPECT_EQ(game_->CurrentOperation()->GetState(), GameOperation::kNew);
    game_->CurrentOperation()->Update();
  }
  std::vector<std::string> Telemetry() { return harness_.telemetry.Lines(); }

  compat::TestFolder folder_;
  GameHarness harness_;
  // Declared last, so this reference is dropped before the harness and the folder are destroyed.
  std::shared_ptr<GameObject> game_;
};

// Days, hours and minutes are left out when zero, but seconds are shown even then: 60 gives "1
// minutes 0 seconds". 3725 is 3600 + 2 * 60 + 5, and 90061 is 86400 + 3600 + 60 + 1.
TEST(PlayTimeTest, OnlyThePartsThatAreNotZero) {
  const struct {
    int64_t elapsed;
    const char* text;
  } cases[] = {
      {59, "Time Played: 59 seconds."},
      {60, "Time Played: 1 minutes 0 seconds."},
      {3725, "Time Played: 1 hours 2 minutes 5 seconds."},
      {90061, "Time Played: 1 days 1 hours 1 minutes 1 seconds."},
      {86400 * 3 + 7, "Time Played: 3 days 7 seconds."},
      {0, "Time Played: 0 seconds."},
      {-5, "Time Played: 0 seconds."},
  };
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  GameObject game(harness.Manager(), 7);
  // A start above zero lets the -5 case use a plain earlier time, 995, which must count as no time
  // played.
  game.startTime = 1000;
  for (const auto& c : cases) EXPECT_EQ(game.FormatPlayTime(1000 + c.elapsed), c.text) << c.elapsed;
}

// The value is compared whole, not bit by bit: 6 holds both 2 and 4 and still gives "en". The last
// case has 2 in its low 32 bits, so cutting the value to 32 bits would wrongly give "de".
TEST(PlayTimeTest, LanguageCodes) {
  const std::pair<uint64_t, const char*> cases[] = {{2, "de"},    {4, "fr"},    {8, "it"},          {16, "es"},
                                                    {2048, "ru"}, {8192, "pl"}, {1, "en"},          {0, "en"},
                                                    {6, "en"},    {32, "en"},   {(1ull << 33) | 2, "en"}};
  for (const auto& [language, code] : cases) EXPECT_STREQ(LaunchLanguageCode(language), code) << language;
}

// The seven words of the template must give seven arguments, although the user name holds spaces
// and quotes. Only the first %LANGUAGE% is replaced; the second reaches the program as written.
TEST_F(LaunchTest, PlaceholdersAreFilledOnceAndOutsideTextsStayOneArgument) {
  harness_.library.AddLaunchRecord(
      7, Config(3, "bin\\game.exe", "bin", "-lang %LANGUAGE% -again %LANGUAGE% -user %USERNAME% -x"));
  harness_.library.SetCurrentUser("acc-1", "John \"J\" Smith", "j@example.com");
  // This name differs from the library's current user, so the expected argument shows that
  // %USERNAME% is filled from the library.
  harness_.Manager().SetSignedInUser("John");
  harness_.Manager().SetLanguageFilter(Language_German);
  Launch();
  // An ASSERT, because the next line takes the first element and would read past an empty list.
  ASSERT_EQ(Platform().starts.size(), 1u);
  const RecordingPlatform::Start& start = Platform().starts[0];
  EXPECT_EQ(start.executable, "bin\\game.exe");
  // The install folder as the game keeps it, then the working part.
  EXPECT_EQ(start.folder, game_->installFolder.Text() + "/bin");
  EXPECT_EQ(start.arguments,
            (std::vector<std::string>{"-lang", "de", "-again", "%LANGUAGE%", "-user", "John \"J\" Smith", "-x"}));
}

// Each row runs in its own folder and harness, so telemetry, page lines and recorded starts of one
// row cannot reach the next.
TEST_F(LaunchTest, TheChosenConfigurationAndWhatAFailureReports) {
  struct Case {
    const char* what;
    std::vector<ScriptedLibrary::LaunchRecord> configs;
    // 0 means no choice and takes the first record. Another value must equal an id, with no fall
    // back to the first: 9 fails although id 3 is listed. Ids have 64 bits, so 2^32 + 5 must not
    // match 5.
    uint32_t selected;
    bool startSucceeds;
    const char* working;  // the working part after the install folder; null when nothing is started
    const char* error;    // "" for none
  };
  // A working folder of "" or "./" ends as the install folder alone, while "sub/dir" is appended
  // after a slash.
  const std::vector<Case> cases = {
      {"first when none is selected", {Config(3, "a.exe"), Config(5, "b.exe", "./")}, 0, true, "", ""},
      {"the selected one", {Config(3, "a.exe"), Config(5, "b.exe", "./")}, 5, true, "", ""},
      {"a working folder", {Config(3, "a.exe", "sub/dir")}, 0, true, "/sub/dir", ""},
      {"an unknown selection with others listed", {Config(3, "a.exe")}, 9, true, nullptr, "rvn.error.launch"},
      {"upper bits never match", {Config((1ull << 32) | 5, "a.exe")}, 5, true, nullptr, "rvn.error.launch"},
      {"no configuration", {}, 0, true, nullptr, "rvn.error.launchConfig"},
      {"the process does not start", {Config(3, "a.exe")}, 0, false, "", "rvn.error.launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compat::TestFolder folder;
    GameHarness harness(folder.Path());
    harness.settings.is64BitSystem = true;
    harness.settings.makePlatform = [] { return std::make_unique<RecordingPlatform>(); };
    auto game = harness.AddGame(7, 71, GameObject::kInstalled, "Seven");
    game->installFolder = InstallFolder(folder / "games/Seven");
    game->selectedLaunchConfig = c.selected;
    for (const auto& config : c.configs) harness.library.AddLaunchRecord(7, config);
    auto& platform = dynamic_cast<RecordingPlatform&>(game->Platform());
    // Set before the second update, which is the one that asks the platform for the process.
    platform.startSucceeds = c.startSucceeds;
    {
      WriteLock lock(harness.Manager().Lock());
      ASSERT_TRUE(game->StartOperation(GameOperation::kLaunch, false));
      game->CurrentOperation()->Update();
      game->CurrentOperation()->Update();
    }
    std::string error = std::string(c.error);
    // Null stands for a launch that fails before the platform is asked. When the process itself
    // does not start, the call was still made, so that row has a folder to compare and an error as
    // well.
    if (c.working == nullptr) {
      EXPECT_TRUE(platform.starts.empty());
    } else {
      ASSERT_EQ(platform.starts.size(), 1u);
      EXPECT_EQ(platform.starts[0].folder, game->installFolder.Text() + c.working);
    }
    auto telemetry = harness.telemetry.Lines();
    if (error.empty()) {
      EXPECT_EQ(game->CurrentOperation()->GetState(), GameOperation::kRunning);
      EXPECT_EQ(telemetry, (std::vector<std::string>{"product game_start_success 2 7 1 4 60",
                                                     "bi launch success=1 external=0"}));
      EXPECT_TRUE(harness.page.With("error").empty());
    } else {
      // A failure before the start and a refused start send the same telemetry. Only the page's
      // error key differs, with "rvn.error.launchConfig" for an empty list of configurations.
      EXPECT_EQ(game->CurrentOperation()->GetState(), GameOperation::kFailed);
      EXPECT_EQ(telemetry, (std::vector<std::string>{"product game_start_error 2 7 1 4 60",
                                                     "bi launch success=0 external=0"}));
      EXPECT_EQ(harness.page.With("error"), std::vector<std::string>{"error 7 " + error + " 1 <> 0"});
    }
  }
}

// No configuration is selected, so the first record, whose texts are set to null below, is the one
// launched.
TEST_F(LaunchTest, AbsentTextsOfTheLibraryAreEmpty) {
  harness_.library.AddLaunchRecord(7, Config(3, ""));
  ScriptedLibrary::LaunchRecord config = Config(4, "game.exe");
  harness_.library.AddLaunchRecord(7, config);
  std::vector<LaunchConfigSpecification*> configs;
  ASSERT_TRUE(game_->GetLaunchConfigs(Platform_Windows, Architecture_64bit, configs));
  // The scripted records carry real texts; null ones are the library's right.
  configs[0]->exe_path = nullptr;
  configs[0]->working_dir = nullptr;
  configs[0]->launch_args = nullptr;
  Launch();
  ASSERT_EQ(Platform().starts.size(), 1u);
  // An empty executable is not refused beforehand; it reaches the platform as an empty text.
  EXPECT_EQ(Platform().starts[0].executable, "");
  EXPECT_EQ(Platform().starts[0].folder, game_->installFolder.Text());
  EXPECT_TRUE(Platform().starts[0].arguments.empty());
}

TEST_F(LaunchTest, A64BitGameOnA32BitSystemIsRefused) {
  harness_.library.AddLaunchRecord(7, Config(3, "game.exe"));
  GameHarness& harness = harness_;
  harness.settings.is64BitSystem = false;
  // Drops the manager from SetUp, so that the one used by AddGame takes up the 32-bit setting.
  harness.manager.reset();
  game_ = harness.AddGame(7, 71, GameObject::kInstalled, "Seven");
  // Set after the game was added again, because the new game has a new platform object.
  Platform().wide = true;
  Launch();
  EXPECT_TRUE(Platform().starts.empty());
  EXPECT_EQ(game_->CurrentOperation()->GetState(), GameOperation::kFailed);
  // This refusal sends one line only; the other launch failures send a "bi launch" line as well.
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"product game_incompatible 1 7 1 4 60"});
  EXPECT_TRUE(harness_.page.Has("error 7 rvn.error.gameIncompatible 1 <> 0"));
}

// Goes through an install that stays in place, then a download that gives way, and then the first
// update of the external launch.
TEST_F(LaunchTest, AnExternalStartReplacesADownloadButNotAnInstall) {
  harness_.library.AddLaunchRecord(7, Config(3, "bin/game.exe"));
  const std::string program = folder_ / "games/Seven/bin/game.exe";
  ProcessPathEntry entry;
  entry.processId = 4242;
  entry.imagePath = program;
  entry.pathHash = HashLauncherProcessPath(program);
  ProcessPathEntry other = entry;
  other.processId = 4141;
  other.imagePath = folder_ / "games/SEVEN/bin/game.exe";  // the same hash, another program
  other.pathHash = HashLauncherProcessPath(other.imagePath);
  // The wrong program comes first, so a search that trusted the hash alone would open 4141 instead
  // of 4242.
  ProcessPathList list = {other, entry};
  auto platform = harness_.Manager().DepotPlatform();
  auto architecture = harness_.Manager().Architecture();

  // An install cannot abort: the process is watched, but no launch begins.
  {
    WriteLock lock(harness_.Manager().Lock());
    ASSERT_TRUE(game_->StartOperation(GameOperation::kInstall, false));
    game_->CurrentOperation()->Update();
    game_->OnProcessesStarted(list, architecture, platform);
  }
  EXPECT_EQ(Platform().opened, std::vector<uint32_t>{4242});
  EXPECT_EQ(game_->CurrentOperation()->GetType(), GameOperation::kInstall);
  // The install must be over before a download can begin: its library task is completed, and after
  // two updates no operation is left.
  harness_.library.Complete(harness_.library.WaitForTask(ERVNTaskType_InstallBranch), EProductErrorCode_Success);
  harness_.Update(*game_);
  harness_.Update(*game_);
  EXPECT_EQ(game_->CurrentOperation(), nullptr);

  // A download aborts and gives way.
  game_->installKind.store(GameObject::kInstalled);
  // Cleared so that the later search for "finished" sees only what the download sent.
  harness_.page.Clear();
  {
    WriteLock lock(harness_.Manager().Lock());
    ASSERT_TRUE(game_->StartOperation(GameOperation::kDownload, false));
    game_->CurrentOperation()->Update();
    ASSERT_EQ(game_->CurrentOperation()->GetState(), GameOperation::kRunning);
    // Set beforehand so the test can see that the external start clears it.
    game_->skipLaunchCheck.store(true);
    game_->OnProcessesStarted(list, architecture, platform);
  }
  ASSERT_EQ(game_->CurrentOperation()->GetType(), GameOperation::kLaunch);
  EXPECT_FALSE(game_->skipLaunchCheck.load());
  // The aborted download makes way silently, without a finished message to the page.
  EXPECT_TRUE(harness_.page.With("finished").empty());
  EXPECT_EQ(game_->GetStateName(), "running");

  // Its first update counts it as running at once.
  harness_.telemetry.Clear();
  harness_.now.store(2000000);
  // No CreateProcess call happens for an external start, so the flag it would set is set by hand.
  Platform().processRunning = true;
  harness_.Update(*game_);
  EXPECT_EQ(game_->CurrentOperation()->GetState(), GameOperation::kRunning);
  // The start time is the clock at this first update, not the moment the process was noticed.
  EXPECT_EQ(game_->startTime, 2000000);
  EXPECT_EQ(Telemetry(), (std::vector<std::string>{"product game_start_external 3 7 3 4 60",
                                                   "bi launch success=1 external=1"}));
}

// The real platform: a compiled program copied into the install folder.
class RealGameTest : public LaunchTest {
 protected:
  // Replaces the base SetUp instead of extending it, because the real platform's factory has to be
  // in place before the game is added.
  void SetUp() override {
    harness_.settings.makePlatform = [] { return std::make_unique<GamePlatformInterface_Win>(); };
    game_ = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    game_->installFolder = InstallFolder(folder_ / "games/Seven");
    // An ASSERT inside CopyProgram only leaves that function; this wrapper makes its failure end
    // SetUp too.
    ASSERT_NO_FATAL_FAILURE(CopyProgram(QUORIN_TEST_CHILD, folder_ / "games/Seven/bin/game"));
  }
  static void CopyProgram(const std::string& from, const std::string& to) {
    std::string bytes;
    ASSERT_TRUE(compat::ReadTextFile(from, bytes));
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    // The unnamed stream closes at the end of the statement, so the bytes are written out and no
    // writer is left when the program is run. Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(to, std::ios::binary) << bytes;
    // A newly written file has no execute permission, and the start would fail without it.
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  }
  std::string LogText() { return compat::ReadAll(log_); }
  std::string log_ = folder_ / "launcher.log";
};

// The child writes its working folder and its last argument to the report, which shows that the
// folder was applied and that "Jo Smith" arrived as one argument.
TEST_F(RealGameTest, AStartedGameIsWatchedUntilItExitsAndItsPlayTimeIsLogged) {
  // Set before the launch, so the exit and play time lines go to a file this test can read.
  Logger::SetDefaultLogFilePath(log_.c_str());
  const std::string report = folder_ / "report";
  // The report path is quoted so that it stays one argument even if the test folder's path has a
  // space.
  harness_.library.AddLaunchRecord(7, Config(3, "game", "bin", "\"" + report + "\" 300 0 %USERNAME%"));
  harness_.library.SetCurrentUser("acc-1", "Jo Smith", "j@example.com");
  harness_.Manager().SetSignedInUser("Jo Smith");
  harness_.now.store(5000);
  {
    WriteLock lock(harness_.Manager().Lock());
    ASSERT_TRUE(game_->StartOperation(GameOperation::kLaunch, false));
  }
  auto& platform = dynamic_cast<GamePlatformInterface_Win&>(game_->Platform());
  ASSERT_TRUE(harness_.TickUntil([&] { return platform.TrackedProcessId() != 0; }));
  EXPECT_TRUE(harness_.Manager().IsGameRunning());
  // Moved only once the process is tracked, so the start counts from 5000. The difference of 3725
  // seconds is the 1 hour, 2 minutes and 5 seconds expected in the log.
  harness_.now.store(5000 + 3725);
  ASSERT_TRUE(harness_.TickUntil([&] { return game_->CurrentOperation() == nullptr; }, 5000));

  EXPECT_TRUE(harness_.page.Has("finished 7 running 1 {}"));
  EXPECT_EQ(game_->GetStateName(), "ready");
  std::string written;
  ASSERT_TRUE(compat::ReadTextFile(report, written));
  EXPECT_EQ(written, folder_ / "games/Seven/bin" + "\nJo Smith\n");
  auto telemetry = Telemetry();
  EXPECT_NE(std::find(telemetry.begin(), telemetry.end(), "product game_stop 2 7 1 4 60"), telemetry.end());
  std::string log = LogText();
  Logger::SetDefaultLogFilePath("");
  EXPECT_NE(log.find("Exit Product Seven"), std::string::npos) << log;
  EXPECT_NE(log.find("Time Played: 1 hours 2 minutes 5 seconds."), std::string::npos) << log;
}

TEST_F(RealGameTest, AGameStartedOutsideIsNoticedThroughTheProcessEvents) {
  harness_.library.AddLaunchRecord(7, Config(3, "bin/game"));
  // Shortens the watch interval to 20 milliseconds. The factory set in SetUp already served the
  // first game, so the manager is reset and the game added again below.
  harness_.settings.makePlatform = [] {
    auto platform = std::make_unique<GamePlatformInterface_Win>();
    platform->SetWatchInterval(std::chrono::milliseconds(20));
    return platform;
  };
  harness_.manager.reset();
  game_ = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
  game_->installFolder = InstallFolder(folder_ / "games/Seven");
  // The first ticks list what already runs, start the watch and check for updates.
  harness_.AnswerInformationTasks();
  // The start-up work must be finished before the child starts; otherwise the child could be found
  // in the first listing instead of through an event.
  ASSERT_TRUE(harness_.TickUntil([&] { return game_->CurrentOperation() == nullptr; }));

  std::string program = folder_ / "games/Seven/bin/game";
  // The list starts with the program's own path and ends with a null pointer, as posix_spawn
  // requires.
  const char* argv[] = {program.c_str(), "-", "600", "0", nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number itself, so 0 is the only success.
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  ASSERT_TRUE(harness_.TickUntil(
      [&] {
        // Moves the test clock on at each poll, so that work waiting for a later time comes due.
        harness_.now.fetch_add(1);
        GameOperation* operation = game_->CurrentOperation();
        return operation != nullptr && operation->GetType() == GameOperation::kLaunch;
      },
      3000));
  // Confirms that the launch follows this very child and not just some process.
  EXPECT_EQ(dynamic_cast<GamePlatformInterface_Win&>(game_->Platform()).TrackedProcessId(),
            static_cast<uint32_t>(child));
  int status = 0;
  // The test is the child's parent and has to collect it; until then an exited child stays in the
  // process table as a zombie.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(harness_.TickUntil([&] { return game_->CurrentOperation() == nullptr; }, 3000));
  EXPECT_TRUE(harness_.page.Has("finished 7 running 1 {}"));
  auto telemetry = Telemetry();
  EXPECT_NE(std::find(telemetry.begin(), telemetry.end(), "product game_start_external 3 7 3 4 60"),
            telemetry.end());
}

}  // namespace
