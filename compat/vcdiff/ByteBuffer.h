// An uninitialised byte array for window-sized data. Large ones ask the kernel for
// huge pages: filling hundreds of MiB page by page costs more than decoding it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vcdiff {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { Release(); }
  ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // False when the memory is not available; the old contents are dropped either way.
  bool Allocate(size_t size, bool zeroed = false);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // length of the mapping, 0 when allocated with new[]
};

}  // namespace vcdiff
