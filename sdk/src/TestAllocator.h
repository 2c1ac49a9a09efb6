#pragma once
// Test hooks for the SDK allocator: malloc and free, with failures on demand.
// Installed before any test runs, so they are the process's pair.

#include <atomic>
#include <cstdlib>

#include "impl/memory/UniquePtrFactory.h"

namespace quor_test {

inline std::atomic<std::size_t> gFailSize{0};  // fail requests of exactly this size
inline std::atomic<bool> gFailAll{false};

inline void* TestAllocate(unsigned int size) {
  if (gFailAll.load() || (gFailSize.load() != 0 && size == gFailSize.load())) return nullptr;
  return std::malloc(size);
}
inline void TestFree(void* pointer) { std::free(pointer); }

inline const bool gHooksInstalled = quor::_impl::SetAllocatorHooks(&TestAllocate, &TestFree);

struct FailAllocations {
  explicit FailAllocations(std::size_t size) { gFailSize.store(size); }
  FailAllocations() { gFailAll.store(true); }
  ~FailAllocations() {
    gFailSize.store(0);
    gFailAll.store(false);
  }
};

}  // namespace quor_test
