/*
 * Runs zlib over one source buffer and gathers the result either in a block it owns or in memory
 * lent by the caller. The whole-buffer calls fill fixed-size blocks until the stream is done, then
 * join them into one allocation; the lent-buffer call makes a single inflate step and can be
 * repeated to continue. The source pointer is borrowed and must stay valid throughout. An owned
 * output lasts until the next run, EndStream, Reset or destruction, unless ReleaseOutput hands it
 * over first.
 */
#include "files/Compressor.h"

#include <cstring>
#include <string>

#include "Logger.h"
#include "core/Allocator.h"

namespace Rovanel {
namespace {

// zlib's memory comes from the allocate hook; the first word of each block
// keeps its byte count.
voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  uint64_t bytes = static_cast<uint64_t>(items) * size;
  // Leaves room for the 8-byte header within 32 bits; zlib reports the null as Z_MEM_ERROR.
  if (bytes > UINT32_MAX - 8) return Z_NULL;
  unsigned char* block = static_cast<unsigned char*>(LibAlloc(static_cast<size_t>(bytes) + 8));
  if (block == nullptr) return Z_NULL;
  std::memcpy(block, &bytes, sizeof(bytes));
  return block + 8;
}

void ZlibFree(voidpf, voidpf address) {
  // Steps back over the header, since the allocator must get the address it gave out, not the one
  // zlib holds.
  if (address != Z_NULL) LibFree(static_cast<unsigned char*>(address) - 8);
}

void LogInflateError(int result) {
  std::string text = "Error: Decompress Error : " + std::to_string(result);
  Logger::Log(text.c_str(), Logger::Warning);
}

}  // namespace

Compressor::Compressor() {
  std::memset(&stream_, 0, sizeof(stream_));
  Reset();
}

Compressor::~Compressor() { EndStream(); }

void Compressor::FreeOutput() {
  // A lent buffer is only forgotten here, never freed.
  if (ownsOutput && output != nullptr) LibFree(output);
  output = nullptr;
  ownsOutput = false;
}

void Compressor::Reset() {
  // Has to come before the memset, which would wipe the pointers that zlib needs to free its
  // state. In the constructor it does nothing, as initialised_ and output start out empty.
  EndStream();
  source = nullptr;
  sourceSize = 0;
  outputSize = 0;
  level = -1;
  memoryLevel = -1;
  std::memset(&stream_, 0, sizeof(stream_));
  stream_.zalloc = &ZlibAlloc;
  stream_.zfree = &ZlibFree;
  stream_.opaque = Z_NULL;
  initialised_ = false;
  deflating_ = false;
  used_ = false;
  streamEnded_ = false;
}

void Compressor::EndStream() {
  if (initialised_) {
    if (deflating_) {
      deflateEnd(&stream_);
    } else {
      inflateEnd(&stream_);
    }
    initialised_ = false;
  }
  FreeOutput();
}

unsigned char* Compressor::ReleaseOutput() {
  unsigned char* result = output;
  output = nullptr;
  ownsOutput = false;
  return result;
}

EProductErrorCode Compressor::InitDeflate() {
  // A stream already set up in the same direction is kept; one set up the other way is ended first
  // so its memory is not lost.
  if (initialised_ && deflating_) return EProductErrorCode_Success;
  if (initialised_) {
    inflateEnd(&stream_);
    initialised_ = false;
  }
  int result = deflateInit2(&stream_, level, Z_DEFLATED, 15, memoryLevel, Z_DEFAULT_STRATEGY);
  if (result == Z_MEM_ERROR) return EProductErrorCode_OutOfMemory;
  if (result != Z_OK) return EProductErrorCode_GenericFailure;
  initialised_ = true;
  deflating_ = true;
  return EProductErrorCode_Success;
}

EProductErrorCode Compressor::InitInflate() {
  if (initialised_ && !deflating_) return EProductErrorCode_Success;
  if (initialised_) {
    deflateEnd(&stream_);
    initialised_ = false;
  }
  int result = inflateInit2(&stream_, 15);
  if (result == Z_MEM_ERROR) return EProductErrorCode_OutOfMemory;
  if (result != Z_OK) return EProductErrorCode_GenericFailure;
  initialised_ = true;
  deflating_ = false;
  return EProductErrorCode_Success;
}

EProductErrorCode Compressor::Compress() {
  if (source == nullptr || sourceSize == 0) return EProductErrorCode_InvalidInputParameter;
  if (level != -1) level = level < 1 ? 1 : (level > 9 ? 9 : level);
  if (memoryLevel == -1) {
    memoryLevel = 8;
  } else {
    memoryLevel = memoryLevel < 2 ? 2 : (memoryLevel > 8 ? 8 : memoryLevel);
  }
  EProductErrorCode init = InitDeflate();
  if (init != EProductErrorCode_Success) return init;
  return RunIntoBlocks(true);
}

EProductErrorCode Compressor::Decompress() {
  if (source == nullptr || sourceSize == 0) return EProductErrorCode_InvalidInputParameter;
  EProductErrorCode init = InitInflate();
  if (init != EProductErrorCode_Success) return init;
  return RunIntoBlocks(false);
}

EProductErrorCode Compressor::RunIntoBlocks(bool deflating) {
  used_ = true;
  FreeOutput();
  outputSize = 0;
  unsigned char* blocks[kMaxBlocks] = {};
  uint32_t blockCount = 0;
  uint64_t total = 0;
  EProductErrorCode code = EProductErrorCode_Success;
  stream_.next_in = const_cast<Bytef*>(source);
  stream_.avail_in = sourceSize;
  for (;;) {
    // Each round offers zlib one fresh block, while next_in and avail_in carry on from the round
    // before.
    unsigned char* block = static_cast<unsigned char*>(LibAlloc(kBlockSize));
    if (block == nullptr) {
      code = EProductErrorCode_OutOfMemory;
      break;
    }
    blocks[blockCount++] = block;
    stream_.next_out = block;
    stream_.avail_out = kBlockSize;
    int result = deflating ? deflate(&stream_, Z_FINISH) : inflate(&stream_, Z_NO_FLUSH);
    uint32_t produced = kBlockSize - stream_.avail_out;
    total += produced;
    if (deflating) {
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        code = EProductErrorCode_ChunkDecodeError;
        break;
      }
      // Under Z_FINISH, room left in the block means deflate has written everything. An exactly
      // full block needs another round, which may add nothing.
      if (produced < kBlockSize) break;
      if (blockCount == kMaxBlocks) {
        code = EProductErrorCode_ChunkDecodeError;
        break;
      }
      continue;
    }
    if (result == Z_STREAM_END) streamEnded_ = true;
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      LogInflateError(result);
      code = EProductErrorCode_ChunkDecodeError;
      break;
    }
    // A full last block is refused even if the stream ended there, so an inflated result must stay
    // below 32 * 5 MiB = 160 MiB. That also keeps total within 32 bits.
    if (produced == kBlockSize && blockCount == kMaxBlocks) {
      code = EProductErrorCode_ChunkDecodeError;
      break;
    }
    if (streamEnded_) break;
    if (produced < kBlockSize) {
      // The input ran out before the stream's end: damaged, not done.
      LogInflateError(result);
      code = EProductErrorCode_ChunkDecodeError;
      break;
    }
  }
  if (code == EProductErrorCode_Success) {
    // An empty result still gets a one-byte block, so success always comes with a non-null output.
    unsigned char* joined = static_cast<unsigned char*>(LibAlloc(total == 0 ? 1 : static_cast<size_t>(total)));
    if (joined == nullptr) {
      code = EProductErrorCode_OutOfMemory;
    } else {
      uint64_t at = 0;
      for (uint32_t i = 0; i < blockCount; ++i) {
        // With a total of 12 MiB the parts are 5, 5 and 2 MiB.
        uint64_t part = total - at < kBlockSize ? total - at : kBlockSize;
        std::memcpy(joined + at, blocks[i], static_cast<size_t>(part));
        at += part;
      }
      output = joined;
      outputSize = static_cast<uint32_t>(total);
      ownsOutput = true;
    }
  }
  // Reached on success and failure alike, so the blocks are freed on every path.
  for (uint32_t i = 0; i < blockCount; ++i) LibFree(blocks[i]);
  return code;
}

EProductErrorCode Compressor::Decompress(unsigned char* out, uint32_t capacity) {
  // Only the first call points zlib at the source; later calls resume where the last one stopped.
  if (!used_) {
    stream_.next_in = const_cast<Bytef*>(source);
    stream_.avail_in = sourceSize;
  }
  EProductErrorCode init = InitInflate();
  if (init != EProductErrorCode_Success) return init;
  used_ = true;
  FreeOutput();
  stream_.next_out = out;
  stream_.avail_out = capacity;
  int result = inflate(&stream_, Z_NO_FLUSH);
  if (result != Z_OK && result != Z_STREAM_END) {
    // Z_BUF_ERROR here means nothing could be done at all: no room or no input.
    LogInflateError(result);
    return EProductErrorCode_ChunkDecodeError;
  }
  if (result == Z_STREAM_END) streamEnded_ = true;
  output = out;
  // Counts this call's bytes only. Success can also mean that the buffer filled up or the input
  // ran out, so callers check StreamEnded to know the data is complete.
  outputSize = capacity - stream_.avail_out;
  ownsOutput = false;
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
