/*
 * Checks host parsing, error translation, single connections and the whole network with its
 * threads. The connection tests use real sockets on loopback: a Listener accepts what the loops
 * open and later confirms that each connection was closed without a byte sent. The fixture brings
 * the configuration up around each test and fills all slots with one server, so a loop normally
 * needs one connection. Waits on sockets and on failing loops have time limits, so a broken build
 * fails there instead of hanging.
 */
#include "network/Network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <vector>

#include "TestAllocator.h"
#include "configuration/Configuration.h"

namespace quor {
namespace {

std::wstring Wide(const ConnectionInfo& info) { return std::wstring(info.host.data(), info.host.size()); }

TEST(ConnectionInfoTest, ParsesSchemeHostAndPath) {
  struct Case {
    const char* text;
    const wchar_t* host;
    bool secure;
  };
  // A port inside the text is not parsed: "plain:8080" stays whole as the host, and the port
  // passed separately is the one stored.
  const Case cases[] = {
      {"https://host/path", L"host", true},
      {"https://rvs.example.net/api/v1/", L"rvs.example.net", true},
      {"http://plain:8080/x", L"plain:8080", false},
      {"host", L"host", false},
      {"HTTPS://upper/x", L"HTTPS:", false},  // the scheme is matched exactly
      {"https://", L"", true},
      {"", L"", false},
      {"https://h\xC3\xA9te/", L"h\u00E9te", true},
  };
  for (const Case& c : cases) {
    ConnectionInfo infos[kServerCount];
    SetConnectionInfo(infos, static_cast<QuorServer>(3), c.text, 443);
    EXPECT_EQ(Wide(infos[3]), c.host) << c.text;
    EXPECT_EQ(infos[3].secure, c.secure) << c.text;
    EXPECT_EQ(infos[3].port, 443) << c.text;
    // The neighbouring slot must stay untouched.
    EXPECT_TRUE(infos[2].host.empty());
  }
}

TEST(ConnectionInfoTest, SlotOutsideTheTableChangesNothing) {
#ifndef NDEBUG
  GTEST_SKIP() << "debug builds stop at the C runtime's assertion";
#endif
  ConnectionInfo infos[kServerCount];
  // 12 is the first value past the table and -1 lies just below it. The table starts out empty, so
  // a host in any slot would show a stray write.
  SetConnectionInfo(infos, static_cast<QuorServer>(12), "https://h/", 1);
  SetConnectionInfo(infos, static_cast<QuorServer>(-1), "https://h/", 1);
  for (const auto& info : infos) EXPECT_TRUE(info.host.empty());
}

TEST(TranslateTest, HttpClientErrorsAtTheEdges) {
  // 12000 and 12187 lie just outside the accepted numbers, and 12003 lies inside them but has no
  // row. The negative values show that the sign is not dropped: -12001 gives 1, not 390.
  const std::pair<long long, QuorError> cases[] = {
      {0, 0},      {5, 1},       {1, 1},       {12000, 1},   {12001, 390}, {12002, 9},   {12003, 1},
      {12005, 4},  {12006, 5},   {12007, 10},  {12017, 11},  {12029, 8},   {12057, 421}, {12100, 401},
      {12178, 411}, {12185, 431}, {12186, 432}, {12187, 1},   {-1, 1},      {-12001, 1},  {0x7FFFFFFF, 1},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(TranslateWinHttpError(code), expected) << code;
}

TEST(TranslateTest, SocketErrorsAtTheEdges) {
  // 7 and 10005 fall in gaps between rows and 11005 lies just past the last one, so each must give
  // 1.
  const std::pair<long long, QuorError> cases[] = {
      {0, 0},       {6, 433},     {7, 1},       {8, 434},     {87, 435},    {10004, 436}, {10005, 1},
      {10013, 437}, {10061, 456}, {10109, 461}, {11001, 462}, {11004, 465}, {11005, 1},   {-1, 1},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(TranslateSocketError(code), expected) << code;
}

TEST(TranslateTest, ConnectionFailuresMapOntoTheTable) {
  EXPECT_EQ(TranslateWinHttpError(WinHttpErrorOf(compat::ConnectStatus::CannotConnect)), 8u);
  EXPECT_EQ(TranslateWinHttpError(WinHttpErrorOf(compat::ConnectStatus::TimedOut)), 9u);
  EXPECT_EQ(TranslateWinHttpError(WinHttpErrorOf(compat::ConnectStatus::NameNotResolved)), 10u);
  EXPECT_EQ(TranslateWinHttpError(WinHttpErrorOf(compat::ConnectStatus::Cancelled)), 11u);
  EXPECT_EQ(TranslateWinHttpError(WinHttpErrorOf(compat::ConnectStatus::InvalidHost)), 4u);
  EXPECT_EQ(TranslateWinHttpError(WinHttpErrorOf(compat::ConnectStatus::OutOfResources)), 390u);
  // Set and read on the same thread, as the stored value is per thread.
  SetLastWinHttpError(12029);
  EXPECT_EQ(TranslateLastWinHttpError(), 8u);
}

// A real listener on loopback that counts the connections it accepts.
class Listener {
 public:
  Listener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    // Tests running side by side therefore do not compete for a fixed port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_fd, 16);
    socklen_t length = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : m_accepted) ::close(fd);
    ::close(m_fd);
  }
  uint16_t Port() const { return m_port; }
  // Waits (with a watchdog) for one more connection; false on time-out.
  bool Accept(int timeoutMs = 10000) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    int fd = ::accept(m_fd, nullptr, nullptr);
    if (fd < 0) return false;
    m_accepted.push_back(fd);
    return true;
  }
  // True when no further connection is waiting.
  bool NothingWaiting() {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Each accepted connection must have been closed by its peer and carried
  // no byte: nothing is ever sent.
  bool AllClosedSilently() {
    for (int fd : m_accepted) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      char byte;
      // Zero means the peer closed in an orderly way with nothing sent. A byte gives 1 and a reset
      // gives -1, and both count as failure; a connection left open fails earlier, when the poll
      // times out.
      if (::read(fd, &byte, 1) != 0) return false;
    }
    return true;
  }
  std::size_t Accepted() const { return m_accepted.size(); }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  std::vector<int> m_accepted;
};

// A port nothing listens on.
uint16_t ClosedPort() {
  // The port is read before the probe is destroyed, which closes the socket and leaves the number
  // without a listener.
  Listener probe;
  return probe.Port();
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DynamicConfiguration::Initialize()); }
  void TearDown() override { DynamicConfiguration::Shutdown(); }

  // Gives all slots the same server, so the enabled ones collapse into one entry unless a test
  // changes a slot afterwards.
  static void Fill(ConnectionInfo* infos, const char* host, uint16_t port) {
    for (int slot = 0; slot < kServerCount; ++slot) SetConnectionInfo(infos, static_cast<QuorServer>(slot), host, port);
  }
  static SdkSettings Settings(uint32_t loops) {
    SdkSettings settings(nullptr, nullptr, loops, 0);
    // A short pause between steps lets stops and new jobs be noticed quickly.
    settings.loopSleepMs = 1;
    return settings;
  }
};

TEST_F(NetworkTest, SlotsOfOneServerShareOneEntry) {
  ConnectionInfo infos[kServerCount];
  Fill(infos, "https://a/", 443);
  SetConnectionInfo(infos, static_cast<QuorServer>(2), "http://a/", 443);   // not secure: another server
  SetConnectionInfo(infos, static_cast<QuorServer>(3), "https://a/", 444);  // another port
  // 0x00F enables slots 0 to 3. Slots 0 and 1 share an entry while 2 and 3 get their own, which
  // makes three. The network may be null because the constructor only stores it and the loop is
  // never run.
  NetworkLoop loop(infos, 0x00F, 10, nullptr);
  EXPECT_EQ(loop.EntryCount(), 3u);
  EXPECT_EQ(loop.EntryOfSlot(0), loop.EntryOfSlot(1));
  EXPECT_NE(loop.EntryOfSlot(2), loop.EntryOfSlot(0));
  EXPECT_EQ(loop.EntryOfSlot(4), -1);  // not enabled
  EXPECT_EQ(loop.GetConnection(4), nullptr);
  EXPECT_EQ(loop.GetConnection(0), loop.GetConnection(1));
  EXPECT_TRUE(loop.IsServerEnabled(3));
  EXPECT_FALSE(loop.IsServerEnabled(11));
  EXPECT_THROW(loop.IsServerEnabled(12), std::out_of_range);
}

TEST_F(NetworkTest, OpenTwiceReturnsSevenAndKeepsTheConnection) {
  Listener listener;
  ConnectionInfo infos[kServerCount];
  // The listener speaks no TLS, yet the open succeeds: only the TCP connection is made, and the
  // secure flag is merely recorded.
  Fill(infos, "https://127.0.0.1/path", listener.Port());
  WinHttpConnection connection;
  EXPECT_EQ(connection.Open(infos[0]), 0u);
  ASSERT_TRUE(listener.Accept());
  EXPECT_TRUE(connection.Secure());
  ASSERT_NE(connection.Session(), nullptr);
  EXPECT_EQ(connection.Session()->UserAgent(), "quor");
  EXPECT_EQ(connection.Session()->SecureProtocols(), 0xA80u);
  EXPECT_EQ(connection.Open(infos[0]), 7u);
  EXPECT_TRUE(connection.IsOpen());
  // The kernel completes a connect before it is accepted, so a second one would already show up in
  // the poll.
  EXPECT_TRUE(listener.NothingWaiting());  // no second connection was made
  connection.Close();
  EXPECT_TRUE(listener.AllClosedSilently());
}

TEST_F(NetworkTest, OpenFailuresAreTranslated) {
  ConnectionInfo infos[kServerCount];
  Fill(infos, "127.0.0.1", ClosedPort());
  WinHttpConnection connection;
  EXPECT_EQ(connection.Open(infos[0]), 8u);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(connection.Session(), nullptr);  // both handles closed

  // Dropping the path leaves an empty host. Reusing the object also shows that the failed open
  // cleaned up after itself, since otherwise this would return 7.
  Fill(infos, "https:///path", 443);
  EXPECT_EQ(connection.Open(infos[0]), 4u);  // empty host
}

TEST_F(NetworkTest, EachLoopHoldsOneIdleConnectionUntilStopped) {
  Listener listener;
  ConnectionInfo infos[kServerCount];
  Fill(infos, "http://127.0.0.1/x", listener.Port());
  // Three loops with one entry each make three connections, however many slots are enabled.
  auto network = std::make_unique<Network>(infos, Settings(3), UniquePtr<BaseCallback>(), nullptr);
  EXPECT_EQ(network->ThreadCount(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(listener.Accept()) << i;  // slots 0 and 1 share one
  EXPECT_EQ(network->MaxPumpExecutionTimeMs(), 10);
  ASSERT_NE(network->Heap(), nullptr);
  ASSERT_NE(network->GetConnectionInfo(0), nullptr);
  EXPECT_FALSE(network->AllLoopsFinished());

  // Stop returns only after the joins, so the flag and the closed sockets can be checked without
  // waiting. Being stopped is not an error, so the list stays empty.
  network->Stop();
  EXPECT_TRUE(network->AllLoopsFinished());
  EXPECT_TRUE(listener.AllClosedSilently());
  EXPECT_EQ(network->ErrorCount(), 0u);
  EXPECT_TRUE(listener.NothingWaiting());
  network.reset();
}

TEST_F(NetworkTest, FailedConnectionEndsItsLoopAndIsListed) {
  ConnectionInfo infos[kServerCount];
  Fill(infos, "127.0.0.1", ClosedPort());
  Network network(infos, Settings(2), UniquePtr<BaseCallback>(), nullptr);
  // Nobody calls Stop here: the loops must end by themselves after the refused connect. Each has a
  // single entry, so two loops list two errors.
  ASSERT_TRUE(network.WaitForAllLoops(std::chrono::seconds(20)));
  ASSERT_EQ(network.ErrorCount(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(network.Error(i).code, 8u);
    EXPECT_STREQ(network.Error(i).text.c_str(), "127.0.0.1");
  }
  EXPECT_EQ(network.Loop(0)->Status(), 8u);
}

class LatchJob : public Job {
 public:
  LatchJob(std::latch& latch, uint32_t status) : m_latch(latch), m_status(status) {}
  void OnUpdate() override {
    // The status is set before the latch counts down, so a test woken by the latch never finds the
    // job unfinished.
    Finish(m_status);
    m_latch.count_down();
  }
  bool IsFinished() override { return IsDone(); }

 private:
  std::latch& m_latch;
  uint32_t m_status;
};

TEST_F(NetworkTest, PostedJobsRunOnTheLoops) {
  Listener listener;
  ConnectionInfo infos[kServerCount];
  Fill(infos, "127.0.0.1", listener.Port());
  Network network(infos, Settings(2), UniquePtr<BaseCallback>(), nullptr);
  std::latch done(20);
  for (int i = 0; i < 20; ++i) network.PostJob(MakeUnique<LatchJob>(done, 0));
  done.wait();
  // Twenty jobs with status 0 have run and both loops are still going, so success does not end a
  // loop.
  EXPECT_FALSE(network.AllLoopsFinished());

  // A job that fails ends the loop that ran it, with the job's status.
  std::latch failed(1);
  network.PostJob(MakeUnique<LatchJob>(failed, 5));
  failed.wait();
  network.Stop();
  const uint32_t first = network.Loop(0)->Status(), second = network.Loop(1)->Status();
  // Exactly one loop may carry the 5: the job was handed out once, and the other loop ended
  // through the stop.
  EXPECT_TRUE((first == 5) != (second == 5)) << first << " " << second;
  // Nothing is left over, as each posted job was dispensed to a loop.
  EXPECT_FALSE(network.Dispense());
}

}  // namespace
}  // namespace quor
