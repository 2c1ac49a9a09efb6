#include "workers/DecodePool.h"

#include <curl/curl.h>

#include <algorithm>
#include <new>


namespace Rovanel {
namespace {
constexpr size_t kRequestLimit = 64;
}

size_t DecodePool::DefaultThreadCount() {
  const size_t machine = std::thread::hardware_concurrency();
  return std::clamp<size_t>(machine, 1, kRequestLimit);
}

DecodePool& DecodePool::Instance() {
  static DecodePool pool(DefaultThreadCount());
  return pool;
}

DecodePool::DecodePool(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    try {
      mThreads.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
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
  try {
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    return false;
  }
  mWake.notify_one();
  return true;
}

void DecodePool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mWake.wait(lock, [this] { return mStop || !mJobs.empty(); });
      if (mJobs.empty()) return;
      job = std::move(mJobs.front());
      mJobs.pop_front();
    }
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
