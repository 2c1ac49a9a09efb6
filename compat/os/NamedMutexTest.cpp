#include "os/NamedMutex.h"

#include <gtest/gtest.h>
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
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  std::string fallback = "/tmp/quorin-runtime-" + std::to_string(geteuid());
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

TEST(PrivateFolderTest, ObjectNamesBecomeOneSafeFileName) {
  EXPECT_EQ(EncodeObjectName("{CLIENTMUTEX-0F57}-Beta"), "%7BCLIENTMUTEX-0F57%7D-Beta");
  EXPECT_EQ(EncodeObjectName("../x/y"), "%2E.%2Fx%2Fy");
  EXPECT_EQ(EncodeObjectName("a b%"), "a%20b%25");
  EXPECT_NE(EncodeObjectName("a%20b"), EncodeObjectName("a b"));
}

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(folder_.Path().c_str(), 0700), 0); }
  TestFolder folder_;
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.Path()};
};

TEST_F(NamedMutexTest, OneHolderAtATime) {
  const std::string name = "{CLIENTMUTEX-0F576733-E92C-4888-9FAF-011FC4BDB5A0}-Beta";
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
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mutex.Acquire("dies", 1000));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace compat
