/*
 * Drives a real monitor thread with a hand-moved clock and a scripted library, and judges it by
 * the heartbeats it sends, the lines the page receives and the time-out it chooses. The fixture
 * joins monitor and offline flag both ways, so that changing or reading the flag can wake the
 * thread. Tests first wait until the monitor is idle and only then advance the clock, because time
 * added during a pass would not count towards the wait that follows.
 */
#include "games/ConnectionMonitor.h"

#include <gtest/gtest.h>

#include "games/TaskWaitContext.h"
#include "games/testing/GameTestSupport.h"
#include "os/TestFolder.h"

namespace {

using namespace Rovanel;
using std::chrono::milliseconds;

class ConnectionMonitorTest : public ::testing::Test {
 protected:
  ConnectionMonitorTest() : harness_(folder_.Path()) {
    ConnectionMonitor::Hooks hooks;
    hooks.library = &harness_.library;
    hooks.offline = &harness_.offline;
    hooks.gameRunning = [this] { return gameRunning_.load(); };
    hooks.notifyConnectionState = [this](const std::string& state) {
      harness_.page.NotifyConnectionStateChange(state);
    };
    hooks.reauthorizeFromOffline = [this] { reauthorizations_.fetch_add(1); };
    monitor_ = std::make_unique<ConnectionMonitor>(hooks, &clock_);
    harness_.offline.SetMonitor(monitor_.get());
  }
  ~ConnectionMonitorTest() override {
    // The flag lets go of the monitor before the thread stops and the monitor is destroyed, so no
    // later read of the flag can reach it.
    harness_.offline.SetMonitor(nullptr);
    monitor_->Stop();
  }

  // The monitor is back in its wait after a pass (or its first wait).
  void WaitUntilIdle(int waits) {
    // The count runs from the start of the test: 1 is the first wait, 2 the wait after one pass.
    // The pending round is checked too, since a request may already have been made for another
    // pass.
    ASSERT_TRUE(Eventually([&] { return clock_.Waits() >= waits && !monitor_->RoundPending(); }));
  }

  compat::TestFolder folder_;
  GameHarness harness_;
  ManualMonitorClock clock_;
  std::atomic<bool> gameRunning_{false};
  std::atomic<int> reauthorizations_{0};
  std::unique_ptr<ConnectionMonitor> monitor_;
};

TEST_F(ConnectionMonitorTest, OfflineItRetestsEveryThirtySecondsUntilTheServicesAnswer) {
  harness_.library.SetHeartbeat(false);
  monitor_->Start();
  WaitUntilIdle(1);
  // Online at first: the monitor waits without a time-out and tests nothing.
  clock_.Advance(milliseconds(120000));
  // That nothing happens cannot be polled for, so a wrongly woken thread gets 20 ms to send its
  // heartbeat before the count is read.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(harness_.library.HeartbeatCount(), 0);

  // Going offline wakes it at once.
  harness_.offline.SetOffline(true);
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() == 1; }));
  WaitUntilIdle(2);
  EXPECT_EQ(monitor_->CurrentTimeout(), ConnectionMonitor::kOfflineRetest);
  EXPECT_TRUE(harness_.page.Has("connection offline"));

  // One millisecond short of the limit must do nothing; the single millisecond added below makes
  // it 30000 and brings the second heartbeat.
  clock_.Advance(milliseconds(29999));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(harness_.library.HeartbeatCount(), 1);
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() == 2; }));
  WaitUntilIdle(3);

  harness_.library.SetHeartbeat(true);
  clock_.Advance(ConnectionMonitor::kOfflineRetest);
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() == 3; }));
  WaitUntilIdle(4);
  EXPECT_FALSE(harness_.offline.Peek());
  EXPECT_TRUE(harness_.page.Has("connection online"));
  EXPECT_EQ(reauthorizations_.load(), 1);
  EXPECT_EQ(monitor_->CurrentTimeout(), std::nullopt);
}

TEST_F(ConnectionMonitorTest, WhileAGameRunsOfflineItWaitsUntilSomethingChecksTheFlag) {
  harness_.library.SetHeartbeat(false);
  gameRunning_ = true;
  monitor_->Start();
  harness_.offline.SetOffline(true);
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() == 1; }));
  WaitUntilIdle(2);
  // The services did not answer, yet there is no time-out because of the running game, so even ten
  // minutes on the clock start no pass.
  EXPECT_EQ(monitor_->CurrentTimeout(), std::nullopt);
  clock_.Advance(milliseconds(600000));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(harness_.library.HeartbeatCount(), 1);

  // The game stops: the game manager's tick reads the flag, which wakes it.
  gameRunning_ = false;
  EXPECT_TRUE(harness_.offline.IsInOfflineMode());
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() == 2; }));
  WaitUntilIdle(3);
  EXPECT_EQ(monitor_->CurrentTimeout(), ConnectionMonitor::kOfflineRetest);
}

TEST_F(ConnectionMonitorTest, AWakeDuringAPassIsNotLostAndWaitingForAPassNeverHangs) {
  harness_.library.SetHeartbeat(false);
  harness_.offline.SetOffline(true);  // before the thread runs: kept for its first pass
  // Start leaves wakeRequested_ as it finds it, so the request made above ends the first wait
  // immediately.
  monitor_->Start();
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() >= 1; }));
  // Many threads wait for a pass while others keep waking the monitor.
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each wait in a row needs a later pass than the one before, so one thread alone forces 20
      // passes. The eight threads can share passes, which is why the count below is held to 20 and
      // not to 160.
      for (int round = 0; round < 20; ++round) {
        harness_.offline.IsInOfflineMode();
        monitor_->WaitForRound();
      }
      finished.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), 8);
  // Each wait saw a pass of its own begin after it asked.
  EXPECT_GE(monitor_->PassCount(), 20u);
  int before = harness_.library.HeartbeatCount();
  // The heartbeat still fails, so the flag is still set and this pass has to test; a pass that
  // found the flag clear would send no heartbeat.
  monitor_->WaitForRound();
  EXPECT_GT(harness_.library.HeartbeatCount(), before);
}

TEST_F(ConnectionMonitorTest, TaskResultsDriveTheFlagAndAConnectionErrorRetestsAtOnce) {
  harness_.library.SetHeartbeat(true);
  monitor_->Start();
  WaitUntilIdle(1);
  harness_.library.AutoComplete(ERVNTaskType_DownloadFile, EProductErrorCode_HostNotResolved);
  TaskWaitContext failed(harness_.services);
  failed.StartAndWait([&](TaskHandle& handle) {
    return harness_.library.DownloadFile("u", nullptr, handle, &TaskWaitContext::OnTaskDone, failed.CallbackKey());
  });
  // 25 while online: offline, and the monitor re-tests (and finds the services).
  ASSERT_TRUE(Eventually([&] { return harness_.library.HeartbeatCount() == 1; }));
  WaitUntilIdle(2);
  EXPECT_FALSE(harness_.offline.Peek());

  harness_.offline.Store(true);
  harness_.library.AutoComplete(ERVNTaskType_DownloadFile, EProductErrorCode_Success);
  TaskWaitContext succeeded(harness_.services);
  succeeded.StartAndWait([&](TaskHandle& handle) {
    return harness_.library.DownloadFile("u", nullptr, handle, &TaskWaitContext::OnTaskDone, succeeded.CallbackKey());
  });
  // Read without polling: the successful task must have cleared the flag by the time StartAndWait
  // returns.
  EXPECT_FALSE(harness_.offline.Peek());
}

TEST_F(ConnectionMonitorTest, StopEndsAWaitWithoutATimeOut) {
  monitor_->Start();
  WaitUntilIdle(1);
  // No pass has run, so the wait has no time-out and only the stop flag can end it. The two
  // seconds are a generous bound for the join.
  auto started = std::chrono::steady_clock::now();
  monitor_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  monitor_->WaitForRound();  // not running: returns at once
}

}  // namespace
