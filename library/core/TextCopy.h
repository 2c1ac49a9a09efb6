#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace Rovanel {

// The one bounded text copy: text and its NUL go into out when they fit in
// size bytes; otherwise out becomes the empty string, so a cut text is never
// taken for a whole one. Nothing happens for a null or empty buffer. True when
// the whole text was copied.
inline bool CopyTextBounded(const char* text, size_t length, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  if (text == nullptr || length + 1 > size) {
    out[0] = '\0';
    return false;
  }
  std::memmove(out, text, length);
  out[length] = '\0';
  return true;
}

inline bool CopyTextBounded(const std::string& text, char* out, size_t size) {
  return CopyTextBounded(text.data(), text.size(), out, size);
}

// Between fixed-size text fields of records: the source's text ends at its
// first NUL, or at the end of its array.
template <size_t N, size_t M>
bool CopyTextBounded(char (&out)[N], const char (&text)[M]) {
  return CopyTextBounded(text, strnlen(text, M), out, N);
}

}  // namespace Rovanel
