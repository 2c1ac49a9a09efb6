#pragma once
// Process-creation events: a thread of its own looks at /proc once per
// interval and reports every process that was not there at its last look. A
// process is told apart by its id and start time, so one that gets the id of
// a process that ended meanwhile is still new.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace compat {

class ProcessWatcher {
 public:
  // Called on the watcher's thread for each new process.
  using Callback = std::function<void(uint32_t pid, uint64_t startTicks)>;

  ProcessWatcher() = default;
  ~ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  // The processes running now are the baseline and are not reported. False
  // when already watching or the thread cannot start.
  bool Start(Callback callback, std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
  // Wakes the thread and joins it.
  void Stop();
  bool IsWatching() const { return thread_.joinable(); }

 private:
  // before: {id, start time} of every process at the start, sorted.
  void Run(std::vector<std::pair<uint32_t, uint64_t>> before, Callback callback, std::chrono::milliseconds interval);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace compat
