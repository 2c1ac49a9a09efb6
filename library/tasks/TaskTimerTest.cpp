#include "tasks/TaskTimer.h"

#include <gtest/gtest.h>

#include "core/FakePerformanceCounter.h"

namespace Rovanel {
namespace {

TEST(TaskTimerTest, Percent) {
  TaskTimer timer;
  EXPECT_EQ(timer.GetPercent(), 0.0f);
  timer.Start(200);
  timer.SetProcessed(50);
  EXPECT_EQ(timer.GetPercent(), 25.0f);
  // No clamp: more than the total shows more than 100.
  timer.SetProcessed(300);
  EXPECT_EQ(timer.GetPercent(), 150.0f);
}

TEST(TaskTimerTest, SpeedAverage) {
  TaskTimer timer;
  struct Step {
    uint64_t sample, average, count;
  } steps[] = {
      {1000, 1000, 0}, {2000, 2000, 1}, {4000, 3000, 2}, {0, 3000, 2},
  };
  for (const Step& s : steps) {
    timer.AddSpeedSample(s.sample);
    EXPECT_EQ(timer.AverageSpeed(), s.average);
    EXPECT_EQ(timer.SampleCount(), s.count);
  }
  // The count climbs to 100 and stays; each new sample then weighs 1/100.
  TaskTimer full;
  full.AddSpeedSample(1000);
  for (int i = 0; i < 150; ++i) full.AddSpeedSample(1000);
  EXPECT_EQ(full.SampleCount(), 100u);
  full.AddSpeedSample(2000);
  EXPECT_EQ(full.AverageSpeed(), 1010u);
  EXPECT_EQ(full.SampleCount(), 100u);
}

TEST(TaskTimerTest, BytesSpeedAndTimeLeft) {
  FakePerformanceCounter clock;
  TaskTimer timer;
  timer.Start(10000);
  clock.AdvanceMilliseconds(1000);
  timer.AddBytes(1000);  // 1000 bytes in 1 s
  EXPECT_EQ(timer.Processed(), 1000u);
  EXPECT_EQ(timer.AverageSpeed(), 1000u);
  EXPECT_EQ(timer.SecondsLeft(), 9u);
  timer.AddBytes(0);  // counts nothing, samples nothing
  EXPECT_EQ(timer.SampleCount(), 0u);
  timer.SubtractBytes(500);
  EXPECT_EQ(timer.Processed(), 500u);
  EXPECT_EQ(timer.SecondsLeft(), 9u);  // 9500 / 1000
  timer.SubtractBytes(5000);
  EXPECT_EQ(timer.Processed(), 0u);
  EXPECT_EQ(timer.SecondsLeft(), 10u);
  timer.Stop();
  EXPECT_EQ(timer.Total(), 0u);
  EXPECT_EQ(timer.AverageSpeed(), 0u);
}

TEST(TaskTimerTest, PausedTimeIsLeftOutOfTheSpeed) {
  FakePerformanceCounter clock;
  TaskTimer timer;
  timer.Start(100000);
  clock.AdvanceMilliseconds(1000);
  timer.AddBytes(1000);
  timer.PauseStopwatch();
  clock.AdvanceMilliseconds(10000);  // ten seconds paused
  timer.ResumeStopwatch();
  clock.AdvanceMilliseconds(1000);
  timer.AddBytes(1000);
  // 2000 bytes over 2 s of running time, not over 12 s.
  EXPECT_EQ(timer.ElapsedMilliseconds(), 2000u);
  EXPECT_EQ(timer.AverageSpeed(), 1000u);
  // Resume of a running stopwatch keeps its run; pause twice is one pause.
  timer.ResumeStopwatch();
  clock.AdvanceMilliseconds(1000);
  timer.PauseStopwatch();
  timer.PauseStopwatch();
  EXPECT_EQ(timer.ElapsedMilliseconds(), 3000u);
}

TEST(TaskTimerTest, StoppedStopwatchGivesNoSpeed) {
  FakePerformanceCounter clock;
  TaskTimer timer;  // never started
  clock.AdvanceMilliseconds(1000);
  timer.AddBytes(4096);
  EXPECT_EQ(timer.Processed(), 4096u);
  EXPECT_EQ(timer.AverageSpeed(), 0u);
  EXPECT_EQ(timer.SecondsLeft(), 0u);
}

}  // namespace
}  // namespace Rovanel
