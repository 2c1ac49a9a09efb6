#pragma once
// The threads that decode and write finished chunks beside the request pump,
// so that every running download's AES, inflation, SHA-224 and disk writes do
// not share the scheduler thread. One pool for the process, sized to the
// machine and never larger than the request limit (more threads than
// requests in flight would only wait). Jobs own everything they touch; their
// results go back to the scheduler thread, which does all bookkeeping.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace Rovanel {

class DecodePool {
 public:
  // The process's pool, started on first use.
  static DecodePool& Instance();

  explicit DecodePool(size_t threads);
  // Runs what is queued, then joins the threads.
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // False when the job could not be queued (memory); it then did not run.
  bool Submit(std::function<void()> job);
  size_t ThreadCount() const { return mThreads.size(); }

  // The size of the process's pool: the machine's threads but one (the
  // pump's), at least 1 and at most the request limit.
  static size_t DefaultThreadCount();

 private:
  void Work();

  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mJobs;
  bool mStop = false;
  // Threads not waiting for a job (running one, or about to take one).
  size_t mAwake = 0;
  size_t mSleeping = 0;
  size_t mWaking = 0;  // notified, not yet awake
  std::vector<std::thread> mThreads;
};

// Buffers of finished chunks kept for the next ones: a fresh megabyte for
// every chunk costs page faults on the pump's thread and address-space
// changes that stall every thread of the process. Bounded in bytes, so what
// is kept never grows with the download.
template <typename Byte>
class BufferShelf {
 public:
  static BufferShelf& Instance() {
    static BufferShelf shelf;
    return shelf;
  }
  // An empty buffer with room for at least capacity bytes (fresh when none
  // kept fits, and then fresh is set; may throw std::bad_alloc like any
  // reserve).
  std::vector<Byte> Take(size_t capacity, bool* fresh = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (size_t i = mKept.size(); i-- > 0;) {
        const size_t room = mKept[i].capacity();
        // A much larger buffer would hold memory a small chunk does not need;
        // one of up to a chunk's size serves any smaller chunk (a small
        // file's), so that the buffers kept for the pump are used.
        if (room < capacity || (room / 2 > capacity && room > kChunkRoom)) continue;
        std::vector<Byte> found = std::move(mKept[i]);
        mKept[i] = std::move(mKept.back());
        mKept.pop_back();
        mBytes -= room;
        return found;
      }
    }
    if (fresh != nullptr) *fresh = true;
    std::vector<Byte> made;
    made.reserve(capacity);
    return made;
  }
  // Puts up to count buffers of capacity bytes on the shelf, their pages
  // already touched: run on the decode pool, so that the thread that fills
  // them (the pump's) takes no page faults. Stops when the shelf is full.
  void Stock(size_t capacity, size_t count) {
    for (size_t i = 0; i < count && capacity <= kLargest; ++i) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBytes + capacity > kMostBytes) return;
      }
      std::vector<Byte> buffer;
      try {
        buffer.resize(capacity);  // writes every page
      } catch (const std::bad_alloc&) {
        return;
      }
      Give(std::move(buffer));
    }
  }
  // Keeps the buffer when there is room on the shelf, else frees it.
  void Give(std::vector<Byte>&& buffer) {
    std::vector<Byte> dropped = std::move(buffer);
    const size_t room = dropped.capacity();
    if (room == 0 || room > kLargest) return;
    dropped.clear();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBytes + room > kMostBytes) return;
    try {
      mKept.push_back(std::move(dropped));
    } catch (const std::bad_alloc&) {
      return;
    }
    mBytes += room;
  }

  // Frees everything kept (no transfer left to use it).
  void Clear() {
    std::vector<std::vector<Byte>> dropped;
    std::lock_guard<std::mutex> lock(mMutex);
    dropped.swap(mKept);
    mBytes = 0;
  }

  size_t KeptBytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
  }

  static constexpr size_t kMostBytes = 64u << 20;
  static constexpr size_t kChunkRoom = 2u << 20;
  static constexpr size_t kLargest = 8u << 20;

 private:
  std::mutex mMutex;
  std::vector<std::vector<Byte>> mKept;
  size_t mBytes = 0;
};

// Where a job's end is announced: the owner waits on it, and the pump's wait
// on the multi handle is cut short so that the result is handled at once.
class JobSignal {
 public:
  // The multi handle whose wait a job's end cuts short (null: none).
  void SetWakeup(void* multi);
  void JobStarted();
  // Called by the job's thread as its last touch of shared state.
  void JobEnded();
  size_t Outstanding();
  // Waits until a job ends or the time passes; false on time-out.
  bool WaitForEnd(unsigned milliseconds);
  // Waits until no job is outstanding.
  void Drain();

 private:
  std::mutex mMutex;
  std::condition_variable mEnded;
  size_t mOutstanding = 0;
  unsigned long long mEnds = 0;
  void* mMulti = nullptr;
};

}  // namespace Rovanel
