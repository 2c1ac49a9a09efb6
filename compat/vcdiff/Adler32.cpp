#include "vcdiff/Adler32.h"

namespace vcdiff {

namespace {
constexpr uint32_t kBase = 65521;
// The largest number of bytes whose sums cannot overflow 32 bits between reductions.
constexpr size_t kMaxRun = 5552;
constexpr size_t kChunk = 32;
}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
  uint32_t a = adler & 0xFFFF;
  uint32_t b = adler >> 16;
  while (size > 0) {
    size_t n = size < kMaxRun ? size : kMaxRun;
    size -= n;
    // Whole chunks at once: b gains the chunk's bytes weighted by how many sums
    // of a they enter, which needs no byte-by-byte dependency and vectorises.
    for (; n >= kChunk; n -= kChunk, data += kChunk) {
      uint32_t sum = 0, weighted = 0;
      for (size_t i = 0; i < kChunk; ++i) {
        sum += data[i];
        weighted += static_cast<uint32_t>(kChunk - i) * data[i];
      }
      b += a * kChunk + weighted;
      a += sum;
    }
    for (; n > 0; --n) {
      a += *data++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

}  // namespace vcdiff
