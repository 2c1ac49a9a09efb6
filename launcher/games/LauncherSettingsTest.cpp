/*
 * Tests the launcher's preferences against real files, with the registry root and the
 * configuration folder moved into a temporary folder for each test. Values are written through one
 * side and read through the other: settings objects against the raw file or registry store, and
 * the reverse. Because a settings object saves when it is destroyed, the scope it lives in decides
 * when the file can be checked.
 */
#include "games/LauncherSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/SafeFile.h"
#include "os/TestFolder.h"
#include "os/TextFile.h"

namespace {

using compat::RegistryHive;
using compat::ScopedEnvironment;
using compat::TestFolder;

class LauncherSettingsTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the settings objects made there work on the test's registry.
  void SetUp() override { compat::SetRegistryRoot(folder_ / "registry"); }
  void TearDown() override { compat::SetRegistryRoot(""); }
  std::string Text(RegistryHive hive, const std::string& key, const std::string& name) {
    compat::RegistryValue value;
    if (!compat::RegistryStore::GetValue(hive, key, name, value)) return "<none>";
    return std::string(value.data.begin(), value.data.end() - 1);
  }
  void SetText(RegistryHive hive, const std::string& key, const std::string& name, const std::string& text) {
    compat::RegistryValue value;
    value.type = compat::kRegSz;
    value.data.assign(text.begin(), text.end());
    // The terminator belongs to the stored data; Text() takes it off again.
    value.data.push_back(0);
    ASSERT_TRUE(compat::RegistryStore::SetValue(hive, key, name, value));
  }
  // Must stay the first member, because the two below are initialised from its path.
  TestFolder folder_;
  ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_ / "config"};
  // The fixture does not create these folders, so a test either lets Save make them or makes them
  // itself.
  std::string path_ = folder_ / "data/Quorin Launcher - Beta/settings.dat";
};

TEST_F(LauncherSettingsTest, TheFileRoundTripsAndIsPrivate) {
  {
    // Lives in its own block, so the save in its destructor is done before the file is read below.
    LauncherSettings settings(path_, "Beta");
    int x = 0, y = 0;
    settings.GetWindowPosition(x, y);
    EXPECT_EQ(x, -1);
    EXPECT_FALSE(settings.GetLaunchMinimized());
    EXPECT_TRUE(settings.GetDisplayCloseToTrayMessage());
    settings.SetLaunchMaximized(true);
    settings.SetDisplayCloseToTrayMessage(false);
    settings.SetWindowPosition(10, -20);
    settings.SetWindowSize(1280, 720);
    // Quotes come out escaped in the file, while the UTF-8 bytes stay as they are.
    settings.SetSavedUserName("J\xC3\xB6rg \"the\" player");
  }
  std::string text;
  ASSERT_TRUE(compat::ReadTextFile(path_, text));
  EXPECT_EQ(text,
            "{\"DisplayCloseToTrayMessage\":false,\"LaunchMaximized\":true,\"LaunchMinimized\":false,"
            "\"SavedUserName\":\"J\xC3\xB6rg \\\"the\\\" player\",\"WindowPosition\":[10,-20],\"WindowSize\":[1280,720]}");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder_ / "data/Quorin Launcher - Beta").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  LauncherSettings again(path_, "Beta");
  int width = 0, height = 0;
  again.GetWindowSize(width, height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  EXPECT_TRUE(again.GetLaunchMaximized());
  EXPECT_FALSE(again.GetDisplayCloseToTrayMessage());
  EXPECT_EQ(again.GetSavedUserName(), "J\xC3\xB6rg \"the\" player");
}

// Each row shows one way a member can be wrong. "yes" and "false" both read as false,
// LaunchMaximized ignores a text, and a pair is taken whole or not at all. The last row is cut
// off, so its valid first member is lost with the rest.
TEST_F(LauncherSettingsTest, MembersOfTheWrongTypeKeepTheirDefaults) {
  const struct {
    const char* file;
    bool minimized, maximized, tray;
    int x, y;
  } cases[] = {
      {"{\"LaunchMinimized\":\"true\"}", true, false, true, -1, -1},
      {"{\"LaunchMinimized\":\"yes\",\"DisplayCloseToTrayMessage\":\"false\"}", false, false, false, -1, -1},
      {"{\"LaunchMaximized\":\"true\"}", false, false, true, -1, -1},
      {"{\"WindowPosition\":[5]}", false, false, true, -1, -1},
      {"{\"WindowPosition\":[5.5,6]}", false, false, true, -1, -1},
      {"{\"WindowPosition\":[5,6,7]}", false, false, true, 5, 6},
      {"{\"WindowPosition\":[5,4294967296]}", false, false, true, -1, -1},
      {"[true]", false, false, true, -1, -1},
      {"{\"LaunchMinimized\":true", false, false, true, -1, -1},
  };
  // Made by hand, one level at a time, because the file is written before a settings object has
  // had the chance to make its folder.
  ASSERT_EQ(mkdir((folder_ / "data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder_ / "data/Quorin Launcher - Beta").c_str(), 0700), 0);
  for (const auto& c : cases) {
    ASSERT_EQ(compat::WriteFileReplacing(path_, c.file), 0);
    // Destroyed at the end of each pass, which saves over the row's file. The text checked after
    // the loop is thus the last row's save, with all defaults.
    LauncherSettings settings(path_, "Beta");
    int x = 0, y = 0;
    settings.GetWindowPosition(x, y);
    EXPECT_EQ(settings.GetLaunchMinimized(), c.minimized) << c.file;
    EXPECT_EQ(settings.GetLaunchMaximized(), c.maximized) << c.file;
    EXPECT_EQ(settings.GetDisplayCloseToTrayMessage(), c.tray) << c.file;
    EXPECT_EQ(x, c.x) << c.file;
    EXPECT_EQ(y, c.y) << c.file;
  }
  // The next save writes all six members.
  std::string text;
  ASSERT_TRUE(compat::ReadTextFile(path_, text));
  EXPECT_EQ(text,
            "{\"DisplayCloseToTrayMessage\":true,\"LaunchMaximized\":false,\"LaunchMinimized\":false,"
            "\"SavedUserName\":\"\",\"WindowPosition\":[-1,-1],\"WindowSize\":[-1,-1]}");
}

TEST_F(LauncherSettingsTest, RegistryValuesTakeTheLabel) {
  LauncherSettings settings(path_, "Beta", "/opt/quorin/QuorinUpdater");
  // The label is joined to the product key with a dash, so each label has its own language and
  // region.
  const std::string key = "Software\\Tarrow Studios\\Quorin-Beta";
  // No per-user value: the machine-wide one becomes the player's own.
  SetText(RegistryHive::LocalMachine, key, "language", "German");
  EXPECT_EQ(settings.GetLanguage(), 3u);
  EXPECT_EQ(Text(RegistryHive::CurrentUser, key, "language"), "German");
  SetText(RegistryHive::CurrentUser, key, "language", "german");
  // Names are compared with their case, so "german" is unknown and gives 0.
  EXPECT_EQ(settings.GetLanguage(), 0u);
  settings.SetLanguage(9);
  EXPECT_EQ(Text(RegistryHive::CurrentUser, key, "language"), "English");
  settings.SetLanguage(6);
  EXPECT_EQ(settings.GetLanguage(), 6u);
  settings.SetRegion(5);
  EXPECT_EQ(Text(RegistryHive::CurrentUser, key, "region"), "North America");
  settings.SetRegion(1);
  EXPECT_EQ(Text(RegistryHive::CurrentUser, key, "region"), "Europe");

  // For the start-up choice the label goes into the value name, while the Run key itself stays the
  // same.
  EXPECT_FALSE(settings.GetRunsOnStartup());
  settings.SetRunsOnStartup(true);
  EXPECT_TRUE(settings.GetRunsOnStartup());
  EXPECT_EQ(Text(RegistryHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Quorin-Beta"),
            "\"/opt/quorin/QuorinUpdater\"");
  std::string entry;
  ASSERT_TRUE(compat::ReadTextFile(folder_ / "config/autostart/Quorin-Beta.desktop", entry));
  // The line breaks on both sides make sure that the whole Exec line matches, not just a part of
  // it.
  EXPECT_NE(entry.find("\nExec=\"/opt/quorin/QuorinUpdater\"\n"), std::string::npos) << entry;
  settings.SetRunsOnStartup(false);
  EXPECT_FALSE(settings.GetRunsOnStartup());
  EXPECT_NE(access((folder_ / "config/autostart/Quorin-Beta.desktop").c_str(), F_OK), 0);
}

TEST_F(LauncherSettingsTest, TheAccessorFollowsTheRegistrysRules) {
  LocalSystemSetting_Win accessor(RegistryHive::CurrentUser);
  SettingValue value;
  value.SetString("x");
  // A hive name at the start of the key is taken off and switches the accessor to that hive. It
  // stays switched, so the calls with "K" below work on the machine-wide hive.
  ASSERT_TRUE(accessor.SetValue("HKEY_LOCAL_MACHINE\\Software\\X", "v", "", value));
  EXPECT_EQ(accessor.Root(), RegistryHive::LocalMachine);
  EXPECT_EQ(Text(RegistryHive::LocalMachine, "Software\\X", "v"), "x");
  EXPECT_EQ(Text(RegistryHive::CurrentUser, "Software\\X", "v"), "<none>");

  // Texts come back with environment references expanded, both kinds.
  ScopedEnvironment temp("TEMP", "/var/tmp");
  compat::RegistryValue expand;
  expand.type = compat::kRegExpandSz;
  // A braced list adds no terminator, so the final 0 is written out.
  expand.data = {'%', 'T', 'E', 'M', 'P', '%', '\\', 'a', 0};
  ASSERT_TRUE(compat::RegistryStore::SetValue(RegistryHive::LocalMachine, "K", "expand", expand));
  // A reference to an unset variable and a lone percent sign must come back unchanged.
  SetText(RegistryHive::LocalMachine, "K", "plain", "%TEMP%\\a %NOT_SET_ANYWHERE% 100%");
  SettingValue read;
  ASSERT_TRUE(accessor.GetValue("K", "expand", "", read));
  EXPECT_EQ(read.kind, 3);
  EXPECT_EQ(read.AsString(), "/var/tmp\\a");
  ASSERT_TRUE(accessor.GetValue("K", "plain", "", read));
  EXPECT_EQ(read.AsString(), "/var/tmp\\a %NOT_SET_ANYWHERE% 100%");

  // Numbers keep their bytes; a failed read leaves the value alone.
  SettingValue number;
  number.kind = 1;
  // The low byte comes first: 0x2a + 0x01 * 256 is 0x12a.
  number.data = {0x2a, 0x01};
  ASSERT_TRUE(accessor.SetValue("K", "n", "Beta", number));
  ASSERT_TRUE(accessor.GetValue("K", "n", "Beta", read));
  EXPECT_EQ(read.kind, 1);
  EXPECT_EQ(read.AsInt(), 0x12a);
  // Without the label this is another key, which has no "n"; the earlier number must still be in
  // place afterwards.
  EXPECT_FALSE(accessor.GetValue("K", "n", "", read));
  EXPECT_EQ(read.AsInt(), 0x12a);

  EXPECT_TRUE(accessor.KeyExists("K", "ignored"));
  EXPECT_TRUE(accessor.DeleteValue("K", "n", "Beta"));
  // Removes the labelled key only; "plain" under "K" is still read below.
  EXPECT_TRUE(accessor.DeleteKey("K", "Beta"));
  // From here on writes and deletions are refused, while reads go on working.
  accessor.SetReadOnly();
  EXPECT_FALSE(accessor.SetValue("K", "w", "", value));
  EXPECT_FALSE(accessor.DeleteKey("K", ""));
  EXPECT_TRUE(accessor.GetValue("K", "plain", "", read));

  SettingValue fresh;
  EXPECT_EQ(fresh.kind, 5);
  // Reading as text stops at the first zero byte, so the "b" is not returned.
  fresh.data = {'a', 0, 'b'};
  EXPECT_EQ(fresh.AsString(), "a");
  fresh.Clear();
  EXPECT_EQ(fresh.kind, 5);
  EXPECT_TRUE(fresh.data.empty());
}

// Each index must come back unchanged through its flag. Index 7 is past the end and gives the flag
// 1, and 32 is no known flag. The last value has 4 in its low half, which must not be read as
// French.
TEST(LanguageFlagTest, IndexesAndLibraryFlagsMapBothWays) {
  const uint64_t flags[] = {1, 4, 8, 2, 16, 8192, 2048};
  for (unsigned index = 0; index < 7; ++index) {
    EXPECT_EQ(LauncherSettings::GetDepotLanguageForIndex(index), flags[index]);
    EXPECT_EQ(LauncherSettings::GetLanguageIndexForDepotLanguage(flags[index]), index);
  }
  EXPECT_EQ(LauncherSettings::GetDepotLanguageForIndex(7), 1u);
  EXPECT_EQ(LauncherSettings::GetLanguageIndexForDepotLanguage(32), 0u);
  EXPECT_EQ(LauncherSettings::GetLanguageIndexForDepotLanguage((1ull << 32) | 4), 0u);
}

}  // namespace
