/*
 * Builds the 256-entry table that the decoder indexes by opcode, and computes the same opcodes by
 * arithmetic for the encoder. The constructor's loop order fixes each number, so the bases and
 * formulas below must change together with it.
 */
#include "vcdiff/CodeTable.h"

namespace vcdiff {

namespace {
// First opcodes of the paired groups: singles fill 0 to 162, then come 72 ADD+COPY pairs, 12 more
// for the same modes, and 9 COPY+ADD pairs.
constexpr int kAddCopyBase = 163;
constexpr int kAddCopySameBase = 235;
constexpr int kCopyAddBase = 247;
}  // namespace

CodeTable::CodeTable() {
  int i = 0;
  auto single = [&](InstType t, uint8_t size, uint8_t mode) {
    entries_[i++] = Entry{{t, size, mode}, {InstType::Noop, 0, 0}};
  };
  single(InstType::Run, 0, 0);
  for (int s = 0; s <= 17; ++s) single(InstType::Add, static_cast<uint8_t>(s), 0);
  for (int m = 0; m < kModes; ++m) {
    single(InstType::Copy, 0, static_cast<uint8_t>(m));
    for (int s = 4; s <= 18; ++s) single(InstType::Copy, static_cast<uint8_t>(s), static_cast<uint8_t>(m));
  }
  for (int m = 0; m <= 5; ++m)
    for (int a = 1; a <= 4; ++a)
      for (int c = 4; c <= 6; ++c)
        entries_[i++] = Entry{{InstType::Add, static_cast<uint8_t>(a), 0},
                              {InstType::Copy, static_cast<uint8_t>(c), static_cast<uint8_t>(m)}};
  for (int m = 6; m < kModes; ++m)
    for (int a = 1; a <= 4; ++a)
      entries_[i++] = Entry{{InstType::Add, static_cast<uint8_t>(a), 0}, {InstType::Copy, 4, static_cast<uint8_t>(m)}};
  for (int m = 0; m < kModes; ++m)
    entries_[i++] = Entry{{InstType::Copy, 4, static_cast<uint8_t>(m)}, {InstType::Add, 1, 0}};
}

const CodeTable& CodeTable::Default() {
  static const CodeTable table;
  return table;
}

int CodeTable::SingleOpcode(InstType type, uint32_t size, int mode, bool& sizeImplicit) {
  sizeImplicit = false;
  switch (type) {
    case InstType::Run:
      return 0;
    case InstType::Add:
      if (size >= 1 && size <= 17) {
        sizeImplicit = true;
        return 1 + static_cast<int>(size);
      }
      return 1;
    case InstType::Copy:
      if (size >= 4 && size <= 18) {
        sizeImplicit = true;
        // Each mode takes 16 opcodes, the first with an explicit size. Mode 1 with size 4 gives 19
        // + 16 + 1 = 36.
        return 19 + mode * 16 + static_cast<int>(size) - 3;
      }
      return 19 + mode * 16;
    case InstType::Noop:
      break;
  }
  return -1;
}

int CodeTable::AddCopyOpcode(uint32_t addSize, uint32_t copySize, int mode) {
  if (addSize < 1 || addSize > 4) return -1;
  if (mode <= 5) {
    if (copySize < 4 || copySize > 6) return -1;
    // Add size 2, copy size 5 and mode 1 give 163 + 12 + 3 + 1 = 179.
    return kAddCopyBase + mode * 12 + static_cast<int>(addSize - 1) * 3 + static_cast<int>(copySize - 4);
  }
  if (copySize != 4) return -1;
  return kAddCopySameBase + (mode - 6) * 4 + static_cast<int>(addSize - 1);
}

int CodeTable::CopyAddOpcode(uint32_t copySize, int mode, uint32_t addSize) {
  if (copySize != 4 || addSize != 1) return -1;
  return kCopyAddBase + mode;
}

}  // namespace vcdiff
