#pragma once
// The catalogue's reader-writer lock: a recursive mutex and an atomic reader
// count. Readers hold the mutex only while they register; a writer holds it for
// its whole section and waits until the registered readers have left. A thread
// that already reads a lock reads it again without the mutex, so a nested read
// never queues behind a writer that waits for the outer one. A thread that
// reads a lock must not take its write lock.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Rovanel {

class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  int32_t ReaderCount() const { return mReaders.load(std::memory_order_acquire); }

 private:
  friend class ScopedReadLock;
  friend class ScopedWriteLock;
  friend struct ReadWriteLockProbe;  // tests look at the mutex

  std::recursive_mutex mMutex;
  std::atomic<int32_t> mReaders{0};
};

class ScopedReadLock {
 public:
  explicit ScopedReadLock(ReadWriteLock& lock);
  ~ScopedReadLock();
  ScopedReadLock(const ScopedReadLock&) = delete;
  ScopedReadLock& operator=(const ScopedReadLock&) = delete;

 private:
  ReadWriteLock* mLock;
};

class ScopedWriteLock {
 public:
  explicit ScopedWriteLock(ReadWriteLock& lock);
  ~ScopedWriteLock();
  ScopedWriteLock(const ScopedWriteLock&) = delete;
  ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

 private:
  ReadWriteLock* mLock;
  std::recursive_mutex* mMutex;
  bool mOwned;
};

}  // namespace Rovanel
