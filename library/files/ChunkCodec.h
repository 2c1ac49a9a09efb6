#pragma once
// Chunks as they travel and are stored: zlib, then AES in counter mode with
// the big-endian counter, in the order the depot's settings ask for.

#include <cstdint>
#include <limits>
#include <vector>

#include "ChunkerFileData.h"
#include "ProductErrorCodes.h"
#include "Records.h"
#include "files/ServerEncryptionKey.h"

namespace Rovanel {

constexpr uint64_t kAnyDecodedSize = std::numeric_limits<uint64_t>::max();

// Deflates in into out (out owns the result). Failures are recorded with no task.
EProductErrorCode CompressChunk(const ChunkerFileData& in, ChunkerFileData& out, int32_t level, int32_t memoryLevel);
// Inflates in into out; failures are recorded for task.
EProductErrorCode DecompressChunk(const ChunkerFileData& in, ChunkerFileData& out, TaskHandle task);

// Compresses unless the depot's compression is None, then encrypts unless the
// keys are empty or its encryption is None. Null level pointers mean -1.
EProductErrorCode EncodeChunk(const unsigned char* bytes, uint32_t length, ChunkerFileData& out, const int32_t* level,
                              const int32_t* memoryLevel, const ServerEncryptionKey& keys,
                              const DepotSpecification& depot);

// Decrypts (when asked and keys are present), then inflates (when asked), in
// place. With an expected size, an inflated result of any other length is 18.
// With a spare buffer as well, the inflation goes straight into it at that
// size and the two buffers are swapped (the spare then holds the encoded
// bytes' buffer, for the caller to reuse): no buffer of the inflater's own
// and no copy back.
EProductErrorCode DecodeChunk(std::vector<unsigned char>& buffer, const ServerEncryptionKey& keys, bool decompress,
                              bool decrypt, TaskHandle task, uint64_t expectedSize = kAnyDecodedSize,
                              std::vector<unsigned char>* spare = nullptr);

}  // namespace Rovanel
