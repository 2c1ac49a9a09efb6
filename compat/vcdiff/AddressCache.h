// The near and same address caches of RFC 3284 (section 5.3), shared by both directions.
#pragma once

#include <cstdint>
#include <cstring>

#include "vcdiff/CodeTable.h"

namespace vcdiff {

class AddressCache {
 public:
  static constexpr int kSelf = 0;
  static constexpr int kHere = 1;
  static constexpr int kFirstNear = 2;
  static constexpr int kFirstSame = kFirstNear + CodeTable::kNearSlots;
  static constexpr int kSameSize = CodeTable::kSameSlots * 256;

  // Every window starts with empty caches.
  void Reset() {
    std::memset(near_, 0, sizeof near_);
    std::memset(same_, 0, sizeof same_);
    nextSlot_ = 0;
  }
  void Update(uint64_t address) {
    near_[nextSlot_] = address;
    nextSlot_ = (nextSlot_ + 1) % CodeTable::kNearSlots;
    same_[address % kSameSize] = address;
  }
  uint64_t Near(int slot) const { return near_[slot]; }
  uint64_t Same(int index) const { return same_[index]; }

 private:
  uint64_t near_[CodeTable::kNearSlots];
  uint64_t same_[kSameSize];
  int nextSlot_ = 0;
};

}  // namespace vcdiff
