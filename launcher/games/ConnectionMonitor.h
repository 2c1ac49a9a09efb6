#pragma once
// The connection monitor: the thread that re-tests the platform's services
// while the launcher is offline, every 30 seconds (not while a game runs) and
// at once whenever something checks the offline flag and finds it set. Each
// pass tells the page the connection state; a pass that finds the services
// reachable lets the game manager re-sign-in a player who signed in offline.
//
// Wakers set the monitor's flag and notify under its lock, and it waits with
// a predicate, so a wake that comes while a pass runs gives one more pass
// instead of being lost. A round stays pending until a pass that began after
// the last wake has ended, which is what WaitForRound waits for.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class LibraryApi;
class OfflineMode;

// How the monitor waits; tests give a clock of their own.
class MonitorClock {
 public:
  virtual ~MonitorClock() = default;
  // With lock held: returns once ready() is true, or once timeout has passed
  // on this clock (never, for no timeout).
  virtual void WaitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                       std::optional<std::chrono::milliseconds> timeout, const std::function<bool()>& ready) = 0;
};

MonitorClock& SteadyMonitorClock();

class ConnectionMonitor {
 public:
  static constexpr std::chrono::milliseconds kOfflineRetest{30000};

  struct Hooks {
    LibraryApi* library = nullptr;
    OfflineMode* offline = nullptr;
    // The game manager's game-running flag.
    std::function<bool()> gameRunning;
    // ClientHandler::NotifyConnectionStateChange, when a page client exists.
    std::function<void(const std::string& state)> notifyConnectionState;
    // GameManager::ReauthorizeFromOffline, when the game manager exists.
    std::function<void()> reauthorizeFromOffline;
  };

  explicit ConnectionMonitor(Hooks hooks, MonitorClock* clock = nullptr);
  // Stops and joins the thread.
  ~ConnectionMonitor();
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

  void Start();
  // Sets the stop flag, wakes the thread and joins it.
  void Stop();

  // A pass is wanted: the flag, the pending round and the notification, all
  // under the monitor's lock.
  void RequestRound();
  bool RoundPending() const;
  // Asks for a pass and waits until one that began afterwards has ended;
  // returns at once when the thread is not running.
  void WaitForRound();

  // The time-out of the next wait (empty: none); for tests and the log.
  std::optional<std::chrono::milliseconds> CurrentTimeout() const;
  uint64_t PassCount() const;

 private:
  void Body();

  Hooks hooks_;
  MonitorClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable passEnded_;
  bool wakeRequested_ = false;
  bool roundPending_ = false;
  bool stop_ = false;
  bool running_ = false;
  uint64_t passes_ = 0;
  std::optional<std::chrono::milliseconds> timeout_;
  std::thread thread_;
};
