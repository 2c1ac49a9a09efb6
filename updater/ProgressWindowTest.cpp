/*
 * Exercises the progress window through its public functions and reads the outcome back from the
 * state snapshot. The window draws on a thread of its own, so what it shows is awaited with
 * WaitFor before it is checked. Progress comes from a fake reader backed by atomics, because the
 * pump may run on another thread than the test body. The fixture resets the done flag and the
 * reader around each test, as both are global and outlive it.
 */
#include "ProgressWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "shell/testing/LocPack.h"
#include "shell/testing/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<float> gProgress{0};
std::atomic<unsigned> gAskedTask{0};
float ReadProgress(unsigned task) {
  gAskedTask.store(task);
  return gProgress.load();
}

// Polls every 2 ms for up to 10 s, so a slow machine only delays a test, while a state that never
// comes fails it.
bool WaitFor(const std::function<bool(const ProgressWindowState&)>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (done(GetProgressWindowState())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTaskDone.store(false);
    gProgress.store(0);
    SetTaskProgressReader(&ReadProgress);
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so no window is left for the next test; it is closed before
    // its reader is taken away.
    CloseProgressWindow();
    SetTaskProgressReader(nullptr);
    gTaskDone.store(false);
  }

  TempFolder temp_;
};

TEST_F(ProgressWindowTest, ShowsTheTextCentredAndFollowsTheTask) {
  const std::string pack = temp_ / "loc.dch";
  ASSERT_TRUE(WriteLocPack(
      pack, {{"en.json", R"({"en": {"rvn": {"firstTimeSetup": {"stepUpdateClient": "Updating"}}}})"},
             {"pl.json", R"({"pl": {"rvn": {"firstTimeSetup": {"stepUpdateClient": "Aktualizowanie"}}}})"}}));
  ShowProgressWindow(5, "rvn.firstTimeSetup.stepUpdateClient", pack);
  ASSERT_TRUE(WaitFor([](const ProgressWindowState& s) { return s.shown; }));
  ProgressWindowState state = GetProgressWindowState();
  EXPECT_EQ(state.title, "Quorin Updater");
  EXPECT_EQ(state.text, "Aktualizowanie");
  EXPECT_EQ(state.position, 0);
  EXPECT_EQ(state.width, 480);
  EXPECT_EQ(state.height, 120);
  ASSERT_GT(state.areaWidth, 0);
  // Centred in the work area: with areaX 0 and areaWidth 800, x is (800 - 480) / 2 = 160.
  EXPECT_EQ(state.x, state.areaX + (state.areaWidth - 480) / 2);
  EXPECT_EQ(state.y, state.areaY + (state.areaHeight - 120) / 2);

  // 37.9 has to show as 37: the per cent is cut, not rounded.
  gProgress.store(37.9f);
  std::thread pump([] { PumpTaskProgress(12); });
  // EXPECT and not ASSERT: leaving the test here would destroy a joinable thread, which terminates
  // the process.
  EXPECT_TRUE(WaitFor([](const ProgressWindowState& s) { return s.position == 37; }));
  EXPECT_EQ(gAskedTask.load(), 12u);
  gTaskDone.store(true);
  pump.join();
  // Done: full, whatever the task's last progress.
  EXPECT_TRUE(WaitFor([](const ProgressWindowState& s) { return s.position == 100; }));

  const auto start = Clock::now();
  CloseProgressWindow();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(GetProgressWindowState().shown);
}

TEST_F(ProgressWindowTest, WithoutThePackTheKeyIsTheText) {
  // A second window in the same run, on a new thread.
  for (const char* key : {"rvn.firstTimeSetup.stepVerifyClient", "rvn.firstTimeSetup.stepUpdateClient"}) {
    ShowProgressWindow(3, key, temp_ / "loc.dch");
    ASSERT_TRUE(WaitFor([](const ProgressWindowState& s) { return s.shown; }));
    EXPECT_EQ(GetProgressWindowState().text, key);

    // A task that completed before the first poll: the bar jumps to 100.
    gTaskDone.store(true);
    const auto start = Clock::now();
    PumpTaskProgress(1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(WaitFor([](const ProgressWindowState& s) { return s.position == 100; }));
    CloseProgressWindow();
    gTaskDone.store(false);
  }
}

TEST_F(ProgressWindowTest, CloseRightAfterShowEnds) {
  // Nothing waits for the window to be shown, so the close may meet a thread that is still
  // starting.
  for (int i = 0; i < 3; ++i) {
    ShowProgressWindow(0, "rvn.firstTimeSetup.stepUpdateClient", temp_ / "loc.dch");
    CloseProgressWindow();
  }
  // Showing again without a close first replaces the window.
  ShowProgressWindow(0, "first", temp_ / "loc.dch");
  ShowProgressWindow(0, "second", temp_ / "loc.dch");
  ASSERT_TRUE(WaitFor([](const ProgressWindowState& s) { return s.shown; }));
  EXPECT_EQ(GetProgressWindowState().text, "second");
}

TEST_F(ProgressWindowTest, ProgressWithoutAWindowIsLost) {
  gProgress.store(50);
  // PumpTaskProgress blocks this thread until the flag is set, so another thread has to set it.
  std::thread done([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    gTaskDone.store(true);
  });
  PumpTaskProgress(4);
  done.join();
  EXPECT_FALSE(GetProgressWindowState().shown);
  EXPECT_EQ(GetProgressWindowState().position, 0);
}

}  // namespace
