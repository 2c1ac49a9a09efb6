/*
 * Tests the logger through both of its outlets, the capped memory buffer and the log files. Their
 * state is process-wide and partly outlives the logger object, so the fixture starts each test
 * with an empty buffer of one megabyte and clears up afterwards. A test logs some lines, then
 * drains the buffer, which also empties it, or reads the file back at once, which works because
 * each line is written before Log returns. The file tests cover appending, handles, shutdown,
 * FIFOs, symbolic links and concurrent writers.
 */
#include "Logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Caught.h"
#include "core/LoggerInternal.h"
#include "core/TestSupport.h"

namespace Rovanel {
namespace {

using testing::ReadAll;
using testing::TempFolder;

// Empties the memory buffer and returns what it held. An instance is started first because
// GetOutput is called through one and a test may have shut the logger down. GetOutput also returns
// false while another thread holds the buffer, so call this only when no other thread is logging,
// or lines may be left behind.
std::string Drain() {
  std::string all;
  char out[65536];
  Logger::Initialize();
  while (Logger::GetInstance()->GetOutput(out, sizeof(out))) all += out;
  return all;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Initialize();
    Logger::SetInternalBufferSize(1 << 20);
    Drain();
  }
  void TearDown() override {
    // Cap 0 stops further buffering but keeps the lines already stored, so the drain has to
    // follow. ShutDown then forgets the default path and the handles, which the next test must not
    // inherit.
    Logger::SetInternalBufferSize(0);
    Drain();
    Logger::ShutDown();
  }
};

// The time stamp is passed in, so whole lines can be compared exactly. A null category leaves out
// the brackets, while an empty one still writes them.
TEST(LogLineFormat, Cases) {
  struct Case {
    const char* category;
    const char* message;
    Logger::LoggerLevel level;
    const char* expected;
  } cases[] = {
      {nullptr, "hello", Logger::Info, "2026-01-02T03:04:05Z{Info} hello\n"},
      {nullptr, "", Logger::Critical, "2026-01-02T03:04:05Z{Critical} \n"},
      {"Tesselcore Version", "1.17.1", Logger::Info, "2026-01-02T03:04:05Z{Info} [Tesselcore Version] 1.17.1\n"},
      {"", "x", Logger::Warning, "2026-01-02T03:04:05Z{Warning} [] x\n"},
      {"Net", "trace me", Logger::Trace, "2026-01-02T03:04:05Z{Trace} [Net] trace me\n"},
      {nullptr, "dbg", Logger::Debug, "2026-01-02T03:04:05Z{Debug} dbg\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine("2026-01-02T03:04:05Z", c.category, c.message, c.level), c.expected) << c.message;
  }
}

TEST_F(LoggerTest, LevelFilterAndRealTimeStamp) {
  Logger::Log("kept", Logger::Info);
  Logger::Log("cat", "warn", Logger::Warning);
  Logger::Log("crit", Logger::Critical);
  Logger::Log("dropped", Logger::Debug);
  Logger::Log("cat", "dropped", Logger::Trace);
  std::string out = Drain();
  // The stamp comes from the real clock here, so only its shape can be checked.
  std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\{(Info|Warning|Critical)\} .*\n)");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("{Warning} [cat] warn\n"), std::string::npos);
  size_t start = 0;
  while (start < out.size()) {
    // The + 1 takes in the line break, which the pattern requires at the end.
    size_t end = out.find('\n', start) + 1;
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    start = end;
  }
}

// LogCaught is handed a category but no exception, so each call has to sit inside the catch block
// whose exception it describes. The three cases are an exception with its own text, a failed
// allocation with a fixed wording, and a thrown int, which carries no text at all.
TEST_F(LoggerTest, ACaughtExceptionIsSaidInTheCategoryOfItsCatcher) {
  try {
    throw std::runtime_error("the disk went away");
  } catch (...) {
    LogCaught("Install Branch");
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    LogCaught("Get File", Logger::Critical);
  }
  try {
    throw 7;
  } catch (...) {
    LogCaught("Verify Worker");
  }
  const std::string out = Drain();
  EXPECT_NE(out.find("{Warning} [Install Branch] Stopped by an exception: the disk went away\n"), std::string::npos) << out;
  EXPECT_NE(out.find("{Critical} [Get File] Stopped by an exception: out of memory\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Verify Worker] Stopped by an exception: an exception of an unknown kind\n"), std::string::npos) << out;
}

TEST_F(LoggerTest, BufferCapIsExclusive) {
  Logger::SetInternalBufferSize(0);
  Logger::Log("x", Logger::Info);  // cap 0: nothing buffered
  char none[1];
  EXPECT_FALSE(Logger::GetInstance()->GetOutput(none, sizeof(none)));
  // Real stamps are as long as this sample, so the length is known beforehand: 20 for the stamp, 7
  // for "{Info} " and 4 for "abc" with its break make 31. A line is stored only while the total
  // stays below the cap, so 31 refuses it and 32 takes it.
  const size_t lineLength = std::string("2026-01-02T03:04:05Z{Info} abc\n").size();
  Logger::SetInternalBufferSize(static_cast<unsigned>(lineLength));
  Logger::Log("abc", Logger::Info);  // reaches the cap: not buffered
  char out[256];
  EXPECT_FALSE(Logger::GetInstance()->GetOutput(out, sizeof(out)));
  Logger::SetInternalBufferSize(static_cast<unsigned>(lineLength + 1));
  Logger::Log("abc", Logger::Info);  // one byte under the cap
  ASSERT_TRUE(Logger::GetInstance()->GetOutput(out, sizeof(out)));
  EXPECT_EQ(std::strlen(out), lineLength);
  EXPECT_FALSE(Logger::GetInstance()->GetOutput(out, sizeof(out)));
}

TEST_F(LoggerTest, SmallOutputBufferKeepsTheRest) {
  Logger::Log("first line", Logger::Info);
  Logger::Log("second line", Logger::Info);
  // Nine bytes and the NUL fit, and the first nine bytes hold no line break, so the cut falls
  // inside the time stamp.
  char tiny[10];
  ASSERT_TRUE(Logger::GetInstance()->GetOutput(tiny, sizeof(tiny)));  // no whole line fits: a bounded cut
  EXPECT_EQ(std::strlen(tiny), 9u);
  char big[256];
  // After the cut, 29 bytes of the first line and 39 of the second remain. Of the 59 that would
  // fit, only those up to the last break are handed out, which is 29.
  ASSERT_TRUE(Logger::GetInstance()->GetOutput(big, 60));  // the rest of the first line fits, not the second
  std::string rest = big;
  EXPECT_EQ(rest.back(), '\n');
  EXPECT_NE(rest.find("first line"), std::string::npos);
  ASSERT_TRUE(Logger::GetInstance()->GetOutput(big, sizeof(big)));
  EXPECT_NE(std::string(big).find("second line\n"), std::string::npos);
  EXPECT_FALSE(Logger::GetInstance()->GetOutput(big, sizeof(big)));
}

TEST_F(LoggerTest, FilesHandlesAndShutdown) {
  TempFolder dir;
  std::string defaultPath = dir / "default.log";
  std::string otherPath = dir / "other.log";
  dir.Write("default.log", "old\n");  // opened for append
  Logger::SetDefaultLogFilePath(defaultPath.c_str());
  EXPECT_EQ(Logger::GetDefaultLogFileName(), defaultPath);
  unsigned handle = Logger::GetInstance()->CreateFileHandle(otherPath.c_str());
  EXPECT_GE(handle, 1u);
  Logger::Log("to default", Logger::Info);
  Logger::Log("cat", "to other", Logger::Warning, handle);
  Logger::Log("nowhere", Logger::Info, 9999);  // unknown handle: memory only
  Logger::GetInstance()->CloseFileHandle(handle);
  // A closed handle behaves like an unknown one: the line goes to memory and no file.
  Logger::Log("after close", Logger::Info, handle);

  // Searching backwards from position 0 can match only at the start, so this checks that the old
  // content is still in front.
  std::string def = ReadAll(defaultPath);
  EXPECT_EQ(def.rfind("old\n", 0), 0u);
  EXPECT_NE(def.find("{Info} to default\n"), std::string::npos);
  EXPECT_EQ(ReadAll(otherPath).find("after close"), std::string::npos);
  EXPECT_NE(ReadAll(otherPath).find("{Warning} [cat] to other\n"), std::string::npos);
  EXPECT_NE(Drain().find("after close"), std::string::npos);

  // The destructor forgets the path and the handles; the buffer still works.
  Logger::ShutDown();
  EXPECT_EQ(Logger::GetInstance(), nullptr);
  EXPECT_EQ(Logger::GetDefaultLogFileName(), "");
  // Log is static and needs no instance; with the default file forgotten, the line reaches the
  // buffer alone.
  Logger::Log("after shutdown", Logger::Info);
  EXPECT_EQ(ReadAll(defaultPath).find("after shutdown"), std::string::npos);
  EXPECT_NE(Drain().find("after shutdown"), std::string::npos);  // Drain starts a new instance
  // Numbers are given out again after a shutdown, so a handle kept across one may come to name
  // another file.
  EXPECT_EQ(Logger::GetInstance()->CreateFileHandle(otherPath.c_str()), 1u);  // the counter restarted
}

TEST_F(LoggerTest, FileIsOpenedOnceAndKept) {
  TempFolder dir;
  std::string path = dir / "kept.log";
  Logger::SetDefaultLogFilePath(path.c_str());
  Logger::Log("first", Logger::Info);
  ASSERT_NE(ReadAll(path).find("first"), std::string::npos);
  // The open file still takes lines after its name is gone: no reopen per line.
  ASSERT_EQ(unlink(path.c_str()), 0);
  Logger::Log("second", Logger::Info);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A new path is a new file.
  Logger::SetDefaultLogFilePath(path.c_str());
  Logger::Log("third", Logger::Info);
  EXPECT_NE(ReadAll(path).find("third"), std::string::npos);
  // Lets go of the file while the folder object still exists: dir is destroyed at the end of this
  // body, before TearDown shuts the logger down.
  Logger::SetDefaultLogFilePath("");
}

TEST_F(LoggerTest, PathThatIsNotARegularFileIsNeverWritten) {
  TempFolder dir;
  std::string fifo = dir / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Logger::SetDefaultLogFilePath(fifo.c_str());
  // No reader: a blocking open would wait for one for ever.
  auto logged = std::async(std::launch::async, [] { Logger::Log("to a fifo", Logger::Info); });
  // Logging on another thread turns a hang into a failure after five seconds instead of stalling
  // the whole run.
  bool returned = logged.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // The future returned by std::async waits for its thread when destroyed, so a stuck open has
    // to be released before the test can end.
    int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck open and its write go on
    logged.wait();
    close(unblock);
  }
  EXPECT_TRUE(returned) << "logging to a FIFO without a reader hung";
  // With a reader: still refused, nothing arrives.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The first line failed in the open itself for want of a reader, which may be tried again. Now
  // the open succeeds, and it is the check for a regular file that refuses the FIFO.
  Logger::Log("to a fifo", Logger::Info);
  char byte;
  // Zero means an empty pipe with no writer; a descriptor kept open by the logger would give -1,
  // and a byte that arrived would give 1.
  EXPECT_EQ(read(reader, &byte, 1), 0);  // no writer ever came
  close(reader);
  EXPECT_NE(Drain().find("to a fifo"), std::string::npos);  // the buffer still has the lines
  Logger::SetDefaultLogFilePath("");
}

// A process run as root logs into a folder another user may change: a link
// in place of the file or of its folder is never followed.
TEST_F(LoggerTest, LinksInPlaceOfTheFileOrItsFolderAreNotFollowed) {
  TempFolder dir;
  const std::string target = dir / "target.txt";
  const std::string elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir / "logs");
  // The target does not exist yet, so following this link with a creating open would make it, and
  // its mere presence would give that away.
  ASSERT_EQ(symlink(target.c_str(), (dir / "logs/Linked.log").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir / "linkedlogs").c_str()), 0);
  // The first path has the link as its last part, the second as its folder; the logger guards
  // these in two separate opens.
  for (const std::string& path : {dir / "logs/Linked.log", dir / "linkedlogs/Plain.log"}) {
    SCOPED_TRACE(path);
    Logger::SetDefaultLogFilePath(path.c_str());
    Logger::Log("through a link", Logger::Info);
    Logger::SetDefaultLogFilePath("");
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // The real folder and file still take lines.
  const std::string real = dir / "logs/Real.log";
  Logger::SetDefaultLogFilePath(real.c_str());
  Logger::Log("plain line", Logger::Info);
  Logger::SetDefaultLogFilePath("");
  EXPECT_NE(ReadAll(real).find("plain line"), std::string::npos);
}

TEST_F(LoggerTest, BufferThatCannotBeReservedKeepsTheOldOne) {
  Logger::SetInternalBufferSize(4096);
  Logger::Log("kept line", Logger::Info);
  EXPECT_NO_THROW(Logger::SetInternalBufferSize(0xFFFFFFFF));
  Logger::Log("after", Logger::Info);  // the old cap still takes lines
  std::string out = Drain();
  EXPECT_NE(out.find("kept line"), std::string::npos);
  // The warning is itself a logged line and lands in the old buffer. It is logged only after the
  // buffer lock is released, since storing it takes the same lock.
  EXPECT_NE(out.find("{Warning} Unable to reserve 4294967295 bytes for the log buffer"), std::string::npos) << out;
  EXPECT_NE(out.find("after"), std::string::npos);
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
  TempFolder dir;
  std::string path = dir / "threads.log";
  Logger::SetDefaultLogFilePath(path.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        Logger::Log("thread", ("line " + std::to_string(t) + "." + std::to_string(i)).c_str(), Logger::Info);
        // Swaps the default file for a new object with the same path while other threads write.
        // Two descriptors with separate mutexes may then serve one file, and append mode keeps
        // them from overwriting each other's lines.
        if (i == 50) Logger::SetDefaultLogFilePath(Logger::GetDefaultLogFileName().c_str());
      }
    });
  for (auto& thread : threads) thread.join();
  std::string all = ReadAll(path);
  // Eight threads with 100 lines each: a line lost or split during the swap would change the count
  // or fail the pattern below.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 800);
  std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\{Info\} \[thread\] line \d\.\d+)");
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_TRUE(std::regex_match(all.substr(start, end - start), line)) << all.substr(start, end - start);
    start = end + 1;
  }
  Logger::SetDefaultLogFilePath("");
}

}  // namespace
}  // namespace Rovanel
