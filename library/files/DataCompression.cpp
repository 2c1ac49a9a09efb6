// The whole-buffer codec members of ProductManager; they need no instance.
#include <cstring>

#include "ProductManager.h"
#include "core/Caught.h"
#include "files/Compressor.h"

namespace Rovanel {
namespace {

// Both directions take a source and a destination whose size the caller gives
// and gets back; a null destination only asks for the size. False when the
// buffers are not usable.
bool Prepare(Compressor& compressor, const unsigned char* source, unsigned sourceSize,
             const unsigned char* destination, unsigned destinationSize) {
  if (source == nullptr || sourceSize == 0 || (destination == nullptr && destinationSize != 0)) return false;
  compressor.source = source;
  compressor.sourceSize = sourceSize;
  return true;
}

}  // namespace

EProductErrorCode ProductManager::CompressData(const unsigned char* source, unsigned sourceSize,
                                               unsigned char* destination, unsigned& destinationSize) try {
  Compressor compressor;
  if (!Prepare(compressor, source, sourceSize, destination, destinationSize)) {
    return EProductErrorCode_InvalidInputParameter;
  }
  compressor.level = 5;
  compressor.memoryLevel = 8;
  EProductErrorCode code = compressor.Compress();
  if (code != EProductErrorCode_Success) return code;
  bool fits = destination != nullptr && compressor.outputSize <= destinationSize;
  if (fits) std::memcpy(destination, compressor.output, compressor.outputSize);
  destinationSize = compressor.outputSize;
  return fits ? EProductErrorCode_Success : EProductErrorCode_OutOfMemory;
} catch (...) {
  LogCaught("Compress Data");
  return EProductErrorCode_OutOfMemory;
}

EProductErrorCode ProductManager::DecompressData(const unsigned char* source, unsigned sourceSize,
                                                 unsigned char* destination, unsigned& destinationSize) try {
  Compressor compressor;
  if (!Prepare(compressor, source, sourceSize, destination, destinationSize)) {
    return EProductErrorCode_InvalidInputParameter;
  }
  EProductErrorCode code = compressor.Decompress(destination, destinationSize);
  if (code != EProductErrorCode_Success) return code;
  // Output that would not fit, or input cut short, is an error, never a
  // shorter success.
  if (!compressor.StreamEnded()) return EProductErrorCode_ChunkDecodeError;
  destinationSize = compressor.outputSize;
  return EProductErrorCode_Success;
} catch (...) {
  LogCaught("Decompress Data");
  return EProductErrorCode_OutOfMemory;
}

}  // namespace Rovanel
