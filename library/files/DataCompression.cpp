// The whole-buffer codec members of ProductManager; they need no instance.
#include <cstring>

#include "ProductManager.h"
#include "files/Compressor.h"

namespace Rovanel {

EProductErrorCode ProductManager::CompressData(const unsigned char* source, unsigned sourceSize,
                                               unsigned char* destination, unsigned& destinationSize) {
  if (source == nullptr || sourceSize == 0 || (destination == nullptr && destinationSize != 0)) {
    return EProductErrorCode_InvalidInputParameter;
  }
  Compressor compressor;
  compressor.source = source;
  compressor.sourceSize = sourceSize;
  compressor.level = 5;
  compressor.memoryLevel = 8;
  EProductErrorCode code = compressor.Compress();
  if (code != EProductErrorCode_Success) return code;
  if (destination != nullptr && compressor.outputSize <= destinationSize) {
    std::memcpy(destination, compressor.output, compressor.outputSize);
    destinationSize = compressor.outputSize;
    return EProductErrorCode_Success;
  }
  destinationSize = compressor.outputSize;
  return EProductErrorCode_OutOfMemory;
}

EProductErrorCode ProductManager::DecompressData(const unsigned char* source, unsigned sourceSize,
                                                 unsigned char* destination, unsigned& destinationSize) {
  if (source == nullptr || sourceSize == 0 || (destination == nullptr && destinationSize != 0)) {
    return EProductErrorCode_InvalidInputParameter;
  }
  Compressor compressor;
  compressor.source = source;
  compressor.sourceSize = sourceSize;
  EProductErrorCode code = compressor.Decompress(destination, destinationSize);
  if (code != EProductErrorCode_Success) return code;
  // Output that would not fit, or input cut short, is an error, never a
  // shorter success.
  if (!compressor.StreamEnded()) return EProductErrorCode_ChunkDecodeError;
  destinationSize = compressor.outputSize;
  return EProductErrorCode_Success;
}

}  // namespace Rovanel
