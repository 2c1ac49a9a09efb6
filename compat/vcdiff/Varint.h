// VCDIFF integers: base-128, most significant group first, high bit = more follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vcdiff {

enum class ParseResult { Ok, NeedMore, Bad };

// Reads one integer from [p, end); at most 64 bits, at most 10 bytes.
inline ParseResult ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  uint64_t v = 0;
  const uint8_t* q = p;
  for (int n = 0; n < 10; ++n) {
    if (q == end) return ParseResult::NeedMore;
    uint8_t b = *q++;
    if (v > (UINT64_MAX >> 7)) return ParseResult::Bad;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      value = v;
      p = q;
      return ParseResult::Ok;
    }
  }
  return ParseResult::Bad;
}

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

inline void AppendVarint(std::string& out, uint64_t v) {
  char buf[10];
  int i = 10;
  buf[--i] = static_cast<char>(v & 0x7F);
  while (v >>= 7) buf[--i] = static_cast<char>(0x80 | (v & 0x7F));
  out.append(buf + i, 10 - i);
}

}  // namespace vcdiff
