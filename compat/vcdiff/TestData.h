// Deterministic test contents of the kinds deltas are made of.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace vcdiff::testing {

inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// Word salad: repetitive like source code or logs.
inline std::string Text(size_t n, uint64_t seed) {
  static const char* kWords[] = {"window", "delta", "source", "target", "copy", "add", "run", "cache",
                                 "address", "size", "the", "of", "and", "\n", "int", "return"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % 16];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// Small replacements every few hundred bytes.
inline std::string EditText(std::string s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t at = rng() % 300; at + 4 < s.size(); at += 100 + rng() % 400) s.replace(at, rng() % 4, "EDIT"[rng() % 4] + std::string("x"));
  return s;
}

// Regions inserted and deleted, some bytes overwritten.
inline std::string EditBinary(const std::string& in, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s = in;
  for (int i = 0; i < 8 && s.size() > 10000; ++i) {
    size_t at = rng() % (s.size() - 5000);
    switch (i % 3) {
      case 0: s.insert(at, RandomBytes(1 + rng() % 3000, seed + i)); break;
      case 1: s.erase(at, 1 + rng() % 3000); break;
      default: s.replace(at, 64, RandomBytes(64, seed + i)); break;
    }
  }
  return s;
}

}  // namespace vcdiff::testing
