#pragma once
// A hand-driven counter for tests: one count per millisecond.

#include <atomic>
#include <cstdint>

#include "core/PerformanceCounter.h"

namespace Rovanel {

class FakePerformanceCounter {
 public:
  FakePerformanceCounter() {
    Now().store(1000);  // the stopwatch reads 0 as "not running"
    SetPerformanceCounter(&Read, 1000);
  }
  ~FakePerformanceCounter() { SetPerformanceCounter(nullptr, 0); }
  void AdvanceMilliseconds(int64_t ms) { Now().fetch_add(ms); }

 private:
  static std::atomic<int64_t>& Now() {
    static std::atomic<int64_t> now{1000};
    return now;
  }
  static int64_t Read() { return Now().load(); }
};

}  // namespace Rovanel
