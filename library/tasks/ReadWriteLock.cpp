#include "tasks/ReadWriteLock.h"

#include <thread>

namespace Rovanel {
namespace {

// How deeply this thread reads each lock it reads. A nested read must not touch
// the mutex: a writer of another thread may hold it while waiting for this very
// thread's outer read to end. A thread holds few locks at once; should the
// table ever fill, further locks fall back to the plain path.
struct ReadDepth {
  const ReadWriteLock* lock;
  uint32_t depth;
};
constexpr int kMaxReadLocks = 32;
thread_local ReadDepth tReadDepths[kMaxReadLocks];

ReadDepth* FindDepth(const ReadWriteLock* lock) {
  for (ReadDepth& entry : tReadDepths) {
    if (entry.lock == lock) return &entry;
  }
  return nullptr;
}

}  // namespace

ScopedReadLock::ScopedReadLock(ReadWriteLock& lock) : mLock(&lock) {
  if (ReadDepth* entry = FindDepth(mLock)) {
    ++entry->depth;
    mLock->mReaders.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(mLock->mMutex);
    mLock->mReaders.fetch_add(1, std::memory_order_acq_rel);
  }
  if (ReadDepth* free = FindDepth(nullptr)) {
    free->lock = mLock;
    free->depth = 1;
  }
}

ScopedReadLock::~ScopedReadLock() {
  if (ReadDepth* entry = FindDepth(mLock)) {
    if (--entry->depth == 0) entry->lock = nullptr;
  }
  mLock->mReaders.fetch_sub(1, std::memory_order_acq_rel);
}

ScopedWriteLock::ScopedWriteLock(ReadWriteLock& lock) : mLock(&lock), mMutex(&lock.mMutex), mOwned(false) {
  mMutex->lock();
  mOwned = true;
  // Read sections are short copies; yield rather than burn the core meanwhile.
  while (mLock->mReaders.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

ScopedWriteLock::~ScopedWriteLock() {
  if (mOwned) mMutex->unlock();
}

}  // namespace Rovanel
