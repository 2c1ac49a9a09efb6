#pragma once
// Heaps: a free-less bump allocator over one block, for short-lived data.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quor {

class IHeap {
 public:
  virtual ~IHeap() = default;
  virtual void* Allocate(std::size_t size) = 0;
  virtual void Free(void* pointer) = 0;
};

// Memory inside the block is never reused until the heap goes; requests that
// do not fit come from the SDK hooks and go back there.
class FreeLessHeap : public IHeap {
 public:
  explicit FreeLessHeap(std::size_t size);
  ~FreeLessHeap() override;
  FreeLessHeap(const FreeLessHeap&) = delete;
  FreeLessHeap& operator=(const FreeLessHeap&) = delete;
  void* Allocate(std::size_t size) override;
  void Free(void* pointer) override;
  bool Contains(const void* pointer) const;
  std::size_t Size() const { return m_size; }

 private:
  uint8_t* m_block;
  std::size_t m_size;
  uint8_t* m_cursor;
};

class AcquirableFreeLessHeap : public IHeap {
 public:
  explicit AcquirableFreeLessHeap(std::size_t size) : m_heap(size) {}
  void* Allocate(std::size_t size) override { return m_heap.Allocate(size); }
  void Free(void* pointer) override { m_heap.Free(pointer); }
  std::size_t Size() const { return m_heap.Size(); }

 private:
  FreeLessHeap m_heap;
  std::atomic<uint8_t> m_acquired{0};  // nothing in this client acquires the heap
};

}  // namespace quor
