#pragma once
// Crash reporting on Linux: the fatal signals stand for unhandled exceptions.
// One filter is installed for the process; it runs on an alternate stack, so
// a stack overflow still reaches it. The sender writes a small dump record:
// everything it needs is prepared when it is made, and the signal path only
// formats into fixed buffers and calls write(2).

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace compat {

struct CrashInfo {
  int signal = 0;           // the fatal signal
  int code = 0;             // its si_code
  uintptr_t address = 0;    // the faulting address, when the signal has one
  uint32_t ExceptionCode() const { return static_cast<uint32_t>(signal); }
};

// Returns 1 to let the process end (the default action of the signal follows).
using CrashFilter = int (*)(const CrashInfo* info);

// Installs the filter for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGSYS,
// replacing an earlier one; null removes it. Safe to call more than once.
void SetUnhandledExceptionFilter(CrashFilter filter);

// Runs the filter as the signal handler would (for tests).
int RunUnhandledExceptionFilter(const CrashInfo& info);

class CrashDumpSender {
 public:
  // database: the report database's name, a single name without separators
  // (others are replaced by '_'); dump records go to dumpFolder, which must
  // exist. Texts longer than the record's fields are cut.
  CrashDumpSender(const char* database, const char* application, const char* version, const char* appIdentifier,
                  unsigned flags, const char* dumpFolder);

  void SetFlags(unsigned flags) { flags_ = flags; }
  unsigned GetFlags() const { return flags_; }
  void EnableExceptionFilter(bool enabled) { filterEnabled_ = enabled; }
  bool IsExceptionFilterEnabled() const { return filterEnabled_; }
  const char* Database() const { return database_; }

  // Writes "<folder>/<database>-<pid>.dmp": one line of key=value pairs.
  // Async-signal-safe. Returns false when the record could not be written.
  bool UnhandledExceptionHandler(const CrashInfo* info) const;
  // The record's path for a process id, as the handler makes it.
  bool DumpPath(int pid, char* out, size_t size) const;

 private:
  char database_[64] = {};
  char application_[64] = {};
  char version_[32] = {};
  char appIdentifier_[64] = {};
  char folder_[1024] = {};
  volatile unsigned flags_ = 0;
  volatile bool filterEnabled_ = true;
};

// The reporter program that the crash filter starts, prepared before any
// crash. Started from a fatal-signal handler, it calls only async-signal-safe
// functions: pipe2, _Fork (which, unlike fork, takes none of the allocator's
// locks that the crashed thread may hold), dup2, close_range, execve, waitpid
// and nanosleep. The session never goes on the command line, which every
// user can read in /proc: the reporter gets "-" in its place and reads the
// session from its standard input.
class CrashReporterStart {
 public:
  // False when the path is empty or too long; the start then does nothing.
  bool SetProgram(const char* path);
  // The session for the next report; null or "" for none. Two slots, so a
  // change never writes over the copy a crash may be reading; callers
  // serialise their calls.
  void SetSession(const char* session);
  // Starts "<program> <code>" (with "-" and the session on its standard
  // input when one is kept) and waits up to timeoutMs for it to end. False
  // when it could not be started.
  bool Run(uint64_t code, int timeoutMs) const;

  static constexpr size_t kMaxSession = 128;

 private:
  char program_[4096] = {};
  char sessions_[2][kMaxSession] = {};
  std::atomic<int> slot_{-1};  // the slot in use, -1: none; lock-free, so the handler may read it
};

// Small async-signal-safe text helpers, shared with the launcher's filter.
// Each keeps the output NUL-terminated and never writes past size.
size_t AppendText(char* out, size_t size, size_t used, const char* text);
size_t AppendUnsigned(char* out, size_t size, size_t used, uint64_t value);

}  // namespace compat
