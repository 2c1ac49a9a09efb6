#pragma once
// The library creates and destroys launch configurations; hosts only read them.

#include "Records.h"
#include "core/Allocator.h"

namespace Rovanel {

struct LaunchConfigAccess {
  static LaunchConfigSpecification* Create() {
    void* memory = LibAlloc(sizeof(LaunchConfigSpecification));
    return memory != nullptr ? new (memory) LaunchConfigSpecification() : nullptr;
  }
  static void Destroy(LaunchConfigSpecification* config) {
    if (config == nullptr) return;
    config->~LaunchConfigSpecification();
    LibFree(config);
  }
};

}  // namespace Rovanel
