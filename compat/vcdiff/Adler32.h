// Adler-32 (RFC 1950), the window checksum xdelta3 writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vcdiff {

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

}  // namespace vcdiff
