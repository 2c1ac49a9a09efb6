/*
 * Runs one thread that sleeps until a request, a stop or the retest time-out, then makes a pass:
 * it reads the offline flag, sends a heartbeat if the flag is set, stores the answer, tells the
 * page and picks the next time-out. RequestRound and WaitForRound only set flags under mutex_ and
 * notify; the work itself is done in Body. The hooks are called with mutex_ released, so a slow
 * heartbeat does not hold up the callers.
 */
#include "games/ConnectionMonitor.h"

#include "games/LibraryApi.h"
#include "games/OfflineMode.h"

namespace {

class SteadyClock : public MonitorClock {
 public:
  void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
               std::optional<std::chrono::milliseconds> timeout, const std::function<bool()>& ready) override {
    if (timeout) {
      wake.wait_for(lock, *timeout, ready);
    } else {
      wake.wait(lock, ready);
    }
  }
};

}  // namespace

MonitorClock& SteadyMonitorClock() {
  static SteadyClock clock;
  return clock;
}

ConnectionMonitor::ConnectionMonitor(Hooks hooks, MonitorClock* clock)
    : hooks_(std::move(hooks)), clock_(clock != nullptr ? *clock : SteadyMonitorClock()) {}

ConnectionMonitor::~ConnectionMonitor() { Stop(); }

void ConnectionMonitor::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Body(); });
}

void ConnectionMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    roundPending_ = true;
    wake_.notify_all();
  }
  // Joined with the lock released: Body needs the same mutex to leave its wait and to end its
  // pass, so joining under it would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  passEnded_.notify_all();
}

void ConnectionMonitor::RequestRound() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeRequested_ = true;
  roundPending_ = true;
  wake_.notify_all();
}

bool ConnectionMonitor::RoundPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return roundPending_;
}

void ConnectionMonitor::WaitForRound() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || stop_) return;
  wakeRequested_ = true;
  roundPending_ = true;
  wake_.notify_all();
  passEnded_.wait(lock, [this] { return !roundPending_ || stop_ || !running_; });
}

std::optional<std::chrono::milliseconds> ConnectionMonitor::CurrentTimeout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_;
}

uint64_t ConnectionMonitor::PassCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

void ConnectionMonitor::Body() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) break;
      clock_.WaitFor(wake_, lock, timeout_, [this] { return wakeRequested_ || stop_; });
      if (stop_) break;
      wakeRequested_ = false;
    }

    // The monitor's own look at the flag wakes nobody: it is the one woken.
    std::string state;
    std::optional<std::chrono::milliseconds> next;
    if (!hooks_.offline->Peek()) {
      state = "online";
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A pass begun by the time-out has no request behind it, so it marks its own round as
        // pending.
        roundPending_ = true;
      }
      bool reachable = hooks_.library->TestHeartbeatConnection(false);
      hooks_.offline->Store(!reachable);
      state = reachable ? "online" : "offline";
      bool gameRunning = hooks_.gameRunning && hooks_.gameRunning();
      // Unreachable with no game running gives 30000 ms; with a game running next stays empty, and
      // the following pass needs a wake.
      if (!reachable && !gameRunning) next = kOfflineRetest;
    }
    if (hooks_.notifyConnectionState) hooks_.notifyConnectionState(state);
    if (state == "online" && hooks_.reauthorizeFromOffline) hooks_.reauthorizeFromOffline();

    std::lock_guard<std::mutex> lock(mutex_);
    timeout_ = next;
    ++passes_;
    // A request made during this pass left wakeRequested_ set, so the round stays pending and the
    // next wait returns at once.
    if (!wakeRequested_) roundPending_ = false;
    passEnded_.notify_all();
  }
}
