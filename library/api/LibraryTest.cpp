/*
 * Tests the library's entry points from outside: the version text, the parsing of JSON replies,
 * and the start and stop sequence. The last two tests work on the process-wide logger, session and
 * managers, so each shuts down what it started before it ends. Log checks drain the logger's
 * output and count matching lines, which is why a line counted once is not seen again by the next
 * check.
 */
#include "Tesselcore.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Logger.h"
#include "ProductManager.h"
#include "core/JsonBuffer.h"
#include "net/NetworkSettings.h"
#include "tasks/UserSession.h"

namespace Rovanel {
namespace {

// The buffer is filled with x first, so the terminating NUL must come from the function under
// test. A size below 256 makes it believe the buffer is smaller.
std::string Version(unsigned a, unsigned b, unsigned c, const char* suffix, unsigned size = 256) {
  char out[256];
  std::memset(out, 'x', sizeof(out));
  GetVersionString(a, b, c, suffix, out, size);
  return out;
}

TEST(VersionString, Cases) {
  EXPECT_EQ(Version(1, 17, 1, ""), "1.17.1");
  EXPECT_EQ(Version(1, 17, 1, nullptr), "1.17.1");
  EXPECT_EQ(Version(0, 0, 0, "x"), "0.0.0/x");
  // The largest 32-bit value takes ten digits and must come out unsigned.
  EXPECT_EQ(Version(4294967295u, 10, 200, "beta"), "4294967295.10.200/beta");
  EXPECT_EQ(Version(1, 17, 1, nullptr, 7), "1.17.1");  // exactly fits with its NUL
  EXPECT_EQ(Version(1, 17, 1, nullptr, 6), "");        // one byte short
  // The full text "1.2.3/suffix" needs 13 bytes with its NUL; a text that does not fit gives an
  // empty result, not a shortened one.
  EXPECT_EQ(Version(1, 2, 3, "suffix", 8), "");
}

TEST(ParseJsonBuffer, Cases) {
  struct Case {
    std::string reply;
    int32_t position;
    bool object;
    bool array;
  } cases[] = {
      {"{\"a\":1}", -1, true, false},
      {"[1,2]", -1, false, true},
      {"\xEF\xBB\xBF{\"a\":1}", 2, true, false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", 18, true, false},
      {"no bracket at all", 17, false, false},
      {"", 0, false, false},
  };
  // The position is one less than the index of the first bracket: -1 for a bracket at the start, 2
  // after the three bytes of a byte order mark, 18 after 19 bytes of header. Without a bracket it
  // is the length of the text.
  for (const Case& c : cases) {
    std::vector<char> reply(c.reply.begin(), c.reply.end());
    JsonDocument doc;
    EXPECT_EQ(ParseJsonBuffer(reply, doc), c.position) << c.reply;
    EXPECT_EQ(reply.size(), c.reply.size() + 1);  // the NUL was appended
    EXPECT_EQ(doc.IsObject(), c.object) << c.reply;
    EXPECT_EQ(doc.IsArray(), c.array) << c.reply;
    if (c.object) {
      ASSERT_TRUE(doc.HasMember("a"));
      EXPECT_EQ(doc["a"].GetInt(), 1);
    }
  }
  // Stray text after a malformed start leaves a parse error, not a crash.
  std::vector<char> broken{'x', '{', '"'};
  JsonDocument doc;
  EXPECT_EQ(ParseJsonBuffer(broken, doc), 0);
  EXPECT_TRUE(doc.HasParseError());
}

// Reads the log piece by piece until nothing is left; without a logger the result is empty.
std::string DrainLog() {
  std::string all;
  char out[65536];
  Logger* logger = Logger::GetInstance();
  while (logger != nullptr && logger->GetOutput(out, sizeof(out))) all += out;
  return all;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EntryPoints, LoggingStartLogsTheVersionEachTime) {
  Logger::SetInternalBufferSize(1 << 16);
  InitializeLogging(nullptr, nullptr, nullptr, nullptr);
  Logger* first = Logger::GetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Count(DrainLog(), "{Info} [Tesselcore Version] 1.17.1\n"), 1u);
  InitializeLogging(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Logger::GetInstance(), first);  // one logger
  EXPECT_EQ(Count(DrainLog(), "{Info} [Tesselcore Version] 1.17.1\n"), 1u);
  ShutdownLogging();
  EXPECT_EQ(Logger::GetInstance(), nullptr);
  ShutdownLogging();  // no instance: nothing happens
  Logger::SetInternalBufferSize(0);
}

TEST(EntryPoints, StartTwiceStopOnceLeavesNothing) {
  Shutdown();  // before any Initialize: no effect
  // Before the start either a null or the right name is accepted; once the library runs, the name
  // itself is required.
  EXPECT_EQ(ProductManager::GetTaskTypeString(ERVNTaskType_RVSRequest) == nullptr ||
                std::string(ProductManager::GetTaskTypeString(ERVNTaskType_RVSRequest)) == "RVSRequest",
            true);
  Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, "session-from-caller");
  UserSession* session = UserSession::GetInstance();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(GetSessionId(), "session-from-caller");
  Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  EXPECT_EQ(UserSession::GetInstance(), session);  // not created twice
  EXPECT_EQ(GetSessionId(), "session-from-caller");  // null keeps the current one
  EXPECT_STREQ(ProductManager::GetTaskTypeString(ERVNTaskType_RVSRequest), "RVSRequest");
  Shutdown();
  EXPECT_EQ(UserSession::GetInstance(), nullptr);
  EXPECT_EQ(Logger::GetInstance(), nullptr);
  Shutdown();
  // A start after a full stop must build the session again, so no state of the stopped library may
  // block it.
  Initialize(0, "Quorin Reporter", "1.17.1", nullptr, nullptr, nullptr);  // afresh
  EXPECT_NE(UserSession::GetInstance(), nullptr);
  Shutdown();
}

}  // namespace
}  // namespace Rovanel
