#pragma once
// The launcher's offline flag: the platform's services cannot be reached. The
// application object owns it; the rule that drives it is the session
// thread's. Every write of true and every read that finds it true asks the
// connection monitor for a pass (its re-test of the services), so each
// offline check while offline is followed by a re-test.

#include <atomic>

#include "ProductErrorCodes.h"

class ConnectionMonitor;

class OfflineMode {
 public:
  // Reads the flag; when it is set the monitor is asked for a pass.
  bool IsInOfflineMode();
  // Writes the flag; true asks the monitor for a pass.
  void SetOffline(bool offline);
  // A task's result: a connection error (21, 24, 25, 28, 44) sets the flag,
  // anything else clears it.
  void SetOfflineFromError(Rovanel::EProductErrorCode code);

  // The monitor's own reads and writes, which must not wake the monitor.
  bool Peek() const { return offline_.load(); }
  void Store(bool offline) { offline_.store(offline); }

  // The monitor that wakes on offline checks; null: none yet (or any more).
  void SetMonitor(ConnectionMonitor* monitor) { monitor_.store(monitor); }

 private:
  void Wake();

  std::atomic<bool> offline_{false};
  std::atomic<ConnectionMonitor*> monitor_{nullptr};
};
