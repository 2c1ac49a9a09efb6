#include "crash/CrashSender.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os/TestFolder.h"

namespace {

std::string MakeTempFolder() {
  char pattern[] = "/tmp/crash-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

compat::CrashDumpSender* gSender = nullptr;
int gFilterRuns = 0;

int WriteDump(const compat::CrashInfo* info) {
  ++gFilterRuns;
  if (gSender && gSender->IsExceptionFilterEnabled()) gSender->UnhandledExceptionHandler(info);
  return 1;
}

using compat::ReadAll;

// The filter runs in a child that really crashes; the child must still die
// of its signal, and the record must name it.
TEST(CrashSender, FatalSignalWritesRecordAndEndsWithTheSignal) {
  const std::string folder = MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  struct Case {
    int signal;
    bool viaFault;
  } cases[] = {{SIGSEGV, true}, {SIGABRT, false}, {SIGFPE, false}};
  for (const Case& c : cases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static compat::CrashDumpSender sender("rvn/client", "QuorinLauncher", "1.17.1", nullptr, 39, folder.c_str());
      gSender = &sender;
      compat::SetUnhandledExceptionFilter(WriteDump);
      if (c.viaFault) {
        // A page nobody may touch: a real fault, not one a sanitizer reports first.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
      }
      raise(c.signal);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << c.signal;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    // The separator in the database name cannot move the record elsewhere.
    const std::string record = ReadAll(folder + "/rvn_client-" + std::to_string(child) + ".dmp");
    EXPECT_NE(record.find("application=QuorinLauncher version=1.17.1 flags=39 signal=" + std::to_string(c.signal)),
              std::string::npos)
        << record;
  }
  std::string cleanup = "rm -rf '" + folder + "'";
  ASSERT_EQ(system(cleanup.c_str()), 0);
}

TEST(CrashSender, DisabledFilterWritesNothingAndTextsAreBounded) {
  compat::CrashDumpSender sender("db", "app", "v", "id", 0, "/tmp/none-such-folder-for-crash-test");
  compat::CrashInfo info;
  info.signal = SIGSEGV;
  EXPECT_FALSE(sender.UnhandledExceptionHandler(&info));  // the folder does not exist
  EXPECT_FALSE(sender.UnhandledExceptionHandler(nullptr));

  char small[8];
  size_t used = compat::AppendText(small, sizeof small, 0, "abcdefghij");
  EXPECT_EQ(used, 7u);
  EXPECT_STREQ(small, "abcdefg");
  used = compat::AppendUnsigned(small, sizeof small, 0, 4294967295u);
  EXPECT_STREQ(small, "4294967");
  char number[24];
  compat::AppendUnsigned(number, sizeof number, 0, 0);
  EXPECT_STREQ(number, "0");
}

TEST(CrashSender, RunFilterWithoutOneLetsTheProcessEnd) {
  compat::SetUnhandledExceptionFilter(nullptr);
  compat::CrashInfo info;
  EXPECT_EQ(compat::RunUnhandledExceptionFilter(info), 1);
  gFilterRuns = 0;
  compat::SetUnhandledExceptionFilter(WriteDump);
  EXPECT_EQ(compat::RunUnhandledExceptionFilter(info), 1);
  EXPECT_EQ(gFilterRuns, 1);
  compat::SetUnhandledExceptionFilter(nullptr);
}

#ifdef QUORIN_DOUBLE_FREE_CRASH
// A crash that glibc finds itself, with the allocator's lock held and other
// threads running: the filter must still start the reporter (the session on
// its standard input, not its command line), write the record, and the
// process must end with its signal. A fork in the handler would wait for
// that lock for ever.
TEST(CrashSender, ADoubleFreeWithThreadsRunningIsReportedAndEnds) {
  const std::string folder = MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string reporter = folder + "/QuorinReporter";
  const std::string heard = folder + "/heard.txt";
  {
    std::ofstream script(reporter);
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << heard << "'\n"
           << "if [ \"$2\" = - ]; then cat >> '" << heard << "'; fi\n";
  }
  ASSERT_EQ(chmod(reporter.c_str(), 0700), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(QUORIN_DOUBLE_FREE_CRASH, QUORIN_DOUBLE_FREE_CRASH, reporter.c_str(), folder.c_str(), "SESSION-DF-1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 90000 && ended == 0; waited += 50) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) usleep(50 * 1000);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the crashed process never ended";
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(ReadAll(heard), "6|-|SESSION-DF-1\n");
  const std::string record = ReadAll(folder + "/rvn_client-" + std::to_string(child) + ".dmp");
  EXPECT_NE(record.find("application=QuorinLauncher version=1.17.1 flags=39 signal=6"), std::string::npos) << record;
  std::string cleanup = "rm -rf '" + folder + "'";
  ASSERT_EQ(system(cleanup.c_str()), 0);
}
#endif

}  // namespace
