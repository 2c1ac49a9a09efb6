#pragma once
// The launcher's four resource packs beside the program, with their fixed
// keys and the component number that names each in extended error codes.

#include <cstddef>

struct PagePackInfo {
  const char* fileName;
  const char* keyHex;           // 16-byte AES key
  const char* counterStartHex;  // 16-byte counter start
  int component;                // also the source number of what it serves
};

enum EPagePack : size_t {
  kPackCacheData = 0,
  kPackContent = 1,
  kPackGameMedia = 2,
  kPackRating = 3,
  kPagePackCount = 4
};

// In the order the provider opens them.
inline constexpr PagePackInfo kPagePacks[kPagePackCount] = {
    {"cachedata.dch", "e4a92c07f58b1d36a2e0c97f4b18d56a", "19d6f3a08e4c72b5d13a9e06c7f248b1", 13},
    {"content.dch", "b07e4d19a6c32f85e1b9d04a7c2e63f8", "3ac58f2e9d07b61c4f8a2d5e03b9c71a", 7},
    {"gamemedia.dch", "d5218b7ef4a06c93b27d5e1f08a4c6e3", "6e9b3a05c1f78d24e6a1be3c0d5f87a4", 8},
    {"rating.dch", "f2c7a96d03e5b18a4d09f6c2e7b35a81", "8d4e1b06f39ac27e5b80d4a1c6f93e27", 9},
};

// The source number of the files built into the program.
inline constexpr int kEmbeddedSource = 6;

// The index of a pack by its file name, or kPagePackCount.
size_t FindPagePack(const char* fileName);
