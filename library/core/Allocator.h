#pragma once
// The library's process-wide allocator hooks.

#include <cstddef>
#include <new>
#include <utility>

#include "Tesselcore.h"

namespace Rovanel {

AllocFunction CurrentAllocFunction();
FreeFunction CurrentFreeFunction();
// A null argument keeps the current hook.
void SetAllocatorHooks(AllocFunction allocate, FreeFunction release);

// Raw memory from the hooks; null on failure (also for sizes above 32 bits).
void* LibAlloc(size_t size);
void LibFree(void* pointer);

// An object in memory from the hooks; null when the hook fails. Constructors
// that throw leave nothing allocated.
template <typename T, typename... Args>
T* LibNew(Args&&... args) {
  void* memory = LibAlloc(sizeof(T));
  if (memory == nullptr) return nullptr;
  try {
    return new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    LibFree(memory);
    throw;
  }
}

template <typename T>
void LibDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  LibFree(object);
}

}  // namespace Rovanel
