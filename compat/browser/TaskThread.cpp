#include "browser/TaskThread.h"

#include <pthread.h>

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
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // No exception may leave a task: it would end the thread and every later task.
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace compat::browser
