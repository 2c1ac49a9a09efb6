#pragma once
// A manual-reset wake-up event: Set wakes every waiter and stays set until Reset.

#include <atomic>

namespace Rovanel {

class PlatformEvent {
 public:
  PlatformEvent();
  ~PlatformEvent();
  PlatformEvent(const PlatformEvent&) = delete;
  PlatformEvent& operator=(const PlatformEvent&) = delete;

  void Set();
  void Reset();
  // Returns at once when set; otherwise waits until Set.
  void Wait();
  // Waits at most the given time; true when the event is set.
  bool WaitFor(unsigned milliseconds);
  bool IsSet() const { return signalled_.load(); }

 private:
  struct Pair;
  Pair* pair_;
  std::atomic<unsigned char> signalled_;
};

}  // namespace Rovanel
