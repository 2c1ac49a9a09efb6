#pragma once
// A text of at most N characters kept inside its record, always NUL-terminated.

#include <cstdint>
#include <cstring>

namespace quor {

template <std::size_t N>
struct FixedText {
  uint32_t length = 0;
  char text[N + 1] = {};

  // Replaces the text; what does not fit is dropped silently.
  void Assign(const char* source) {
    Clear();
    Append(source);
  }
  // Appends at most the room left.
  void Append(const char* source) {
    if (source == nullptr) return;
    const std::size_t n = strnlen(source, N - length);
    std::memcpy(text + length, source, n);
    length += static_cast<uint32_t>(n);
    text[length] = '\0';
  }
  void Clear() {
    length = 0;
    text[0] = '\0';
  }
  const char* c_str() const { return text; }
  uint32_t size() const { return length; }
  bool empty() const { return length == 0; }
  static constexpr std::size_t Capacity() { return N; }
};

}  // namespace quor
