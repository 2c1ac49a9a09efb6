/*
 * Reads a count from a replaceable clock function and keeps the matching counts per second beside
 * it; the built-in clock counts in nanoseconds.
 */
#include "core/PerformanceCounter.h"

#include <atomic>
#include <ctime>

namespace Rovanel {
namespace {

int64_t MonotonicNanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // +1 keeps the count away from 0, which the stopwatch reads as "not running".
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1;
}

std::atomic<PerformanceCountFunction> gNow{&MonotonicNanoseconds};
std::atomic<int64_t> gFrequency{1000000000};

}  // namespace

int64_t QueryPerformanceCount() { return gNow.load(std::memory_order_acquire)(); }

int64_t QueryPerformanceCountFrequency() { return gFrequency.load(std::memory_order_acquire); }

void SetPerformanceCounter(PerformanceCountFunction now, int64_t frequency) {
  if (now == nullptr) {
    gFrequency.store(1000000000, std::memory_order_release);
    gNow.store(&MonotonicNanoseconds, std::memory_order_release);
    return;
  }
  // The frequency goes in first: a thread whose count already came from the new clock then also
  // reads the new frequency.
  gFrequency.store(frequency, std::memory_order_release);
  gNow.store(now, std::memory_order_release);
}

}  // namespace Rovanel
