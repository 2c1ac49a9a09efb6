/*
 * Finds a pack by exact, case-sensitive file name; null or unknown names give kPagePackCount.
 */
#include "PagePacks.h"

#include <cstring>

size_t FindPagePack(const char* fileName) {
  if (fileName == nullptr) return kPagePackCount;
  for (size_t i = 0; i < kPagePackCount; ++i) {
    if (std::strcmp(kPagePacks[i].fileName, fileName) == 0) return i;
  }
  return kPagePackCount;
}
