/*
 * Turns chunk content into its stored form and back. EncodeChunk compresses or copies the bytes
 * into out and then encrypts them in place; DecodeChunk goes the other way, decrypting buffer and
 * then decompressing it. Both use the big-endian counter mode, so their settings have to stay in
 * step. Failures go through RecordTaskError, whose result is what the caller gets. A failed decode
 * can leave buffer already decrypted, so it cannot simply be decoded again.
 */
#include "files/ChunkCodec.h"

#include <cstring>

#include "files/AesCounterMode.h"
#include "core/Allocator.h"
#include "files/Compressor.h"
#include "files/TaskErrorBridge.h"

namespace Rovanel {
namespace {

// The cipher gets bare pointers and reads 16 bytes of iv, so a shorter iv must be stopped here. A
// longer one is accepted and only its first 16 bytes count.
bool KeysUsable(const ServerEncryptionKey& keys) {
  size_t length = keys.key.size();
  return (length == 16 || length == 24 || length == 32) && keys.iv.size() >= 16;
}

// The shared path of both directions. out is not touched until the compressor has succeeded, so on
// failure it keeps what it held.
EProductErrorCode RunCompressor(const ChunkerFileData& in, ChunkerFileData& out, bool compress, int32_t level,
                                int32_t memoryLevel, TaskHandle task) {
  // The compressor's source size has 32 bits; without this test the cast below would drop the high
  // bits and work on only part of the data.
  if (in.data_size > UINT32_MAX) {
    return RecordTaskError(task, EProductErrorCode_InvalidInputParameter, 0, kSourceFileChunkCodec, __LINE__,
                           nullptr);
  }
  Compressor compressor;
  compressor.source = in.data;
  compressor.sourceSize = static_cast<uint32_t>(in.data_size);
  compressor.level = level;
  compressor.memoryLevel = memoryLevel;
  EProductErrorCode code = compress ? compressor.Compress() : compressor.Decompress();
  if (code != EProductErrorCode_Success) {
    return RecordTaskError(task, code, 0, kSourceFileChunkCodec, __LINE__, nullptr);
  }
  // The old content goes before its pointer is overwritten below.
  out.Release();
  out.size = compressor.outputSize;
  out.data_size = compressor.outputSize;
  // The block passes from the compressor to out, and owns_data records that out now has to free
  // it.
  out.data = compressor.ReleaseOutput();
  out.owns_data = true;
  return EProductErrorCode_Success;
}

}  // namespace

EProductErrorCode CompressChunk(const ChunkerFileData& in, ChunkerFileData& out, int32_t level, int32_t memoryLevel) {
  return RunCompressor(in, out, true, level, memoryLevel, kNoTask);
}

EProductErrorCode DecompressChunk(const ChunkerFileData& in, ChunkerFileData& out, TaskHandle task) {
  // The levels are given as -1, the same value EncodeChunk uses when none is chosen.
  return RunCompressor(in, out, false, -1, -1, task);
}

// Compression has to come before encryption, because encrypted bytes hardly shrink and DecodeChunk
// expects this order. If the encryption step fails, out still holds data, so check the result
// before using it.
EProductErrorCode EncodeChunk(const unsigned char* bytes, uint32_t length, ChunkerFileData& out, const int32_t* level,
                              const int32_t* memoryLevel, const ServerEncryptionKey& keys,
                              const DepotSpecification& depot) {
  if (depot.compression_type == Compression_None) {
    out.Release();
    // At least one byte is requested, so an empty chunk also gets a real block and a null can be
    // taken as out of memory.
    unsigned char* copy = static_cast<unsigned char*>(LibAlloc(length == 0 ? 1 : length));
    if (copy == nullptr) {
      return RecordTaskError(kNoTask, EProductErrorCode_OutOfMemory, 0, kSourceFileChunkCodec, __LINE__, nullptr);
    }
    if (length != 0) std::memcpy(copy, bytes, length);
    out.data = copy;
    out.size = length;
    out.data_size = length;
    out.owns_data = true;
  } else {
    ChunkerFileData in;
    // The field is not const, hence the cast; the bytes remain the caller's, so owns_data is not
    // set here.
    in.data = const_cast<unsigned char*>(bytes);
    in.size = length;
    in.data_size = length;
    EProductErrorCode code =
        CompressChunk(in, out, level != nullptr ? *level : -1, memoryLevel != nullptr ? *memoryLevel : -1);
    if (code != EProductErrorCode_Success) return code;
  }
  // Without keys, or with encryption off for the depot, the bytes in out are already the final
  // form.
  if (keys.Empty() || depot.encryption_type == Encryption_None) return EProductErrorCode_Success;
  if (!KeysUsable(keys)) {
    return RecordTaskError(kNoTask, EProductErrorCode_EncryptionError, 0, kSourceFileChunkCodec, __LINE__,
                           "Content key of unusable length");
  }
  EProductErrorCode code = EncryptBuffer(out.data, static_cast<uint32_t>(out.data_size), keys.key.data(),
                                         static_cast<int32_t>(keys.key.size()), keys.iv.data(), false);
  if (code != EProductErrorCode_Success) {
    return RecordTaskError(kNoTask, code, 0, kSourceFileChunkCodec, __LINE__, nullptr);
  }
  return EProductErrorCode_Success;
}

// buffer is both input and output. Given spare and a known size, the data is decompressed straight
// into spare and the two vectors are swapped; otherwise the compressor makes its own block, which
// is copied back.
EProductErrorCode DecodeChunk(std::vector<unsigned char>& buffer, const ServerEncryptionKey& keys, bool decompress,
                              bool decrypt, TaskHandle task, uint64_t expectedSize, std::vector<unsigned char>* spare) {
  if (decrypt && !keys.Empty()) {
    if (!KeysUsable(keys)) {
      return RecordTaskError(task, EProductErrorCode_EncryptionError, 0, kSourceFileChunkCodec, __LINE__,
                             "Content key of unusable length");
    }
    // Refused before the cast: a size of 2^32 + 5 would otherwise decrypt just 5 bytes.
    EProductErrorCode code = buffer.size() > UINT32_MAX ? EProductErrorCode_InvalidInputParameter
                             : DecryptBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), keys.key.data(),
                                             static_cast<int32_t>(keys.key.size()), keys.iv.data(), false);
    if (code != EProductErrorCode_Success) {
      return RecordTaskError(task, code, 0, kSourceFileChunkCodec, __LINE__, nullptr);
    }
  }
  if (!decompress) return EProductErrorCode_Success;
  // An expected size of 0, an empty buffer and sizes past 32 bits take the general path further
  // down.
  if (spare != nullptr && expectedSize != kAnyDecodedSize && expectedSize > 0 && expectedSize <= UINT32_MAX &&
      !buffer.empty() && buffer.size() <= UINT32_MAX) {
    try {
      // Exactly the expected size, so a longer result finds no room instead of growing.
      spare->resize(static_cast<size_t>(expectedSize));
    } catch (const std::bad_alloc&) {
      return RecordTaskError(task, EProductErrorCode_OutOfMemory, 0, kSourceFileChunkCodec, __LINE__, nullptr);
    }
    Compressor compressor;
    compressor.source = buffer.data();
    compressor.sourceSize = static_cast<uint32_t>(buffer.size());
    EProductErrorCode code = compressor.Decompress(spare->data(), static_cast<uint32_t>(expectedSize));
    if (code != EProductErrorCode_Success) return RecordTaskError(task, code, 0, kSourceFileChunkCodec, __LINE__, nullptr);
    // Saved now, since the second call below sets outputSize anew.
    const uint64_t produced = compressor.outputSize;
    // A full room can leave the stream's end (its last code and check) still
    // to be read: one more call with room for a byte must end it and give none.
    unsigned char beyond = 0;
    // With 100 bytes expected and 100 produced, a stream still open may be complete or may hold
    // more. The extra call tells them apart: a 101st byte makes it an error. A short result skips
    // this and fails the next test.
    if (!compressor.StreamEnded() && produced == expectedSize) {
      code = compressor.Decompress(&beyond, 1);
      if (code != EProductErrorCode_Success || compressor.outputSize != 0) code = EProductErrorCode_ChunkDecodeError;
    }
    // Ended inside the room and filled it: the expected size exactly.
    if (code != EProductErrorCode_Success || !compressor.StreamEnded() || produced != expectedSize) {
      return RecordTaskError(task, EProductErrorCode_ChunkDecodeError, 0, kSourceFileChunkCodec, __LINE__,
                             "Decoded chunk has the wrong size");
    }
    // No copy is made: buffer gets the decoded bytes and spare the old block, which the caller can
    // pass in again.
    buffer.swap(*spare);
    return EProductErrorCode_Success;
  }
  ChunkerFileData in;
  in.data = buffer.data();
  in.size = buffer.size();
  in.data_size = buffer.size();
  ChunkerFileData out;
  EProductErrorCode code = DecompressChunk(in, out, task);
  if (code != EProductErrorCode_Success) return code;
  // Here the size is known only after decoding; the test comes before buffer is overwritten, and
  // kAnyDecodedSize turns it off.
  if (expectedSize != kAnyDecodedSize && out.data_size != expectedSize) {
    return RecordTaskError(task, EProductErrorCode_ChunkDecodeError, 0, kSourceFileChunkCodec, __LINE__,
                           "Decoded chunk has the wrong size");
  }
  // in.data points into buffer, so buffer may be resized only now that decoding is finished.
  buffer.resize(static_cast<size_t>(out.data_size));
  if (out.data_size != 0) std::memcpy(buffer.data(), out.data, static_cast<size_t>(out.data_size));
  out.Release();
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
