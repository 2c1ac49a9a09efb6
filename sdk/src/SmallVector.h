/*
 * Elements sit contiguously behind one data pointer, which starts at the object's own raw byte
 * buffer and is switched by reserve to a heap block when room runs out. Appending goes through
 * emplace_back, which grows first and then constructs in place; removal goes through pop_back, one
 * element at a time from the end. Only the slots below the current size hold live objects.
 */
#pragma once
// A vector that keeps its first N elements inside the object and moves to
// memory from the SDK hooks beyond N.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "impl/memory/UniquePtrFactory.h"

namespace quor::_impl {

template <typename T, std::size_t N>
class SmallVector {
 public:
  SmallVector() = default;
  // m_data may point into the object itself, so a member-wise copy would refer to the source's
  // buffer.
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;
  ~SmallVector() {
    clear();
    if (!IsInline()) Free(m_data);
  }

  std::size_t size() const { return m_size; }
  std::size_t capacity() const { return m_capacity; }
  bool empty() const { return m_size == 0; }
  bool IsInline() const { return m_data == Inline(); }
  T* begin() { return m_data; }
  T* end() { return m_data + m_size; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_size; }
  T& operator[](std::size_t i) { return m_data[i]; }
  const T& operator[](std::size_t i) const { return m_data[i]; }
  T& back() { return m_data[m_size - 1]; }

  // Throws std::bad_alloc when the hooks give no memory.
  void reserve(std::size_t wanted) {
    if (wanted <= m_capacity) return;
    // Doubling wins for single appends: full at 10, a request for 11 gives 20, while a request for
    // 50 gives 50.
    std::size_t capacity = m_capacity * 2 > wanted ? m_capacity * 2 : wanted;
    T* data = static_cast<T*>(Allocate(capacity * sizeof(T)));
    if (data == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < m_size; ++i) {
      new (data + i) T(std::move(m_data[i]));
      m_data[i].~T();
    }
    // Has to precede the change of m_data, which is what tells inline storage from a heap block.
    if (!IsInline()) Free(m_data);
    m_data = data;
    m_capacity = capacity;
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (m_size == m_capacity) reserve(m_size + 1);
    T* slot = new (m_data + m_size) T(std::forward<Args>(args)...);
    // Counted only once construction has succeeded, so a throwing constructor adds no element.
    ++m_size;
    return *slot;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }

  void pop_back() {
    --m_size;
    m_data[m_size].~T();
  }
  // Destroys the elements from count onwards.
  void shrink_to(std::size_t count) {
    while (m_size > count) pop_back();
  }
  void clear() { shrink_to(0); }

 private:
  T* Inline() { return reinterpret_cast<T*>(m_inline); }
  const T* Inline() const { return reinterpret_cast<const T*>(m_inline); }

  alignas(T) unsigned char m_inline[N * sizeof(T)];
  T* m_data = Inline();
  std::size_t m_size = 0;
  std::size_t m_capacity = N;
};

}  // namespace quor::_impl
