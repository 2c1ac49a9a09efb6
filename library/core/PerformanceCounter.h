#pragma once
// The high-resolution counter behind the stopwatch: a monotonic count and its
// counts per second. Tests swap in their own clock, so an hour can pass at once.

#include <cstdint>

namespace Rovanel {

int64_t QueryPerformanceCount();
// Counts per second; 0 when no counter is usable.
int64_t QueryPerformanceCountFrequency();

// A replacement clock (null restores the real one). Install it before the
// profilers that should see it are made: they read the frequency once.
typedef int64_t (*PerformanceCountFunction)();
void SetPerformanceCounter(PerformanceCountFunction now, int64_t frequency);

}  // namespace Rovanel
