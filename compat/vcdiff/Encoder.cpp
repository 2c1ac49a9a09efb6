#include "vcdiff/Encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vcdiff/CodeTable.h"
#include "vcdiff/Varint.h"

namespace vcdiff {

namespace {

// Matches are found through blocks of this many bytes; any match of twice this
// length or more is found, shorter ones by luck.
constexpr size_t kBlock = 16;
constexpr uint64_t kRollMul = 0x100000001B3ULL;
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
constexpr size_t kMinRun = 8;
constexpr int kMinTableBits = 8;
constexpr int kMaxTableBits = 26;

constexpr uint64_t PowRoll() {
  uint64_t r = 1;
  for (size_t i = 1; i < kBlock; ++i) r *= kRollMul;
  return r;
}
constexpr uint64_t kRollOut = PowRoll();  // weight of the byte leaving the block

inline uint64_t HashBlock(const uint8_t* p) {
  uint64_t h = 0;
  for (size_t i = 0; i < kBlock; ++i) h = h * kRollMul + p[i];
  return h;
}
inline uint64_t Roll(uint64_t h, uint8_t out, uint8_t in) { return (h - out * kRollOut) * kRollMul + in; }
inline size_t Bucket(uint64_t h, int bits) { return static_cast<size_t>((h * kMix) >> (64 - bits)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the common prefix of a and b, at most max.
inline size_t MatchForward(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  while (n + 8 <= max) {
    uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x) {
      if constexpr (std::endian::native == std::endian::little) return n + (std::countr_zero(x) >> 3);
      else return n + (std::countl_zero(x) >> 3);
    }
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Length of the common suffix of the bytes before a and b, at most max.
inline size_t MatchBackward(const uint8_t* a, const uint8_t* b, size_t max) {
  size_t n = 0;
  while (n < max && a[-1 - static_cast<ptrdiff_t>(n)] == b[-1 - static_cast<ptrdiff_t>(n)]) ++n;
  return n;
}

int TableBits(uint64_t blocks) {
  int bits = kMinTableBits;
  while (bits < kMaxTableBits && (uint64_t{1} << bits) < blocks) ++bits;
  return bits;
}

}  // namespace

Encoder::Encoder() : Encoder(Options{}) {}
Encoder::Encoder(Options options) : options_(options) {}

bool Encoder::Fail(std::string message) {
  error_ = std::move(message);
  started_ = false;
  return false;
}

bool Encoder::Emit(const std::string& bytes) {
  if (bytes.empty() || sink_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return true;
  return Fail("the delta could not be written");
}

bool Encoder::Start(const uint8_t* dictionary, size_t size, Sink sink) {
  error_.clear();
  started_ = false;
  wroteWindow_ = false;
  buffer_.clear();
  if (!sink) return Fail("no output");
  if (options_.windowSize == 0 || options_.windowSize > (uint64_t{1} << 31)) return Fail("bad window size");
  if (size >= UINT32_MAX) return Fail("dictionary too large");
  dict_ = size ? dictionary : nullptr;
  dictSize_ = dict_ ? size : 0;
  sink_ = std::move(sink);

  dictTable_.clear();
  dictBits_ = 0;
  if (dictSize_ >= kBlock) {
    uint64_t blocks = dictSize_ / kBlock;
    dictBits_ = TableBits(blocks);
    dictTable_.assign(size_t{1} << dictBits_, 0);
    // Later blocks win a shared bucket; a table entry is only a hint, checked on use.
    for (uint64_t b = 0; b < blocks; ++b)
      dictTable_[Bucket(HashBlock(dict_ + b * kBlock), dictBits_)] = static_cast<uint32_t>(b * kBlock + 1);
  }
  started_ = true;
  header_.assign(reinterpret_cast<const char*>(kMagic), 3);
  header_.push_back(static_cast<char>(kVersion));
  header_.push_back(0);  // Hdr_Indicator: nothing follows
  return Emit(header_);
}

bool Encoder::Feed(const uint8_t* data, size_t size) {
  if (!started_) return error_.empty() ? Fail("encoder not started") : false;
  const size_t window = static_cast<size_t>(options_.windowSize);
  while (size > 0) {
    if (buffer_.empty() && size >= window) {
      if (!EncodeWindow(data, window)) return false;
      data += window;
      size -= window;
      continue;
    }
    size_t take = std::min(size, window - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    size -= take;
    if (buffer_.size() == window) {
      if (!EncodeWindow(buffer_.data(), buffer_.size())) return false;
      buffer_.clear();
    }
  }
  return true;
}

bool Encoder::Finish() {
  if (!started_) return error_.empty() ? Fail("encoder not started") : false;
  // An empty target still gets one (empty) window, as other encoders write it.
  if (!buffer_.empty() || !wroteWindow_) {
    if (!EncodeWindow(buffer_.data(), buffer_.size())) return false;
    buffer_.clear();
  }
  started_ = false;
  return true;
}

void Encoder::EmitAdd(const uint8_t* p, size_t n) {
  data_.append(reinterpret_cast<const char*>(p), n);
  if (n == 1 && last_ == Last::Copy4) {
    inst_.back() = static_cast<char>(CodeTable::CopyAddOpcode(4, lastMode_, 1));
    last_ = Last::None;
    return;
  }
  bool implicit = false;
  inst_.push_back(static_cast<char>(CodeTable::SingleOpcode(InstType::Add, static_cast<uint32_t>(n), 0, implicit)));
  if (!implicit) AppendVarint(inst_, n);
  last_ = n <= 4 ? Last::SmallAdd : Last::None;
  lastSize_ = static_cast<uint32_t>(n);
}

void Encoder::EmitRun(uint8_t byte, size_t n) {
  data_.push_back(static_cast<char>(byte));
  inst_.push_back(0);
  AppendVarint(inst_, n);
  last_ = Last::None;
}

void Encoder::EmitLiteral(const uint8_t* p, size_t n) {
  if (n) EmitAdd(p, n);
}

int Encoder::EncodeAddress(uint64_t address, uint64_t here) {
  size_t sameIndex = static_cast<size_t>(address % AddressCache::kSameSize);
  if (cache_.Same(static_cast<int>(sameIndex)) == address) {
    addr_.push_back(static_cast<char>(sameIndex & 0xFF));
    cache_.Update(address);
    return AddressCache::kFirstSame + static_cast<int>(sameIndex >> 8);
  }
  int mode = AddressCache::kSelf;
  uint64_t value = address;
  size_t best = VarintSize(address);
  if (VarintSize(here - address) < best) {
    mode = AddressCache::kHere;
    value = here - address;
    best = VarintSize(value);
  }
  for (int i = 0; i < CodeTable::kNearSlots; ++i) {
    uint64_t n = cache_.Near(i);
    if (address >= n && VarintSize(address - n) < best) {
      mode = AddressCache::kFirstNear + i;
      value = address - n;
      best = VarintSize(value);
    }
  }
  AppendVarint(addr_, value);
  cache_.Update(address);
  return mode;
}

void Encoder::EmitCopy(uint64_t address, uint64_t here, size_t n) {
  int mode = EncodeAddress(address, here);
  if (last_ == Last::SmallAdd) {
    int op = CodeTable::AddCopyOpcode(lastSize_, static_cast<uint32_t>(n), mode);
    if (op >= 0) {
      inst_.back() = static_cast<char>(op);
      last_ = Last::None;
      return;
    }
  }
  bool implicit = false;
  inst_.push_back(static_cast<char>(CodeTable::SingleOpcode(InstType::Copy, static_cast<uint32_t>(n), mode, implicit)));
  if (!implicit) AppendVarint(inst_, n);
  last_ = n == 4 ? Last::Copy4 : Last::None;
  lastMode_ = mode;
}

bool Encoder::EncodeWindow(const uint8_t* t, size_t size) {
  data_.clear();
  inst_.clear();
  addr_.clear();
  cache_.Reset();
  last_ = Last::None;

  const uint8_t* dict = dict_;
  const uint64_t n = dictSize_;
  int tBits = 0;
  if (size >= kBlock) {
    tBits = TableBits(size / kBlock);
    if (targetTable_.size() < (size_t{1} << tBits)) targetTable_.resize(size_t{1} << tBits);
    std::fill_n(targetTable_.begin(), size_t{1} << tBits, 0u);
  }

  size_t p = 0;
  size_t lit = 0;
  uint64_t h = size >= kBlock ? HashBlock(t) : 0;
  while (p + kBlock <= size) {
    size_t bestLen = 0, bestBack = 0;
    uint64_t bestAddr = 0;
    if (dictBits_) {
      uint32_t e = dictTable_[Bucket(h, dictBits_)];
      if (e) {
        size_t c = e - 1;
        size_t fwd = MatchForward(dict + c, t + p, std::min<uint64_t>(n - c, size - p));
        if (fwd >= kBlock) {
          size_t back = MatchBackward(dict + c, t + p, std::min(c, p - lit));
          bestLen = fwd + back;
          bestBack = back;
          bestAddr = c - back;
        }
      }
    }
    size_t bucket = Bucket(h, tBits);
    uint32_t e = targetTable_[bucket];
    if (e) {
      size_t q = e - 1;
      size_t fwd = MatchForward(t + q, t + p, size - p);
      if (fwd >= kBlock) {
        size_t back = MatchBackward(t + q, t + p, std::min(q, p - lit));
        if (fwd + back > bestLen) {
          bestLen = fwd + back;
          bestBack = back;
          bestAddr = n + q - back;
        }
      }
    }
    if (bestLen) {
      size_t start = p - bestBack;
      EmitLiteral(t + lit, start - lit);
      EmitCopy(bestAddr, n + start, bestLen);
      p = start + bestLen;
      lit = p;
      if (p + kBlock <= size) h = HashBlock(t + p);
      continue;
    }
    if (p + kMinRun <= size && Load64(t + p) == t[p] * 0x0101010101010101ULL) {
      size_t run = kMinRun;
      while (p + run < size && t[p + run] == t[p]) ++run;
      EmitLiteral(t + lit, p - lit);
      EmitRun(t[p], run);
      p += run;
      lit = p;
      if (p + kBlock <= size) h = HashBlock(t + p);
      continue;
    }
    if (p % kBlock == 0) targetTable_[bucket] = static_cast<uint32_t>(p + 1);
    if (p + kBlock < size) h = Roll(h, t[p], t[p + kBlock]);
    ++p;
  }
  EmitLiteral(t + lit, size - lit);

  header_.clear();
  header_.push_back(static_cast<char>(n ? kWinSource : 0));
  if (n) {
    AppendVarint(header_, n);
    AppendVarint(header_, 0);
  }
  std::string lengths;
  AppendVarint(lengths, size);
  lengths.push_back(0);  // Delta_Indicator: no section compressed
  AppendVarint(lengths, data_.size());
  AppendVarint(lengths, inst_.size());
  AppendVarint(lengths, addr_.size());
  AppendVarint(header_, lengths.size() + data_.size() + inst_.size() + addr_.size());
  header_ += lengths;
  wroteWindow_ = true;
  return Emit(header_) && Emit(data_) && Emit(inst_) && Emit(addr_);
}

bool Encoder::EncodeAll(const uint8_t* dictionary, size_t dictSize, const uint8_t* target, size_t targetSize,
                        std::string& out, Options options) {
  Encoder e(options);
  auto sink = [&out](const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  };
  return e.Start(dictionary, dictSize, sink) && e.Feed(target, targetSize) && e.Finish();
}

}  // namespace vcdiff
