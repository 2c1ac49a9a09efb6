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

  // The size of the process's pool: the machine's threads, at least 1 and at
  // most the request limit.
  static size_t DefaultThreadCount();

 private:
  void Work();

  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mJobs;
  bool mStop = false;
  std::vector<std::thread> mThreads;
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
