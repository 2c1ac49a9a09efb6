/*
 * Catches the fatal signals, hands a CrashInfo to the one filter of the process and then lets the
 * signal end it. A filter can use CrashReporterStart to start a reporter program and
 * CrashDumpSender to write a one-line record. Both are filled before a crash, by SetProgram,
 * SetSession and the sender's constructor, which copy the texts into fixed arrays. At crash time
 * the code formats into stack buffers and makes system calls, since the crashed thread may hold
 * the allocator's lock.
 */
#include "crash/CrashSender.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace compat {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
std::atomic<CrashFilter> gFilter{nullptr};
// Never cleared, so the handler runs the filter at most once per process.
// RunUnhandledExceptionFilter leaves it alone.
std::atomic<bool> gEntered{false};

// Size must be at least 1. Null gives an empty field and a long text is cut at size - 1. Line
// breaks become '_' so that the record stays one line; with nameOnly "rvn/client" becomes
// "rvn_client".
void CopyField(char* out, size_t size, const char* text, bool nameOnly) {
  size_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r' || (nameOnly && (c == '/' || c == '\\'))) c = '_';
    out[i] = c;
  }
  out[i] = '\0';
}

// The signal is blocked while its handler runs, so the raise at the end stays pending and takes
// effect when the handler returns.
void OnFatalSignal(int signal, siginfo_t* info, void*) {
  // A second fault inside the filter must not loop: let the default action end it.
  if (!gEntered.exchange(true)) {
    CrashInfo crash;
    crash.signal = signal;
    crash.code = info ? info->si_code : 0;
    // Other signals do not fill si_addr: for SIGABRT from raise those bytes hold the sender's ids,
    // so the address stays 0.
    if (info && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL))
      crash.address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (CrashFilter filter = gFilter.load()) filter(&crash);
  }
  // SA_RESETHAND restored the default action; raising again ends the process
  // with the signal, so a parent sees how it died.
  raise(signal);
}

}  // namespace

extern "C" char** environ;

bool CrashReporterStart::SetProgram(const char* path) {
  // An empty program_ marks "not set", which Run tests. The longest path kept is 4095 bytes plus
  // the NUL.
  if (path == nullptr || path[0] == '\0' || strlen(path) >= sizeof program_) {
    program_[0] = '\0';
    return false;
  }
  memcpy(program_, path, strlen(path) + 1);
  return true;
}

void CrashReporterStart::SetSession(const char* session) {
  const size_t length = session ? strlen(session) : 0;
  // A session of 128 bytes or more is dropped, not cut: the reporter gets none rather than a wrong
  // one.
  if (length == 0 || length >= kMaxSession) {
    slot_.store(-1);
    return;
  }
  const int current = slot_.load();
  if (current >= 0 && strcmp(sessions_[current], session) == 0) return;
  // From -1 or 1 the next slot is 0, from 0 it is 1, so the copy goes to the slot not in use.
  const int next = current == 0 ? 1 : 0;
  memcpy(sessions_[next], session, length + 1);
  // Stored after the copy, so a handler that reads the new index finds the whole text.
  slot_.store(next);
}

// True means that a child was made; its exit status is not looked at. If the pipe fails, the
// reporter still starts, without "-" and the session.
bool CrashReporterStart::Run(uint64_t code, int timeoutMs) const {
  if (program_[0] == '\0') return false;
  char codeText[24];
  AppendUnsigned(codeText, sizeof codeText, 0, code);
  const int slot = slot_.load();
  const char* session = slot >= 0 ? sessions_[slot] : nullptr;
  // The session goes into a pipe before the start; it is far below the
  // pipe's capacity, so the write never blocks.
  int channel[2] = {-1, -1};
  if (session && pipe2(channel, O_CLOEXEC) == 0) {
    const size_t length = strlen(session);
    const bool written =
        write(channel[1], session, length) == static_cast<ssize_t>(length) && write(channel[1], "\n", 1) == 1;
    // Closed before the fork, so the reporter reads the session line and then end of file instead
    // of waiting for more.
    close(channel[1]);
    if (!written) {
      close(channel[0]);
      channel[0] = -1;
    }
  }
  char dash[] = "-";
  char* arguments[4] = {const_cast<char*>(program_), codeText, channel[0] >= 0 ? dash : nullptr, nullptr};
  const pid_t child = _Fork();
  if (child == 0) {
    // The duplicate on descriptor 0 lacks close-on-exec, so it outlives execve while the pipe's
    // own descriptors do not.
    if (channel[0] >= 0 && dup2(channel[0], 0) < 0) _exit(127);
    // Nothing of the crashed process but its standard output and error, and
    // not the signal mask of its handler.
    close_range(3, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program_, arguments, environ);
    _exit(127);
  }
  if (channel[0] >= 0) close(channel[0]);
  if (child < 0) return false;
  // Polls every 20 ms, so 30000 allows about 1500 rounds. When the time is up the child is left
  // running; zero or less does not wait at all.
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    const pid_t done = waitpid(child, nullptr, WNOHANG);
    // An error such as ECHILD, as when SIGCHLD is ignored, means there is nothing left to wait
    // for.
    if (done == child || (done < 0 && errno != EINTR)) return true;
    struct timespec pause = {0, 20 * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// Returns the new length, at most size - 1, to be passed as used in the next call. A text that
// does not fit is cut, and later appends then add nothing.
size_t AppendText(char* out, size_t size, size_t used, const char* text) {
  if (size == 0) return 0;
  if (used >= size) used = size - 1;
  for (size_t i = 0; text && text[i] && used + 1 < size; ++i) out[used++] = text[i];
  out[used] = '\0';
  return used;
}

// Digits come out lowest first and are turned round; the do loop makes 0 print as "0". The largest
// value has 20 digits, which fits in 24.
size_t AppendUnsigned(char* out, size_t size, size_t used, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char text[24];
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  return AppendText(out, size, used, text);
}

void SetUnhandledExceptionFilter(CrashFilter filter) {
  static std::atomic<bool> stackReady{false};
  if (filter && !stackReady.exchange(true)) {
    // Made once and kept: the handler may run on it until the process ends.
    static char* stack = static_cast<char*>(malloc(64 * 1024));
    // Without this stack SA_ONSTACK has no effect and the handler runs on the thread's own stack.
    if (stack) {
      stack_t alternate{};
      alternate.ss_sp = stack;
      alternate.ss_size = 64 * 1024;
      sigaltstack(&alternate, nullptr);
    }
  }
  // Stored before the handlers are installed, so a signal that arrives in between finds the
  // filter.
  gFilter.store(filter);
  for (int signal : kSignals) {
    struct sigaction action{};
    if (filter) {
      action.sa_sigaction = OnFatalSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    } else {
      action.sa_handler = SIG_DFL;
    }
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

int RunUnhandledExceptionFilter(const CrashInfo& info) {
  CrashFilter filter = gFilter.load();
  return filter ? filter(&info) : 1;
}

CrashDumpSender::CrashDumpSender(const char* database, const char* application, const char* version,
                                 const char* appIdentifier, unsigned flags, const char* dumpFolder)
    : flags_(flags) {
  // Only the database becomes part of a file name, so only there are separators replaced; the
  // folder must keep its own.
  CopyField(database_, sizeof database_, database, true);
  CopyField(application_, sizeof application_, application, false);
  CopyField(version_, sizeof version_, version, false);
  CopyField(appIdentifier_, sizeof appIdentifier_, appIdentifier, false);
  CopyField(folder_, sizeof folder_, dumpFolder, false);
}

// Folder "/tmp/d", database "db" and pid 42 give "/tmp/d/db-42.dmp"; an empty database gives
// "crash-42.dmp".
bool CrashDumpSender::DumpPath(int pid, char* out, size_t size) const {
  if (!out || size == 0 || folder_[0] == '\0') return false;
  size_t used = AppendText(out, size, 0, folder_);
  if (used > 0 && out[used - 1] != '/') used = AppendText(out, size, used, "/");
  used = AppendText(out, size, used, database_[0] ? database_ : "crash");
  used = AppendText(out, size, used, "-");
  used = AppendUnsigned(out, size, used, static_cast<uint64_t>(pid));
  used = AppendText(out, size, used, ".dmp");
  // A cut path ends at size - 1, so a completely full buffer counts as cut, even if the path just
  // fitted.
  return used + 1 < size;
}

bool CrashDumpSender::UnhandledExceptionHandler(const CrashInfo* info) const {
  if (!info) return false;
  char path[1200];
  if (!DumpPath(getpid(), path, sizeof path)) return false;
  // The fields at their longest and all numbers at full width come to 273 bytes, so the closing
  // newline is not cut off.
  char record[512];
  size_t used = AppendText(record, sizeof record, 0, "application=");
  used = AppendText(record, sizeof record, used, application_);
  used = AppendText(record, sizeof record, used, " version=");
  used = AppendText(record, sizeof record, used, version_);
  if (appIdentifier_[0]) {
    used = AppendText(record, sizeof record, used, " id=");
    used = AppendText(record, sizeof record, used, appIdentifier_);
  }
  used = AppendText(record, sizeof record, used, " flags=");
  used = AppendUnsigned(record, sizeof record, used, flags_);
  used = AppendText(record, sizeof record, used, " signal=");
  used = AppendUnsigned(record, sizeof record, used, static_cast<uint64_t>(info->signal));
  used = AppendText(record, sizeof record, used, " code=");
  // Through 32 bits first: a negative code such as -6 prints as 4294967290, not as a 20-digit
  // number.
  used = AppendUnsigned(record, sizeof record, used, static_cast<uint64_t>(static_cast<uint32_t>(info->code)));
  used = AppendText(record, sizeof record, used, " address=");
  used = AppendUnsigned(record, sizeof record, used, info->address);
  used = AppendText(record, sizeof record, used, "\n");
  // O_TRUNC replaces an older record of the same pid, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; done < used;) {
    ssize_t n = write(fd, record + done, used - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace compat
