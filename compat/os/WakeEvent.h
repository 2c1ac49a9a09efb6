#pragma once
// A manual-reset event that a poll() can wait on beside sockets and process
// handles: one thread signals it to end another's wait.

#include "os/UniqueFd.h"

namespace compat {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool IsValid() const { return fd_.IsValid(); }
  void Signal();
  void Reset();
  bool IsSignalled() const;
  // Readable while signalled.
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

}  // namespace compat
