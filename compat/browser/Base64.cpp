/*
 * Turns bytes into padded base64 text and back. Both directions rest on one alphabet: encoding
 * indexes it with 6-bit values, and decoding looks characters up in a reverse table made from it
 * at compile time. Decoding takes the text in groups of four and accepts padding only at the end
 * of the last group.
 */
#include "browser/Base64.h"

#include <array>

namespace compat::browser {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its value 0 to 63, or to -1 if it is not in the alphabet. The unsigned cast
// keeps the index from being negative where char is signed.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();
}  // namespace

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The bytes of "Man" split into 19, 22, 5 and 46, which reads "TWFu".
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left over fills two characters, the second padded with zero bits: "M" gives "TQ==".
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Empty text succeeds with no bytes. After a failure, out may hold the groups decoded before it,
// so only a true result makes it usable.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  // Only the last two characters count as padding; an equals sign elsewhere finds -1 in the table
  // and fails.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int8_t a = kTable[static_cast<unsigned char>(text[i])];
    int8_t b = kTable[static_cast<unsigned char>(text[i + 1])];
    int8_t c = (last && padding == 2) ? 0 : kTable[static_cast<unsigned char>(text[i + 2])];
    int8_t d = (last && padding >= 1) ? 0 : kTable[static_cast<unsigned char>(text[i + 3])];
    // A single -1 sets the sign bit of the combined value, so one test covers all four.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out.push_back(static_cast<uint8_t>(v >> 16));
    // Padding stands for bytes that were never there: "TQ==" yields one byte, and a single equals
    // sign yields two.
    if (!(last && padding == 2)) out.push_back(static_cast<uint8_t>(v >> 8));
    if (!(last && padding >= 1)) out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace compat::browser
