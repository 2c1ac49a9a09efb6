#include "browser/TaskThread.h"

#include <pthread.h>

#include "os/FailureLog.h"

namespace compat::browser {

void TaskThread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  accepting_ = true;
  thread_ = std::thread([this] { Run(); });
  id_ = thread_.get_id();
}

bool TaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool TaskThread::PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return false;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool TaskThread::IsCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_ != std::thread::id() && std::this_thread::get_id() == id_;
}

void TaskThread::Stop() {
  std::thread joining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    stopping_ = true;
    if (!thread_.joinable() || std::this_thread::get_id() == id_) {
      wake_.notify_all();
      return;
    }
    joining = std::move(thread_);
  }
  wake_.notify_all();
  joining.join();
  std::lock_guard<std::mutex> lock(mutex_);
  id_ = std::thread::id();  // ids of ended threads are reused
}

void TaskThread::Run() {
  std::string shortName = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
  for (;;) {
    std::function<void()> task;
    // What Stop drops goes outside the lock: a task may hold the last reference to this thread's owner.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        while (!stopping_ && !delayed_.empty() && delayed_.begin()->first <= now) {
          queue_.push_back(std::move(delayed_.begin()->second));
          delayed_.erase(delayed_.begin());
        }
        if (!queue_.empty() || stopping_) break;
        if (delayed_.empty()) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, delayed_.begin()->first);
        }
      }
      if (queue_.empty()) {
        dropped.swap(delayed_);
        break;  // stopped; the lock goes before what was dropped
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // No exception may leave a task: it would end the thread and every later task.
    try {
      task();
    } catch (...) {
      compat::LogFailure("a task on " + name_ + " threw");
    }
  }
}

}  // namespace compat::browser
