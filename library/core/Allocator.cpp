#include "core/Allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace Rovanel {
namespace {

void* CrtAlloc(unsigned int size) { return std::malloc(size); }
void CrtFree(void* pointer) { std::free(pointer); }

// Plain pointers in the interface's spirit; atomics only so that a sanitizer
// does not flag hosts that install hooks while a stray thread allocates.
std::atomic<AllocFunction> gAlloc{&CrtAlloc};
std::atomic<FreeFunction> gFree{&CrtFree};

}  // namespace

AllocFunction CurrentAllocFunction() { return gAlloc.load(std::memory_order_relaxed); }
FreeFunction CurrentFreeFunction() { return gFree.load(std::memory_order_relaxed); }

void SetAllocatorHooks(AllocFunction allocate, FreeFunction release) {
  if (allocate != nullptr) gAlloc.store(allocate, std::memory_order_relaxed);
  if (release != nullptr) gFree.store(release, std::memory_order_relaxed);
}

void* LibAlloc(size_t size) {
  if (size > UINT32_MAX) return nullptr;
  return CurrentAllocFunction()(static_cast<unsigned int>(size));
}

void LibFree(void* pointer) { CurrentFreeFunction()(pointer); }

}  // namespace Rovanel

// The library's global allocation goes through the hooks. The version script
// keeps these definitions local to the library, so the host's own allocation is
// untouched. A failed hook raises bad_alloc from the throwing forms (returning
// null from them would be undefined behaviour); the nothrow forms return null.
void* operator new(std::size_t size) {
  void* p = Rovanel::LibAlloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Rovanel::LibAlloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Rovanel::LibAlloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { Rovanel::LibFree(p); }
void operator delete[](void* p) noexcept { Rovanel::LibFree(p); }
void operator delete(void* p, std::size_t) noexcept { Rovanel::LibFree(p); }
void operator delete[](void* p, std::size_t) noexcept { Rovanel::LibFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Rovanel::LibFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Rovanel::LibFree(p); }
