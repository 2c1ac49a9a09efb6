#pragma once
// A named thread that runs posted tasks one at a time, in the order posted.
// The host's UI and IO sides are each one of these.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace compat::browser {

class TaskThread {
 public:
  explicit TaskThread(std::string name) : name_(std::move(name)) {}
  ~TaskThread() { Stop(); }
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void Start();
  // False once Stop has begun (the task is then dropped).
  bool Post(std::function<void()> task);
  // Runs the task once the delay has passed; one not yet due at Stop is dropped.
  bool PostDelayed(std::chrono::milliseconds delay, std::function<void()> task);
  bool IsCurrent() const;
  // Refuses new tasks, runs the ones already queued, joins. A task that is
  // running when Stop is called from the thread itself cannot be joined, so
  // that call only refuses new tasks; the destructor of its owner must then
  // come from elsewhere.
  void Stop();

 private:
  void Run();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
  bool accepting_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace compat::browser
