// The SDK's process-wide hooks: allocator pair, assertion handler and log sink.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Log.h"
#include "impl/memory/UniquePtrFactory.h"

namespace quor {
namespace {

// Written once at start-up, read by every thread.
std::atomic<AllocateFunction> gAllocate{nullptr};
std::atomic<FreeFunction> gFree{nullptr};
std::atomic<bool> gHooksSet{false};
std::atomic<AssertHandler> gAssertHandler{nullptr};
std::atomic<LogSink> gLogSink{nullptr};

}  // namespace

namespace _impl {

bool SetAllocatorHooks(AllocateFunction allocate, FreeFunction release) {
  if (allocate == nullptr || release == nullptr) return false;
  bool expected = false;
  // The swap lets one caller through even when two threads race here; the loser gets false. The
  // null test comes first, so a half-null pair does not use up the single chance.
  if (!gHooksSet.compare_exchange_strong(expected, true)) return false;
  gAllocate.store(allocate);
  gFree.store(release);
  return true;
}

bool AllocatorHooksSet() { return gHooksSet.load(); }

void* Allocate(std::size_t size) {
  // The hook takes an unsigned int, so a larger size would wrap: 0x100000010 would ask for 16
  // bytes. It gives null instead, on the malloc path too.
  if (size > 0xFFFFFFFFu) return nullptr;
  AllocateFunction allocate = gAllocate.load(std::memory_order_acquire);
  if (allocate == nullptr) return std::malloc(size);
  return allocate(static_cast<unsigned int>(size));
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  FreeFunction release = gFree.load(std::memory_order_acquire);
  if (release == nullptr) {
    std::free(pointer);
    return;
  }
  release(pointer);
}

// The trampolines look up the installed pair at each call, not when their address is taken.
void* AllocateTrampoline(unsigned int size) { return Allocate(size); }
void FreeTrampoline(void* pointer) { Free(pointer); }

}  // namespace _impl

namespace _detail {

void SetAssertHandler(AssertHandler handler) { gAssertHandler.store(handler); }

bool ReportAssertion(const char* expression, const char* message, const char* file, int line) {
  // Loaded once into a local, so the null test and the call see the same pointer even if another
  // thread changes the handler between them.
  AssertHandler handler = gAssertHandler.load();
  return handler != nullptr && handler(expression, message, file, line);
}

void Log(int level, const char* format, ...) {
  LogSink sink = gLogSink.load();
  if (sink == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters and a NUL.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  sink(level, text);
}

}  // namespace _detail

void SetLogSink(LogSink sink) { gLogSink.store(sink); }

}  // namespace quor
