#pragma once

// Names marked with TESSELCORE_API leave the shared library; everything else
// stays hidden inside it.
#define TESSELCORE_API __attribute__((visibility("default")))
