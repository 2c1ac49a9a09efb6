#pragma once
// Whole-buffer zlib deflate and inflate whose memory comes from the library's
// allocator hooks. One compressor serves one input.

#include <zlib.h>

#include <cstdint>

#include "ProductErrorCodes.h"

namespace Rovanel {

class Compressor {
 public:
  // Results are collected in at most this many blocks of this size.
  static constexpr uint32_t kBlockSize = 0x500000;
  static constexpr uint32_t kMaxBlocks = 32;

  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Reset();
  // Deflates the whole source into an output owned by the compressor.
  EProductErrorCode Compress();
  // Inflates the whole source into an output owned by the compressor. The zlib
  // stream must end inside the source.
  EProductErrorCode Decompress();
  // One inflate call into the caller's buffer; the output is not owned.
  EProductErrorCode Decompress(unsigned char* out, uint32_t capacity);
  // Ends an initialised stream and frees an owned output.
  void EndStream();

  // Hands an owned output to the caller, who frees it with LibFree.
  unsigned char* ReleaseOutput();

  // True once an inflate has seen the end of the zlib stream.
  bool StreamEnded() const { return streamEnded_; }

  const unsigned char* source = nullptr;
  uint32_t sourceSize = 0;
  unsigned char* output = nullptr;
  uint32_t outputSize = 0;
  bool ownsOutput = false;
  int32_t level = -1;
  int32_t memoryLevel = -1;

 private:
  EProductErrorCode InitDeflate();
  EProductErrorCode InitInflate();
  void FreeOutput();
  // Runs deflate or inflate into fresh blocks and joins them.
  EProductErrorCode RunIntoBlocks(bool deflating);

  z_stream stream_;
  bool initialised_ = false;
  bool deflating_ = false;
  bool used_ = false;
  bool streamEnded_ = false;
};

}  // namespace Rovanel
