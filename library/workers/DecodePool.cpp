#include "workers/DecodePool.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <new>

#include "core/Caught.h"

namespace Rovanel {
namespace {
constexpr size_t kRequestLimit = 64;
}

size_t DecodePool::DefaultThreadCount() {
  // One core stays the pump's: with a thread for every core the pool's
  // threads take turns with the scheduler thread, and the transfers wait.
  const size_t machine = std::thread::hardware_concurrency();
  return std::clamp<size_t>(machine > 1 ? machine - 1 : 1, 1, kRequestLimit);
}

DecodePool& DecodePool::Instance() {
  static DecodePool pool(DefaultThreadCount());
  return pool;
}

DecodePool::DecodePool(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    try {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAwake;  // until it first waits
      }
      mThreads.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      LogCaught("Decode Pool");
      std::lock_guard<std::mutex> lock(mMutex);
      --mAwake;
      break;  // fewer threads; with none, Submit runs jobs in place
    }
  }
}

DecodePool::~DecodePool() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mWake.notify_all();
  for (std::thread& thread : mThreads) thread.join();
}

bool DecodePool::Submit(std::function<void()> job) {
  if (mThreads.empty()) {
    job();
    return true;
  }
  bool wake = false;
  try {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.push_back(std::move(job));
    // Waking a thread costs the waker dearly (on a virtual machine most of
    // all), and this is the scheduler thread: it wakes one only when none is
    // awake or the backlog grows past two jobs for each awake one. Awake
    // threads take the next jobs when theirs are done and wake others from
    // there while jobs wait.
    wake = mSleeping > mWaking && (mAwake + mWaking == 0 || mJobs.size() > 2 * (mAwake + mWaking));
    if (wake) ++mWaking;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (wake) mWake.notify_one();
  return true;
}

void DecodePool::Work() {
  // Throughput work: a job handed over must not take the CPU from the thread
  // that hands it over (the scheduler, which also pumps the transfers).
  sched_param batch{};
  batch.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  pthread_setname_np(pthread_self(), "rvn-decode");
  for (;;) {
    std::function<void()> job;
    bool wakeAnother = false;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      while (!mStop && mJobs.empty()) {
        --mAwake;
        ++mSleeping;
        mWake.wait(lock);
        if (mWaking > 0) --mWaking;
        --mSleeping;
        ++mAwake;
      }
      if (mJobs.empty()) return;
      job = std::move(mJobs.front());
      mJobs.pop_front();
      // Jobs still waiting beyond the awake threads: another is woken from
      // here, off the scheduler thread.
      wakeAnother = mSleeping > mWaking && mJobs.size() >= mAwake + mWaking;
      if (wakeAnother) ++mWaking;
    }
    if (wakeAnother) mWake.notify_one();
    job();
  }
}

void JobSignal::JobStarted() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mOutstanding;
}

void JobSignal::SetWakeup(void* multi) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMulti = multi;
}

void JobSignal::JobEnded() {
  std::lock_guard<std::mutex> lock(mMutex);
  // While this job is outstanding its owner cannot have gone, nor the
  // network the owner's requests belong to.
  if (mMulti != nullptr) curl_multi_wakeup(static_cast<CURLM*>(mMulti));
  --mOutstanding;
  ++mEnds;
  mEnded.notify_all();
}

size_t JobSignal::Outstanding() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOutstanding;
}

bool JobSignal::WaitForEnd(unsigned milliseconds) {
  std::unique_lock<std::mutex> lock(mMutex);
  const unsigned long long seen = mEnds;
  return mEnded.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return mEnds != seen; });
}

void JobSignal::Drain() {
  std::unique_lock<std::mutex> lock(mMutex);
  mEnded.wait(lock, [this] { return mOutstanding == 0; });
}

}  // namespace Rovanel
