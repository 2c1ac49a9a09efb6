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

};

}  // namespace Rovanel
