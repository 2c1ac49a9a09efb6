#include "FreeLessHeap.h"

#include <functional>

#include "impl/memory/UniquePtrFactory.h"

namespace quor {

FreeLessHeap::FreeLessHeap(std::size_t size)
    : m_block(static_cast<uint8_t*>(_impl::Allocate(size))), m_size(m_block != nullptr ? size : 0), m_cursor(m_block) {}

FreeLessHeap::~FreeLessHeap() { _impl::Free(m_block); }

bool FreeLessHeap::Contains(const void* pointer) const {
  if (m_block == nullptr) return false;
  // std::less gives a total order even for pointers into other objects.
  std::less<const void*> before;
  return !before(pointer, m_block) && before(pointer, m_block + m_size);
}

void* FreeLessHeap::Allocate(std::size_t size) {
  const std::size_t left = m_block != nullptr ? static_cast<std::size_t>(m_block + m_size - m_cursor) : 0;
  // An empty request at the very end would give a pointer past the block.
  if (size <= left && left > 0) {
    void* pointer = m_cursor;
    m_cursor += size;
    return pointer;
  }
  return _impl::Allocate(size);
}

void FreeLessHeap::Free(void* pointer) {
  if (pointer == nullptr || Contains(pointer)) return;
  _impl::Free(pointer);
}

}  // namespace quor
