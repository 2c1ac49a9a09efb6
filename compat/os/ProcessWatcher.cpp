/*
 * Finds new processes by comparing one listing of /proc with the next. Start takes the first
 * listing and gives it to the thread, which then sleeps, lists again and calls back for what was
 * not there before. The mutex guards only stop_, and the listings belong to the thread alone.
 */
#include "os/ProcessWatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "os/Process.h"
#include "os/FailureLog.h"

namespace compat {
namespace {

using Seen = std::vector<std::pair<uint32_t, uint64_t>>;

Seen Snapshot() {
  Seen seen;
  for (uint32_t pid : ListProcessIds()) {
    uint64_t ticks = 0;
    // A process that ended since it was listed has no start time to read and is left out.
    if (ReadProcessStartTime(pid, ticks)) seen.emplace_back(pid, ticks);
  }
  // Run searches this list with binary_search, which needs it sorted.
  std::sort(seen.begin(), seen.end());
  return seen;
}

}  // namespace

ProcessWatcher::~ProcessWatcher() { Stop(); }

bool ProcessWatcher::Start(Callback callback, std::chrono::milliseconds interval) {
  // A thread that ended by itself is still joinable, so Stop must come before another Start.
  if (thread_.joinable() || !callback) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  try {
    // The baseline is taken before Start returns: a process started after
    // the call is new, however late the thread gets going.
    thread_ = std::thread(&ProcessWatcher::Run, this, Snapshot(), std::move(callback), interval);
  } catch (...) {
    LogFailure("the process watch did not start");
    return false;
  }
  return true;
}

void ProcessWatcher::Stop() {
  if (!thread_.joinable()) return;
  {
    // Setting stop_ under the mutex keeps the wake-up from falling between the thread's check and
    // its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ProcessWatcher::Run(std::vector<std::pair<uint32_t, uint64_t>> before, Callback callback,
                         std::chrono::milliseconds interval) {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns true only when stop_ is set; a plain timeout gives false and leads to the next
        // look.
        if (wake_.wait_for(lock, interval, [this] { return stop_; })) return;
      }
      Seen now = Snapshot();
      for (const auto& process : now) {
        if (!std::binary_search(before.begin(), before.end(), process)) callback(process.first, process.second);
      }
      before = std::move(now);
    }
  } catch (...) {
    // The watch ends; the game manager's own list stays usable.
    LogFailure("the process watch ended");
  }
}

}  // namespace compat
