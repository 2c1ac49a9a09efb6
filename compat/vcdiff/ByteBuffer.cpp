#include "vcdiff/ByteBuffer.h"

#include <sys/mman.h>

#include <new>

namespace vcdiff {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define VCDIFF_PLAIN_ALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VCDIFF_PLAIN_ALLOC 1
#endif
#endif

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void ByteBuffer::Release() {
  if (mapped_) munmap(data_, mapped_);
  else delete[] data_;
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

bool ByteBuffer::Allocate(size_t size, bool zeroed) {
  Release();
  if (size == 0) return true;
#ifndef VCDIFF_PLAIN_ALLOC
  // Under the address sanitizer every buffer stays on the heap, where overruns are caught.
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size >= kHugePage) {
    // Map one huge page more than needed and trim it so the start is aligned.
    size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (raw + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > raw) munmap(p, aligned - raw);
    if (raw + kHugePage > aligned) munmap(reinterpret_cast<void*>(aligned + length), raw + kHugePage - aligned);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    data_ = reinterpret_cast<uint8_t*>(aligned);
    size_ = size;
    mapped_ = length;
    return true;  // fresh anonymous pages are zero already
  }
#endif
  data_ = zeroed ? new (std::nothrow) uint8_t[size]() : new (std::nothrow) uint8_t[size];
  if (!data_) return false;
  size_ = size;
  return true;
}

}  // namespace vcdiff
