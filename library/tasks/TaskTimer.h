#pragma once
// A task's progress: bytes expected and done, the running average speed and
// the seconds left. The scheduler thread writes the numbers while callers read
// them, hence atomics; the stopwatch is changed from both sides, hence its mutex.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "TimeProfiler.h"

namespace Rovanel {

class TaskTimer {
 public:
  TaskTimer();
  ~TaskTimer();
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;

  // Zeroes the numbers, sets the total and starts the stopwatch afresh.
  void Start(uint64_t total);
  // Stops the stopwatch and zeroes the numbers.
  void Stop();
  void AddBytes(uint64_t bytes);
  void SubtractBytes(uint64_t bytes);
  float GetPercent() const;
  void AddSpeedSample(uint64_t bytesPerSecond);

  // A paused task's running time is left out: stopped when running,
  // restarted (time so far kept) when stopped.
  void PauseStopwatch();
  void ResumeStopwatch();

  void SetProcessed(uint64_t bytes) { mProcessed.store(bytes); }
  uint64_t Total() const { return mTotal.load(); }
  uint64_t Processed() const { return mProcessed.load(); }
  uint64_t AverageSpeed() const { return mAverageSpeed.load(); }
  uint64_t SampleCount() const { return mSampleCount.load(); }
  uint64_t SecondsLeft() const { return mSecondsLeft.load(); }
  // Milliseconds of running time measured so far (finished runs).
  uint64_t ElapsedMilliseconds();

 private:
  void UpdateSecondsLeft();

  std::mutex mStopwatchMutex;
  TimeProfiler mStopwatch;
  std::atomic<uint64_t> mTotal{0};
  std::atomic<uint64_t> mProcessed{0};
  std::atomic<uint64_t> mAverageSpeed{0};
  std::atomic<uint64_t> mSampleCount{0};
  std::atomic<uint64_t> mSecondsLeft{0};
};

}  // namespace Rovanel
