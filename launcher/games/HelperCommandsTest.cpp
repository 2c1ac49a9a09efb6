/*
 * Tests the texts exchanged with the helper program, the preparation and writing of registry
 * import files, the expansion of launch arguments and the country code table. Most cases compare
 * whole strings, since a single blank or quote changes how such a text is split. The tests share
 * no state, and the one that writes files does so in a temporary folder of its own.
 */
#include "games/HelperCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "games/CountryCodeTable.h"
#include "games/LaunchArguments.h"
#include "games/RegistryImportFile.h"
#include "os/TestFolder.h"
#include "os/TextFile.h"

namespace {

TEST(HelperCommandTextTest, EachCommandHasItsExactText) {
  std::string text;
  // The icon path is empty on purpose: it must still be sent as "" so that the support link keeps
  // its place.
  ASSERT_TRUE(BuildHelperInstallCommand("Foo", 12, "/srv/games/Foo", "/opt/quorin/quorinlauncher", "",
                                        "https://support", text));
  EXPECT_EQ(text, "-install \"Foo\" 12 \"/srv/games/Foo\" \"/opt/quorin/quorinlauncher\" \"\" \"https://support\"");
  ASSERT_TRUE(BuildHelperUninstallCommand("Foo", text));
  EXPECT_EQ(text, "-uninstall \"Foo\"");
  ASSERT_TRUE(BuildHelperFirewallCommand(true, "Foo", "/srv/games/Foo/Game", text));
  EXPECT_EQ(text, "-addfwprog \"Foo\" \"/srv/games/Foo/Game\"");
  ASSERT_TRUE(BuildHelperFirewallCommand(false, "Foo", "/srv/games/Foo/Game", text));
  EXPECT_EQ(text, "-remfwprog \"Foo\" \"/srv/games/Foo/Game\"");
  ASSERT_TRUE(BuildHelperRunProgramCommand("/opt/quorin/dependencies/setup", "Runtime", "ab12", "", text));
  // The blank at the end stays although there are no arguments.
  EXPECT_EQ(text, "-runprog \"/opt/quorin/dependencies/setup\" \"Runtime\" \"ab12\" ");
  ASSERT_TRUE(BuildHelperImportRegistryCommand("/home/p/temp_12.reg", true, text));
  EXPECT_EQ(text, "-importreg \"/home/p/temp_12.reg\" 1");
  EXPECT_EQ(HelperPipeBaseName("Beta"), "QuorinHelperPipeBeta");

  // A quote in a value would close its argument early and start another.
  text = "unchanged";
  EXPECT_FALSE(BuildHelperUninstallCommand("Foo\" \"Bar", text));
  // The quote sits in the third argument, after the name and the number were accepted, so this
  // also shows that a half-built text does not reach out.
  EXPECT_FALSE(BuildHelperInstallCommand("Foo", 12, "/srv/\"x", "/l", "", "", text));
  // The length 3 carries the NUL into the string; built from the literal alone it would be just
  // "x" and be accepted.
  EXPECT_FALSE(BuildHelperRunProgramCommand("/a", "b", "ab12", std::string("x\0y", 3), text));
  EXPECT_FALSE(BuildHelperRunProgramCommand("/a", "b", "", "", text));  // no digest, nothing to run
  EXPECT_EQ(text, "unchanged");
}

TEST(RegistryImportTextTest, RemovalAndTheInstallFolder) {
  // The three values cover a placeholder on its own, one inside a longer path, and a number
  // without quotes. The last line has no line end, so the end of the text must close a value as
  // well.
  const std::string registry =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n"
      "\"Path\"=\"%INSTALLDIR%\"\r\n\"Data\"=\"%INSTALLDIR%\\\\data\"\r\n\"Level\"=dword:00000001";
  std::string out;
  ASSERT_TRUE(PrepareRegistryImportText(registry, "/srv/games/Foo", false, out));
  EXPECT_EQ(out,
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n"
            "\"Path\"=\"/srv/games/Foo\"\r\n\"Data\"=\"/srv/games/Foo\\\\data\"\r\n\"Level\"=dword:00000001");
  // Removing: every value becomes "-", the last one to the end of the text.
  ASSERT_TRUE(PrepareRegistryImportText(registry, "/srv/games/Foo", true, out));
  // The key's line and the value names stay; only what follows each equals sign is replaced,
  // whether quoted or not.
  EXPECT_EQ(out,
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n"
            "\"Path\"=-\r\n\"Data\"=-\r\n\"Level\"=-");
  // Backslashes of the folder are doubled; a quote, CR or LF is refused.
  ASSERT_TRUE(PrepareRegistryImportText("\"P\"=\"%INSTALLDIR%\"", "/a\\b", false, out));
  // In C++ notation the folder is /a\b with one backslash, and the expected text holds two.
  EXPECT_EQ(out, "\"P\"=\"/a\\\\b\"");
  // The first folder would close the value and open a registry key of its own. The other two hold
  // a lone CR and a lone LF, so each character is shown to be refused by itself.
  for (const char* bad : {"/a\"\r\n[HKEY_LOCAL_MACHINE\\Evil]", "/a\rb", "/a\nb"}) {
    out = "unchanged";
    EXPECT_FALSE(PrepareRegistryImportText("\"P\"=\"%INSTALLDIR%\"", bad, false, out)) << bad;
    EXPECT_EQ(out, "unchanged");
  }
}

TEST(RegistryImportTextTest, TheFileIsWrittenWhereOnlyItsUserCanReach) {
  compat::TestFolder folder;
  const std::string importFolder = RegistryImportFolder(folder / "app");
  std::string path = WriteRegistryImportFile(importFolder, 12, "text");
  ASSERT_EQ(path, importFolder + "/temp_12.reg");
  std::string text;
  ASSERT_TRUE(compat::ReadTextFile(path, text));
  EXPECT_EQ(text, "text");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(importFolder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A folder others may enter is not used.
  ASSERT_EQ(chmod(importFolder.c_str(), 0755), 0);
  // The same call succeeded above and only the folder's mode has changed since, so the empty path
  // comes from that mode.
  EXPECT_EQ(WriteRegistryImportFile(importFolder, 12, "text"), "");
}

TEST(LaunchArgumentsTest, OutsideValuesStayOneArgument) {
  // The user name holds quotes, blanks and another placeholder, to show that an inserted value is
  // neither split nor expanded again.
  const std::vector<std::pair<std::string, std::string>> values = {{"%LANGUAGE%", "de"},
                                                                   {"%USERNAME%", "John \"J\" Smith %LANGUAGE%"}};
  // The second case expects only the first occurrence of a placeholder to be replaced. In the
  // third, two backslashes before a quote give one backslash and the quote still opens a quoted
  // part, while a single backslash makes the quote an ordinary character. Blanks alone give no
  // argument, but an empty pair of quotes gives one empty argument.
  const struct {
    const char* text;
    std::vector<std::string> arguments;
  } cases[] = {
      {"-user %USERNAME% -lang %LANGUAGE%", {"-user", "John \"J\" Smith %LANGUAGE%", "-lang", "de"}},
      {"-l=%LANGUAGE% -m=%LANGUAGE%", {"-l=de", "-m=%LANGUAGE%"}},
      {"\"C:\\Program Files\\x\" a\\\\\"b c\" \\\"q", {"C:\\Program Files\\x", "a\\b c", "\"q"}},
      {"  ", {}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandLaunchArguments(c.text, values), c.arguments) << c.text;
}

TEST(CountryCodeTableTest, SortedByCodeWithTheirOrdinals) {
  CountryCodeTable& table = CountryCodeTable::Instance();
  ASSERT_EQ(table.Count(), 237u);
  // Strictly ascending order also rules out a code listed twice.
  for (uint32_t i = 1; i < table.Count(); ++i) EXPECT_LT(std::strcmp(table.At(i - 1).code, table.At(i).code), 0);
  EXPECT_STREQ(table.At(0).code, "AD");
  // The ordinal is not the position: AD comes first in the table with ordinal 5, while AF further
  // down has 0.
  EXPECT_EQ(table.At(0).ordinal, 5);
  EXPECT_STREQ(table.At(236).code, "ZW");
  EXPECT_EQ(table.At(236).ordinal, 236);
  const std::pair<const char*, int> telling[] = {{"US", 226}, {"GB", 225}, {"DE", 78}, {"FR", 73}, {"RU", 175},
                                                 {"PL", 168}, {"AF", 0}};
  for (const auto& [code, ordinal] : telling) {
    // Stays false when the code is missing, so a missing entry fails the test just as a wrong
    // ordinal does.
    bool found = false;
    for (uint32_t i = 0; i < table.Count(); ++i) {
      if (std::strcmp(table.At(i).code, code) == 0) found = table.At(i).ordinal == ordinal;
    }
    EXPECT_TRUE(found) << code;
  }
  // Works on a copy, so the shared instance is not changed for other tests.
  CountryCodeTable full = table;
  full.Append("XX", 999);
  // The table is already full: the append is dropped, and reading one place past the last entry
  // gives a null code.
  EXPECT_EQ(full.Count(), 237u);
  EXPECT_EQ(full.At(237).code, nullptr);
}

}  // namespace
