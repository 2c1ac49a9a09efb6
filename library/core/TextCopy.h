#pragma once

#include <cstring>
#include <string>

namespace Rovanel {

// Copies text and its NUL into out; when they do not fit, out becomes the
// empty string. Nothing happens for a null or empty buffer.
inline void CopyTextBounded(const std::string& text, char* out, unsigned size) {
  if (out == nullptr || size == 0) return;
  if (text.size() + 1 > size) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace Rovanel
