/*
 * Tests the helper from the command's text down to the registry and the installer's process.
 * Fixtures that touch the registry point its root into a temporary folder in SetUp, so the hives
 * are apart from the real ones, and reset it in TearDown. The file checks run as the current user
 * on files the tests create, so no administrator rights are needed. RunProgramTest uses a real
 * shell script that leaves a file behind, which shows whether it ran; it needs /bin/sh and
 * sha256sum.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HelperActions.h"
#include "HelperCommand.h"
#include "RegFile.h"
#include "os/TestFolder.h"

namespace {

using compat::RegistryHive;

// The refused texts each break one rule of the form. With two blanks after "Foo", for example, the
// first is taken as the separator and the bare argument then starts at the second, so it is empty.
// A trailing blank after the "-runprog" digest is accepted and gives an empty last argument.
TEST(HelperCommandParseTest, KnownFormsOnly) {
  const struct {
    const char* text;
    bool ok;
    std::vector<std::string> arguments;
  } cases[] = {
      {"-install \"Foo\" 12 \"/srv/Foo\" \"/opt/l\" \"\" \"https://s\"", true, {"Foo", "12", "/srv/Foo", "/opt/l", "", "https://s"}},
      {"-uninstall \"Foo Bar\"", true, {"Foo Bar"}},
      {"-runprog \"/d/setup\" \"Runtime\" \"ab12\" /quiet \"x y\"", true, {"/d/setup", "Runtime", "ab12", "/quiet \"x y\""}},
      {"-runprog \"/d/setup\" \"Runtime\" \"ab12\" ", true, {"/d/setup", "Runtime", "ab12", ""}},
      {"-runprog \"/d/setup\" \"Runtime\" /quiet", false, {}},  // no digest: the old form
      {"-importreg \"/p/temp_1.reg\" 0", true, {"/p/temp_1.reg", "0"}},
      {"-kill", true, {}},
      {"-kill now", false, {}},
      {"-runprog \"/d/setup\" \"Runtime\"", false, {}},
      {"-uninstall Foo", false, {}},
      {"-uninstall \"Foo", false, {}},
      {"-install \"Foo\"  12 \"a\" \"b\" \"c\" \"d\"", false, {}},
      {"-format \"C:\"", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    HelperCommand command;
    EXPECT_EQ(ParseHelperCommand(c.text, command), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(command.arguments, c.arguments) << c.text;
    }
  }
}

class RegFileTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::SetRegistryRoot(folder_ / "registry"); }
  void TearDown() override { compat::SetRegistryRoot(""); }
  compat::TestFolder folder_;
};

// Imports one value of each form into both hives and reads them back from the stored registry,
// then removes them again with a second file. The long and short hive names, HKEY_LOCAL_MACHINE
// and HKCU, are both covered.
TEST_F(RegFileTest, ValuesOfEveryFormAreImported) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n"
      "\"Path\"=\"C:\\\\Games\\\\Foo \\\"x\\\"\"\r\n"
      "@=\"default\"\r\n"
      "\"Level\"=dword:0000002a\r\n"
      "\"Blob\"=hex:01,02,\\\r\n  03\r\n"
      "\"Wide\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Expand\"=hex(2):25,00,54,00,00,00\r\n"
      "[HKCU\\Software\\Foo]\r\n"
      "\"User\"=\"1\"\r\n";
  std::vector<RegFileChange> changes;
  std::string error;
  ASSERT_TRUE(ParseRegFile(text, changes, error)) << error;
  ASSERT_TRUE(ApplyRegFileChanges(changes, false));
  compat::RegistryHiveData machine, user;
  ASSERT_TRUE(compat::RegistryStore::Load(RegistryHive::LocalMachine, machine));
  ASSERT_TRUE(compat::RegistryStore::Load(RegistryHive::CurrentUser, user));
  // Reads from whatever machine holds at the time of the call. A missing value comes back as type
  // 99 without data, so the comparisons below fail instead of following a null pointer.
  auto value = [&](const std::string& name) {
    const compat::RegistryValue* found = machine.GetValue("Software\\Foo", name);
    return found == nullptr ? compat::RegistryValue{99, {}} : *found;
  };
  std::string path = "C:\\Games\\Foo \"x\"";
  // The range takes one byte more than the text for the closing zero: 16 characters, 17 bytes. The
  // doubled backslashes and escaped quotes of the file are single here.
  EXPECT_EQ(value("Path").data, std::vector<unsigned char>(path.c_str(), path.c_str() + path.size() + 1));
  EXPECT_EQ(value("").type, compat::kRegSz);
  // A dword is stored with its lowest byte first, so 0000002a begins with 0x2a.
  EXPECT_EQ(value("Level"), (compat::RegistryValue{compat::kRegDword, {0x2a, 0, 0, 0}}));
  EXPECT_EQ(value("Blob"), (compat::RegistryValue{compat::kRegBinary, {1, 2, 3}}));
  EXPECT_EQ(value("Wide"), (compat::RegistryValue{compat::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}}));
  // The file gives the text as UTF-16, two bytes a character; it is stored with one byte for each,
  // so six bytes become three.
  EXPECT_EQ(value("Expand"), (compat::RegistryValue{compat::kRegExpandSz, {'%', 'T', 0}}));
  EXPECT_NE(user.GetValue("Software\\Foo", "User"), nullptr);

  // The same file turned into deletions removes the values and the emptied key.
  const std::string removal =
      "[HKEY_LOCAL_MACHINE\\Software\\Foo]\r\n\"Path\"=-\r\n@=-\r\n\"Level\"=-\r\n\"Blob\"=-\r\n\"Wide\"=-\r\n"
      "\"Expand\"=-\r\n[-HKEY_CURRENT_USER\\Software\\Foo]\r\n";
  ASSERT_TRUE(ParseRegFile(removal, changes, error)) << error;
  ASSERT_TRUE(ApplyRegFileChanges(changes, true));
  ASSERT_TRUE(compat::RegistryStore::Load(RegistryHive::LocalMachine, machine));
  ASSERT_TRUE(compat::RegistryStore::Load(RegistryHive::CurrentUser, user));
  // Foo goes once its last value is deleted, but the key above it stays. In the user hive one line
  // with a minus in the brackets deletes the key with its value.
  EXPECT_FALSE(machine.KeyExists("Software\\Foo"));
  EXPECT_TRUE(machine.KeyExists("Software"));
  EXPECT_FALSE(user.KeyExists("Software\\Foo"));
}

TEST_F(RegFileTest, MalformedFilesChangeNothing) {
  const char* bad[] = {
      "[HKEY_LOCAL_MACHINE\\Software\\Foo\r\n",
      "[HKEY_NOWHERE\\Software]\r\n",
      "[HKEY_LOCAL_MACHINE]\r\n\"a\"=\"b\"\r\n",
      "\"orphan\"=\"value\"\r\n",
      "[HKLM\\A]\r\n\"a\"=dword:123456789\r\n",
      "[HKLM\\A]\r\n\"a\"=hex:0g\r\n",
      "[HKLM\\A]\r\n\"a\"=\"unclosed\r\n",
      "[HKLM\\A]\r\n\"a\"=word\r\n",
      "[HKLM\\A]\r\nname=\"x\"\r\n",
  };
  for (const char* text : bad) {
    // Starts with one element so that the size check below can tell an untouched list from one
    // that was cleared or added to.
    std::vector<RegFileChange> changes(1);
    std::string error;
    EXPECT_FALSE(ParseRegFile(text, changes, error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(changes.size(), 1u);
  }
  // UTF-16 files, as the registry editor writes them, are read too.
  std::string wide = "\xFF\xFE";
  // Follows the byte order mark FF FE, low byte first, so each ASCII character is its own byte and
  // then a zero.
  for (char c : std::string("[HKLM\\A]\r\n\"a\"=\"b\"\r\n")) {
    wide += c;
    wide += '\0';
  }
  std::vector<RegFileChange> changes;
  std::string error;
  ASSERT_TRUE(ParseRegFile(wide, changes, error)) << error;
  // One change for the key line and one for the value line.
  EXPECT_EQ(changes.size(), 2u);
}

TEST(CheckedUserFileTest, OnlyTheUsersOwnRegularFilesPass) {
  compat::TestFolder folder;
  auto make = [&](const std::string& name, mode_t mode) {
    FILE* out = std::fopen((folder / name).c_str(), "w");
    std::fputs("abc", out);
    std::fclose(out);
    // Set after the file is made, because the process's umask would take bits off a mode given at
    // creation: 0777 could end up as 0755 and pass the check.
    chmod((folder / name).c_str(), mode);
    return folder / name;
  };
  const std::string good = make("good", 0700);
  make("open", 0777);
  make("group", 0770);
  ASSERT_EQ(symlink(good.c_str(), (folder / "link").c_str()), 0);
  ASSERT_EQ(mkdir((folder / "folder").c_str(), 0700), 0);
  // The SHA-256 digest of "abc", the text make() writes into each file.
  const std::string abcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The link points to the file that passes, so only its being a link can refuse it. The folder
  // opens for reading but is not a regular file, and the relative path is refused before any open.
  const struct {
    std::string path;
    std::string digest;
    bool ok;
  } cases[] = {
      {good, "", true},
      {good, abcSha256, true},
      {good, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {good, std::string(64, '0'), false},
      {folder / "open", "", false},
      {folder / "group", "", false},
      {folder / "link", "", false},
      {folder / "folder", "", false},
      {folder / "missing", "", false},
      {"relative", "", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(OpenCheckedUserFile(c.path, getuid(), c.digest, false, why).IsValid(), c.ok) << c.path << " " << why;
  }
  std::string why;
  // Asking for the next user number makes the test's own file someone else's, without a second
  // account.
  EXPECT_FALSE(OpenCheckedUserFile(good, getuid() + 1, "", false, why));
  EXPECT_EQ(why, "owned by another user");
}

// Only the installer the launcher fetched runs: its digest must come with the
// command and match the bytes, which are read once into a sealed copy.
class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::SetRegistryRoot(folder_ / "registry");
    installer_ = folder_ / "setup.sh";
    ran_ = folder_ / "ran";
    FILE* out = std::fopen(installer_.c_str(), "w");
    // The script writes its arguments to ran_, so that file exists only after a run. Its mode 0700
    // keeps group and others from writing, without which OpenCheckedUserFile would refuse it.
    std::fprintf(out, "#!/bin/sh\necho \"$@\" > '%s'\n", ran_.c_str());
    std::fclose(out);
    chmod(installer_.c_str(), 0700);
  }
  void TearDown() override { compat::SetRegistryRoot(""); }
  // The digest of the file as sha256sum gives it.
  std::string Sha256Of(const std::string& path) {
    std::string command = "sha256sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // sha256sum prints the 64 digits first and then the name. Reading just 64 bytes into 65 zeroed
    // ones leaves a closed string.
    char text[65] = {};
    EXPECT_EQ(std::fread(text, 1, 64, pipe), 64u);
    pclose(pipe);
    return text;
  }
  compat::TestFolder folder_;
  std::string installer_, ran_;
};

TEST_F(RunProgramTest, RunsOnlyTheFileWithTheDigestItWasGiven) {
  HelperActions actions(getuid(), "");
  const std::string digest = Sha256Of(installer_);
  struct Case {
    std::string digest;
    const char* reply;
  } cases[] = {
      {"", "failed"},                      // no digest: refused
      {"abc", "failed"},                   // not a digest
      {std::string(64, 'f'), "failed"},   // another file's
      {digest, "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    // Removes what an earlier run left, or the check below would take the old file for a new run.
    unlink(ran_.c_str());
    EXPECT_EQ(actions.RunProgram(installer_, "Runtime", "/quiet now", c.digest), c.reply);
    // Checks both ways: "installed" needs the script's file, and "failed" must come without it.
    EXPECT_EQ(access(ran_.c_str(), F_OK) == 0, std::string(c.reply) == "installed");
  }
  // Through the pipe's text: the digest is the third argument.
  HelperCommand command;
  // The marker for "Runtime" is still not set after the run above, so this one is answered with
  // "installed" and not "alreadyinstalled".
  ASSERT_TRUE(ParseHelperCommand("-runprog \"" + installer_ + "\" \"Runtime\" \"" + digest + "\" /x", command));
  std::string reply;
  bool hasReply = false, stop = false;
  unlink(ran_.c_str());
  actions.Handle(command, reply, hasReply, stop);
  EXPECT_TRUE(hasReply);
  EXPECT_EQ(reply, "installed");
}

// The copy that runs is sealed: what the user's file holds after the check
// does not reach what runs.
TEST_F(RunProgramTest, TheRunCopyCannotBeChanged) {
  int fd = open(installer_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string why;
  // Called directly, without OpenCheckedUserFile, as only the copy is tested. The copy does not
  // depend on fd, which is closed before the image is used.
  compat::UniqueFd image = CopyIntoSealedImage(fd, Sha256Of(installer_), why);
  close(fd);
  ASSERT_TRUE(image) << why;
  FILE* out = std::fopen(installer_.c_str(), "w");
  std::fputs("#!/bin/sh\nexit 3\n", out);
  std::fclose(out);
  char head[10] = {};
  EXPECT_EQ(pread(image.Get(), head, 9, 0), 9);
  EXPECT_STREQ(head, "#!/bin/sh");
  const int writable = open(("/proc/self/fd/" + std::to_string(image.Get())).c_str(), O_WRONLY);
  // Either outcome is accepted: the open for writing may be refused, or it succeeds and the seal
  // makes the write itself fail.
  if (writable >= 0) {
    EXPECT_LT(write(writable, "x", 1), 0);  // sealed against writes
    close(writable);
  }
}

}  // namespace
