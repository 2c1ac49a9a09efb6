#pragma once
// The library creates and destroys launch configurations; hosts only read them.

#include "Records.h"
#include "core/Allocator.h"

namespace Rovanel {

struct LaunchConfigAccess {
  static LaunchConfigSpecification* Create() { return LibNew<LaunchConfigSpecification>(); }
  static void Destroy(LaunchConfigSpecification* config) { LibDelete(config); }
};

}  // namespace Rovanel
