#include "vcdiff/Adler32.h"

namespace vcdiff {

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
  constexpr uint32_t kBase = 65521;
  constexpr size_t kBlock = 5552;  // largest run that cannot overflow 32 bits
  uint32_t a = adler & 0xFFFF;
  uint32_t b = adler >> 16;
  while (size > 0) {
    size_t n = size < kBlock ? size : kBlock;
    size -= n;
    for (size_t i = 0; i < n; ++i) {
      a += data[i];
      b += a;
    }
    data += n;
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

}  // namespace vcdiff
