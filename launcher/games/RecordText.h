#pragma once
// The texts of the library's records: fixed-size text fields, and the
// unsigned 64-bit identifiers that travel as decimal text (the page's calls,
// the state files).

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Up to the field's first NUL, never past its end (a full field has none).
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// One to twenty digits, no sign, blank or other character, no overflow.
inline bool ParseDecimalId(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

inline std::string DecimalText(uint64_t value) { return std::to_string(value); }
