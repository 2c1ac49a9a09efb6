/*
 * Follows a game's dependencies from the list of what is missing, through the download of the
 * installers, to the helper that runs them, along with the other set-up steps sent to the helper:
 * install entry, firewall rule and registry import. Most tests replace the helper with a recorder
 * and compare the exact command texts; two start the real helper program and look at the files and
 * registry values it leaves. Registry, program folder and user folder all lie in a test folder.
 * The operation tests at the end complete each download by hand and call Update themselves, so
 * every state between two steps can be checked.
 */
#include "games/DependenciesOperation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <utility>

#include "games/GameObject.h"
#include "games/GamePlatformInterface_Win.h"
#include "os/Elevation.h"
#include "games/HelperCommands.h"
#include "games/testing/GameTestSupport.h"
#include "os/RegistryStore.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;

// The helper's end of the pipe: records the commands, answers from a script.
class RecordingHelper : public NullPlatform {
 public:
  // A refused command is not recorded, so commands holds only what the helper accepted.
  bool SendHelperCommand(const std::string& text) override {
    if (refuseSends) return false;
    commands.push_back(text);
    return true;
  }
  bool ReadHelperReply(std::string& reply) override {
    reply.clear();
    // An empty queue and an empty entry both mean no reply, but the empty entry is used up. With
    // {nullopt, "installed"} the first read fails and the second gives "installed".
    if (replies.empty() || !replies.front()) {
      if (!replies.empty()) replies.pop_front();
      return false;
    }
    reply = *replies.front();
    replies.pop_front();
    return true;
  }
  std::vector<std::string> commands;
  std::deque<std::optional<std::string>> replies;
  bool refuseSends = false;
};

class DependenciesTest : public ::testing::Test {
 protected:
  DependenciesTest() : harness_(folder_.Path()) {}
  void SetUp() override {
    // The 7 ties everything together: the library's dependencies and launch records are added
    // under it, and it appears in the page lines and in the name of the registry file.
    game_ = harness_.AddGame(7, 71, GameObject::kInstalled, "Seven");
    game_->installFolder = InstallFolder(folder_ / "games/Seven");
  }
  // An installer file as the download leaves it; fetched, the game keeps its
  // digest as the dependency operation does.
  std::string Installer(const std::string& name, mode_t mode = 0700, bool fetched = true) {
    std::string path = game_->GetDependenciesFolder() + "/" + name;
    std::filesystem::create_directories(game_->GetDependenciesFolder());
    std::ofstream(path, std::ios::binary) << "#!installer";
    // The mode is set after writing, because a newly created file gets its mode from the process's
    // umask, and the tests depend on exact bits.
    chmod(path.c_str(), mode);
    // Recorded last, since the digest is taken from the bytes on disk.
    if (fetched) game_->RecordInstallerDigest(Link(name));
    return path;
  }
  static DependencySpecification Link(const std::string& name) {
    DependencySpecification dependency;
    std::snprintf(dependency.installer_link, sizeof(dependency.installer_link), "https://cdn/%s", name.c_str());
    return dependency;
  }
  void MarkInstalled(const std::string& name, const std::string& status) {
    compat::RegistryValue value;
    value.type = compat::kRegSz;
    value.data.assign(status.begin(), status.end());
    // A registry string is stored with its closing zero, so the zero is part of the data.
    value.data.push_back(0);
    ASSERT_TRUE(compat::RegistryStore::SetValue(compat::RegistryHive::LocalMachine,
                                                "Software\\Tarrow Studios\\Quorin\\Installer\\" + name, "Status",
                                                value));
  }
  std::vector<DependencySpecification> Missing() {
    std::vector<DependencySpecification> missing;
    game_->GetMissingDependencies(missing, Platform_Windows, Architecture_64bit);
    return missing;
  }
  static std::string Read(const std::string& path) { return compat::ReadAll(path); }
  static std::vector<std::string> Names(const std::vector<DependencySpecification>& list) {
    std::vector<std::string> names;
    for (const auto& dependency : list) names.push_back(dependency.name);
    return names;
  }

  compat::TestFolder folder_;
  // Declared between the folder and the harness on purpose: members are built in this order, so
  // the variable already points into the test folder when the harness is made, and it outlasts the
  // harness at the end.
  compat::ScopedEnvironment registry_{"QUORIN_REGISTRY_ROOT", folder_ / "registry"};
  GameHarness harness_;
  std::shared_ptr<GameObject> game_;
  RecordingHelper helper_;
};

TEST_F(DependenciesTest, MissingDependenciesAndTheirInstallerFiles) {
  harness_.library.AddDependency(7, 1, "Runtime", "https://cdn/x/runtime_setup.bin", "/quiet");
  harness_.library.AddDependency(7, 2, "Redist", "redist.bin", "");
  harness_.library.AddDependency(7, 3, "Done", "https://cdn/done.bin", "");
  harness_.library.AddDependency(7, 4, "Half", "https://cdn\\half.bin", "");
  // Only the status "Installed" takes a dependency off the list; "Installing", as an interrupted
  // run might leave it, keeps it there.
  MarkInstalled("Done", "Installed");
  MarkInstalled("Half", "Installing");
  auto missing = Missing();
  EXPECT_EQ(Names(missing), (std::vector<std::string>{"Runtime", "Redist", "Half"}));
  EXPECT_EQ(game_->GetDependenciesFolder(), folder_ / "program/dependencies");
  // The file name is what follows the last slash of either kind, so a longer path, a bare name and
  // a backslash all lead into the same folder.
  EXPECT_EQ(game_->GetInstallerPath(missing[0]), folder_ / "program/dependencies/runtime_setup.bin");
  EXPECT_EQ(game_->GetInstallerPath(missing[1]), folder_ / "program/dependencies/redist.bin");
  EXPECT_EQ(game_->GetInstallerPath(missing[2]), folder_ / "program/dependencies/half.bin");

  // An empty list has no installers to run and so answers false, not true.
  EXPECT_FALSE(game_->AreInstallersPresent({}));
  EXPECT_FALSE(game_->AreInstallersPresent(missing));
  Installer("runtime_setup.bin");
  Installer("redist.bin");
  // Two of three files are there, and one absent file is enough for false.
  EXPECT_FALSE(game_->AreInstallersPresent(missing));
  Installer("half.bin", 0700, false);
  // A file whose fetch gave no digest counts as not there: it is fetched again.
  EXPECT_FALSE(game_->AreInstallersPresent(missing));
  Installer("half.bin");
  EXPECT_TRUE(game_->AreInstallersPresent(missing));

  // A link whose last part leaves the folder names no installer.
  DependencySpecification hostile;
  std::snprintf(hostile.installer_link, sizeof(hostile.installer_link), "https://cdn/..");
  // The last part is "..", which would name the parent folder, so the path comes back empty.
  EXPECT_EQ(game_->GetInstallerPath(hostile), "");
  EXPECT_FALSE(game_->AreInstallersPresent({hostile}));
  MarkInstalled("Runtime", "Installed");
  MarkInstalled("Redist", "Installed");
  MarkInstalled("Half", "Installed");
  EXPECT_TRUE(Missing().empty());
}

TEST_F(DependenciesTest, TheHelpersRepliesDecideWhatHappensToEachInstaller) {
  // goesOn is both the result of InstallDependencies and whether the second installer is tried;
  // installerKept says whether the first file survives. "rebooting" is the odd case, as it goes on
  // but keeps the file.
  struct Case {
    std::optional<std::string> reply;
    bool goesOn;
    bool installerKept;
  };
  const Case cases[] = {
      {"installed", true, false}, {"alreadyinstalled", true, false}, {"failed", false, true},
      {"rebooting", true, true},  {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<none>"));
    harness_.page.Clear();
    RecordingHelper helper;
    // The second reply is "installed" in every case, so any difference between cases comes from
    // the first one.
    helper.replies = {c.reply, std::string("installed")};
    DependencySpecification first, second;
    first.id = 1;
    std::snprintf(first.name, sizeof(first.name), "Runtime (x64)");
    std::snprintf(first.installer_link, sizeof(first.installer_link), "https://cdn/a.bin");
    std::snprintf(first.cmdline_args, sizeof(first.cmdline_args), "/quiet /norestart");
    second.id = 2;
    std::snprintf(second.name, sizeof(second.name), "Redist");
    std::snprintf(second.installer_link, sizeof(second.installer_link), "b.bin");
    // Both files are written anew for each case, because the case before may have removed them.
    std::string a = Installer("a.bin");
    std::string b = Installer("b.bin");
    EXPECT_EQ(game_->InstallDependencies({first, second}, helper), c.goesOn);
    // The flag must be set again on every way out, after a failure too, or the launcher-update
    // window would keep its apply button off.
    EXPECT_TRUE(InstallersIdle().load());
    ASSERT_GE(helper.commands.size(), 1u);
    // Only the start is compared here; the name, the digest and the arguments that follow are
    // checked in the first-launch test.
    EXPECT_EQ(helper.commands[0].rfind("-runprog \"" + a + "\"", 0), 0u) << helper.commands[0];
    EXPECT_EQ(helper.commands.size(), c.goesOn ? 2u : 1u);
    EXPECT_EQ(std::filesystem::exists(a), c.installerKept);
    EXPECT_EQ(std::filesystem::exists(b), !c.goesOn);
    // A failed installer gets its end line as well, so the page is never left showing one as
    // running. "1/2" is the position in the list and its length.
    std::vector<std::string> page = {"dependency 7 1 Runtime (x64) 1/2", "dependency end 7 1"};
    if (c.goesOn) page.insert(page.end(), {"dependency 7 2 Redist 2/2", "dependency end 7 2"});
    EXPECT_EQ(harness_.page.With("dependency"), page);
  }
}

TEST_F(DependenciesTest, AnInstallerAnotherUserCouldHaveReplacedIsNeverRun) {
  DependencySpecification dependency;
  dependency.id = 1;
  std::snprintf(dependency.name, sizeof(dependency.name), "Runtime");
  std::snprintf(dependency.installer_link, sizeof(dependency.installer_link), "https://cdn/open.bin");
  // The digest is recorded and matches, so the write permission for group and others is the only
  // ground for refusing this file.
  std::string open = Installer("open.bin", 0777);
  helper_.replies = {std::string("installed")};
  EXPECT_FALSE(game_->InstallDependencies({dependency}, helper_));
  EXPECT_TRUE(helper_.commands.empty());
  EXPECT_TRUE(std::filesystem::exists(open));
  // Nor one reached through a link, nor a missing one.
  std::filesystem::remove(open);
  std::string target = Installer("real.bin");
  // The target has mode 0700 and the same bytes, so neither mode nor content explains the refusal;
  // the link itself does.
  std::filesystem::create_symlink(target, open);
  EXPECT_FALSE(game_->InstallDependencies({dependency}, helper_));
  std::filesystem::remove(open);
  EXPECT_FALSE(game_->InstallDependencies({dependency}, helper_));
  // Nor one without the digest of its fetch.
  Installer("open.bin", 0700, false);
  // Writing the file without recording does not remove the digest kept for this name at the top of
  // the test, so it is dropped explicitly.
  game_->ForgetInstallerDigest(dependency);
  EXPECT_FALSE(game_->InstallDependencies({dependency}, helper_));
  EXPECT_TRUE(helper_.commands.empty());
  // Having nothing to install is a success, so a game without dependencies can go on to launch.
  EXPECT_TRUE(game_->InstallDependencies({}, helper_));
}

TEST_F(DependenciesTest, TheInstallEntryAndTheFirewallStep) {
  harness_.library.AddProduct(7, "Seven", 71);
  EXPECT_TRUE(game_->RunInstallSetup(helper_, false));
  EXPECT_TRUE(game_->setupDone);
  // The game has no firewall program yet, so this step counts as done without a command, and the
  // only one sent is the install entry.
  EXPECT_TRUE(game_->firewallDone);
  ASSERT_EQ(helper_.commands.size(), 1u);
  std::string expected;
  ASSERT_TRUE(BuildHelperInstallCommand("Seven", 7, game_->installFolder.Text(), folder_ / "program/QuorinLauncher",
                                        "", "", expected));
  EXPECT_EQ(helper_.commands[0], expected);
  // Done once: nothing more is sent.
  EXPECT_TRUE(game_->RunInstallSetup(helper_, false));
  EXPECT_EQ(helper_.commands.size(), 1u);

  game_->firewallProgram = "/srv/Seven/game";
  game_->firewallRuleName = "Seven";
  helper_.commands.clear();
  EXPECT_TRUE(game_->RunInstallSetup(helper_, true));
  // Removal clears both flags, so a later launch sends both steps again.
  EXPECT_FALSE(game_->setupDone);
  EXPECT_FALSE(game_->firewallDone);
  // The install entry goes first. The program path is sent with backslashes: "/srv/Seven/game"
  // becomes "\srv\Seven\game".
  EXPECT_EQ(helper_.commands,
            (std::vector<std::string>{"-uninstall \"Seven\"", "-remfwprog \"Seven\" \"\\srv\\Seven\\game\""}));

  // A send that fails stops the install direction, not the removal.
  helper_.refuseSends = true;
  EXPECT_FALSE(game_->RunInstallSetup(helper_, false));
  EXPECT_FALSE(game_->setupDone);
  // The helper still refuses, but a removal reports success all the same, so an uninstall is not
  // held up by it.
  EXPECT_TRUE(game_->RunInstallSetup(helper_, true));
  // With the install entry marked as done by hand, the firewall step is the only one left to send,
  // so the false below comes from that step.
  game_->setupDone = true;
  EXPECT_FALSE(game_->RunInstallSetup(helper_, false));
  EXPECT_TRUE(game_->firewallDone);
}

TEST_F(DependenciesTest, RegistryImportsOfTheLaunchConfigurations) {
  auto config = [](uint64_t id, std::optional<std::string> registry) {
    ScriptedLibrary::LaunchRecord c;
    c.id = id;
    c.exePath = "game";
    c.registry = std::move(registry);
    return c;
  };
  // The text holds a placeholder inside a quoted value and a number value, so the test shows that
  // the first is filled in and the second passes unchanged.
  const std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Seven]\r\n\"Path\"=\"%INSTALLDIR%\"\r\n\"Mode\"=dword:1";
  harness_.library.AddLaunchRecord(7, config(3, text));
  harness_.library.AddLaunchRecord(7, config(4, std::nullopt));
  harness_.library.AddLaunchRecord(7, config(5, "\"Other\"=\"1\""));
  game_->installFolder = InstallFolder("/srv/games/Seven");
  const std::string file = folder_ / "user/registry-import/temp_7.reg";
  auto arch = Architecture_64bit;
  auto platform = Platform_Windows;

  // No selection: every configuration's text, and 0 once for each.
  EXPECT_TRUE(game_->ImportRegistryFiles(helper_, arch, platform, false));
  // Three records give three zeros but only two commands, because record 4 has no registry text to
  // import.
  EXPECT_EQ(game_->setupLaunchConfigs, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(helper_.commands, (std::vector<std::string>{"-importreg \"" + file + "\" 0",
                                                        "-importreg \"" + file + "\" 0"}));
  // Every import uses the same file, so what remains is the text of the last one, record 5. The
  // helper must therefore be done with the file before the next text is written.
  EXPECT_EQ(Read(file), "\"Other\"=\"1\"");
  struct stat info {};
  ASSERT_EQ(stat((folder_ / "user/registry-import").c_str(), &info), 0);
  // The helper imports whatever this file says, so folder and file must be closed to other users.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Done: nothing again.
  EXPECT_TRUE(game_->IsSetupDoneForLaunchConfig());
  EXPECT_TRUE(game_->ImportRegistryFiles(helper_, arch, platform, false));
  EXPECT_EQ(helper_.commands.size(), 2u);

  // A selection imports that one only.
  game_->selectedLaunchConfig = 3;
  EXPECT_FALSE(game_->IsSetupDoneForLaunchConfig());
  helper_.commands.clear();
  EXPECT_TRUE(game_->ImportRegistryFiles(helper_, arch, platform, false));
  EXPECT_EQ(helper_.commands.size(), 1u);
  // Backslash is the escape character in a .reg file, so each separator is doubled:
  // "/srv/games/Seven" is written as "\\srv\\games\\Seven".
  EXPECT_EQ(Read(file),
            "[HKEY_LOCAL_MACHINE\\Software\\Seven]\r\n\"Path\"=\"\\\\srv\\\\games\\\\Seven\"\r\n\"Mode\"=dword:1");
  // The selected record's number is added behind the zeros of the earlier import, so the list
  // keeps both kinds of entry.
  EXPECT_EQ(game_->setupLaunchConfigs, (std::vector<uint32_t>{0, 0, 0, 3}));

  // Removal: every value becomes a deletion, for every configuration, and the list empties.
  helper_.commands.clear();
  EXPECT_TRUE(game_->ImportRegistryFiles(helper_, arch, platform, true));
  // Record 3 is still selected, but a removal ignores the selection and covers both records that
  // have text. The closing 1 in the command marks a removal, where an import has 0.
  EXPECT_EQ(helper_.commands.size(), 2u);
  EXPECT_EQ(helper_.commands[0], "-importreg \"" + file + "\" 1");
  EXPECT_TRUE(game_->setupLaunchConfigs.empty());

  // A folder name that could end the quoted value is refused before any text.
  game_->installFolder = InstallFolder("/srv/x\"\r\n[HKEY_LOCAL_MACHINE\\Evil]");
  helper_.commands.clear();
  EXPECT_FALSE(game_->ImportRegistryFiles(helper_, arch, platform, false));
  EXPECT_TRUE(helper_.commands.empty());
}

TEST_F(DependenciesTest, TheRealHelperRunsTheInstallers) {
  // The test folder also serves as XDG_RUNTIME_DIR, which has to belong to the user alone with
  // mode 0700.
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0700), 0);
  compat::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder_.Path());
  compat::RecordingElevation elevation(compat::RecordingElevation::Mode::Run);
  GamePlatformInterface_Win helper(&elevation);
  helper.SetHelperTimeouts(5000, 5000);
  std::string program = QUORIN_HELPER_PROGRAM;
  // Cuts the file name off, so "/a/b/helper" leaves "/a/b"; the interface is given the folder and
  // the program's name separately.
  helper.SetProgramFolder(program.substr(0, program.find_last_of('/')));
  ASSERT_TRUE(helper.CreateHelperPipe(""));
  ASSERT_TRUE(helper.RunElevated(kHelperProgramFile, HelperCommandLine(helper.GetHelperPipeName(), "")));

  auto installer = [&](uint64_t id, const std::string& file, const std::string& exitCode) {
    const std::string bytes = compat::ReadAll(QUORIN_TEST_CHILD);
    std::string path = Installer(file);
    // Puts a program that can really run in place of the dummy text, which makes the digest taken
    // inside Installer out of date; it is recorded again below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), 0700);
    DependencySpecification dependency;
    dependency.id = id;
    std::snprintf(dependency.name, sizeof(dependency.name), "Dependency %llu", static_cast<unsigned long long>(id));
    std::snprintf(dependency.installer_link, sizeof(dependency.installer_link), "https://cdn/%s", file.c_str());
    // The last argument is the exit code the program ends with, which is how one installer is made
    // to succeed with 0 and another to fail with 3.
    std::snprintf(dependency.cmdline_args, sizeof(dependency.cmdline_args), "- 0 %s", exitCode.c_str());
    game_->RecordInstallerDigest(dependency);  // as its fetch leaves it
    return std::make_pair(dependency, path);
  };
  auto [good, goodPath] = installer(1, "good.bin", "0");
  auto [bad, badPath] = installer(2, "bad.bin", "3");
  auto [later, laterPath] = installer(3, "later.bin", "0");
  EXPECT_FALSE(game_->InstallDependencies({good, bad, later}, helper));
  EXPECT_FALSE(std::filesystem::exists(goodPath));  // "installed": removed
  EXPECT_TRUE(std::filesystem::exists(badPath));    // "failed": kept, and the rest not tried
  EXPECT_TRUE(std::filesystem::exists(laterPath));
  // Two end lines for three dependencies: the failure of the second stops the run before the third
  // is announced.
  EXPECT_EQ(harness_.page.With("dependency end"),
            (std::vector<std::string>{"dependency end 7 1", "dependency end 7 2"}));

  std::string reply;
  ASSERT_TRUE(helper.SendHelperCommand(kHelperKillCommand));
  // The reply is read so that the helper has answered before the pipe is closed; its text does not
  // matter here.
  helper.ReadHelperReply(reply);
  EXPECT_TRUE(helper.CloseHelperPipe());
}

// What the game manager's own helper pipe saw, shared by the platform
// interfaces the manager makes.
struct HelperLog {
  int starts = 0;
  bool refuse = false;
  std::vector<std::string> commands;
};

// The manager makes and drops these objects as it needs them, so what they saw is kept in a shared
// log that outlives each one.
class LoggedHelperPlatform : public NullPlatform {
 public:
  explicit LoggedHelperPlatform(std::shared_ptr<HelperLog> log) : log_(std::move(log)) {}
  bool CreateHelperPipe(const std::string&) override { return true; }
  bool RunElevated(const std::string&, const std::vector<std::string>&) override {
    // Counted before the answer, so a refused start shows up in starts too.
    ++log_->starts;
    return !log_->refuse;
  }
  bool SendHelperCommand(const std::string& text) override {
    log_->commands.push_back(text);
    return true;
  }
  bool ReadHelperReply(std::string& reply) override {
    // The answer depends on the last command sent, so a read must follow at least one send: back()
    // has no meaning on an empty list.
    reply = log_->commands.back().rfind("-runprog", 0) == 0 ? "installed" : "killed";
    return true;
  }

 private:
  std::shared_ptr<HelperLog> log_;
};

// Launching and uninstalling through the game manager: its set-up steps reach
// the helper once, and a game whose set-up is done launches without it.
class GameManagerSetupTest : public DependenciesTest {
 protected:
  void SetUp() override {
    // The capture copies the shared pointer, so every platform made later writes to the log the
    // test reads.
    harness_.settings.makePlatform = [log = log_] { return std::make_unique<LoggedHelperPlatform>(log); };
    DependenciesTest::SetUp();
    harness_.library.SetEntitled(7, true);
    ScriptedLibrary::LaunchRecord config;
    config.id = 3;
    config.exePath = "game";
    config.registry = "[HKEY_LOCAL_MACHINE\\Software\\Seven]\r\n\"Path\"=\"%INSTALLDIR%\"\r\n";
    harness_.library.AddLaunchRecord(7, config);
  }
  // Launches and says whether the launch was requested.
  bool Launch() {
    // Cleared first, or the kLaunch left by an earlier launch would make a failed one look
    // successful.
    game_->requestedOperation = GameOperation::kNone;
    harness_.Manager().LaunchGame(7, 0);
    return game_->requestedOperation == GameOperation::kLaunch;
  }
  std::vector<std::string> Keywords() const {
    std::vector<std::string> keywords;
    // "-kill" has no space, so find gives npos and substr returns the whole command.
    for (const std::string& command : log_->commands) keywords.push_back(command.substr(0, command.find(' ')));
    return keywords;
  }

  std::shared_ptr<HelperLog> log_ = std::make_shared<HelperLog>();
};

TEST_F(GameManagerSetupTest, TheFirstLaunchSetsTheGameUpAndLaterOnesNeedNoHelper) {
  harness_.library.AddDependency(7, 1, "Runtime", "https://cdn/runtime.bin", "/quiet");
  std::string installer = Installer("runtime.bin");
  // Taken before the launch, which deletes the file. A SHA-256 digest has 32 bytes, hence 64 hex
  // digits.
  const std::string digest = FileSha256Hex(installer);
  ASSERT_EQ(digest.size(), 64u);
  ASSERT_TRUE(Launch());
  EXPECT_EQ(log_->starts, 1);
  // One helper start serves all the steps, in this order: the install entry, then the installers,
  // then the registry text, and last the command that ends the helper.
  EXPECT_EQ(Keywords(), (std::vector<std::string>{"-install", "-runprog", "-importreg", "-kill"}));
  EXPECT_EQ(log_->commands[1], "-runprog \"" + installer + "\" \"Runtime\" \"" + digest + "\" /quiet");
  EXPECT_EQ(game_->GetInstallerDigest(Link("runtime.bin")), "");  // installed: forgotten with the file
  EXPECT_TRUE(game_->setupDone);
  EXPECT_TRUE(game_->IsSetupDoneForLaunchConfig());
  EXPECT_FALSE(std::filesystem::exists(installer));
  EXPECT_TRUE(harness_.Manager().IsDirty());

  // Done, and the still missing dependency has no installer to run: no helper.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Launch());
  EXPECT_EQ(log_->starts, 1);
  // Still the four commands of the first launch, so the two later ones sent nothing.
  EXPECT_EQ(log_->commands.size(), 4u);
  // A downloaded installer brings it back for that installer only.
  Installer("runtime.bin");
  EXPECT_TRUE(Launch());
  EXPECT_EQ(log_->starts, 2);
  // The second start adds only "-runprog" and "-kill"; the install entry and the registry import
  // are not repeated.
  EXPECT_EQ(Keywords(), (std::vector<std::string>{"-install", "-runprog", "-importreg", "-kill", "-runprog", "-kill"}));
}

TEST_F(GameManagerSetupTest, AnUninstallRemovesTheSetUpOnlyWhileTheHelperRuns) {
  ASSERT_TRUE(Launch());
  log_->commands.clear();
  log_->refuse = true;
  harness_.Manager().UninstallGame(7);
  // Still the value of the launch above: the uninstall gave up when the helper did not start, and
  // changed nothing on the game.
  EXPECT_EQ(game_->requestedOperation, GameOperation::kLaunch);
  EXPECT_TRUE(game_->setupDone);
  EXPECT_TRUE(log_->commands.empty());

  log_->refuse = false;
  harness_.Manager().UninstallGame(7);
  EXPECT_EQ(game_->requestedOperation, GameOperation::kUninstall);
  // The install entry is removed first and the registry values after it, within one helper run
  // that the last command ends.
  EXPECT_EQ(log_->commands,
            (std::vector<std::string>{"-uninstall \"Seven\"",
                                      "-importreg \"" + (folder_ / "user/registry-import/temp_7.reg") + "\" 1",
                                      "-kill"}));
  EXPECT_FALSE(game_->setupDone);
  EXPECT_FALSE(game_->IsSetupDoneForLaunchConfig());
  // A launch before the uninstall has run sets it up again.
  log_->commands.clear();
  ASSERT_TRUE(Launch());
  EXPECT_EQ(Keywords(), (std::vector<std::string>{"-install", "-importreg", "-kill"}));
}

TEST_F(GameManagerSetupTest, TheRealHelperSetsTheGameUpAndRemovesItAgain) {
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0700), 0);
  compat::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder_.Path());
  compat::RecordingElevation elevation(compat::RecordingElevation::Mode::Run);
  // A manager of its own whose interface starts the real helper.
  std::filesystem::create_directories(folder_ / "real");
  GameHarness harness(folder_ / "real");
  bool first = true;
  harness.settings.makePlatform = [&]() -> std::unique_ptr<GamePlatformInterface> {
    // exchange returns the old value and stores false, so the first platform the manager asks for
    // gets the real helper and any later one does nothing.
    if (!std::exchange(first, false)) return std::make_unique<NullPlatform>();
    auto helper = std::make_unique<GamePlatformInterface_Win>(&elevation);
    helper->SetHelperTimeouts(5000, 5000);
    std::string program = QUORIN_HELPER_PROGRAM;
    helper->SetProgramFolder(program.substr(0, program.find_last_of('/')));
    return helper;
  };
  std::shared_ptr<GameObject> game = harness.AddGame(7, 71, GameObject::kInstalled, "Seven");
  harness.library.SetEntitled(7, true);
  ScriptedLibrary::LaunchRecord config;
  config.id = 3;
  config.exePath = "game";
  config.registry = "[HKEY_LOCAL_MACHINE\\Software\\Seven]\r\n\"Path\"=\"%INSTALLDIR%\"\r\n";
  harness.library.AddLaunchRecord(7, config);
  game->installFolder = InstallFolder(folder_ / "games/Seven");
  auto text = [](compat::RegistryHive hive, const std::string& key, const std::string& name) {
    compat::RegistryValue value;
    // Covers an absent value as well as one with no data, for which the end() - 1 below would
    // point before the beginning.
    if (!compat::RegistryStore::GetValue(hive, key, name, value) || value.data.empty()) return std::string("<none>");
    return std::string(value.data.begin(), value.data.end() - 1);
  };
  const std::string entry = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Seven";
  std::string windowsFolder = game->installFolder.Text();
  // The registry import writes the folder with backslashes while the install entry keeps it as it
  // is, so the two values are compared with different texts.
  std::replace(windowsFolder.begin(), windowsFolder.end(), '/', '\\');

  harness.Manager().LaunchGame(7, 0);
  EXPECT_EQ(game->requestedOperation, GameOperation::kLaunch);
  EXPECT_EQ(elevation.Requests().size(), 1u);
  EXPECT_EQ(text(compat::RegistryHive::LocalMachine, entry, "InstallLocation"), game->installFolder.Text());
  // Single backslashes here: the doubled ones in the .reg text are escapes and are undone by the
  // import.
  EXPECT_EQ(text(compat::RegistryHive::LocalMachine, "Software\\Seven", "Path"), windowsFolder);
  game->requestedOperation = GameOperation::kNone;
  harness.Manager().LaunchGame(7, 0);
  EXPECT_EQ(game->requestedOperation, GameOperation::kLaunch);
  // Still one request, so the second launch did not ask the user for elevated rights again.
  EXPECT_EQ(elevation.Requests().size(), 1u);

  harness.Manager().UninstallGame(7);
  EXPECT_EQ(game->requestedOperation, GameOperation::kUninstall);
  // The helper of the launch has ended, so taking the set-up back needs a second elevation.
  EXPECT_EQ(elevation.Requests().size(), 2u);
  EXPECT_EQ(text(compat::RegistryHive::LocalMachine, entry, "InstallLocation"), "<none>");
  EXPECT_EQ(text(compat::RegistryHive::LocalMachine, "Software\\Seven", "Path"), "<none>");
}

class DependenciesOperationTest : public DependenciesTest {
 protected:
  void Start() {
    // Operations are started under the manager's write lock. It is released when Start returns,
    // before the tests call Update.
    WriteLock lock(harness_.Manager().Lock());
    ASSERT_TRUE(game_->StartOperation(GameOperation::kDependencies, false));
    ASSERT_EQ(game_->CurrentOperation()->GetType(), GameOperation::kDependencies);
  }
  GameOperation& Operation() { return *game_->CurrentOperation(); }
};

TEST_F(DependenciesOperationTest, DownloadsEachMissingInstallerLastFirst) {
  harness_.library.AddDependency(7, 1, "Runtime", "https://cdn/runtime.bin", "");
  harness_.library.AddDependency(7, 2, "Redist", "https://cdn/redist.bin", "");
  Start();
  EXPECT_EQ(game_->GetStateName(), "dependencies");
  harness_.Update(*game_);
  TaskHandle first = harness_.library.WaitForTask(ERVNTaskType_DownloadFile, 0);
  auto tasks = harness_.library.TasksOf(ERVNTaskType_DownloadFile);
  ASSERT_EQ(tasks.size(), 1u);
  // The list is taken from its end, so "Redist", added second, is fetched first, and only one task
  // runs at a time.
  EXPECT_EQ(tasks[0].url, "https://cdn/redist.bin");
  EXPECT_EQ(tasks[0].target, folder_ / "program/dependencies");
  ASSERT_TRUE(game_->SetPaused(true));
  EXPECT_EQ(game_->GetStateName(), "dependency_paused");
  EXPECT_EQ(harness_.library.Paused(), std::vector<TaskHandle>{first});
  game_->SetPaused(false);
  const std::string redist = Installer("redist.bin", 0700, false);  // what the download leaves
  harness_.library.Complete(first, EProductErrorCode_Success);
  // kNew after a finished file means that the next update has work to do: recording the digest and
  // starting the next download.
  EXPECT_EQ(Operation().GetState(), GameOperation::kNew);
  harness_.Update(*game_);
  // The digest of the fetched file is taken on the session thread's update.
  EXPECT_EQ(game_->GetInstallerDigest(Link("redist.bin")), FileSha256Hex(redist));
  TaskHandle second = harness_.library.WaitForTask(ERVNTaskType_DownloadFile, 1);
  EXPECT_EQ(harness_.library.TasksOf(ERVNTaskType_DownloadFile)[1].url, "https://cdn/runtime.bin");
  const std::string runtime = Installer("runtime.bin", 0700, false);
  harness_.library.Complete(second, EProductErrorCode_Success);
  // The last file goes back to kNew as well. Without that extra update its digest would never be
  // recorded, and the file would count as absent.
  EXPECT_EQ(Operation().GetState(), GameOperation::kNew);
  harness_.Update(*game_);
  EXPECT_EQ(Operation().GetState(), GameOperation::kCompleted);
  EXPECT_EQ(game_->GetInstallerDigest(Link("runtime.bin")), FileSha256Hex(runtime));
  // Two starts but one completion, which is sent only after the last file. The 60 is the number of
  // EProductErrorCode_NoResult, which both events carry.
  EXPECT_EQ(harness_.telemetry.Lines(),
            (std::vector<std::string>{"task download_file_start 60", "task download_file_start 60",
                                      "task download_file_complete 60"}));
  // One more update after kCompleted lets the game take the finished operation off and tell the
  // page.
  harness_.Update(*game_);
  EXPECT_TRUE(harness_.page.Has("finished 7 dependencies 1 {}"));
}

// The helper runs installers as root: a link that is not https is never
// fetched, and the operation ends with an error the page shows.
TEST_F(DependenciesOperationTest, OnlyHttpsInstallersAreFetched) {
  const char* links[] = {"http://cdn/runtime.bin", "//cdn/runtime.bin", "ftp://cdn/runtime.bin", "runtime.bin",
                         "httpsx://cdn/runtime.bin"};
  uint64_t product = 100;
  for (const char* link : links) {
    SCOPED_TRACE(link);
    // Each link gets a game of its own, 101 to 105, so no dependency added for an earlier link is
    // in the list.
    game_ = harness_.AddGame(++product, 71, GameObject::kInstalled, "Game");
    harness_.library.AddDependency(product, 1, "Runtime", link, "");
    harness_.page.Clear();
    Start();
    harness_.Update(*game_);
    EXPECT_EQ(Operation().GetState(), GameOperation::kFailed);
    EXPECT_EQ(harness_.page.With("error").size(), 1u);
    EXPECT_NE(harness_.page.With("error")[0].find("rvn.error.downloading"), std::string::npos);
    harness_.Update(*game_);
    // The update after the failure removes the operation, so the game is free for another one.
    EXPECT_EQ(game_->CurrentOperation(), nullptr);
  }
  EXPECT_TRUE(harness_.library.TasksOf(ERVNTaskType_DownloadFile).empty());
}

TEST_F(DependenciesOperationTest, AnInstallWithMissingInstallersIsFollowedByTheirDownload) {
  harness_.library.AddDependency(7, 1, "Runtime", "https://cdn/runtime.bin", "");
  game_->installKind.store(GameObject::kDownloaded);
  auto install = [&] {
    WriteLock lock(harness_.Manager().Lock());
    EXPECT_TRUE(game_->StartOperation(GameOperation::kInstall, false));
    // Updates the operation directly, because the lock is already held here.
    game_->CurrentOperation()->Update();
  };
  install();
  harness_.library.Complete(harness_.library.WaitForTask(ERVNTaskType_InstallBranch), EProductErrorCode_Success);
  // The follow-up is chosen when the install task ends, but it starts only with the next update.
  EXPECT_EQ(Operation().GetNextOperation(), GameOperation::kDependencies);
  harness_.Update(*game_);
  EXPECT_EQ(Operation().GetType(), GameOperation::kDependencies);
  {
    WriteLock lock(harness_.Manager().Lock());
    // Ends the download, so that the game can start a second install below.
    game_->AbortOperation(false);
  }
  harness_.Update(*game_);
  // With the installer already there, nothing follows.
  Installer("runtime.bin");
  install();
  // Index 1, because the library still lists the first install task at 0.
  harness_.library.Complete(harness_.library.WaitForTask(ERVNTaskType_InstallBranch, 1), EProductErrorCode_Success);
  EXPECT_EQ(Operation().GetNextOperation(), GameOperation::kNone);
}

TEST_F(DependenciesOperationTest, FailuresAndAborts) {
  // One code for each of the four message keys; a code that fits none of the first three groups
  // ends as the general download error.
  const std::pair<EProductErrorCode, const char*> cases[] = {
      {EProductErrorCode_FileAccessError, "rvn.error.fileAccess"},
      {EProductErrorCode_ServerInternalError, "rvn.error.serverFailure"},
      {EProductErrorCode_HostNotResolved, "rvn.error.connection"},
      {EProductErrorCode_GenericFailure, "rvn.error.downloading"},
  };
  harness_.library.AddDependency(7, 1, "Runtime", "https://cdn/runtime.bin", "");
  harness_.library.AddDependency(7, 2, "Redist", "https://cdn/redist.bin", "");
  size_t started = 0;
  for (const auto& [code, key] : cases) {
    SCOPED_TRACE(key);
    harness_.page.Clear();
    harness_.telemetry.Clear();
    // A connection error such as HostNotResolved can leave the launcher offline, and Update would
    // then fail before it starts a task.
    harness_.offline.SetOffline(false);
    Start();
    harness_.Update(*game_);
    // The library keeps the tasks of earlier runs, so the index goes on counting: 0 to 3 for the
    // four cases.
    TaskHandle task = harness_.library.WaitForTask(ERVNTaskType_DownloadFile, started++);
    harness_.library.Complete(task, code, [](ScriptedLibrary::Task& t) { t.errorText = "1.9.2"; });
    EXPECT_EQ(Operation().GetState(), GameOperation::kFailed);
    // The library's error text, "1.9.2" here, reaches the page between the angle brackets.
    EXPECT_EQ(harness_.page.With("error"), std::vector<std::string>{std::string("error 7 ") + key + " 1 <1.9.2> 0"});
    EXPECT_EQ(harness_.telemetry.Lines().back(), "task download_file_error " + std::to_string(code));
    harness_.Update(*game_);
    EXPECT_EQ(game_->CurrentOperation(), nullptr);
  }
  // Stopped by the player: no error for the page.
  harness_.offline.SetOffline(false);
  harness_.page.Clear();
  harness_.telemetry.Clear();
  Start();
  harness_.Update(*game_);
  // The fifth download, at index 4, must exist before the abort, or there would be no task to
  // stop.
  harness_.library.WaitForTask(ERVNTaskType_DownloadFile, started);
  {
    WriteLock lock(harness_.Manager().Lock());
    EXPECT_TRUE(game_->AbortOperation(false));
  }
  EXPECT_EQ(Operation().GetState(), GameOperation::kFailed);
  EXPECT_TRUE(harness_.page.With("error").empty());
  EXPECT_EQ(harness_.telemetry.Lines().back(), "task download_file_stop 60");
  harness_.Update(*game_);

  // Nothing missing: done at once, nothing downloaded.
  MarkInstalled("Runtime", "Installed");
  MarkInstalled("Redist", "Installed");
  Start();
  harness_.Update(*game_);
  EXPECT_EQ(Operation().GetState(), GameOperation::kCompleted);
  // Five tasks in all, four failed and one stopped: the last run found nothing missing and started
  // none.
  EXPECT_EQ(harness_.library.TasksOf(ERVNTaskType_DownloadFile).size(), started + 1);
}

}  // namespace
