/*
 * Starts processes, holds them by pidfd and reads their details from /proc. A ProcessHandle owns
 * the descriptor: poll on it tells whether the process ended, and Reap then collects the exit
 * status of a child. SpawnProcess is what marks a handle as holding a child, and Reset uses that
 * mark to leave no zombie behind. The /proc readers work by id alone, so OpenProcessWithImage
 * surrounds them with a pidfd to be sure whose data they returned.
 */
#include "os/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "os/CommandLine.h"
#include "os/FailureLog.h"
#include "os/TextFile.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace compat {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool ParseId(const char* text, uint32_t& id) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    // Checked after each digit, so value stays far from overflowing 64 bits and the id always fits
    // a positive pid_t.
    if (value > 0x7fffffff) return false;
  }
  id = static_cast<uint32_t>(value);
  return id != 0;
}

}  // namespace

ProcessHandle::~ProcessHandle() { Reset(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::move(other.fd_)), pid_(other.pid_), child_(other.child_), exitStatus_(other.exitStatus_) {
  // The source gives up its id and child mark along with the descriptor, so its destructor does
  // not reap a process it no longer holds.
  other.pid_ = 0;
  other.child_ = false;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    // The process held so far is let go first, which also hands a running child to a reaper
    // thread.
    Reset();
    fd_ = std::move(other.fd_);
    pid_ = other.pid_;
    child_ = other.child_;
    exitStatus_ = other.exitStatus_;
    other.pid_ = 0;
    other.child_ = false;
  }
  return *this;
}

ProcessHandle ProcessHandle::Open(uint32_t pid) {
  ProcessHandle handle;
  if (pid == 0 || pid > 0x7fffffff) return handle;
  handle.fd_.Reset(PidfdOpen(static_cast<pid_t>(pid)));
  if (handle.fd_) handle.pid_ = pid;
  return handle;
}

// Collects the exit status without blocking, at most once: a status can be fetched from the kernel
// only one time, so exitStatus_ keeps it. It is const and writes a mutable field because the
// queries that notice the end call it.
void ProcessHandle::Reap() const {
  if (!fd_ || exitStatus_ != -1) return;
  siginfo_t info{};
  // Fails with ECHILD for a process that is not our child: nothing to reap.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_.Get()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    // An end by signal follows the shell's convention: SIGKILL, number 9, gives 137.
    exitStatus_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }
}

bool ProcessHandle::IsRunning() const {
  if (!fd_) return false;
  // A pidfd becomes readable when its process ends, so a poll with no wait that finds nothing
  // means it still runs.
  pollfd one{fd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&one, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return true;
  Reap();
  return false;
}

bool ProcessHandle::WaitForExit(int timeoutMs) const {
  // An empty handle counts as ended, so a caller never waits for nothing.
  if (!fd_) return true;
  pollfd one{fd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&one, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  Reap();
  return true;
}

bool ProcessHandle::Signal(int signal) const {
  if (!fd_) return false;
  return syscall(SYS_pidfd_send_signal, fd_.Get(), signal, nullptr, 0) == 0;
}

void ProcessHandle::Reset() {
  if (fd_) {
    Reap();
    // No status after Reap means that the child has not been collected yet. The thread takes over
    // the descriptor and blocks in waitid, which leaves this handle free for reuse at once.
    if (child_ && exitStatus_ == -1) {
      try {
        std::thread([fd = std::move(fd_)] {
          siginfo_t info{};
          while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.Get()), &info, WEXITED) != 0 &&
                 errno == EINTR) {
          }
        }).detach();
      } catch (...) {
        // No thread: the child stays a zombie until we end.
        LogFailure("a child's reaper thread did not start");
      }
    }
  }
  fd_.Reset();
  pid_ = 0;
  child_ = false;
  exitStatus_ = -1;
}

int SpawnProcess(const SpawnRequest& request, ProcessHandle& child) {
  // Whatever child held before is let go even when the request is then refused.
  child.Reset();
  if (request.path.empty() || request.path[0] != '/') return EINVAL;
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  // argv[0] is the program path, and the list must end with a null pointer. posix_spawn does not
  // change the strings, so the const_cast is only for its signature.
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (!request.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workingFolder.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE must be put back to its default
  // explicitly; a blocked mask would be inherited in the same way.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn does not search PATH and returns its error number directly instead of setting
  // errno.
  int result = posix_spawn(&pid, request.path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return result;
  // Our child stays a zombie until we reap it, so its id cannot move on
  // before the pidfd holds it.
  child = ProcessHandle::Open(static_cast<uint32_t>(pid));
  child.child_ = child.IsValid();
  if (!child.IsValid()) {
    int error = errno;
    waitpid(pid, nullptr, WNOHANG);
    return error != 0 ? error : ESRCH;
  }
  return 0;
}

std::vector<uint32_t> ListProcessIds() {
  std::vector<uint32_t> ids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return ids;
  while (dirent* entry = readdir(proc)) {
    uint32_t id = 0;
    // Entries such as "self" or "meminfo" are not all digits and drop out here.
    if (ParseId(entry->d_name, id)) ids.push_back(id);
  }
  closedir(proc);
  return ids;
}

bool ReadProcessImagePath(uint32_t pid, std::string& path) {
  path.clear();
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4097];
  ssize_t size = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  // readlink cuts a long target without saying so. A result that fills all 4096 bytes may be cut
  // and is refused.
  if (size <= 0 || static_cast<size_t>(size) >= sizeof(buffer) - 1) return false;
  path.assign(buffer, static_cast<size_t>(size));
  static const std::string kDeleted = " (deleted)";
  // The kernel adds this mark when the program file was removed or replaced while the process
  // runs.
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path[0] == '/';
}

bool ReadProcessStartTime(uint32_t pid, uint64_t& ticks) {
  std::string stat;
  if (!ReadTextFile("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return false;
  // The command name in parentheses may hold blanks and ')'; fields follow the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After ")" come state (field 3) ... starttime (field 22): 19 fields further.
  size_t at = close + 1;
  // Each round skips blanks and takes one word. In "7 (a) b) S 1 ..." the round for field 3 sees
  // "S" and the next one "1".
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    if (field == 22) {
      if (end == at) return false;
      uint64_t value = 0;
      for (size_t i = at; i < end; ++i) {
        if (stat[i] < '0' || stat[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(stat[i] - '0');
      }
      ticks = value;
      return true;
    }
    at = end;
  }
  return false;
}

bool OpenProcessWithImage(uint32_t pid, const uint64_t* startTicks, ProcessHandle& handle, std::string& imagePath) {
  // A false return leaves handle empty, though imagePath may already have been written.
  handle.Reset();
  ProcessHandle opened = ProcessHandle::Open(pid);
  if (!opened.IsValid()) return false;
  if (!ReadProcessImagePath(pid, imagePath)) return false;
  if (startTicks != nullptr) {
    uint64_t ticks = 0;
    if (!ReadProcessStartTime(pid, ticks) || ticks != *startTicks) return false;
  }
  // Still running after the reads: the id was this process's all along.
  if (!opened.IsRunning()) return false;
  handle = std::move(opened);
  return true;
}

std::string DescribeCommandLine(const std::string& path, const std::vector<std::string>& arguments) {
  // The program always in quotes, as a Windows command line shows it.
  std::string text = "\"" + path + "\"";
  for (const std::string& argument : arguments) {
    text += ' ';
    AppendCommandLineArgument(argument, text);
  }
  return text;
}

}  // namespace compat
