#pragma once
// Processes: start one (posix_spawn), hold one by a pidfd, list what /proc
// shows. A pidfd keeps naming the same process after it ends, so an id that
// the system hands to a new process later never redirects a handle.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/UniqueFd.h"

namespace compat {

struct SpawnRequest;

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // A handle on the process with that id now; invalid when it cannot be had.
  static ProcessHandle Open(uint32_t pid);

  bool IsValid() const { return fd_.IsValid(); }
  uint32_t Id() const { return pid_; }
  // Readable once the process has ended.
  int Fd() const { return fd_.Get(); }
  // True while the process has not ended. A child of ours that ended is
  // reaped here, so none is left behind as a zombie.
  bool IsRunning() const;
  // Waits up to timeoutMs (-1: no limit) for the end; true when it ended.
  bool WaitForExit(int timeoutMs) const;
  // The exit status of a child of ours that ended (-1 when unknown).
  int ExitStatus() const { return exitStatus_; }
  // Sends the signal; true when it was delivered.
  bool Signal(int signal) const;
  // Lets go of the process. A child of ours that still runs is handed to a
  // thread that reaps it when it ends, so letting go never leaves a zombie.
  void Reset();

 private:
  friend int SpawnProcess(const SpawnRequest& request, ProcessHandle& child);
  void Reap() const;
  UniqueFd fd_;
  uint32_t pid_ = 0;
  bool child_ = false;
  mutable int exitStatus_ = -1;
};

struct SpawnRequest {
  std::string path;                    // the program, absolute
  std::vector<std::string> arguments;  // argv[1...]; each one is passed as it is
  std::string workingFolder;           // "" keeps ours
};

// Starts the program; 0 and the child's handle, or the system's error number.
// The child gets our environment, a clear signal mask and the default
// SIGPIPE action; no descriptor of ours is inherited (all are close-on-exec).
int SpawnProcess(const SpawnRequest& request, ProcessHandle& child);

// The ids of every process that /proc lists now.
std::vector<uint32_t> ListProcessIds();
// The program file of a process (the target of /proc/<pid>/exe, without a
// " (deleted)" mark); false when it cannot be read.
bool ReadProcessImagePath(uint32_t pid, std::string& path);
// When the process started, in clock ticks since boot; with the id it tells
// one process from a later one that got the same id.
bool ReadProcessStartTime(uint32_t pid, uint64_t& ticks);

// Opens the process and reads its program file so that both surely belong to
// the same process: the pidfd is opened first and is still running after the
// read. When startTicks is given the process must have started then.
bool OpenProcessWithImage(uint32_t pid, const uint64_t* startTicks, ProcessHandle& handle, std::string& imagePath);

// For the log: the program in double quotes, then the arguments, each quoted
// when it holds a blank or a quote.
std::string DescribeCommandLine(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace compat
