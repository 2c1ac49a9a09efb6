#pragma once
// A manual-reset event that a poll() can wait on beside sockets and process
// handles: one thread signals it to end another's wait.

namespace compat {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool IsValid() const { return fd_ >= 0; }
  void Signal();
  void Reset();
  bool IsSignalled() const;
  // Readable while signalled.
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace compat
