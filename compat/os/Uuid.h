#pragma once

#include <string>

namespace compat {

// A random (version 4) GUID as 36 lower-case characters in 8-4-4-4-12 groups;
// empty when no randomness is available.
std::string NewGuidText();

}  // namespace compat
