#pragma once
// A named mutex between processes of one user: an exclusive flock on a file in
// the user's runtime folder. The system drops the lock when the holder dies,
// so a crashed holder never leaves it taken.

#include <string>

#include "os/UniqueFd.h"

namespace compat {

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex of that name, waiting up to timeoutMs (0: one try). A
  // mutex already held by this object is released first. False when another
  // holder keeps it for the whole wait or the lock file cannot be opened.
  bool Acquire(const std::string& name, int timeoutMs = 0);
  void Release();
  bool IsHeld() const { return fd_.IsValid(); }

  // The lock file of a name; "" when the runtime folder is unusable.
  static std::string PathForName(const std::string& name);

 private:
  UniqueFd fd_;
};

}  // namespace compat
