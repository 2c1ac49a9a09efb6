/*
 * Builds 32-byte keys and counter starts from a process-wide table and, for the machine-bound
 * pair, from the bytes PlatformGetUniqueMachineGUID writes. Access to the table takes one mutex,
 * and the derivations work on a local copy, so a key cannot mix two tables. Files written earlier
 * become unreadable if this arithmetic changes.
 */
#include "files/LocalFileKeys.h"

#include <cstring>
#include <mutex>

#include "Platform.h"

namespace Rovanel {
namespace {

// The library's own table value.
constexpr unsigned char kDefaultTable[32] = {
    0x3B, 0x91, 0x5E, 0xC7, 0x08, 0xA2, 0x6D, 0xF4, 0x19, 0x8C, 0x37, 0xE0, 0x52, 0xBF, 0x04, 0x7A,
    0xD6, 0x2F, 0x93, 0x48, 0xEB, 0x15, 0x7C, 0xA9, 0x60, 0xC3, 0x0E, 0x85, 0x3A, 0xF1, 0x57, 0x9D};

std::mutex gTableMutex;
unsigned char gTable[32] = {};
bool gTableSet = false;

void CopyTable(unsigned char out[32]) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  std::memcpy(out, gTableSet ? gTable : kDefaultTable, 32);
}

unsigned char RotateLeft(unsigned char value, unsigned by) {
  by &= 7;
  return by == 0 ? value : static_cast<unsigned char>((value << by) | (value >> (8 - by)));
}

}  // namespace

void SetLocalKeyTable(const unsigned char table[32]) {
  if (table == nullptr) return;
  std::lock_guard<std::mutex> lock(gTableMutex);
  std::memcpy(gTable, table, 32);
  gTableSet = true;
}

void ResetLocalKeyTable() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  gTableSet = false;
}

void BuiltInTableKey(unsigned char key[32], unsigned char counterStart[32]) {
  unsigned char table[32];
  CopyTable(table);
  std::memcpy(key, table, 32);
  for (unsigned i = 0; i < 32; ++i) {
    // The mask outgrows a byte: at i = 31 it is 165 + 217 = 382, and the cast keeps the low eight
    // bits.
    counterStart[i] = static_cast<unsigned char>(RotateLeft(table[31 - i], i) ^ (0xA5 + 7 * i));
  }
}

void DeriveCacheKeyFor(const unsigned char machine[16], unsigned char key[32], unsigned char counterStart[32]) {
  unsigned char table[32];
  CopyTable(table);
  for (unsigned i = 0; i < 32; ++i) {
    // 5 and 16 share no factor, so a run of 16 steps takes each machine byte once: indexes 3, 8,
    // 13, 2 and on. The second run rotates by 2 instead of 1.
    key[i] = static_cast<unsigned char>(table[i] ^ RotateLeft(machine[(i * 5 + 3) % 16], i / 16 + 1));
    counterStart[i] = static_cast<unsigned char>(RotateLeft(machine[i % 16], i < 16 ? 3 : 5) ^ (0x3C + 11 * i));
  }
}

void DeriveCacheKey(unsigned char key[32], unsigned char counterStart[32]) {
  unsigned char machine[16] = {};
  PlatformGetUniqueMachineGUID(machine);
  DeriveCacheKeyFor(machine, key, counterStart);
}

}  // namespace Rovanel
