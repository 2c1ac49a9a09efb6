/*
 * Starts a program in a forked child and tells the parent whether it really began to run. The
 * parent blocks on a pipe whose write end is close-on-exec: a successful execve closes it and the
 * read sees end of file, while a failure before that sends an errno through it.
 */
#include "os/ForkExec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace compat {
namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;

[[noreturn]] void ReportAndExit(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof(error));
  (void)ignored;
  ::_exit(127);
}

}  // namespace

void CloseOnExecFrom(int from) {
  // Where the kernel lacks this call or flag it fails, and the loop below marks descriptors one at
  // a time.
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, kCloseRangeCloexec) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

pid_t ForkExec(const char* program, char* const* argv, char* const* envp, ChildSetUp setUp, void* context,
               int& error) {
  error = 0;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int report = pipeFds[1];
    // With the pipe end at 4, the copy gets the lowest free number from 10 up; both stay
    // close-on-exec.
    if (report < 10) {
      report = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
      if (report < 0) ReportAndExit(pipeFds[1], errno);
    }
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setUp != nullptr) {
      if (int failed = setUp(context, report); failed != 0) ReportAndExit(report, failed);
    }
    ::execve(program, argv, envp);
    ReportAndExit(report, errno);
  }
  // Kept now because the close below may overwrite errno.
  const int forkError = errno;
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    error = forkError;
    return -1;
  }
  // Also here, so that a signal to the group reaches the child even before it runs.
  ::setpgid(pid, pid);
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (got <= 0) return pid;
  // The child has reported and is exiting, so this collects it and leaves no zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  error = childError != 0 ? childError : ECHILD;
  return -1;
}

}  // namespace compat
