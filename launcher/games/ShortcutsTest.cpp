/*
 * Checks shortcut names and links directly, and the files on disk through the platform interface
 * and the link-scheme functions. The file tests run in a temporary home: the fixture points the
 * home and XDG variables there, so nothing touches the real desktop, menu or mimeapps.list. Each
 * test creates its files, compares their text or presence, removes them and checks what is left.
 * Removal is given the same name and label as creation, since the path is derived from them.
 */
#include "games/Shortcuts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "games/GamePlatformInterface_Win.h"
#include "os/TestFolder.h"
#include "os/TextFile.h"

namespace {

using compat::ScopedEnvironment;
using compat::TestFolder;

// The product id is 12 throughout, so "12" in an expected name shows the fallback. The two-byte
// UTF-8 letters must come through unchanged, and ".." is harmless once the suffix makes it
// "...desktop".
TEST(ShortcutNameTest, NamesLoseForbiddenCharactersAndTakeTheLabel) {
  const struct {
    const char* name;
    const char* label;
    const char* file;
  } cases[] = {
      {"Foo: Bar?", "", "Foo Bar.desktop"},
      {"Foo", "Beta", "Foo - Beta Environment.desktop"},
      {"a/b\\c|d*e<f>g\"h", "", "abcdefgh.desktop"},
      {"<>:\"/\\|?*", "", "12.desktop"},  // nothing left: the product id
      {"", "Beta", "12 - Beta Environment.desktop"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "", "Gr\xC3\xBC\xC3\x9F" "e.desktop"},
      {"..", "", "...desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortcutFileName(12, c.name, c.label), c.file) << c.name;
  EXPECT_EQ(GetUriScheme(""), "quorin://");
  EXPECT_EQ(GetUriScheme("Beta"), "quorinbeta://");
  EXPECT_EQ(ShortcutTarget(12, ""), "quorin://run/12");
  EXPECT_EQ(ShortcutTarget(12, "Beta"), "quorinbeta://run/12");
}

// Tests using this fixture see data, config and desktop folders below home_. Apart from home_
// itself, these folders are only named here; a test that needs one beforehand makes it.
class ShortcutFilesTest : public ::testing::Test {
 protected:
  // The read's own result is ignored; the tests judge the text they get.
  std::string Read(const std::string& path) {
    std::string text;
    compat::ReadTextFile(path, text);
    return text;
  }
  // Must be declared before the variables, whose initialisers use its path. Members are destroyed
  // in reverse order, so the environment is restored before the folder object goes.
  TestFolder home_;
  ScopedEnvironment homeVariable_{"HOME", home_.Path()};
  ScopedEnvironment data_{"XDG_DATA_HOME", home_ / "data"};
  ScopedEnvironment config_{"XDG_CONFIG_HOME", home_ / "config"};
  ScopedEnvironment desktop_{"XDG_DESKTOP_DIR", home_ / "Schreibtisch"};
  GamePlatformInterface_Win platform_;
};

TEST_F(ShortcutFilesTest, ADesktopShortcutOpensTheGamesLink) {
  ASSERT_EQ(platform_.GetDesktopFolder(), home_ / "Schreibtisch");
  ASSERT_EQ(mkdir(platform_.GetDesktopFolder().c_str(), 0700), 0);
  // The slash at the end must not be doubled or be required; WithSeparator adds one only where it
  // is missing.
  const std::string folder = platform_.GetDesktopFolder() + "/";
  ASSERT_TRUE(platform_.CreateShortcut(12, folder, "Foo", "/opt/quorin/icons/12/icon.ico", "Beta"));
  const std::string file = folder + "Foo - Beta Environment.desktop";
  EXPECT_EQ(Read(file),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Foo - Beta Environment\n"
            "Exec=xdg-open \"quorinbeta://run/12\"\nIcon=/opt/quorin/icons/12/icon.ico\n"
            "Terminal=false\nCategories=Game;\n");
  EXPECT_TRUE(platform_.RemoveShortcut(12, folder, "Foo", "Beta"));
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  // The second removal finds no file, and that is reported as false.
  EXPECT_FALSE(platform_.RemoveShortcut(12, folder, "Foo", "Beta"));

  // A name cannot add lines of its own; no icon means no icon line.
  ASSERT_TRUE(platform_.CreateShortcut(7, folder, "Evil\nExec=rm -rf ~", "", ""));
  // A line feed is not among the characters removed from file names, so it stays in the path while
  // the Name value holds it as the two characters "\n".
  std::string text = Read(folder + "Evil\nExec=rm -rf ~.desktop");
  EXPECT_NE(text.find("Name=Evil\\nExec=rm -rf ~\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nExec=rm"), std::string::npos);
  EXPECT_EQ(text.find("Icon="), std::string::npos);
  // The same file is found again for removal, odd characters and all.
  EXPECT_TRUE(platform_.RemoveShortcut(7, folder, "Evil\nExec=rm -rf ~", ""));
  EXPECT_TRUE(platform_.CreateShortcut(8, folder, "Gr\xC3\xBC\xC3\x9F" "e: II", "", ""));
  EXPECT_TRUE(platform_.RemoveShortcut(8, folder, "Gr\xC3\xBC\xC3\x9F" "e: II", ""));
}

// Two games share the folder. Removing the first must leave it in place, and removing the second
// must take the folder along.
TEST_F(ShortcutFilesTest, TheMenuFolderGoesWithItsLastShortcut) {
  const std::string folder = home_ / "data/applications/Quorin Launcher - Beta Environment/";
  EXPECT_EQ(StartMenuFolderPath("Beta"), folder);
  ASSERT_TRUE(platform_.CreateStartMenuFolder(12, "Foo", "", "Beta"));
  ASSERT_TRUE(platform_.CreateStartMenuFolder(13, "Bar", "", "Beta"));
  EXPECT_EQ(access((folder + "Foo - Beta Environment.desktop").c_str(), F_OK), 0);
  EXPECT_TRUE(platform_.RemoveStartMenuFolder(12, "Foo", "Beta"));
  EXPECT_EQ(access(folder.c_str(), F_OK), 0);
  EXPECT_TRUE(platform_.RemoveStartMenuFolder(13, "Bar", "Beta"));
  EXPECT_NE(access(folder.c_str(), F_OK), 0);
  // With folder and shortcut both gone, a repeated removal has nothing to delete.
  EXPECT_FALSE(platform_.RemoveStartMenuFolder(13, "Bar", "Beta"));
}

TEST_F(ShortcutFilesTest, TheLinkSchemeIsTheUsersHandler) {
  ASSERT_EQ(mkdir((home_ / "config").c_str(), 0700), 0);
  // The old handler sits between other entries, and another section comes first, so the
  // comparisons below prove that the line is replaced in place and its neighbours are kept.
  FILE* list = std::fopen((home_ / "config/mimeapps.list").c_str(), "w");
  std::fputs("[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\n"
             "x-scheme-handler/quorinbeta=old.desktop\ntext/html=browser.desktop\n", list);
  std::fclose(list);
  ASSERT_TRUE(RegisterLinkScheme("Beta", "/opt/quorin/QuorinLauncher"));
  std::string handler = Read(home_ / "data/applications/quorinbeta-handler.desktop");
  EXPECT_NE(handler.find("\nExec=\"/opt/quorin/QuorinLauncher\" %u\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/quorinbeta;\n"), std::string::npos);
  EXPECT_EQ(Read(home_ / "config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\n"
            "x-scheme-handler/quorinbeta=quorinbeta-handler.desktop\ntext/html=browser.desktop\n");
  // Removal deletes only the scheme's own line; the section header stays because another default
  // remains below it.
  ASSERT_TRUE(UnregisterLinkScheme("Beta"));
  EXPECT_EQ(Read(home_ / "config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop\n[Default Applications]\ntext/html=browser.desktop\n");
  EXPECT_NE(access((home_ / "data/applications/quorinbeta-handler.desktop").c_str(), F_OK), 0);
  // A label that cannot be in a scheme name is not registered at all.
  EXPECT_FALSE(RegisterLinkScheme("Be ta", "/opt/quorin/QuorinLauncher"));
}

}  // namespace
