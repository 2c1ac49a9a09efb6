#pragma once
// The game manager's lock: a recursive mutex with a count of readers. A
// writer takes the mutex and then waits until no reader is active; a reader
// takes the mutex only to count itself in, so new readers cannot start while
// a writer holds the mutex. A thread holding the write lock may also read
// (and take the write lock again); a reader must never take the write lock.

#include <atomic>
#include <mutex>

class GameManagerLock {
 public:
  void LockWrite() {
    mutex_.lock();
    if (writeDepth_++ == 0) {
      for (int readers = readers_.load(); readers != 0; readers = readers_.load()) readers_.wait(readers);
    }
  }
  void UnlockWrite() {
    --writeDepth_;
    mutex_.unlock();
  }
  void LockRead() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    readers_.fetch_add(1);
  }
  void UnlockRead() {
    if (readers_.fetch_sub(1) == 1) readers_.notify_all();
  }
  // A glance for a thread that would rather hand its work elsewhere than wait
  // behind a writer; by the time it reads, a writer may have come.
  bool WriterActive() {
    if (!mutex_.try_lock()) return true;
    mutex_.unlock();
    return false;
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<int> readers_{0};
  // Touched only by the thread that holds the mutex.
  int writeDepth_ = 0;
};

class WriteLock {
 public:
  explicit WriteLock(GameManagerLock& lock) : lock_(lock) { lock_.LockWrite(); }
  ~WriteLock() { lock_.UnlockWrite(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  GameManagerLock& lock_;
};

class ReadLock {
 public:
  explicit ReadLock(GameManagerLock& lock) : lock_(lock) { lock_.LockRead(); }
  ~ReadLock() { lock_.UnlockRead(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  GameManagerLock& lock_;
};
