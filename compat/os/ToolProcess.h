#pragma once
// One run of a tool of the command table: a child process in a process group
// of its own, or a built-in tool run at once. Output is bounded (the child's
// file-size limit) and so is its time: a tool still running at its deadline is
// killed with its group. Waits go in slices so a cancel is seen within 100 ms.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "os/CommandTable.h"
#include "os/UniqueFd.h"

namespace compat {

struct ToolLimits {
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  // The most the tool may write into any file, its captured output included.
  uint64_t maxOutputBytes = 16ull * 1024 * 1024;
};

class ToolProcess {
 public:
  ToolProcess() = default;
  // A process still running is handed to a reaper that ends it at its deadline.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Starts the tool with its arguments. Standard output goes to out (-1: none),
  // standard input and error to /dev/null; the working folder is folder (empty:
  // the caller's). False, with nothing running, when the tool has no command
  // here, its program is not found or cannot be executed.
  bool Start(const ToolCommand& command, const std::vector<std::string>& args, int out, const std::string& folder,
             const ToolLimits& limits);

  enum class End { Exited, Cancelled, TimedOut, NotRunning };
  // Waits until the tool ends, cancel becomes true or the deadline passes. A
  // cancelled tool is left running. exitCode is the tool's exit status (128 +
  // the signal for a killed one) when it exited.
  End Wait(const std::atomic<bool>* cancel, int& exitCode);

  bool Running() const { return pid_ > 0 || builtinDone_; }

 private:
  void Release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::chrono::steady_clock::time_point deadline_{};
  bool builtinDone_ = false;
  int builtinExit_ = 0;
};

// The program's path: argv0 itself when it holds a '/', else the first
// executable match on PATH. Empty when there is none.
std::string FindProgram(const std::string& argv0);

// Runs a tool to its end and collects its standard output (at most
// limits.maxOutputBytes). False when it cannot start, times out, or ends with
// a non-zero status; output holds what it wrote all the same.
bool RunToolForOutput(const ToolCommand& command, const std::vector<std::string>& args, const ToolLimits& limits,
                      std::string& output);

}  // namespace compat
