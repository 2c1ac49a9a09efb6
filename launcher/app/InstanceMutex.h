#pragma once
// The two single-instance mutexes of an environment, shared by the launcher
// and the updater: one launcher and one updater at a time per environment.
// A handle is an flock on a file in the user's runtime folder, so a holder
// that dies lets go at once.

#include <memory>
#include <string>

#include "os/NamedMutex.h"

inline constexpr char kLauncherMutexBaseName[] = "{CLIENTMUTEX-0F576733-E92C-4888-9FAF-011FC4BDB5A0}";
inline constexpr char kUpdaterMutexBaseName[] = "{CLIENTUPDATERMUTEX-D8584956-BCCD-485E-932B-F6AE4256196E}";

// The base name, followed by "-" and the label (unchanged) when one is set.
std::string LauncherMutexName(const std::string& environmentLabel);
std::string UpdaterMutexName(const std::string& environmentLabel);

class InstanceMutex {
 public:
  // Asks for ownership once; the handle owns the mutex only when nobody held it.
  explicit InstanceMutex(std::string name);
  ~InstanceMutex() = default;
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;

  const std::string& Name() const { return name_; }
  // Owned from the start: nobody held it when the handle was made.
  bool CreatedNew() const { return createdNew_; }
  bool IsOwned() const { return mutex_.IsHeld(); }
  // Waits up to timeoutMs for ownership; true when owned afterwards.
  bool Wait(int timeoutMs);
  // Lets go of ownership; the handle may wait again.
  void Release() { mutex_.Release(); }

 private:
  std::string name_;
  compat::NamedMutex mutex_;
  bool createdNew_ = false;
};

// Why no handle can be made: the runtime folder's problem; "" when it is fine.
std::string InstanceMutexProblem();

// Null when the runtime folder cannot hold the mutex (no handle at all).
std::unique_ptr<InstanceMutex> CreateLauncherMutex(const std::string& environmentLabel);
std::unique_ptr<InstanceMutex> CreateUpdaterMutex(const std::string& environmentLabel);
