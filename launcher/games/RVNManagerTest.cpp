/*
 * Checks how calls from the page are answered, from the layout of a reply up to the session thread
 * that serves the queue. The first tests need no thread: they compare error keys, extended codes,
 * reply arguments and the rule for duplicates. The fixture then runs RVNManager on a thread of its
 * own over a scripted library, with hooks that record what was run and in which order. A test has
 * to start that thread before it queues anything, and the thread must be joined before the manager
 * is destroyed. The last test covers the wait for a single task, its events and the offline flag.
 */
#include "games/RVNManager.h"

#include <gtest/gtest.h>

#include "games/ExtendedErrorCode.h"
#include "games/TaskWaitContext.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;
using Clock = std::chrono::steady_clock;

// A key that is given wins over the one derived from the code, and loses its "rvn." prefix.
// Without a key, connection errors and server failures get a key of their own, and other codes an
// empty one.
TEST(ReplyLayout, ErrorKeysCodesAndExtendedCodes) {
  struct Case {
    EProductErrorCode code;
    const char* key;
    const char* expected;
  };
  for (const Case& c : {Case{EProductErrorCode_ConnectionFailure, "", "error.connection"},
                        Case{EProductErrorCode_TimedOut, "", "error.connection"},
                        Case{EProductErrorCode_HostNotResolved, "", "error.connection"},
                        Case{EProductErrorCode_ResourceNotFound, "", "error.connection"},
                        Case{EProductErrorCode_ServerInternalError, "", "error.serverFailure"},
                        Case{EProductErrorCode_GenericFailure, "", ""},
                        Case{EProductErrorCode_Success, "", ""},
                        Case{EProductErrorCode_ConnectionFailure, "rvn.error.accessGame", "error.accessGame"},
                        Case{EProductErrorCode_GenericFailure, "error.accessGame", "error.accessGame"}}) {
    EXPECT_EQ(ReplyErrorKey(c.code, c.key), c.expected) << c.code << " " << c.key;
  }
  EXPECT_EQ(StripRvnKeyPrefix("rvn.error.accessGame"), "error.accessGame");
  EXPECT_EQ(StripRvnKeyPrefix("error.accessGame"), "error.accessGame");
  // A key that is nothing but the prefix becomes empty.
  EXPECT_EQ(StripRvnKeyPrefix("rvn."), "");

  // Code 44 counts as a connection error here, although its key above is "error.serverFailure" and
  // not "error.connection".
  for (int code : {21, 24, 25, 28, 44}) EXPECT_TRUE(RVNManager::IsConnectionError(EProductErrorCode(code))) << code;
  for (int code : {0, 1, 14, 19, 22, 26, 32, 52, 60}) {
    EXPECT_FALSE(RVNManager::IsConnectionError(EProductErrorCode(code))) << code;
  }

  // The code comes second, after a fixed 2, and the other arguments follow in order. A negative
  // code keeps its sign.
  EXPECT_EQ(BuildLauncherExtendedErrorCode(23, 0, 4, 4, 1133), "2.23.0.4.4.1133");
  EXPECT_EQ(BuildLauncherExtendedErrorCode(-1, 7, 0, 12, 5), "2.-1.7.0.12.5");
}

// The first argument is the request number, by which the page matches a reply to its call. A reply
// keeps it and puts the code, the error key and the extra values behind it.
TEST(ReplyLayout, ReplyKeepsTheRequestNumberAndDropsTheArguments) {
  ExtensionMessage message("ClientExtensionAny", {int32_t(17), std::string("a"), true, 2.5});
  message.WriteReply(EProductErrorCode_ConnectionFailure, "");
  EXPECT_EQ(message.Arguments(),
            (std::vector<ExtensionValue>{int32_t(17), int32_t(24), std::string("error.connection")}));
  // The second reply is written over the first: 17 stays in front, and nothing of the connection
  // error remains.
  message.WriteReply(EProductErrorCode_Success, "", {std::string("x"), int32_t(3)});
  EXPECT_EQ(message.Arguments(),
            (std::vector<ExtensionValue>{int32_t(17), int32_t(0), std::string(""), std::string("x"), int32_t(3)}));
}

// Marker, name and arguments must all be equal. Each check below changes one of them against the
// same request.
TEST(ReplyLayout, DuplicatesAreTheSameCallWithEqualArguments) {
  // The default marker is the one page calls carry; the last check on native passes another to
  // show that it counts.
  auto request = [](const char* name, std::vector<ExtensionValue> arguments, const char* marker = kExtensionRequestMarker) {
    ExtensionRequest made;
    made.marker = marker;
    made.message = std::make_shared<ExtensionMessage>(name, std::move(arguments));
    return made;
  };
  ExtensionRequest native = request("ClientExtensionAuthorizeUserFromOffline", {ExtensionValue(), std::string("n"), std::string("p")});
  EXPECT_TRUE(native.IsDuplicateOf(request("ClientExtensionAuthorizeUserFromOffline", {ExtensionValue(), std::string("n"), std::string("p")})));
  EXPECT_FALSE(native.IsDuplicateOf(request("ClientExtensionAuthorizeUserFromOffline", {ExtensionValue(), std::string("n"), std::string("q")})));
  EXPECT_FALSE(native.IsDuplicateOf(request("ClientExtensionOther", {ExtensionValue(), std::string("n"), std::string("p")})));
  EXPECT_FALSE(native.IsDuplicateOf(request("ClientExtensionAuthorizeUserFromOffline", {ExtensionValue(), std::string("n"), std::string("p")}, "other")));
  // Equal values of different types are different arguments.
  EXPECT_FALSE(request("A", {int32_t(1)}).IsDuplicateOf(request("A", {1.0})));
}

// The session thread over the scripted library, with the queued calls
// recorded by the executor hook.
class SessionThreadTest : public ::testing::Test {
 protected:
  SessionThreadTest() : harness_(folder_.Path()) {}
  // A thread that is still joinable when destroyed ends the process, and the hooks use this
  // fixture's members. So the thread is joined here, before either goes, even if a test returned
  // early.
  ~SessionThreadTest() override { Stop(); }

  // Returns once the start-up has completed, so tests can read startup_ without a lock. With
  // reachable false the library's heartbeat fails.
  void Start(bool reachable = true) {
    harness_.library.SetHeartbeat(reachable);
    RVNManager::Settings settings;
    settings.game = harness_.settings;
    // Runs on the session thread. The records are locked because the test reads them at the same
    // time, but the lock is released before the blocking loop; otherwise Executed() would hang
    // while a call is held.
    settings.hooks.executeRequest = [this](ExtensionMessage& message) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        executed_.push_back(message.GetName());
        executedAt_.push_back(Clock::now());
      }
      if (message.GetName() == "ClientExtensionBlocking") {
        while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Returning false marks the call as not served, so no reply goes to the page.
      if (message.GetName() == "ClientExtensionUnserved") return false;
      message.WriteReply(EProductErrorCode_ConnectionFailure, "");
      return true;
    };
    settings.hooks.refreshClientInfo = [this] {
      startup_.push_back("client info");
      return EProductErrorCode_Success;
    };
    settings.hooks.startProductUpdateThread = [this] { startup_.push_back("update thread"); };
    settings.hooks.refreshCountryCode = [this] {
      startup_.push_back("country code");
      return EProductErrorCode_Success;
    };
    settings.hooks.stopProductUpdateThread = [this] { shutdown_.push_back("update thread"); };
    settings.hooks.joinWorkerThreads = [this] { shutdown_.push_back("workers"); };
    // Creates sInstance, which the new thread takes as its argument, so it has to come before the
    // thread.
    RVNManager::Initialize(true, harness_.services, std::move(settings));
    thread_ = std::thread([] { RVNManager::Run(RVNManager::sInstance, nullptr, 0); });
    RVNManager::WaitUntilRunning();
    // Running comes before start-up complete: this second wait covers the start-up hooks, which
    // run on the session thread.
    ASSERT_TRUE(Eventually([] { return RVNManager::sStartupComplete.load(); }));
  }
  // Asks for the stop, joins, and destroys the manager last, because the thread works on it until
  // it ends. A second call finds nothing to join and returns, so a test may stop the thread
  // itself.
  void Stop() {
    if (!thread_.joinable()) return;
    RVNManager::RequestStop();
    thread_.join();
    RVNManager::Destroy();
  }
  // The number is the first argument and comes back as the first argument of the reply.
  static ExtensionRequest PageCall(const char* name, int32_t number) {
    ExtensionRequest request;
    request.message = std::make_shared<ExtensionMessage>(name, std::vector<ExtensionValue>{number});
    return request;
  }
  // Returns a copy, so the caller can compare it after the lock is gone.
  std::vector<std::string> Executed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return executed_;
  }

  compat::TestFolder folder_;
  GameHarness harness_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> executed_;
  std::vector<Clock::time_point> executedAt_;
  std::vector<std::string> startup_, shutdown_;
  // Starts as true, so a blocking call passes straight through unless a test clears it first.
  std::atomic<bool> release_{true};
};

// The client information comes first and the country code last. On the way down the update thread
// stops before the workers are joined.
TEST_F(SessionThreadTest, StartsTheLibraryRunsItsStartUpInOrderAndStopsIt) {
  Start();
  EXPECT_EQ(harness_.library.initializeCalls, 1);
  EXPECT_EQ(harness_.library.initializedVersion, "Quorin Launcher 1.17.1");
  EXPECT_TRUE(harness_.library.fileHashConfig);
  EXPECT_EQ(harness_.library.intermediateFolder, harness_.services.programFolder + "downloads/");
  EXPECT_EQ(startup_, (std::vector<std::string>{"client info", "update thread", "country code"}));
  EXPECT_FALSE(harness_.offline.Peek());
  // Stopped explicitly so that the shutdown can be checked; the destructor's own Stop then has no
  // thread to join.
  Stop();
  EXPECT_EQ(shutdown_, (std::vector<std::string>{"update thread", "workers"}));
  EXPECT_EQ(harness_.library.shutdownCalls, 1);
  auto events = harness_.telemetry.Lines();
  EXPECT_NE(std::find(events.begin(), events.end(), "event launcher_startup "), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "event launcher_shutdown "), events.end());
}

// A failed heartbeat must not hold up the start: the thread still reaches its loop, with "us" as
// the country.
TEST_F(SessionThreadTest, WithoutNetworkItReachesTheLoopOfflineWithTheDefaultCountry) {
  Start(false);
  EXPECT_TRUE(harness_.offline.Peek());
  EXPECT_EQ(RVNManager::sInstance->GetGameManager().GetCountryCode(), "us");
  // Queued calls are still served.
  RVNManager::sInstance->QueueRequest(PageCall("ClientExtensionAny", 1));
  EXPECT_TRUE(harness_.page.WaitForReplies(1));
}

TEST_F(SessionThreadTest, AQueuedCallRunsAtOnceAndIsAnsweredWithItsReply) {
  Start();
  // Let the thread settle into its idle wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken right before the call is queued, so the pause above isn't part of the measured delay.
  Clock::time_point queued = Clock::now();
  RVNManager::sInstance->QueueRequest(PageCall("ClientExtensionAny", 41));
  ASSERT_TRUE(harness_.page.WaitForReplies(1));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Measured to the executor's entry, so the writing and sending of the reply don't count.
    EXPECT_LT(executedAt_.back() - queued, std::chrono::milliseconds(150));
  }
  EXPECT_EQ(harness_.page.replies[0]->Arguments(),
            (std::vector<ExtensionValue>{int32_t(41), int32_t(24), std::string("error.connection")}));
}

// Of three calls one is unserved, one has a foreign marker and one is ordinary; just the last,
// number 3, is answered.
TEST_F(SessionThreadTest, OnlyServedCallsWithTheMarkerGetAReply) {
  Start();
  RVNManager& manager = *RVNManager::sInstance;
  manager.QueueRequest(PageCall("ClientExtensionUnserved", 1));
  ExtensionRequest foreign = PageCall("ClientExtensionAny", 2);
  foreign.marker = "other";
  manager.QueueRequest(foreign);
  manager.QueueRequest(PageCall("ClientExtensionAny", 3));
  ASSERT_TRUE(harness_.page.WaitForReplies(1));
  // All three reach the executor, so the marker decides about the reply and not about the
  // execution.
  EXPECT_TRUE(Eventually([&] { return Executed().size() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Checked after a pause, which gives a wrong reply to call 1 or 2 the time to arrive.
  ASSERT_EQ(harness_.page.replies.size(), 1u);
  EXPECT_EQ(harness_.page.replies[0]->Arguments()[0].GetInt(), 3);
}

// No session thread runs here, so nothing leaves the queue and its length can be checked exactly.
TEST(RequestQueue, IdenticalNativeRequestsQueueOncePageCallsEachTime) {
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  RVNManager::Initialize(false, harness.services, RVNManager::Settings{harness.settings, {}, nullptr});
  RVNManager& manager = *RVNManager::sInstance;
  // A native request has an empty value where a page call has its number, so two of them with the
  // same name and password are equal.
  auto native = [] {
    ExtensionRequest request;
    request.message = std::make_shared<ExtensionMessage>(
        "ClientExtensionAuthorizeUserFromOffline",
        std::vector<ExtensionValue>{ExtensionValue(), std::string("name"), std::string("pw")});
    return request;
  };
  manager.QueueRequest(native());
  manager.QueueRequest(native());
  EXPECT_EQ(manager.QueuedRequestCount(), 1u);
  // The numbers 5 and 6 make these calls differ, so both are queued: one native request and two
  // page calls give 3.
  for (int32_t number : {5, 6}) {
    ExtensionRequest call;
    call.message = std::make_shared<ExtensionMessage>("ClientExtensionRefreshEntitlements",
                                                      std::vector<ExtensionValue>{number});
    manager.QueueRequest(call);
  }
  EXPECT_EQ(manager.QueuedRequestCount(), 3u);
  // sInstance is shared by the whole test program, so it is cleared for the tests that follow.
  RVNManager::Destroy();
}

// The stop is asked for while the first call is still held. Released earlier, the thread could
// answer it and take up the second before it saw the stop.
TEST_F(SessionThreadTest, RequestsStillQueuedAtShutdownGetNoReply) {
  Start();
  RVNManager& manager = *RVNManager::sInstance;
  // The first call holds the thread until the stop has been asked for: its
  // own reply and the call behind it are dropped.
  release_ = false;
  manager.QueueRequest(PageCall("ClientExtensionBlocking", 1));
  manager.QueueRequest(PageCall("ClientExtensionAny", 2));
  // Waits until the first call is inside the executor; a stop before that could leave it
  // unexecuted and fail the last check.
  ASSERT_TRUE(Eventually([&] { return !Executed().empty(); }));
  RVNManager::RequestStop();
  release_ = true;
  Stop();
  EXPECT_TRUE(harness_.page.replies.empty());
  EXPECT_EQ(Executed(), (std::vector<std::string>{"ClientExtensionBlocking"}));
}

// One harness serves all cases, so the offline flag carries over from case to case.
TEST(TaskWaitContextTest, ResultsEventsAndTheOfflineFlag) {
  compat::TestFolder folder;
  GameHarness harness(folder.Path());
  LibraryApi& library = harness.library;

  // A refused start is the result: no start event, no wait, no callback.
  harness.library.RefuseStarts(EProductErrorCode_InvalidTaskType);
  TaskWaitContext refused(harness.services, "download_file");
  EXPECT_EQ(refused.StartAndWait([&](TaskHandle& handle) {
              return library.DownloadFile("https://x/y", nullptr, handle, &TaskWaitContext::OnTaskDone, refused.CallbackKey());
            }),
            EProductErrorCode_InvalidTaskType);
  EXPECT_TRUE(harness.telemetry.Lines().empty());
  // Success as the refusal code lets tasks start again for the cases below.
  harness.library.RefuseStarts(EProductErrorCode_Success);

  struct Case {
    EProductErrorCode code;
    const char* event;
    bool offline;
  };
  // The order matters: success clears the flag that 25 has set, and 19 clears the one set by 44.
  // So an error that isn't about the connection also resets it.
  for (const Case& c : {Case{EProductErrorCode_HostNotResolved, "task download_file_error 25", true},
                        Case{EProductErrorCode_Success, "task download_file_complete 0", false},
                        Case{EProductErrorCode_Aborted, "task download_file_stop 32", false},
                        Case{EProductErrorCode_ServerInternalError, "task download_file_error 44", true},
                        Case{EProductErrorCode_GenericFailure, "task download_file_error 19", false}}) {
    harness.telemetry.Clear();
    harness.library.AutoComplete(ERVNTaskType_DownloadFile, c.code);
    // A new context for each case, so a result or parameters of an earlier task can't pass for
    // this one's.
    TaskWaitContext context(harness.services, "download_file");
    EProductErrorCode result = context.StartAndWait([&](TaskHandle& handle) {
      return library.DownloadFile("https://x/y", nullptr, handle, &TaskWaitContext::OnTaskDone, context.CallbackKey());
    });
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(context.params.task_type, static_cast<uint32_t>(ERVNTaskType_DownloadFile));
    // The task may end before its start event goes out.
    auto events = harness.telemetry.Lines();
    // Both lists are sorted, so the check holds whichever of the two events went out first.
    std::sort(events.begin(), events.end());
    std::vector<std::string> expected{"task download_file_start 60", c.event};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events, expected);
    EXPECT_EQ(harness.offline.Peek(), c.offline) << c.code;
  }
}

}  // namespace
