#include "app/UninstallActions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ProductManager.h"
#include "games/LauncherServices.h"
#include "games/RVNManager.h"
#include "os/TestFolder.h"

namespace fs = std::filesystem;

namespace {

// A home with a program folder, the per-user folders of two environments and
// a file beside the program folder that nothing may touch.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.Path().empty());
    program_ = root_ / "program/";
    for (const char* file : kRequiredFiles) Write(program_ + file);
    for (const char* file : kStateFiles) Write(program_ + file);
    for (const char* folder : kDataFolders) Write(program_ + folder + "/inner/file.bin");
    Write(program_ + "locales/en.pak");
    Write(program_ + "RVNCfg.cfg");
    Write(program_ + "QuorinLauncher");
    Write(program_ + "libTesselcore.so");
    fs::create_directories(program_ + "games");
    Write(root_ / "data/Quorin Launcher/settings.dat");
    Write(root_ / "data/Quorin Launcher - Beta/settings.dat");
    Write(root_ / "data/Quorin Launcher - Beta/cache/page.bin");
    Write(root_ / "outside/keep.txt");
  }
  static void Write(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  // Every file and folder under the test's root, relative to it.
  std::set<std::string> Remaining() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
      out.insert(fs::relative(entry.path(), root_.Path()).string());
    }
    return out;
  }
  static std::set<std::string> Without(std::set<std::string> all, const std::string& prefix) {
    for (auto it = all.begin(); it != all.end();) {
      it = it->compare(0, prefix.size(), prefix) == 0 ? all.erase(it) : std::next(it);
    }
    return all;
  }

  compat::TestFolder root_;
  compat::ScopedEnvironment home_{"HOME", root_ / "home"};
  compat::ScopedEnvironment data_{"XDG_DATA_HOME", root_ / "data"};
  compat::ScopedEnvironment config_{"XDG_CONFIG_HOME", root_ / "config"};
  compat::ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", root_.Path()};
  compat::ScopedEnvironment registry_{"QUORIN_REGISTRY_ROOT", root_ / "registry"};
  std::string program_;
};

TEST_F(UninstallTest, QuietModeDeletesTheRequiredFilesAndStopsTheLibrary) {
  std::set<std::string> expected = Remaining();
  for (const char* file : kRequiredFiles) expected.erase(std::string("program/") + file);
  expected = Without(expected, "program/locales");

  // The launcher runs in its program folder.
  const fs::path before = fs::current_path();
  fs::current_path(program_);
  LauncherServices& services = LauncherProcessServices();
  EXPECT_FALSE(RunUninstallActions(program_, "Beta", true, services));
  fs::current_path(before);
  EXPECT_EQ(RVNManager::sInstance, nullptr);
  EXPECT_EQ(Rovanel::ProductManager::sInstance, nullptr);

  // The session object's own files (settings, the state it saved while
  // signing out) may appear; nothing listed stays and nothing else goes.
  std::set<std::string> after = Remaining();
  for (const std::string& name : expected) EXPECT_TRUE(after.count(name)) << "removed: " << name;
  for (const char* file : kRequiredFiles) EXPECT_FALSE(after.count(std::string("program/") + file)) << file;
  EXPECT_FALSE(after.count("program/locales"));
}

TEST_F(UninstallTest, FullModeDeletesEveryListedFileAndFolderAndNothingElse) {
  for (bool gameLeft : {false, true}) {
    SCOPED_TRACE(gameLeft ? "a game left in games" : "games empty");
    if (gameLeft) {
      SetUp();
      Write(program_ + "games/Foo/game.bin");
    }
    DeleteUninstallAllFiles(program_, "Beta");
    std::set<std::string> expected = {"program",        "program/RVNCfg.cfg", "program/QuorinLauncher",
                                      "program/libTesselcore.so", "data", "data/Quorin Launcher",
                                      "data/Quorin Launcher/settings.dat", "outside", "outside/keep.txt"};
    if (gameLeft) expected.insert({"program/games", "program/games/Foo", "program/games/Foo/game.bin"});
    std::set<std::string> after = Remaining();
    // The runtime folder's own objects and the registry are not among them.
    after = Without(Without(after, "quorin"), "registry");
    EXPECT_EQ(after, expected);
  }
}

TEST_F(UninstallTest, RecursiveDeletesRefuseUnsafeFolders) {
  for (const char* folder : {"", "locales", "./", "/", "//", "///"}) {
    EXPECT_EQ(DeleteFolderTree(folder), EINVAL) << '"' << folder << '"';
  }
  // Without a home the per-user folder is unknown: the working folder stays.
  const fs::path before = fs::current_path();
  fs::current_path(program_);
  {
    compat::ScopedEnvironment noHome("HOME", "");
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    DeleteAppDataFolder("");
    // A relative program folder deletes nothing either.
    DeleteLauncherFiles("./");
    DeleteUninstallAllFiles("", "");
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(program_ + "locales/en.pak"));
  EXPECT_TRUE(fs::exists(program_ + "loc.dch"));
  EXPECT_TRUE(fs::exists(program_ + "downloads/inner/file.bin"));
  EXPECT_TRUE(fs::exists(root_ / "data/Quorin Launcher/settings.dat"));
}

}  // namespace
