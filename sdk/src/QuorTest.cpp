/*
 * Tests start, stop and identity through the public calls, against loopback addresses only. The
 * fixture shuts the SDK down before and after each test, because the instance is global to the
 * process, and records log lines in gLog for Logged to search. Start fills all server slots with
 * one address and asks for two network loops. What outlives Shutdown, such as the remembered
 * identity, carries over from one test to the next.
 */
#include "Quor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <mutex>
#include <string>
#include <vector>

#include "Callback/CallbackBind.h"
#include "QuorInstance.h"
#include "TestAllocator.h"
#include "configuration/Configuration.h"
#include "os/HardwareSource.h"

namespace quor {
namespace {

// Held both by the sink that appends and by the helpers that clear or search gLog.
std::mutex gLogMutex;
std::vector<std::pair<int, std::string>> gLog;

void RecordLog(int level, const char* text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.emplace_back(level, text);
}

// Exactly 40 upper-case hexadecimal digits; lower case is refused.
bool IsFingerprint(const std::string& id) {
  return id.size() == 40 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

class Receiver {
 public:
  static Receiver& GetInstance() {
    static Receiver receiver;
    return receiver;
  }
  void OnHttp(uint64_t, QuorError&, uint32_t, HttpResponseInfo&) {}
  void OnStatus(uint64_t, QuorErrorResult&, uint32_t, EmptyStatus&) {}
};

// Counts calls of the hook that the refused second start passes in.
int gOtherAllocations = 0;
void* OtherAllocate(unsigned int size) {
  ++gOtherAllocations;
  return std::malloc(size);
}

class QuorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the clear, so that nothing logged by this stop can appear in the test's own log.
    Shutdown();
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
    SetLogSink(&RecordLog);
  }
  void TearDown() override {
    Shutdown();
    SetLogSink(nullptr);
  }

  // By default every slot is on a port nothing listens on, so the loops end
  // on their own.
  static int Start(AllocateFunction allocate = nullptr, FreeFunction release = nullptr, uint16_t port = 1) {
    ServerTable servers;
    for (auto& slot : servers.slots) {
      slot.host.Assign("https://127.0.0.1/rvs");
      slot.port = port;
    }
    ClientParameters parameters;
    parameters.SetName("Test Client");
    SdkSettings settings(allocate, release, 2, 0);
    CallbackBind<Callback<QuorError, HttpResponseInfo>, Receiver> http(&Receiver::OnHttp);
    CallbackBind<Callback<QuorErrorResult, EmptyStatus>, Receiver> status(&Receiver::OnStatus);
    // The binders are locals and die on return, which works because Initialize keeps clones of
    // them.
    return Initialize(parameters, 3, servers, http, status, settings);
  }

  static bool Logged(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    for (const auto& [l, t] : gLog) {
      if (l == level && t == text) return true;
    }
    return false;
  }
};

TEST_F(QuorTest, SecondInitializeChangesNothing) {
  EXPECT_EQ(Start(), 0);
  const std::string id = GetDeviceId();
  EXPECT_TRUE(IsFingerprint(id)) << id;
  // The second start returns before it looks at its settings, so these hooks are never installed
  // and the count stays 0.
  EXPECT_EQ(Start(&OtherAllocate, &std::free), 1);
  EXPECT_EQ(gOtherAllocations, 0);
  EXPECT_EQ(GetDeviceId(), id);
  ASSERT_NE(DynamicConfiguration::GetInstance(), nullptr);
  EXPECT_NE(DynamicConfiguration::GetInstance()->FindEntry("maxPumpExecutionTimeMs"), nullptr);
}

TEST_F(QuorTest, InitializeQuorSDKGivesAFingerprintAndLeavesTheInstanceStopping) {
  const std::string id = InitializeQuorSDK("Quorin Launcher", "https://127.0.0.1/rvs/");
  EXPECT_TRUE(IsFingerprint(id)) << id;
  // The instance is stopping but not destroyed, so the start is refused and the same identity is
  // read from it.
  EXPECT_EQ(InitializeQuorSDK("Quorin Launcher", "https://127.0.0.1/rvs/"), id);  // already started
}

TEST_F(QuorTest, StartIdentityShutdownStartAgain) {
  const std::string first = InitializeQuorSDK("Quorin Launcher", "https://127.0.0.1/");
  ASSERT_TRUE(IsFingerprint(first));
  Shutdown();  // joins the network threads and frees the instance
  // The remembered identity serves only the next start; without an instance the caller gets an
  // empty text.
  EXPECT_EQ(GetDeviceId(), "");
  const std::string second = InitializeQuorSDK("Quorin Launcher", "https://127.0.0.1/");
  EXPECT_EQ(second, first);
  Shutdown();
  Shutdown();  // twice is harmless
  RequestShutdown();  // so is a stop request without an instance
}

// Counts the threads of this process by name, through the comm file that Linux keeps for each
// task. A thread that ends between the listing and the read just fails to read and is not counted.
std::size_t NetworkThreads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quor-network") ++count;
  }
  return count;
}

TEST_F(QuorTest, ShutdownJoinsRunningNetworkThreadsAndKeepsTheIdentity) {
  // A listener that never accepts: connections wait in its backlog, so the
  // loops stay up, holding them.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one; getsockname reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  // Earlier tests must have joined their threads, or the counts below would include them.
  ASSERT_EQ(NetworkThreads(), 0u);
  ASSERT_EQ(Start(nullptr, nullptr, ntohs(address.sin_port)), 0);
  const std::string id = GetDeviceId();
  RequestShutdown();  // the network threads go on
  // One thread for each of the two loops that Start asks for.
  EXPECT_EQ(NetworkThreads(), 2u);
  Shutdown();
  EXPECT_EQ(NetworkThreads(), 0u);

  // The next start does not read the hardware again.
  struct Counting : compat::LinuxHardwareSource {
    // Counts the attempts and then does the real work, so an unwanted hardware read shows up in
    // the count without changing the identity.
    bool Connect() override {
      ++connects;
      return LinuxHardwareSource::Connect();
    }
    int connects = 0;
  } counting;
  compat::SetHardwareSourceForTesting(&counting);
  ASSERT_EQ(Start(nullptr, nullptr, ntohs(address.sin_port)), 0);
  EXPECT_EQ(GetDeviceId(), id);
  // The identity came from the text remembered at the first start, so the source was never asked.
  EXPECT_EQ(counting.connects, 0);
  Shutdown();
  // The source is a local object, so the global pointer to it must go before the test returns.
  compat::SetHardwareSourceForTesting(nullptr);
  ::close(listener);
}

TEST_F(QuorTest, FailedInstanceAllocationGivesAnEmptyIdentityWithAWarning) {
  {
    // Set to the size of the instance and limited to this scope, so that the later start can
    // allocate again.
    quor_test::FailAllocations fail(sizeof(QuorInstance));
    // A start without an instance still reports 0; the failure shows only in the log and in the
    // empty identity.
    EXPECT_EQ(Start(), 0);
  }
  EXPECT_EQ(GetDeviceId(), "");
  EXPECT_TRUE(Logged(1, "Could not allocate the SDK instance; the device identity is empty"));
  // This second warning comes from the GetDeviceId call above, not from the start.
  EXPECT_TRUE(Logged(1, "The SDK has no instance; the device identity is empty"));
  RequestShutdown();  // nothing to stop
  // Needed even without an instance: the SDK still counts as started, and the next Start would
  // return 1.
  Shutdown();
  EXPECT_EQ(Start(), 0);  // a later start gets its instance
  EXPECT_TRUE(IsFingerprint(GetDeviceId()));
}

TEST_F(QuorTest, LanguageCodes) {
  // Covers all seven codes and the first index beyond each end, 7 and -1, which give an empty
  // text.
  const std::pair<int, const char*> cases[] = {{0, "en"}, {1, "fr"}, {2, "de"}, {3, "it"}, {4, "pl"},
                                               {5, "ru"}, {6, "es"}, {7, ""},   {-1, ""}};
  for (const auto& [index, code] : cases) EXPECT_STREQ(GetLanguageCode(index), code) << index;
}

TEST_F(QuorTest, ClientTextsAreCutToTheirRecords) {
  ClientParameters parameters;
  parameters.SetName(std::string(200, 'n').c_str());
  parameters.SetVersion(std::string(50, 'v').c_str());
  // 200 characters go into a record of 128 and 50 into one of 32; one place in each is kept for
  // the terminator.
  EXPECT_EQ(std::string(parameters.name), std::string(127, 'n'));
  EXPECT_EQ(std::string(parameters.version), std::string(31, 'v'));
  // Null must also wipe the text left by the earlier call.
  parameters.SetName(nullptr);
  EXPECT_STREQ(parameters.name, "");
}

TEST_F(QuorTest, SettingsDefaults) {
  // 40 loops are cut to 32, so index 31 checked below is the last one filled.
  SdkSettings settings(nullptr, nullptr, 40, 7);
  EXPECT_EQ(settings.networkLoops, 32u);
  EXPECT_EQ(settings.enabledServers, 0x3);
  EXPECT_EQ(settings.loopSleepMs, 10u);
  EXPECT_EQ(settings.threadAffinity[31], 0xFFFFFFFFu);
  EXPECT_EQ(settings.threadPriority[0], 0);
  EXPECT_EQ(settings.socketVersion, 0);
  EXPECT_EQ(settings.flag, 7);
}

}  // namespace
}  // namespace quor
