#pragma once
// The SDK's lock: re-entrant, as the queues lock a half they already hold.
// (The spin count of the original design has no counterpart here.)

#include <mutex>

namespace quor::_impl {

class CriticalSection {
 public:
  explicit CriticalSection(unsigned spinCount = 100) { (void)spinCount; }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  // For std::lock_guard.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex m_mutex;
};

}  // namespace quor::_impl
