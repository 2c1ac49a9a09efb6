#pragma once
// The library's product manager. Its lookups of result codes, task kinds and
// depot enumerations are static and need no instance.

#include "ProductErrorCodes.h"
#include "Records.h"
#include "TesselcoreExport.h"

namespace Rovanel {

class TESSELCORE_API ProductManager {
 public:
  // Texts are constants of the library; callers must not free or change them.
  static const char* GetErrorDescription(EProductErrorCode code);
  // Null until the product manager has been started once.
  static const char* GetTaskTypeString(ERVNTaskType type);
  static const char* GetDepotArchitectureString(EDepotArchitecture value);
  static const char* GetDepotPlatformString(EDepotPlatform value);
  // Null for values other than 0, 1 and 2.
  static const char* GetDepotRegionString(EDepotRegion value);

  // Whole-buffer zlib (level 5, memory level 8). size: in, the destination's
  // capacity; out, the length written, or needed when the result is 23.
  static EProductErrorCode CompressData(const unsigned char* source, unsigned sourceSize, unsigned char* destination,
                                        unsigned& destinationSize);
  // Inflates within the destination's capacity; a stream that does not end
  // inside the source and the capacity is 18. size: out, the length written.
  static EProductErrorCode DecompressData(const unsigned char* source, unsigned sourceSize,
                                          unsigned char* destination, unsigned& destinationSize);

  // The file-hash cache's process-wide switch (on at first).
  static void EnableFileHashConfig(bool enabled);

};

}  // namespace Rovanel
