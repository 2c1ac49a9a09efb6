/*
 * Tests the private folder functions and the named mutex on the real file system, with real
 * processes, users and signals where these matter. The first tests check which runtime folder is
 * chosen and how object names become file names; the others take locks below a runtime folder that
 * the fixture prepares. Forked children report by exit status or through a pipe, because a gtest
 * failure recorded in a child never reaches the parent.
 */
#include "os/NamedMutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/PrivateFolder.h"
#include "os/TestFolder.h"

namespace compat {
namespace {

TEST(PrivateFolderTest, TheRuntimeFolderMustBePrivateAndAbsolute) {
  TestFolder folder;
  std::string good = folder / "run";
  std::string open = folder / "open";
  std::string cache = folder / "cache";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The umask cuts mkdir's mode, so chmod is what makes the folder really writable by others.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache);
  const std::string system = "/run/user/" + std::to_string(geteuid());
  // The expected result depends on the machine: the system's folder under /run/user wins where it
  // is private, and only without it is the cache folder used.
  const std::string fallback = IsPrivateFolder(system) ? system : cache + "/quorin-runtime";
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {good, good},
      {open, fallback},       // others may write there
      {"run", fallback},      // not absolute
      {folder / "missing", fallback},
  };
  for (const auto& c : cases) {
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(UserRuntimeFolder(), c.expected) << c.value;
  }
  EXPECT_TRUE(IsPrivateFolder(fallback));
}

// Without XDG_RUNTIME_DIR (a start through sudo or pkexec), another user who
// made "/tmp/quorin-runtime-<uid>" first must not stop the launcher: the
// folder is one that nobody else can make. With no such place, the reason is
// told.
TEST(PrivateFolderTest, AnotherUserCannotTakeTheRuntimeFolderFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to be made";
  const uid_t player = 61234, other = 61235;
  TestFolder folder;
  // The child gives up root and must still be able to pass through this folder to reach its home.
  ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
  const std::string taken = "/tmp/quorin-runtime-" + std::to_string(player);
  // EEXIST is fine: a run that stopped early may have left the folder, and the next lines set its
  // owner and mode anyway.
  ASSERT_TRUE(mkdir(taken.c_str(), 0777) == 0 || errno == EEXIST);
  ASSERT_EQ(chown(taken.c_str(), other, other), 0);
  ASSERT_EQ(chmod(taken.c_str(), 0777), 0);
  const std::string home = folder / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), player, player), 0);
  const std::string shared = folder / "shared";  // a home others may write: no place of ours
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit codes 10
    // to 14 tell the parent which step failed.
    if (setgid(player) != 0 || setuid(player) != 0) _exit(10);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", home.c_str(), 1);
    const std::string objects = NamedObjectFolder();
    if (objects != home + "/.cache/quorin-runtime/quorin" || !IsPrivateFolder(objects)) _exit(11);
    NamedMutex mutex;
    if (!mutex.Acquire("{CLIENTMUTEX-0F576733-E92C-4888-9FAF-011FC4BDB5A0}")) _exit(12);
    // This home has mode 0777 without the sticky bit, so the walk down to its cache folder must
    // refuse it.
    setenv("HOME", shared.c_str(), 1);
    std::string why;
    if (!NamedObjectFolder(&why).empty() || why.find("no private runtime folder") == std::string::npos) _exit(13);
    unsetenv("HOME");
    why.clear();
    if (!NamedObjectFolder(&why).empty() || why.find("no home folder is set") == std::string::npos) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  rmdir(taken.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PrivateFolderTest, ObjectNamesBecomeOneSafeFileName) {
  EXPECT_EQ(EncodeObjectName("{CLIENTMUTEX-0F57}-Beta"), "%7BCLIENTMUTEX-0F57%7D-Beta");
  // Only a dot in first place is encoded: ".." becomes "%2E.", and each slash becomes "%2F", so no
  // path separator is left.
  EXPECT_EQ(EncodeObjectName("../x/y"), "%2E.%2Fx%2Fy");
  EXPECT_EQ(EncodeObjectName("a b%"), "a%20b%25");
  EXPECT_NE(EncodeObjectName("a%20b"), EncodeObjectName("a b"));
}

class NamedMutexTest : public ::testing::Test {
 protected:
  // NamedObjectFolder accepts XDG_RUNTIME_DIR only when group and others have no access at all.
  void SetUp() override { ASSERT_EQ(chmod(folder_.Path().c_str(), 0700), 0); }
  TestFolder folder_;
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.Path()};
};

TEST_F(NamedMutexTest, OneHolderAtATime) {
  const std::string name = "{CLIENTMUTEX-0F576733-E92C-4888-9FAF-011FC4BDB5A0}-Beta";
  // Two objects in one process exclude each other as two processes would, because flock belongs to
  // the open file and each Acquire opens its own.
  NamedMutex first, second;
  ASSERT_TRUE(first.Acquire(name));
  EXPECT_FALSE(second.Acquire(name));
  EXPECT_FALSE(second.Acquire(name, 50));
  EXPECT_TRUE(second.Acquire(name + "-other"));
  first.Release();
  EXPECT_TRUE(second.Acquire(name, 50));
  EXPECT_EQ(NamedMutex::PathForName(name).rfind(folder_.Path() + "/quorin/", 0), 0u);
}

TEST_F(NamedMutexTest, AHolderThatDiesLetsGo) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex held;
    // The byte is sent only after Acquire has returned, so the parent cannot try the lock too
    // early.
    char ok = held.Acquire("dies") ? 1 : 0;
    [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  NamedMutex mutex;
  EXPECT_FALSE(mutex.Acquire("dies"));
  // SIGKILL runs no destructor, so only the kernel's closing of the descriptor can free the lock.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mutex.Acquire("dies", 1000));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace compat
