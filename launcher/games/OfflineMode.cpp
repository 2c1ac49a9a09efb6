/*
 * Keeps the offline flag in an atomic and, when a call here finds or makes it true, passes control
 * through Wake to the monitor.
 */
#include "games/OfflineMode.h"

#include "games/ConnectionMonitor.h"
#include "games/RVNManager.h"

bool OfflineMode::IsInOfflineMode() {
  bool offline = offline_.load();
  if (offline) Wake();
  return offline;
}

void OfflineMode::SetOffline(bool offline) {
  offline_.store(offline);
  if (offline) Wake();
}

void OfflineMode::SetOfflineFromError(Rovanel::EProductErrorCode code) {
  SetOffline(RVNManager::IsConnectionError(code));
}

void OfflineMode::Wake() {
  // One load serves both the null test and the call.
  if (ConnectionMonitor* monitor = monitor_.load()) monitor->RequestRound();
}
