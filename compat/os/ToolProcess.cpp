/*
 * Runs one external or built-in tool at a time under a time limit. Start launches it and Wait
 * polls until it exits, is cancelled or reaches its deadline, with pid_, pidfd_ and deadline_ as
 * the shared record of the running child. Whoever ends that record must also collect the child:
 * Wait does so itself, while Release passes the job to a detached thread. RunToolForOutput joins
 * these steps and reads the captured output back after the wait.
 */
#include "os/ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "os/FailureLog.h"
#include "os/ForkExec.h"

extern char** environ;

namespace compat {
namespace {

using Clock = std::chrono::steady_clock;

// The regular-file test matters because a folder with search permission also passes the X_OK
// check.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The descriptor becomes readable when the process exits, which lets WaitSlice wake early. On a
// kernel without the call the result is -1 and waiting falls back to short sleeps.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

int StatusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a tool killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Sleeps until the process may have changed state or the slice is over.
void WaitSlice(int pidfd, Clock::duration slice) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count();
  // The lower bound keeps a remainder under 1 ms from becoming a zero timeout and a busy loop; the
  // upper bound sets how late a cancel is noticed. With 5 s left, the slice is 100 ms.
  ms = std::clamp<long long>(ms, 1, 100);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(ms));
    return;
  }
  // Nothing wakes this sleep when the tool exits, so it is kept to 10 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 10)));
}

// The negative pid reaches the tool's whole group, children included; the second call reaches the
// tool itself by its own number. Call this only while the child is uncollected, since the number
// may be reused afterwards.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A tool left running (after a cancel) still ends by its deadline, and its
// exit is collected so it leaves no zombie behind.
void Reap(pid_t pid, UniqueFd pidfd, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error such as ECHILD means there is no child left to collect, so the loop ends there too.
    if (r == pid || (r < 0 && errno != EINTR)) break;
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      KillAndReap(pid);
      break;
    }
    WaitSlice(pidfd.Get(), deadline - now);
  }
}

}  // namespace

std::string FindProgram(const std::string& argv0) {
  if (argv0.empty()) return {};
  if (argv0.find('/') != std::string::npos) return IsExecutableFile(argv0) ? argv0 : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Setting start to size + 1 after the last entry ends the loop. For "/usr/bin:/opt" (13
  // characters) start goes 0, 9, 14.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Empty and relative PATH entries would run whatever lies in the working folder.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + argv0;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

ToolProcess::~ToolProcess() { Release(); }

void ToolProcess::Release() {
  builtinDone_ = false;
  if (pid_ <= 0) return;
  // pid_ is cleared first, so this object no longer counts the tool as its own, whichever path
  // below collects it.
  const pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread(Reap, pid, std::move(pidfd_), deadline_).detach();
  } catch (...) {
    LogFailure("a tool's reaper thread did not start; the tool is ended now");
    KillAndReap(pid);
  }
  pidfd_.Reset();
}

bool ToolProcess::Start(const ToolCommand& command, const std::vector<std::string>& args, int out,
                        const std::string& folder, const ToolLimits& limits) {
  Release();
  if (command.builtin) {
    // A built-in runs to its end here, on the caller's thread; Wait later hands out the saved
    // code.
    builtinExit_ = command.builtin(args, out);
    builtinDone_ = true;
    return true;
  }
  if (!command.argv) return false;
  std::vector<std::string> argv = command.argv(args);
  if (argv.empty()) return false;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return false;
  // A C string ends at its first NUL, so such an argument would reach the tool cut short.
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return false;
  }
  // These pointers borrow from argv, which must stay unchanged until ForkExec returns.
  std::vector<char*> argvPtrs;
  argvPtrs.reserve(argv.size() + 1);
  for (std::string& a : argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return false;
  const rlim_t outputLimit = limits.maxOutputBytes > static_cast<uint64_t>(RLIM_INFINITY - 1)
                                 ? RLIM_INFINITY
                                 : static_cast<rlim_t>(limits.maxOutputBytes);
  const char* workingFolder = folder.empty() ? nullptr : folder.c_str();
  // Prepares the child before the program is executed, using values worked out beforehand. A
  // non-zero return is the errno of the failed step.
  auto setUp = [&](int) {
    // Ignored signals stay ignored across exec. With SIGXFSZ at its default, exceeding the
    // file-size limit ends the tool.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGXFSZ, &dfl, nullptr);
    const int quiet = devnull.Get();
    if (::dup2(quiet, 0) < 0 || ::dup2(out >= 0 ? out : quiet, 1) < 0 || ::dup2(quiet, 2) < 0) return errno;
    struct rlimit limit {
      outputLimit, outputLimit
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return errno;
    if (workingFolder != nullptr && ::chdir(workingFolder) != 0) return errno;
    // Only the three standard handles go to the tool.
    CloseOnExecFrom(3);
    return 0;
  };
  int error = 0;
  const pid_t pid = ForkExec(program.c_str(), argvPtrs.data(), environ, setUp, error);
  if (pid < 0) return false;
  pid_ = pid;
  pidfd_.Reset(OpenPidFd(pid));
  deadline_ = Clock::now() + limits.timeout;
  return true;
}

ToolProcess::End ToolProcess::Wait(const std::atomic<bool>* cancel, int& exitCode) {
  if (builtinDone_) {
    builtinDone_ = false;
    exitCode = builtinExit_;
    return End::Exited;
  }
  if (pid_ <= 0) return End::NotRunning;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // The exit is checked before cancel and deadline, so a tool that has already finished is
    // reported as Exited.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exitCode = r == pid_ ? StatusToExitCode(status) : 255;
      pidfd_.Reset();
      pid_ = -1;
      return End::Exited;
    }
    if (cancel != nullptr && cancel->load()) {
      Release();
      return End::Cancelled;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline_) {
      KillAndReap(pid_);
      pidfd_.Reset();
      pid_ = -1;
      exitCode = 128 + SIGKILL;
      return End::TimedOut;
    }
    WaitSlice(pidfd_.Get(), deadline_ - now);
  }
}

bool RunToolForOutput(const ToolCommand& command, const std::vector<std::string>& args, const ToolLimits& limits,
                      std::string& output) {
  output.clear();
  // A file in memory takes the output without a reader, so the tool cannot block on a full pipe.
  int fd = ::memfd_create("tool-output", MFD_CLOEXEC);
  if (fd < 0) return false;
  ToolProcess process;
  bool ok = process.Start(command, args, fd, std::string(), limits);
  if (ok) {
    int exitCode = 0;
    ok = process.Wait(nullptr, exitCode) == ToolProcess::End::Exited && exitCode == 0;
    char buffer[8192];
    off_t offset = 0;
    while (output.size() < limits.maxOutputBytes) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), limits.maxOutputBytes - output.size()));
      // Reads at an explicit offset, because the file position is shared with the tool's standard
      // output and has moved past what it wrote.
      ssize_t n = ::pread(fd, buffer, want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace compat
