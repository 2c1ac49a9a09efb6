/*
 * Computes a transfer rate in floating point and clamps it into 64 bits.
 */
#include "core/TransferRate.h"

namespace Rovanel {

uint64_t DoubleToUint64(double value) {
  // Negated so that NaN, for which the comparison is false, also gives 0.
  if (!(value > 0.0)) return 0;
  // The constant is 2^64, the first double past the range.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

uint64_t BytesPerSecond(uint64_t bytes, double milliseconds) {
  if (!(milliseconds > 0.0)) return 0;
  return DoubleToUint64(static_cast<double>(bytes) * 1000.0 / milliseconds);
}

}  // namespace Rovanel
