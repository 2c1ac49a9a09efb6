#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace Rovanel {

// What the bounded copy does with a text that does not fit with its NUL.
enum class TextOverflow {
  // out becomes the empty string, so a cut text is never taken for a whole one.
  Empty,
  // out keeps as much as fits, never part of a UTF-8 sequence.
  Cut,
};

// The one bounded text copy: text and its NUL go into out when they fit in
// size bytes; otherwise as overflow says. Nothing happens for a null or empty
// buffer; a null text copies as the empty one. True when the whole text was
// copied.
inline bool CopyTextBounded(const char* text, size_t length, char* out, size_t size,
                            TextOverflow overflow = TextOverflow::Empty) {
  if (out == nullptr || size == 0) return false;
  if (text == nullptr) length = 0;
  size_t n = length;
  if (length + 1 > size) {
    n = 0;
    if (overflow == TextOverflow::Cut) {
      n = size - 1;
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
  }
  if (n != 0) std::memmove(out, text, n);
  out[n] = '\0';
  return n == length;
}

inline bool CopyTextBounded(std::string_view text, char* out, size_t size,
                            TextOverflow overflow = TextOverflow::Empty) {
  return CopyTextBounded(text.data(), text.size(), out, size, overflow);
}

// Into a fixed-size text field of a record.
template <size_t N>
bool CopyTextBounded(char (&out)[N], std::string_view text, TextOverflow overflow = TextOverflow::Empty) {
  return CopyTextBounded(text.data(), text.size(), out, N, overflow);
}

// Between fixed-size text fields of records: the source's text ends at its
// first NUL, or at the end of its array.
template <size_t N, size_t M>
bool CopyTextBounded(char (&out)[N], const char (&text)[M], TextOverflow overflow = TextOverflow::Empty) {
  return CopyTextBounded(text, strnlen(text, M), out, N, overflow);
}

// A C text of unknown length read no further than max bytes.
inline std::string_view BoundedText(const char* text, size_t max) {
  return text != nullptr ? std::string_view(text, strnlen(text, max)) : std::string_view();
}

}  // namespace Rovanel
