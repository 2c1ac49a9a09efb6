/*
 * Implements the event with a heap-held mutex and condition variable, plus an atomic flag that
 * IsSet reads without the lock. With no pair, Set, Reset and Wait return at once and WaitFor
 * reports false.
 */
#include "core/PlatformEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/Allocator.h"

namespace Rovanel {

struct PlatformEvent::Pair {
  std::mutex mutex;
  std::condition_variable event;
};

PlatformEvent::PlatformEvent() : pair_(LibNew<Pair>()), signalled_(0) {}

PlatformEvent::~PlatformEvent() { LibDelete(pair_); }

void PlatformEvent::Set() {
  if (pair_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pair_->mutex);
  // Changing the flag under the mutex keeps a wake-up from falling between a waiter's test of the
  // flag and its sleep.
  signalled_.store(1);
  pair_->event.notify_all();
}

void PlatformEvent::Reset() {
  if (pair_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pair_->mutex);
  signalled_.store(0);
}

void PlatformEvent::Wait() {
  if (pair_ == nullptr) return;
  std::unique_lock<std::mutex> lock(pair_->mutex);
  pair_->event.wait(lock, [this] { return signalled_.load() != 0; });
}

bool PlatformEvent::WaitFor(unsigned milliseconds) {
  if (pair_ == nullptr) return false;
  std::unique_lock<std::mutex> lock(pair_->mutex);
  return pair_->event.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return signalled_.load() != 0; });
}

}  // namespace Rovanel
