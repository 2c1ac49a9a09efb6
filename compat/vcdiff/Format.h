// Constants of the VCDIFF delta format (RFC 3284) and the extensions we read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vcdiff {

inline constexpr uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};
inline constexpr uint8_t kVersion = 0x00;

// Hdr_Indicator bits.
inline constexpr uint8_t kHdrDecompress = 0x01;  // secondary compressor id follows
inline constexpr uint8_t kHdrCodeTable = 0x02;   // application-defined code table follows
inline constexpr uint8_t kHdrAppHeader = 0x04;   // xdelta3: length-prefixed application data

// Win_Indicator bits.
inline constexpr uint8_t kWinSource = 0x01;
inline constexpr uint8_t kWinTarget = 0x02;
inline constexpr uint8_t kWinAdler32 = 0x04;  // xdelta3: 4-byte big-endian Adler-32 of the target window

// Delta_Indicator bits: a section compressed by the secondary compressor.
inline constexpr uint8_t kDeltaDataComp = 0x01;
inline constexpr uint8_t kDeltaInstComp = 0x02;
inline constexpr uint8_t kDeltaAddrComp = 0x04;

// The largest target window the library deals in: deltas are cut into 512 MiB blocks.
inline constexpr uint64_t kDefaultMaxWindowSize = 0x20000000;
// Target bytes per window our encoder writes. Decoders bound their windows
// (xdelta3 refuses more than 16 MiB), so a large target spans several windows.
inline constexpr uint64_t kDefaultEncoderWindowSize = uint64_t{8} << 20;

// Receives each finished target window (decoder) or piece of delta (encoder);
// false means the bytes could not be taken and the codec stops with an error.
using Sink = std::function<bool(const uint8_t* data, size_t size)>;

}  // namespace vcdiff
