/*
 * Drives the profiler with a fake counter that the tests advance by hand, so expected times can be
 * exact; one test reads the real counter instead. The remaining tests cover the breakdown of a
 * duration into units and the byte rate, mostly at their limits.
 */
#include "TimeProfiler.h"

#include <gtest/gtest.h>

#include "core/FakePerformanceCounter.h"
#include "core/TransferRate.h"

namespace Rovanel {
namespace {

// Compares the five units separately, so a carry into the wrong unit shows which one is off.
void ExpectTime(const TimeData& t, uint64_t days, uint64_t hours, uint64_t minutes, uint64_t seconds,
                uint64_t hundredths) {
  EXPECT_EQ(t.days, days);
  EXPECT_EQ(t.hours, hours);
  EXPECT_EQ(t.minutes, minutes);
  EXPECT_EQ(t.seconds, seconds);
  EXPECT_EQ(t.hundredths, hundredths);
}

TEST(TimeProfilerTest, NeverStartedGivesZero) {
  // The fake clock is in place before the profiler, whose constructor already reads the frequency.
  FakePerformanceCounter clock;
  TimeProfiler profiler;
  EXPECT_TRUE(profiler.IsActive());
  clock.AdvanceMilliseconds(5000);
  ExpectTime(profiler.EndTimer(), 0, 0, 0, 0, 0);
  ExpectTime(profiler.Split(), 0, 0, 0, 0, 0);
  EXPECT_EQ(profiler.GetElapsedMilliseconds(), 0u);
}

TEST(TimeProfilerTest, PauseLeavesOutTheGapAndRunsAccumulate) {
  FakePerformanceCounter clock;
  TimeProfiler profiler;
  profiler.StartTimer();
  clock.AdvanceMilliseconds(1000);
  profiler.Pause();
  clock.AdvanceMilliseconds(10000);  // not counted
  profiler.Pause();                  // not running: nothing
  // Begins a second run: 1000 ms before the gap and 1000 ms after it make the 2 seconds expected
  // below.
  profiler.Resume();
  clock.AdvanceMilliseconds(1000);
  profiler.Resume();  // running: keeps the run
  ExpectTime(profiler.EndTimer(), 0, 0, 0, 2, 0);
  EXPECT_EQ(profiler.GetElapsedMilliseconds(), 2000u);
  // StartTimer restarts from zero.
  profiler.StartTimer();
  clock.AdvanceMilliseconds(250);
  ExpectTime(profiler.EndTimer(), 0, 0, 0, 0, 25);
}

TEST(TimeProfilerTest, SplitsReportTheRunningTotal) {
  FakePerformanceCounter clock;
  TimeProfiler profiler;
  profiler.StartTimer();
  EXPECT_EQ(profiler.GetElapsedMilliseconds(), 0u);
  clock.AdvanceMilliseconds(1000);
  // A run in progress is not counted until it is ended.
  EXPECT_EQ(profiler.GetElapsedMilliseconds(), 0u);
  ExpectTime(profiler.Split(), 0, 0, 0, 1, 0);
  clock.AdvanceMilliseconds(1000);
  // A split gives the total so far, so the second one reads 2 seconds rather than the 1 second
  // since the first.
  ExpectTime(profiler.Split(), 0, 0, 0, 2, 0);
  EXPECT_EQ(profiler.GetElapsedMilliseconds(), 2000u);
  clock.AdvanceMilliseconds(500);
  // This is the counter's own reading, not the time since StartTimer: 1000 at the beginning plus
  // 1000, 1000 and 500.
  EXPECT_DOUBLE_EQ(profiler.GetCurrentTimeInMS(), 3500.0);  // the fake counter began at 1000
}

TEST(TimeProfilerTest, CopiesOwnTheirRecord) {
  FakePerformanceCounter clock;
  TimeProfiler a;
  a.StartTimer();
  clock.AdvanceMilliseconds(3000);
  a.Pause();
  TimeProfiler b(a);
  TimeProfiler c;
  c = a;
  TimeProfiler& self = c;
  // Assigning a profiler to itself must leave its record as it was.
  c = self;
  a.StartTimer();  // changes a only
  EXPECT_EQ(b.GetElapsedMilliseconds(), 3000u);
  EXPECT_EQ(c.GetElapsedMilliseconds(), 3000u);
  EXPECT_EQ(a.GetElapsedMilliseconds(), 0u);
  // Three destructors, three records: the sanitizer build checks for a double free.
}

TEST(TimeProfilerTest, RealCounterIsUsable) {
  TimeProfiler profiler;
  EXPECT_TRUE(profiler.IsActive());
  // The real counter's value is not predictable, so only its sign is checked.
  EXPECT_GT(profiler.GetCurrentTimeInMS(), 0.0);
  profiler.StartTimer();
  profiler.EndTimer();
}

TEST(TimeDataTest, Breakdown) {
  TimeData t;
  // One second short of a day, so hours, minutes and seconds are all at their largest.
  t.FromSeconds(86399);
  ExpectTime(t, 0, 23, 59, 59, 0);
  // Days have no larger unit to carry into, so they pass 365; the extra 61 seconds carry into one
  // minute.
  t.FromSeconds(86400ull * 400 + 3600 + 61);
  ExpectTime(t, 400, 1, 1, 1, 0);
  t.FromMilliseconds(1999.0);
  ExpectTime(t, 0, 0, 0, 1, 99);
  // The last 234.5 ms are 23.45 hundredths, cut to 23.
  t.FromMilliseconds(86400000.0 + 3600000.0 + 60000.0 + 1000.0 + 234.5);
  ExpectTime(t, 1, 1, 1, 1, 23);
  // 2^63 seconds and more still convert, as unsigned.
  t.FromMilliseconds(9223372036854775808.0 * 1000.0);
  // 2^63 and 1000 times it are exact doubles, so no rounding disturbs the whole seconds.
  EXPECT_EQ(t.days, 9223372036854775808ull / 86400);
  // Out-of-range input is clamped rather than undefined.
  t.FromMilliseconds(-5000.0);
  ExpectTime(t, 0, 0, 0, 0, 0);
  TimeData copy;
  copy = t;
  EXPECT_EQ(copy.days, 0u);
}

TEST(TimeDataTest, BytesPerSecond) {
  EXPECT_EQ(BytesPerSecond(1000, 0.0), 0u);
  EXPECT_EQ(BytesPerSecond(1000, -1.0), 0u);
  EXPECT_EQ(BytesPerSecond(1000, 500.0), 2000u);
  // 1000 bytes in 3 ms are 333333.33 per second, truncated.
  EXPECT_EQ(BytesPerSecond(1000, 3.0), 333333u);
  // As a double UINT64_MAX rounds up to 2^64, which the conversion clamps back to UINT64_MAX.
  EXPECT_EQ(BytesPerSecond(UINT64_MAX, 1000.0), UINT64_MAX);
  EXPECT_EQ(BytesPerSecond(1ull << 63, 1000.0), 1ull << 63);
}

}  // namespace
}  // namespace Rovanel
