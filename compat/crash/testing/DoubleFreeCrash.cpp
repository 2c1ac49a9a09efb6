// A process that glibc itself finds corrupt: a double free with other threads
// running, so the allocator holds its lock when it aborts. The crash filter
// is the launcher's: the reporter's start, then the dump record. Built
// without the sanitizers, whose own allocator would report the free first.
//   crash_double_free REPORTER DUMP_FOLDER SESSION

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "crash/CrashSender.h"

namespace {

compat::CrashReporterStart gReporter;
compat::CrashDumpSender* gSender = nullptr;

int Filter(const compat::CrashInfo* info) {
  gReporter.Run(info->ExceptionCode(), 30000);
  if (gSender && gSender->IsExceptionFilterEnabled()) gSender->UnhandledExceptionHandler(info);
  return 1;
}

void* Busy(void*) {
  for (;;) {
    void* block = malloc(64);
    free(block);
    usleep(1000);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  static compat::CrashDumpSender sender("rvn_client", "QuorinLauncher", "1.17.1", nullptr, 39, argv[2]);
  gSender = &sender;
  gReporter.SetProgram(argv[1]);
  gReporter.SetSession(argv[3]);
  compat::SetUnhandledExceptionFilter(Filter);
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Busy, nullptr) != 0) return 3;
  }
  // Too large for the per-thread caches: the free takes the arena's lock and
  // finds the corruption while it holds it.
  void* volatile first = malloc(4096);
  void* volatile guard = malloc(4096);
  free(first);
  free(first);
  free(guard);
  return 4;
}
