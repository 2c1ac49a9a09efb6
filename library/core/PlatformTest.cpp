/*
 * Runs the platform calls against the real file system, clock and environment and compares
 * results, error numbers and what is left on disk. Files live in temporary folders, and the
 * recursive delete tests keep files outside the tree to show that nothing beyond it is touched.
 * Deletes aimed at a root folder run in a child process with a temporary root. Several tests
 * change state shared by the whole process, such as the tree-walk hook, the executable folder and
 * environment variables, so tests that run later in the same process see what is not put back.
 */
#include "Platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/PlatformEvent.h"
#include "core/PlatformInternal.h"
#include "core/TestSupport.h"
#include "os/MachineId.h"

namespace Rovanel {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempFolder;

TEST(PlatformText, Utf8AndWideRoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"plain/path.txt", u"plain/path.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x8E\xAE", u"\U0001F3AE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
  // Invalid input becomes U+FFFD; the text ends at the first NUL.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToWide("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD");  // overlong '/'
  // The length 5 keeps the NUL and "cd" in the string; from the bare literal the constructor would
  // stop at the NUL itself.
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(PlatformText, LongPathRule) {
  std::string base = "C:/games/";
  // The two paths sit on either side of the limit: base has 9 characters, so 230 letters make 239
  // and 231 make 240.
  std::string short239 = base + std::string(239 - base.size(), 'a');
  std::string long240 = base + std::string(240 - base.size(), 'a');
  EXPECT_EQ(ToWideLongPath(short239), Utf8ToWide(short239));
  std::u16string wide = ToWideLongPath(long240);
  EXPECT_EQ(wide.substr(0, 4), u"\\\\?\\");
  EXPECT_EQ(wide.find(u'/'), std::u16string::npos);
  EXPECT_EQ(wide.size(), 244u);
  std::string prefixed = "\\\\?\\" + long240;
  EXPECT_EQ(ToWideLongPath(prefixed).rfind(u"\\\\?\\"), 0u);  // not prefixed twice
  EXPECT_EQ(ToWideLongPath(prefixed).size(), prefixed.size());
  // Units are UTF-16 units, not bytes: 120 two-byte letters are 120 units.
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(ToWideLongPath(accents).size(), 120u);
}

TEST(PlatformFiles, CreateRenameDeleteAndFacts) {
  TempFolder dir;
  std::string folder = dir / "made";
  EXPECT_EQ(PlatformCreateDirectory(folder.c_str()), 0);
  EXPECT_EQ(PlatformCreateDirectory(folder.c_str()), 0);  // existing folder
  EXPECT_NE(PlatformCreateDirectory((dir / "missing/child").c_str()), 0);
  dir.Write("plain", "");
  EXPECT_EQ(PlatformCreateDirectory((dir / "plain").c_str()), EEXIST);  // a file is not a folder

  dir.Write("a.txt", "hello");
  uint64_t size = 0;
  EXPECT_EQ(PlatformGetFileSize((dir / "a.txt").c_str(), size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(PlatformGetFileSize(nullptr, size), 22);
  EXPECT_EQ(PlatformGetFileSize((dir / "none").c_str(), size), ENOENT);
  EXPECT_TRUE(PlatformPathExists((dir / "a.txt").c_str()));
  EXPECT_TRUE(PlatformPathExists(folder.c_str()));
  EXPECT_FALSE(PlatformPathExists((dir / "none").c_str()));

  uint64_t written = 0;
  ASSERT_EQ(PlatformGetFileLastWriteTime((dir / "a.txt").c_str(), written), 0);
  // 100-ns units since 1601: 2020-01-01 is 132223104000000000.
  EXPECT_GT(written, 132223104000000000ULL);
  EXPECT_EQ(PlatformGetFileLastWriteTime(nullptr, written), 22);

  dir.Write("b.txt", "other");
  EXPECT_EQ(PlatformRenameFile((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), EEXIST);
  EXPECT_EQ(ReadAll(dir / "b.txt"), "other");  // an existing target is never replaced
  EXPECT_EQ(PlatformRenameFile((dir / "a.txt").c_str(), (dir / "c.txt").c_str()), 0);
  EXPECT_EQ(ReadAll(dir / "c.txt"), "hello");

  // Takes write permission from everyone, so the delete has to cope with a read-only file.
  chmod((dir / "c.txt").c_str(), 0444);
  EXPECT_EQ(PlatformDeleteFile((dir / "c.txt").c_str()), 0);
  EXPECT_FALSE(PlatformPathExists((dir / "c.txt").c_str()));
  EXPECT_EQ(PlatformDeleteFile((dir / "c.txt").c_str()), ENOENT);

  uint64_t position = 0;
  EXPECT_EQ(PlatformSetFileSize((dir / "sized.bin").c_str(), 4096, position), 0);
  EXPECT_EQ(position, 4096u);
  EXPECT_EQ(fs::file_size(dir / "sized.bin"), 4096u);
  EXPECT_EQ(PlatformSetFileSize((dir / "sized.bin").c_str(), 10, position), 0);
  EXPECT_EQ(fs::file_size(dir / "sized.bin"), 10u);

  FILE* f = nullptr;
  EXPECT_EQ(PlatformOpenFile(&f, (dir / "none/x").c_str(), "rb"), ENOENT);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(PlatformOpenFile(&f, (dir / "b.txt").c_str(), "rb"), 0);
  std::fclose(f);
}

TEST(PlatformFiles, RecursiveDeleteLeavesLinkTargetsAlone) {
  TempFolder dir, outside;
  // Both links made below point out of the tree, one from the top folder and one from a
  // sub-folder, so the walk meets them at the start as well as while it recurses.
  outside.Write("keep/precious.txt", "do not delete");
  dir.Write("tree/a.txt", "1");
  dir.Write("tree/sub/b.txt", "2");
  dir.Write("tree/sub/deeper/c.txt", "3");
  fs::create_directory_symlink(outside / "keep", dir / "tree/sub/link-to-folder");
  fs::create_symlink(outside / "keep/precious.txt", dir / "tree/link-to-file");

  EXPECT_NE(PlatformDeleteDirectory((dir / "tree").c_str(), false), 0);  // not empty
  EXPECT_TRUE(fs::exists(dir / "tree/a.txt"));

  EXPECT_EQ(PlatformDeleteDirectory((dir / "tree").c_str(), true), 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(ReadAll(outside / "keep/precious.txt"), "do not delete");

  // A link given as the folder itself: the link goes, its target stays.
  fs::create_directory_symlink(outside / "keep", dir / "alias");
  EXPECT_EQ(PlatformDeleteDirectory((dir / "alias").c_str(), true), 0);
  EXPECT_FALSE(fs::is_symlink(dir / "alias"));
  EXPECT_TRUE(fs::exists(outside / "keep/precious.txt"));

  EXPECT_EQ(PlatformDeleteDirectory((dir / "missing").c_str(), true), 22);
}

TEST(PlatformFiles, ListingIsBreadthFirstAndRelative) {
  TempFolder dir, outside;
  dir.Write("a.txt", "");
  dir.Write("sub/b.txt", "");
  dir.Write("sub/inner/c.txt", "");
  outside.Write("x.txt", "");
  // A link to a folder: x.txt behind it must not show up in the list. The link to a file below is
  // listed under its own name.
  fs::create_directory_symlink(outside.Path(), dir / "sub/looped");
  fs::create_symlink(outside / "x.txt", dir / "file-link");

  std::vector<std::string> files{"pre-existing"};
  EXPECT_EQ(PlatformGetAllFilesInDirectory(dir.Path().c_str(), files), 0);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], "pre-existing");  // appended to, not cleared
  // Names within one folder come in whatever order the file system gives, so the two top-level
  // ones are sorted first. The last two have fixed places because each is the single file of its
  // level.
  std::vector<std::string> top(files.begin() + 1, files.begin() + 3);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"a.txt", "file-link"}));
  EXPECT_EQ(files[3], "sub/b.txt");
  EXPECT_EQ(files[4], "sub/inner/c.txt");

  std::vector<std::string> none;
  EXPECT_EQ(PlatformGetAllFilesInDirectory((dir / "missing").c_str(), none), 22);
  EXPECT_EQ(PlatformGetAllFilesInDirectory("", none), 22);  // not the root folder
  EXPECT_TRUE(none.empty());

  // The visitor can stop the walk.
  int seen = 0;
  // The visitor counts up and answers false at the second call, so two of the four files are seen.
  EXPECT_EQ(PlatformVisitFilesInDirectory(
                dir.Path().c_str(), [](const char*, unsigned, void* count) { return ++*static_cast<int*>(count) < 2; },
                &seen),
            ECANCELED);
  EXPECT_EQ(seen, 2);
}

// Runs body in a child process whose root folder is a fresh temporary folder,
// so a delete that escaped its guard could only reach that folder. The child's
// exit status is the result; 77 when no such child can be made here.
int InChrootedChild(const std::string& root, int (*body)()) {
  pid_t child = fork();
  // The child leaves through _exit, which skips exit handlers and does not flush stdio buffers
  // copied from the parent.
  if (child == 0) {
    // Without root rights, a new user namespace gives the child the right to call chroot inside
    // it.
    if (getuid() != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    // chroot does not move the working folder, so chdir must follow or relative paths would still
    // start outside the new root.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  // Covers a failed fork and a child killed by a signal. The order keeps waitpid from running with
  // the pid -1, which would wait for any child.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PlatformFiles, EmptyPathAndRootFolderAreRefused) {
  TempFolder root;
  root.Write("canary/inside.txt", "alive");
  root.Write("top.txt", "alive");
  // The body has no captures, as InChrootedChild takes a plain function pointer. It answers with
  // exit codes because a gtest failure recorded in the child would be lost to the parent.
  int status = InChrootedChild(root.Path(), [] {
    // Each one would start deleting at the root folder.
    const char* refused[] = {"", "/", "//", "/.", "/canary/..", "\\"};
    // The lone backslash belongs here because it becomes '/' first. "/canary/.." shows that the
    // check goes by the folder reached, not by the text.
    for (const char* path : refused) {
      if (PlatformDeleteDirectory(path, true) != 22) return 1;
    }
    if (PlatformDeleteDirectory("", false) != 22 || PlatformCreateDirectory("") != 22) return 2;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no chroot here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadAll(root / "canary/inside.txt"), "alive");
  EXPECT_EQ(ReadAll(root / "top.txt"), "alive");
}

TEST(PlatformFiles, RecursiveDeleteNeverEntersALinkSwappedInWhileItRuns) {
  // Static pointers, because the hook is a plain function pointer and its lambda cannot capture
  // the locals.
  static TempFolder* outside;
  static std::string* tree;
  TempFolder dir, elsewhere;
  outside = &elsewhere;
  elsewhere.Write("precious.txt", "do not delete");
  dir.Write("tree/sub/a.txt", "1");
  std::string treePath = dir / "tree";
  tree = &treePath;
  // Once "sub" is found to be a folder, it is replaced by a link to elsewhere.
  SetTreeWalkHookForTesting([](const char* name) {
    if (std::strcmp(name, "sub") != 0) return;
    // This runs between the check that found a folder and the open, so the open meets a link.
    fs::rename(*tree + "/sub", *tree + "/moved");
    fs::create_directory_symlink(outside->Path(), *tree + "/sub");
  });
  EXPECT_NE(PlatformDeleteDirectory(treePath.c_str(), true), 0);
  // The hook reads pointers to locals of this test, so it must be removed before they go out of
  // scope.
  SetTreeWalkHookForTesting(nullptr);
  EXPECT_EQ(ReadAll(elsewhere / "precious.txt"), "do not delete");
  EXPECT_TRUE(fs::is_symlink(treePath + "/sub"));
  // With nothing swapped, the same tree goes.
  EXPECT_EQ(PlatformDeleteDirectory(treePath.c_str(), true), 0);
  EXPECT_FALSE(fs::exists(treePath));
  EXPECT_EQ(ReadAll(elsewhere / "precious.txt"), "do not delete");
}

TEST(PlatformClock, OutputSizes) {
  char out[64];
  EXPECT_EQ(PlatformGetCurrentUTCTime(out, 0), 22);
  std::memset(out, 'x', sizeof(out));
  // 10 bytes cannot hold the text; it is dropped whole instead of cut, and the result is still 0.
  EXPECT_EQ(PlatformGetCurrentUTCTime(out, 10), 0);
  EXPECT_STREQ(out, "");
  // 20 bytes hold the 20 characters but no NUL, so the last one, 'Z', gives way to it.
  EXPECT_EQ(PlatformGetCurrentUTCTime(out, 20), 0);
  EXPECT_EQ(std::strlen(out), 19u);
  EXPECT_EQ(PlatformGetCurrentUTCTime(out, 21), 0);
  ASSERT_EQ(std::strlen(out), 20u);
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[10], 'T');
  EXPECT_EQ(out[19], 'Z');

  EXPECT_EQ(PlatformGetCurrentLocalTime(out, 0), 22);
  EXPECT_EQ(PlatformGetCurrentLocalTime(out, 20), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(PlatformGetCurrentLocalTime(out, sizeof(out)), 0);
  EXPECT_EQ(std::strlen(out), 24u);  // "Sat Dec 19 00:16:20 2026"
  EXPECT_NE(out[23], '\n');
}

TEST(PlatformPaths, WorkingAbsoluteAndExecutable) {
  char out[1024];
  ASSERT_EQ(PlatformGetCurrentWorkingDirectory(out, sizeof(out)), 0);
  std::string cwd = out;
  EXPECT_EQ(cwd.back(), '/');
  EXPECT_EQ(cwd, fs::current_path().string() + "/");
  char tiny[2] = {'x', 'x'};
  EXPECT_EQ(PlatformGetCurrentWorkingDirectory(tiny, sizeof(tiny)), 0);
  EXPECT_STREQ(tiny, "");

  struct Case {
    const char* in;
    std::string expected;
  } cases[] = {
      {"/abs/./x/../y", "/abs/y"},
      {"/abs/dir/", "/abs/dir/"},
      {"\\abs\\win\\style", "/abs/win/style"},
      {"rel/file", cwd + "rel/file"},
      {"/../..", "/"},
  };
  for (const Case& c : cases) {
    // A failed call leaves out unchanged, so without this the previous case's text would remain.
    std::memset(out, 0, sizeof(out));
    PlatformGetAbsolutePath(c.in, out, sizeof(out));
    EXPECT_EQ(std::string(out), c.expected) << c.in;
  }
  std::strcpy(tiny, "k");
  PlatformGetAbsolutePath("/long/enough", tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "k");  // too small: left unchanged

  PlatformGetExecutableDirectory(out, sizeof(out));
  std::string exe = out;
  EXPECT_EQ(exe.back(), '/');
  EXPECT_TRUE(fs::exists(exe + "core_tests")) << exe;
  SetExecutableDirectoryForTesting("/opt/quorin");
  PlatformGetExecutableDirectory(out, sizeof(out));
  EXPECT_STREQ(out, "/opt/quorin/");
  SetExecutableDirectoryForTesting("");
  PlatformGetExecutableDirectory(tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "");
}

TEST(PlatformEnvironment, Expansion) {
  setenv("QUORIN_T_HOME", "C:\\Users\\ann", 1);
  // The value is stored as written, so the reference in it is resolved by the code under test, in
  // a second round.
  setenv("QUORIN_T_NESTED", "%QUORIN_T_HOME%/nested", 1);
  setenv("QUORIN_T_SELF", "%QUORIN_T_SELF%", 1);
  // Each round puts one more x in front and leaves the reference behind it. The text changes every
  // time, so the round limit has to end it, with 64 x by then.
  setenv("QUORIN_T_GROW", "x%QUORIN_T_GROW%", 1);
  unsetenv("QUORIN_T_UNSET");
  struct Case {
    const char* in;
    const char* expected;
  } cases[] = {
      {"no references here", "no references here"},
      {"${QUORIN_T_HOME}/Games", "C:/Users/ann/Games"},
      {"%QUORIN_T_HOME%/Games", "C:/Users/ann/Games"},
      {"%QUORIN_T_UNSET%x", "x"},
      {"${QUORIN_T_HOME}|%QUORIN_T_HOME%", "C:/Users/ann|C:/Users/ann"},
      {"%QUORIN_T_NESTED%", "C:/Users/ann/nested"},
      {"unterminated ${QUORIN_T_HOME", "unterminated ${QUORIN_T_HOME"},
      {"100%", "100%"},
      {"%QUORIN_T_SELF%", "%QUORIN_T_SELF%"},
  };
  char out[4096];
  for (const Case& c : cases) {
    PlatformExpandEnvironmentVariables(c.in, out, sizeof(out));
    EXPECT_STREQ(out, c.expected) << c.in;
  }
  // A value that keeps growing stops after a bounded number of rounds.
  PlatformExpandEnvironmentVariables("%QUORIN_T_GROW%", out, sizeof(out));
  EXPECT_EQ(std::string(out).rfind("xxxx", 0), 0u);
  // "C:/Users/ann" has 12 characters; what does not fit gives an empty string, not a cut one.
  char tiny[4];
  PlatformExpandEnvironmentVariables("%QUORIN_T_HOME%", tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "");

  setenv("QUORIN_T_REL", "relative", 1);
  // Expands to "/base/relative/../x" first; then ".." removes "relative".
  PlatformResolvePath("/base/${QUORIN_T_REL}/../x", out, sizeof(out));
  EXPECT_STREQ(out, "/base/x");
}

TEST(PlatformIdentity, MachineGuidFromMachineId) {
  TempFolder dir;
  // The digits mix cases and end with a newline, neither of which may change the bytes.
  dir.Write("machine-id", "0123456789abcdefFEDCBA9876543210\n");
  compat::SetMachineIdPathForTesting(dir / "machine-id");
  unsigned char guid[16], again[16];
  PlatformGetUniqueMachineGUID(guid);
  PlatformGetUniqueMachineGUID(again);
  const unsigned char expected[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(std::memcmp(guid, expected, 16), 0);
  EXPECT_EQ(std::memcmp(guid, again, 16), 0);

  dir.Write("bad-id", "not hex\n");
  compat::SetMachineIdPathForTesting(dir / "bad-id");
  PlatformGetUniqueMachineGUID(guid);
  const unsigned char zeros[16] = {};
  EXPECT_EQ(std::memcmp(guid, zeros, 16), 0);
  compat::SetMachineIdPathForTesting("");
  // The value depends on the machine, so the test just asks that two calls agree.
  PlatformGetUniqueMachineGUID(guid);
  PlatformGetUniqueMachineGUID(again);
  EXPECT_EQ(std::memcmp(guid, again, 16), 0);
}

TEST(PlatformEventTest, SetIsNotLostAndResets) {
  PlatformEvent event;
  EXPECT_FALSE(event.WaitFor(1));
  event.Set();
  event.Wait();  // already set: returns at once
  EXPECT_TRUE(event.WaitFor(0));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  // The setter may run before or after the wait begins, and both must work. Ten seconds is a
  // ceiling for slow machines, not the expected time.
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.WaitFor(10000));
  // The thread uses event by reference, so it must end before event is destroyed.
  setter.join();
}

}  // namespace
}  // namespace Rovanel
