#pragma once

#include <cstdint>

namespace Rovanel {

// Bytes per second of bytes moved in milliseconds; 0 when no time has passed.
uint64_t BytesPerSecond(uint64_t bytes, double milliseconds);

// A double to an unsigned 64-bit integer, truncated; negative and NaN give 0,
// values past the range the largest value (a plain cast would be undefined).
uint64_t DoubleToUint64(double value);

}  // namespace Rovanel
