// Deterministic test contents of the kinds deltas are made of.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// The same kind of bytes, quicker to make in the hundreds of MiB.
inline std::string QuickRandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(&s[i], &z, std::min<size_t>(8, n - i));
  }
  return s;
}

// A rebuilt binary against its dictionary: excerpts from all over it, out of
// order, with an edit every few hundred bytes: changed bytes, pairs of changed
// bytes a few apart (relocated addresses), short inserts and deletes.
inline std::string EditedExcerpts(const std::string& dict, size_t pieces, size_t pieceSize, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<size_t> starts;
  for (size_t i = 0; i < pieces; ++i) starts.push_back((dict.size() - pieceSize) / (pieces - 1) * i);
  std::shuffle(starts.begin(), starts.end(), rng);
  std::string out;
  for (size_t start : starts) {
    for (size_t at = start, end = start + pieceSize; at < end;) {
      size_t keep = std::min<size_t>(end - at, 100 + rng() % 600);
      out.append(dict, at, keep);
      at += keep;
      switch (rng() % 4) {
        case 0: out.append(RandomBytes(1 + rng() % 4, rng())); at += 1 + rng() % 4; break;
        case 1: {
          size_t gap = 1 + rng() % 20;
          out.push_back(static_cast<char>(rng()));
          out.append(dict, std::min(at + 1, dict.size()), gap);
          out.push_back(static_cast<char>(rng()));
          at += gap + 2;
          break;
        }
        case 2: out.append(RandomBytes(1 + rng() % 40, rng())); break;
        default: at += 1 + rng() % 40; break;
      }
    }
  }
  return out;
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
