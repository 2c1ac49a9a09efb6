// The default instruction code table of RFC 3284 (section 5.6), for both directions.
#pragma once

#include <array>
#include <cstdint>

namespace vcdiff {

enum class InstType : uint8_t { Noop = 0, Add = 1, Run = 2, Copy = 3 };

class CodeTable {
 public:
  struct Half {
    InstType type;
    uint8_t size;  // 0: the size follows in the instruction section
    uint8_t mode;
  };
  struct Entry {
    Half first;
    Half second;
  };

  // Address modes of the default cache: self, here, 4 near, 3 same.
  static constexpr int kNearSlots = 4;
  static constexpr int kSameSlots = 3;
  static constexpr int kModes = 2 + kNearSlots + kSameSlots;

  static const CodeTable& Default();
  const Entry& operator[](uint8_t opcode) const { return entries_[opcode]; }

  // Opcodes for the encoder; -1 when the table has no such entry.
  static int SingleOpcode(InstType type, uint32_t size, int mode, bool& sizeImplicit);
  static int AddCopyOpcode(uint32_t addSize, uint32_t copySize, int mode);
  static int CopyAddOpcode(uint32_t copySize, int mode, uint32_t addSize);

 private:
  CodeTable();
  std::array<Entry, 256> entries_{};
};

}  // namespace vcdiff
