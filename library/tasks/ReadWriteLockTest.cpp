/*
 * Drives the reader-writer lock from several threads and checks who may be inside at once, who
 * waits for whom, and that nested locking on one thread does not block itself. Most cases steer
 * their threads with latches, a shared future or a spin on the probe, so the interleaving under
 * test is reached without timed sleeps. Each test starts a watchdog that aborts the process if the
 * test outlasts its limit. Reader counts are expected to be back at zero once the guards are gone.
 */
#include "tasks/ReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "tasks/CatalogueLocks.h"

namespace Rovanel {

// Whether some thread holds the lock's mutex (a writer inside or waiting).
struct ReadWriteLockProbe {
  // Call this from a thread that does not hold the mutex: it is recursive, so try_lock succeeds
  // for its owner and the answer would be false. A reader that is just registering also makes it
  // true for a moment.
  static bool MutexHeldElsewhere(ReadWriteLock& lock) {
    if (!lock.mMutex.try_lock()) return true;
    lock.mMutex.unlock();
    return false;
  }
};

namespace {

using namespace std::chrono_literals;

// A lock fault shows as a hang; end the run with a message instead.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    // The thread uses the mutex, the condition variable and the flag at once, so it starts in the
    // body, when those members are already built.
    mThread = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mMutex);
      // Returns false only if the limit passes with mStop still false; a stop set before the wait
      // begins is seen at once.
      if (!mDone.wait_for(lock, limit, [this] { return mStop; })) {
        std::fprintf(stderr, "watchdog: lock test did not finish\n");
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      // Setting the flag under the mutex keeps the notification from falling between the predicate
      // check and the sleep, where it would be lost.
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mDone.notify_all();
    mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mDone;
  bool mStop = false;
  std::thread mThread;
};

template <typename Predicate>
void SpinUntil(Predicate done) {
  while (!done()) std::this_thread::yield();
}

TEST(ReadWriteLockTest, WriterWaitsForReadersAndExcludesEveryone) {
  Watchdog watchdog(30s);
  ReadWriteLock lock;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<bool> fault{false};
  // Four readers and two writers make six arrivals; another thread count needs another number
  // here, or the threads never start.
  std::latch start(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        ScopedReadLock read(lock);
        // Both sides raise their own counter before reading the other's, so an overlap can be
        // noticed from either side.
        readersInside.fetch_add(1);
        if (writersInside.load() != 0) fault = true;
        readersInside.fetch_sub(1);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 500; ++i) {
        ScopedWriteLock write(lock);
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) fault = true;
        writersInside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(fault.load());
  EXPECT_EQ(lock.ReaderCount(), 0);
}

TEST(ReadWriteLockTest, WriterEntersOnlyAfterBothReadersLeave) {
  Watchdog watchdog(30s);
  ReadWriteLock lock;
  std::promise<void> releaseReaders;
  std::shared_future<void> release = releaseReaders.get_future().share();
  std::latch readersIn(2);
  std::atomic<int> readersLeft{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      ScopedReadLock read(lock);
      readersIn.count_down();
      release.wait();
      // Counted while the read guard still stands, so a writer that waits for the reader count to
      // reach zero must find 2 here.
      readersLeft.fetch_add(1);
    });
  }
  readersIn.wait();
  EXPECT_EQ(lock.ReaderCount(), 2);
  std::atomic<bool> writerIn{false};
  // Plain int, since it is read only after the writer is joined; -1 would mean the writer never
  // stored a value.
  int readersLeftWhenWriterEntered = -1;
  std::thread writer([&] {
    ScopedWriteLock write(lock);
    readersLeftWhenWriterEntered = readersLeft.load();
    writerIn = true;
  });
  // The writer holds the mutex and waits; a new reader now waits behind it.
  SpinUntil([&] { return ReadWriteLockProbe::MutexHeldElsewhere(lock); });
  std::atomic<bool> lateReaderSawWriter{false};
  std::thread lateReader([&] {
    ScopedReadLock read(lock);
    lateReaderSawWriter = writerIn.load();
  });
  EXPECT_FALSE(writerIn.load());
  releaseReaders.set_value();
  for (std::thread& t : readers) t.join();
  writer.join();
  lateReader.join();
  EXPECT_EQ(readersLeftWhenWriterEntered, 2);
  EXPECT_TRUE(lateReaderSawWriter.load());
  EXPECT_EQ(lock.ReaderCount(), 0);
}

bool HeldSeenFromAnotherThread(ReadWriteLock& lock) {
  // A fresh thread asks, because the caller may own the recursive mutex; get() waits for the
  // answer while the caller's guards are still in place.
  return std::async(std::launch::async, [&] { return ReadWriteLockProbe::MutexHeldElsewhere(lock); }).get();
}

TEST(ReadWriteLockTest, ReentryUnderTheWriteLock) {
  Watchdog watchdog(30s);
  ReadWriteLock lock;
  {
    ScopedWriteLock outer(lock);
    {
      ScopedReadLock read(lock);
      EXPECT_EQ(lock.ReaderCount(), 1);
      ScopedReadLock again(lock);
      EXPECT_EQ(lock.ReaderCount(), 2);
    }
    EXPECT_EQ(lock.ReaderCount(), 0);
    EXPECT_TRUE(HeldSeenFromAnotherThread(lock));
    {
      // The reads above must have ended: a write guard spins until the count is zero, and this
      // thread's own read would keep it there forever.
      ScopedWriteLock inner(lock);
    }
    // The outer guard still holds it after the inner one ended.
    EXPECT_TRUE(HeldSeenFromAnotherThread(lock));
  }
  EXPECT_FALSE(HeldSeenFromAnotherThread(lock));
}

TEST(ReadWriteLockTest, NestedReadUnderAWaitingWriterFinishes) {
  Watchdog watchdog(10s);
  ReadWriteLock lock;
  std::atomic<bool> writerDone{false};
  // Declared outside the block so that the join comes after the outer read ends; joining inside
  // would deadlock.
  std::thread writer;
  {
    ScopedReadLock outer(lock);
    writer = std::thread([&] {
      ScopedWriteLock write(lock);
      writerDone = true;
    });
    // The writer now holds the mutex and waits for this thread's read to end.
    SpinUntil([&] { return ReadWriteLockProbe::MutexHeldElsewhere(lock); });
    {
      ScopedReadLock nested(lock);  // must not wait for the mutex
      ScopedReadLock deeper(lock);
      EXPECT_EQ(lock.ReaderCount(), 3);
    }
    // Leaving the block took the count from 3 to 1, and the outer read alone still holds the
    // writer back.
    EXPECT_FALSE(writerDone.load());
  }
  writer.join();
  EXPECT_TRUE(writerDone.load());
  EXPECT_EQ(lock.ReaderCount(), 0);
}

TEST(ReadWriteLockTest, CatalogueLocksInOrder) {
  Watchdog watchdog(10s);
  {
    ScopedWriteLock products(ProductsLock);
    ScopedWriteLock builds(BuildsLock);
    ScopedReadLock depots(DepotsLock);
    ScopedReadLock files(FilesLock);
    EXPECT_EQ(DepotsLock.ReaderCount(), 1);
    EXPECT_EQ(FilesLock.ReaderCount(), 1);
  }
  EXPECT_EQ(ProductsLock.ReaderCount() + BuildsLock.ReaderCount() + DepotsLock.ReaderCount() +
                FilesLock.ReaderCount(),
            0);
}

}  // namespace
}  // namespace Rovanel
