/*
 * Measures time with the performance counter and splits it into days down to hundredths of a
 * second. StartTimer clears the total and begins a run, EndTimer adds that run to the total, and
 * Pause, Resume and Split build on the same start and stop. The state is a heap record that each
 * profiler owns alone; without one, the timing methods return zeros or do nothing.
 */
#include "TimeProfiler.h"

#include <cmath>

#include "core/Allocator.h"
#include "core/PerformanceCounter.h"
#include "core/TransferRate.h"

namespace Rovanel {

struct TimeProfiler::Record {
  // Counter ticks per second; at 0 IsActive is false and runs add nothing to the total.
  int64_t frequency;
  int64_t start;  // 0 = not running
  int64_t stop;
  double accumulated;  // milliseconds of finished runs since StartTimer
};

void TimeData::FromSeconds(uint64_t s) {
  // 90061 seconds give 1 day, 1 hour, 1 minute and 1 second.
  seconds = s % 60;
  minutes = (s / 60) % 60;
  hours = (s / 3600) % 24;
  days = s / 86400;
  hundredths = 0;
}

void TimeData::FromMilliseconds(double milliseconds) {
  double whole = 0.0;
  double fraction = std::modf(milliseconds / 1000.0, &whole);
  // FromSeconds clears hundredths, so it must run before they are set.
  FromSeconds(DoubleToUint64(whole));
  // Truncated, not rounded: 1999 ms leave a fraction of 0.999, which gives 99.
  hundredths = DoubleToUint64(fraction * 100.0);
}

TimeProfiler::TimeProfiler() : mRecord(LibNew<Record>()) {
  if (mRecord == nullptr) return;
  *mRecord = Record{};
  mRecord->frequency = QueryPerformanceCountFrequency();
}

TimeProfiler::~TimeProfiler() { LibDelete(mRecord); }

// The record is copied, not shared, so each destructor frees its own. A copy of a running profiler
// is running too, from the same start.
TimeProfiler::TimeProfiler(const TimeProfiler& other) : mRecord(LibNew<Record>()) {
  if (mRecord == nullptr) return;
  *mRecord = other.mRecord != nullptr ? *other.mRecord : Record{};
}

TimeProfiler& TimeProfiler::operator=(const TimeProfiler& other) {
  if (this == &other) return *this;
  if (mRecord == nullptr) mRecord = LibNew<Record>();
  if (mRecord != nullptr) *mRecord = other.mRecord != nullptr ? *other.mRecord : Record{};
  return *this;
}

bool TimeProfiler::IsRunning() { return mRecord != nullptr && mRecord->start != 0; }

bool TimeProfiler::IsActive() { return mRecord != nullptr && mRecord->frequency != 0; }

void TimeProfiler::StartTimer() {
  if (mRecord == nullptr) return;
  mRecord->start = QueryPerformanceCount();
  mRecord->accumulated = 0.0;
}

void TimeProfiler::Pause() {
  if (IsRunning()) EndTimer();
}

void TimeProfiler::Resume() {
  // Unlike StartTimer this keeps accumulated, so the new run adds to the earlier ones.
  if (mRecord != nullptr && !IsRunning()) mRecord->start = QueryPerformanceCount();
}

TimeData TimeProfiler::EndTimer() {
  TimeData result;
  if (!IsRunning()) return result;
  mRecord->stop = QueryPerformanceCount();
  if (mRecord->frequency != 0) {
    mRecord->accumulated +=
        static_cast<double>(mRecord->stop - mRecord->start) * 1000.0 / static_cast<double>(mRecord->frequency);
  }
  // The total of all runs since StartTimer, not just the one that ends here.
  result.FromMilliseconds(mRecord->accumulated);
  mRecord->start = 0;
  mRecord->stop = 0;
  return result;
}

TimeData TimeProfiler::Split() {
  if (!IsRunning()) return TimeData();
  TimeData result = EndTimer();
  // EndTimer set start to 0; a new run begins here on top of the kept total.
  mRecord->start = QueryPerformanceCount();
  return result;
}

uint64_t TimeProfiler::GetElapsedMilliseconds() {
  return mRecord != nullptr ? DoubleToUint64(mRecord->accumulated) : 0;
}

double TimeProfiler::GetCurrentTimeInMS() const {
  if (mRecord == nullptr || mRecord->frequency == 0) return 0.0;
  return static_cast<double>(QueryPerformanceCount()) * 1000.0 / static_cast<double>(mRecord->frequency);
}

}  // namespace Rovanel
