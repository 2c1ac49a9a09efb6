/*
 * Turns byte counts and running time into a percentage, an average speed and the seconds left.
 * Start must come before AddBytes for a speed to appear; AddBytes then splits the stopwatch, feeds
 * the overall rate to AddSpeedSample and refreshes the seconds left. The stopwatch is touched only
 * under its mutex, while the numbers are separate atomics, so a reader may see them from different
 * moments.
 */
#include "tasks/TaskTimer.h"

#include "core/TransferRate.h"

namespace Rovanel {

TaskTimer::TaskTimer() {
  // Created stopped: EndTimer on a profiler that never ran changes nothing.
  mStopwatch.EndTimer();
}

TaskTimer::~TaskTimer() {
  std::lock_guard<std::mutex> guard(mStopwatchMutex);
  mStopwatch.EndTimer();
}

void TaskTimer::Start(uint64_t total) {
  std::lock_guard<std::mutex> guard(mStopwatchMutex);
  mStopwatch.EndTimer();
  mTotal.store(total);
  mProcessed.store(0);
  mAverageSpeed.store(0);
  mSampleCount.store(0);
  mSecondsLeft.store(0);
  mStopwatch.StartTimer();  // also clears the accumulated time
}

void TaskTimer::Stop() {
  std::lock_guard<std::mutex> guard(mStopwatchMutex);
  mStopwatch.EndTimer();
  mTotal.store(0);
  mProcessed.store(0);
  mAverageSpeed.store(0);
  mSampleCount.store(0);
  mSecondsLeft.store(0);
}

void TaskTimer::PauseStopwatch() {
  std::lock_guard<std::mutex> guard(mStopwatchMutex);
  mStopwatch.Pause();
}

void TaskTimer::ResumeStopwatch() {
  std::lock_guard<std::mutex> guard(mStopwatchMutex);
  mStopwatch.Resume();
}

uint64_t TaskTimer::ElapsedMilliseconds() {
  std::lock_guard<std::mutex> guard(mStopwatchMutex);
  return mStopwatch.GetElapsedMilliseconds();
}

// Works on the average already stored, so callers update that first. With an average of 0 the
// earlier value stays.
void TaskTimer::UpdateSecondsLeft() {
  const uint64_t average = mAverageSpeed.load();
  if (average != 0) mSecondsLeft.store((mTotal.load() - mProcessed.load()) / average);
}

void TaskTimer::AddBytes(uint64_t bytes) {
  const uint64_t processed = mProcessed.fetch_add(bytes) + bytes;
  if (bytes == 0) return;
  uint64_t ms;
  {
    std::lock_guard<std::mutex> guard(mStopwatchMutex);
    // Closes the current run so that its time counts in the elapsed milliseconds read next.
    mStopwatch.Split();  // a stopped stopwatch stays stopped
    ms = mStopwatch.GetElapsedMilliseconds();
  }
  // The rate covers all bytes so far, not just this call's: 2000 bytes in 2000 ms give 1000 per
  // second.
  const double rate = ms != 0 ? static_cast<double>(processed) / static_cast<double>(ms) * 1000.0 : 0.0;
  AddSpeedSample(DoubleToUint64(rate));
  UpdateSecondsLeft();
}

void TaskTimer::SubtractBytes(uint64_t bytes) {
  uint64_t processed = mProcessed.load();
  // A failed exchange reloads processed, so the result is worked out again from the newer value;
  // it stops at 0.
  while (!mProcessed.compare_exchange_weak(processed, processed <= bytes ? 0 : processed - bytes)) {
  }
  UpdateSecondsLeft();
}

float TaskTimer::GetPercent() const {
  const uint64_t total = mTotal.load();
  if (total == 0) return 0.0f;
  return static_cast<float>(mProcessed.load()) * 100.0f / static_cast<float>(total);
}

void TaskTimer::AddSpeedSample(uint64_t sample) {
  uint64_t count = mSampleCount.load();
  // Caps the weight of the past: at 100 samples averaging 1000, a sample of 2000 gives (1000 * 99
  // + 2000) / 100 = 1010.
  if (count == 100) count = 99;
  const uint64_t average = mAverageSpeed.load();
  if (average == 0) {
    mAverageSpeed.store(sample);
    mSampleCount.store(count);
    return;
  }
  if (sample != 0) {
    mAverageSpeed.store((average * count + sample) / (count + 1));
    mSampleCount.store(count + 1);
  } else {
    mSampleCount.store(count);
  }
}

}  // namespace Rovanel
