#pragma once
// AES in counter mode, in place. The same call encrypts and decrypts.

#include <cstdint>

#include "ProductErrorCodes.h"

namespace Rovanel {

// key length 16, 24 or 32; 16 bytes of iv are read.
// rfc3686 false: the counter block starts as the iv and counts up as one
// 128-bit big-endian number, the first block using the iv itself.
// rfc3686 true: the iv is one 128-bit little-endian number, counted up once
// before the first block and after each block.
// Results: 0, 1 for a null buffer or length 0, 27 for a bad key, a null iv or a
// cipher failure.
EProductErrorCode EncryptBuffer(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                                const unsigned char* iv, bool rfc3686);
EProductErrorCode DecryptBuffer(unsigned char* buffer, uint32_t length, const unsigned char* key, int32_t keyLength,
                                const unsigned char* iv, bool rfc3686);

// Adds a block count to a 16-byte little-endian counter (modulo 2^128).
void AddToLittleEndianCounter(unsigned char counter[16], uint64_t blocks);

}  // namespace Rovanel
