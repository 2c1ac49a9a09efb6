// Hand-built deltas for the codec's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vcdiff/Adler32.h"
#include "vcdiff/Varint.h"

namespace vcdiff::testing {

// The explicit length 4 keeps the version byte, a NUL that would otherwise end the literal; the
// result is 5 bytes.
inline std::string FileHeader(uint8_t indicator = 0) { return std::string("\xD6\xC3\xC4\x00", 4) + char(indicator); }

struct WindowFields {
  uint8_t indicator = 0;  // VCD_SOURCE / VCD_TARGET; the checksum bit is set from adler
  uint64_t segSize = 0;
  uint64_t segPos = 0;
  uint64_t targetLen = 0;
  std::string data, inst, addr;
  std::optional<uint32_t> adler;
  uint8_t deltaIndicator = 0;
  int64_t encLenAdjust = 0;  // to make the delta encoding length lie
};

inline std::string Window(const WindowFields& w) {
  std::string out;
  uint8_t ind = w.indicator | (w.adler ? 0x04 : 0);
  out.push_back(char(ind));
  if (w.indicator & 0x03) {
    AppendVarint(out, w.segSize);
    AppendVarint(out, w.segPos);
  }
  // Built apart because its length goes in front of it. With targetLen 3, 3 data bytes, 1
  // instruction byte and no addresses or checksum, enc is 5 + 3 + 1 = 9 bytes; an encLenAdjust of
  // -1 would announce 8.
  std::string enc;
  AppendVarint(enc, w.targetLen);
  enc.push_back(char(w.deltaIndicator));
  AppendVarint(enc, w.data.size());
  AppendVarint(enc, w.inst.size());
  AppendVarint(enc, w.addr.size());
  if (w.adler) {
    // Most significant byte first, between the section lengths and the sections.
    for (int s = 24; s >= 0; s -= 8) enc.push_back(char((*w.adler >> s) & 0xFF));
  }
  enc += w.data + w.inst + w.addr;
  AppendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(enc.size()) + w.encLenAdjust));
  return out + enc;
}

inline uint32_t AdlerOf(const std::string& s) {
  // 1 is the Adler-32 starting value, so an empty string gives 1.
  return Adler32(1, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace vcdiff::testing
