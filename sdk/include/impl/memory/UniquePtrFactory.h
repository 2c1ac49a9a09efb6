#pragma once
// The SDK's allocator hooks, its assertion routine and UniquePtr: a pointer
// that travels with the function that deletes it.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quor {

using AllocateFunction = void* (*)(unsigned int size);
using FreeFunction = void (*)(void* pointer);
// Answers whether the caller should stop at once (trap).
using AssertHandler = bool (*)(const char* expression, const char* message, const char* file, int line);

namespace _impl {

// The process-wide pair, set once and never replaced; malloc and free until set.
bool SetAllocatorHooks(AllocateFunction allocate, FreeFunction release);
bool AllocatorHooksSet();
// Null for sizes above 32 bits and when the hook fails.
void* Allocate(std::size_t size);
void Free(void* pointer);
// Fixed addresses that jump through the current hooks.
void* AllocateTrampoline(unsigned int size);
void FreeTrampoline(void* pointer);

}  // namespace _impl

namespace _detail {
void SetAssertHandler(AssertHandler handler);
// False when no handler is installed.
bool ReportAssertion(const char* expression, const char* message, const char* file, int line);
}  // namespace _detail

}  // namespace quor

#define QUOR_ASSERT(expression, message)                                                         \
  do {                                                                                           \
    if (!(expression) && ::quor::_detail::ReportAssertion(#expression, message, __FILE__, __LINE__)) \
      __builtin_trap();                                                                          \
  } while (0)

namespace quor {

template <typename T>
void DefaultDelete(T* pointer) {
  if (pointer == nullptr) return;
  void* memory = pointer;
  // A base pointer of a derived object need not be where its memory starts.
  if constexpr (std::is_polymorphic_v<T>) memory = dynamic_cast<void*>(pointer);
  pointer->~T();
  _impl::Free(memory);
}

template <typename T>
class UniquePtr {
 public:
  using Deleter = void (*)(T*);

  UniquePtr() = default;
  UniquePtr(std::nullptr_t) {}
  UniquePtr(T* pointer, Deleter deleter) : m_ptr(pointer), m_deleter(deleter) {
    QUOR_ASSERT(m_ptr == nullptr || m_deleter != nullptr, "Expected no deleter with null pointer");
  }
  UniquePtr(UniquePtr&& other) noexcept : m_ptr(other.m_ptr), m_deleter(other.m_deleter) {
    other.m_ptr = nullptr;
    other.m_deleter = nullptr;
  }
  // From a pointer to a derived type made by MakeUnique; the object is then
  // deleted through its virtual destructor.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
  UniquePtr(UniquePtr<U>&& other) noexcept {
    static_assert(std::has_virtual_destructor_v<T>, "deleting through a base needs a virtual destructor");
    m_ptr = other.release();
    if (m_ptr != nullptr) m_deleter = &DefaultDelete<T>;
  }
  UniquePtr& operator=(UniquePtr&& other) noexcept {
    if (this != &other) {
      reset();
      m_ptr = other.m_ptr;
      m_deleter = other.m_deleter;
      other.m_ptr = nullptr;
      other.m_deleter = nullptr;
    }
    return *this;
  }
  UniquePtr(const UniquePtr&) = delete;
  UniquePtr& operator=(const UniquePtr&) = delete;
  ~UniquePtr() { reset(); }

  void reset() {
    T* pointer = m_ptr;
    Deleter deleter = m_deleter;
    m_ptr = nullptr;
    m_deleter = nullptr;
    if (pointer != nullptr && deleter != nullptr) deleter(pointer);
  }
  T* release() {
    T* pointer = m_ptr;
    m_ptr = nullptr;
    m_deleter = nullptr;
    return pointer;
  }
  T* get() const { return m_ptr; }
  Deleter deleter() const { return m_deleter; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
  Deleter m_deleter = nullptr;
};

// An object in memory from the SDK hooks; empty when the allocation fails.
template <typename T, typename... Args>
UniquePtr<T> MakeUnique(Args&&... args) {
  void* memory = _impl::Allocate(sizeof(T));
  if (memory == nullptr) return UniquePtr<T>();
  T* object = nullptr;
  try {
    object = new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    _impl::Free(memory);
    throw;
  }
  return UniquePtr<T>(object, &DefaultDelete<T>);
}

}  // namespace quor
