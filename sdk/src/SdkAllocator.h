#pragma once
// A standard allocator over the SDK hooks, so the SDK's containers and strings
// allocate where the rest of it does.

#include <new>
#include <string>
#include <vector>

#include "impl/memory/UniquePtrFactory.h"

namespace quor::_impl {

template <typename T>
struct SdkAllocator {
  using value_type = T;
  SdkAllocator() = default;
  template <typename U>
  SdkAllocator(const SdkAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > 0xFFFFFFFFu / sizeof(T)) throw std::bad_alloc();
    void* memory = Allocate(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* pointer, std::size_t) { Free(pointer); }
  template <typename U>
  bool operator==(const SdkAllocator<U>&) const {
    return true;
  }
};

using SdkString = std::basic_string<char, std::char_traits<char>, SdkAllocator<char>>;
using SdkWString = std::basic_string<wchar_t, std::char_traits<wchar_t>, SdkAllocator<wchar_t>>;
template <typename T>
using SdkVector = std::vector<T, SdkAllocator<T>>;

}  // namespace quor::_impl
