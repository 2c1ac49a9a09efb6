/*
 * Reads JSON text into Value trees and writes such trees back as text. Reading is a recursive
 * descent over one forward-moving position, with limits on bytes, depth and number of values; the
 * first failure is recorded and every level above it gives up. Writing recurses through
 * AppendValue, where a flag decides whether dictionary members without a JSON value are dropped or
 * written as null. Both directions use the same UTF-8 check, but malformed bytes make reading fail
 * while writing replaces them. Written strings also escape what would upset a script that embeds
 * them.
 */
#include "browser/Json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "os/TextFile.h"

namespace compat::browser {

namespace {

// Recursion follows the nesting; this keeps a caller's generous depth limit
// from turning into a stack overflow.
constexpr size_t kDepthCeiling = 1000;

// Length of the UTF-8 sequence starting at s[i] when it is well formed
// (shortest form, no surrogates, at most U+10FFFF), else 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  // Bounds for the second byte alone; later bytes may be anything from 80 to BF. Four lead bytes
  // narrow them, which is where overlong forms, surrogates and values past the Unicode range are
  // caught.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would be U+007F,
  // which fits in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // E0 9F BF would be U+07FF, which has a two-byte form.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Whether a number that from_chars found out of range is tiny rather than huge:
// its decimal exponent (position of the first significant digit plus the
// written exponent) is negative.
bool BelowOne(const char* first, const char* last) {
  const char* p = first;
  if (*p == '-') ++p;
  int64_t magnitude = 0;  // position of the first non-zero digit, 0 = units
  bool seen = false;
  int64_t intDigits = 0;
  for (; p < last && *p >= '0' && *p <= '9'; ++p) {
    if (seen || *p != '0') {
      seen = true;
      ++intDigits;
    }
  }
  if (seen) {
    // The first significant digit sits at the front of the counted digits: "123e-400" has three,
    // so magnitude is 2 and the sum is -398, which means tiny.
    magnitude = intDigits - 1;
  } else if (p < last && *p == '.') {
    ++p;
    int64_t zeros = 0;
    while (p < last && *p == '0') {
      ++zeros;
      ++p;
    }
    // In "0.001e400" two zeros follow the point, so magnitude is -3 and the sum is 397, which
    // means huge.
    magnitude = -(zeros + 1);
  }
  while (p < last && *p != 'e' && *p != 'E') ++p;
  int64_t exponent = 0;
  if (p < last) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    for (; p < last; ++p) {
      // Once past a billion the exponent stops growing but its digits are still consumed, so a
      // very long exponent cannot overflow and keeps its sign and rough size.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

// Serves one Run. It keeps only a view of the text, which must outlive it. On success each Parse
// function leaves pos_ just past what it read; on failure it returns false with error_ set.
class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits)
      : s_(text), maxDepth_(std::min(limits.maxDepth, kDepthCeiling)), maxValues_(limits.maxValues) {}

  JsonParseResult Run() {
    JsonParseResult result;
    SkipSpace();
    Value v;
    if (ParseValue(v, 0)) {
      SkipSpace();
      if (pos_ != s_.size()) Fail("unexpected text after the value");
    }
    // Judged by error_ rather than by ParseValue's result, so that trailing text after a good
    // value, as in "1 2", fails as well.
    if (!error_.empty()) {
      result.error = error_ + " at offset " + std::to_string(errorAt_);
      result.offset = errorAt_;
      return result;
    }
    result.ok = true;
    result.value = std::move(v);
    return result;
  }

 private:
  bool Fail(const std::string& what) { return FailAt(what, pos_); }
  // Only the first error is kept, so the offset names the innermost cause even if a caller fails
  // again on the way out. It returns false so that callers can return it directly.
  bool FailAt(const std::string& what, size_t at) {
    if (error_.empty()) {
      error_ = what;
      errorAt_ = at;
    }
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // substr is cut short at the end of the text, so "tru" simply compares unequal. Only the word
    // itself is checked; in "truex" the x is left for the caller to reject.
    if (s_.substr(pos_, word.size()) != word) return Fail("unexpected character");
    pos_ += word.size();
    return true;
  }

  bool CountValue() {
    // Containers count as well as their items, but keys do not: [1,2] is three values.
    if (++values_ > maxValues_) return Fail("more than " + std::to_string(maxValues_) + " values");
    return true;
  }

  bool ParseValue(Value& out, size_t depth) {
    if (!CountValue()) return false;
    if (pos_ >= s_.size()) return Fail("unexpected end of text");
    switch (s_[pos_]) {
      // The top value has depth 0, so the outermost container is level 1. With maxDepth 1, [1] is
      // accepted and [[1]] is not.
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = Value();
        return true;
      default: return ParseNumber(out);
    }
  }

  bool ParseArray(Value& out, size_t depth) {
    if (depth > maxDepth_) return Fail("nesting deeper than " + std::to_string(maxDepth_) + " levels");
    ++pos_;  // '['
    ListValue list;
    SkipSpace();
    // The empty list is handled before the loop, so inside it a value must follow each comma and
    // "[1,]" fails at the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(list));
      return true;
    }
    for (;;) {
      SkipSpace();
      Value item;
      if (!ParseValue(item, depth)) return false;
      if (!list.Append(std::move(item))) return Fail("list too long");
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unterminated list");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(list));
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool ParseObject(Value& out, size_t depth) {
    if (depth > maxDepth_) return Fail("nesting deeper than " + std::to_string(maxDepth_) + " levels");
    ++pos_;  // '{'
    DictionaryValue dict;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(dict));
      return true;
    }
    for (;;) {
      SkipSpace();
      // Also reached after a comma, which is why {"a":1,} is refused.
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a key in double quotes");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      SkipSpace();
      Value item;
      if (!ParseValue(item, depth)) return false;
      // A repeated key is not a parse error; each occurrence is handed to Set in text order.
      dict.Set(key, std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unterminated dictionary");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = Value(std::move(dict));
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + static_cast<size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return Fail("bad hex digit in \\u escape");
    }
    // Moves only after four good digits, so an error is reported at the first digit of the group.
    pos_ += 4;
    out = v;
    return true;
  }

  // Expects pos_ on the opening quote and appends to out without clearing it.
  bool ParseString(std::string& out) {
    const size_t start = pos_;
    ++pos_;  // opening quote
    for (;;) {
      // Copy the plain run in one go; base64 frames are megabytes of it.
      size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      // The offset given is the opening quote, which is more use than the end of the text.
      if (pos_ >= s_.size()) return FailAt("unterminated string", start);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in string");
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(s_, pos_);
        if (n == 0) return Fail("invalid UTF-8 in string");
        out.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Backslash.
      if (++pos_ >= s_.size()) return FailAt("unterminated string", start);
      // pos_ is now past the escape letter, which is why an invalid escape is reported at pos_ -
      // 2, the backslash.
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!Hex4(low)) return false;
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; what follows is read normally
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          compat::AppendUtf8(cp, out);
          break;
        }
        default: return FailAt("invalid escape", pos_ - 2);
      }
    }
  }

  bool ParseNumber(Value& out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return FailAt("unexpected character", start);
    // A leading zero ends the integer part, so in "01" the 1 is left over and the caller refuses
    // it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool whole = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      whole = false;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return Fail("digit expected after '.'");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      whole = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return Fail("digit expected in exponent");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // "-2147483648" is 11 characters and leading zeros are already ruled out, so anything longer
    // cannot be an int32. 2147483648 passes this test, fails the range check below and becomes a
    // double, as does "1.0", which is not whole.
    if (whole && pos_ - start <= 11) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last && v >= INT32_MIN && v <= INT32_MAX) {
        out = Value(static_cast<int32_t>(v));
        return true;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // On this error from_chars leaves d unchanged and does not say which end of the range was
    // missed. "1e-400" becomes 0.0, "-1e-400" becomes -0.0, and "1e400" fails.
    if (ec == std::errc::result_out_of_range) {
      // Too small to tell from zero reads as zero; too large is refused.
      if (!BelowOne(first, last)) return FailAt("number out of range", start);
      d = (*first == '-') ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return FailAt("bad number", start);
    }
    out = Value(d);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t maxDepth_;
  size_t maxValues_;
  size_t values_ = 0;
  std::string error_;
  size_t errorAt_ = 0;
};

void AppendDouble(double d, std::string& out) {
  // JSON has no form for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars writes the shortest text that reads back as the same
  // double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), d);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view text(buf, static_cast<size_t>(p - buf));
  out += text;
  // Keeps the type across a round trip: 5.0 is written by to_chars as "5", which ParseNumber would
  // read as an Int, so it becomes "5.0". Text such as "1e+30" already reads as a double.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void AppendEscaped(std::string_view s, char quote, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // The plain run stops only at the quote in use; the other kind of quote passes through
      // unescaped. '<' is included so that "</script>" never appears literally in the output.
      if (c < 0x20 || c >= 0x80 || c == '\\' || c == '<' || c == static_cast<unsigned char>(quote)) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += kReplacement;
        // Moves on by one byte, so each bad byte gives its own replacement: a text ending in the
        // cut sequence E2 82 yields two.
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 are allowed raw in JSON but ended a line inside JavaScript string
        // literals before ES2019.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(quote);
        } else {  // other control characters and '<'
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
    }
    ++i;
  }
  out.push_back(quote);
}

}  // namespace

JsonParseResult ParseJson(std::string_view text, const JsonLimits& limits) {
  // Checked before the parser looks at the text, so an oversized text costs nothing beyond the
  // message.
  if (text.size() > limits.maxBytes) {
    JsonParseResult r;
    r.error = "text of " + std::to_string(text.size()) + " bytes is above the limit of " +
              std::to_string(limits.maxBytes);
    return r;
  }
  return Parser(text, limits).Run();
}

namespace {

// Declared ahead because lists and dictionaries write their items through it and it calls both of
// them in turn.
void AppendValue(const Value& value, bool omitNullMembers, std::string& out);

void AppendList(const ListValue& list, bool omitNullMembers, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Value& item : list) {
    if (!first) out.push_back(',');
    first = false;
    // List items are not dropped even when the flag is set, since that would shift the positions
    // of those after them. The flag is only passed down for dictionaries nested inside.
    AppendValue(item, omitNullMembers, out);
  }
  out.push_back(']');
}

void AppendDictionary(const DictionaryValue& dict, bool omitNullMembers, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : dict.Entries()) {
    // With the flag set, {"a":null,"b":1} becomes {"b":1}. The skip comes before first is cleared,
    // so a dropped leading member leaves no stray comma. Binary counts as null because it would be
    // written as null anyway.
    if (omitNullMembers && (item.GetType() == EValueType::Null || item.GetType() == EValueType::Binary)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendEscaped(key, '"', out);
    out.push_back(':');
    AppendValue(item, omitNullMembers, out);
  }
  out.push_back('}');
}

void AppendValue(const Value& value, bool omitNullMembers, std::string& out) {
  switch (value.GetType()) {
    case EValueType::Invalid:
    case EValueType::Null:
    case EValueType::Binary: out += "null"; return;
    case EValueType::Bool: out += value.GetBool() ? "true" : "false"; return;
    case EValueType::Int: {
      // An int32 needs at most 11 characters with its sign, so to_chars cannot run out of room and
      // its error code is ignored.
      char buf[16];
      auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), value.GetInt());
      (void)ec;
      out.append(buf, static_cast<size_t>(p - buf));
      return;
    }
    case EValueType::Double: AppendDouble(value.GetDouble(), out); return;
    case EValueType::String: AppendEscaped(value.GetString(), '"', out); return;
    case EValueType::List: AppendList(*value.GetList(), omitNullMembers, out); return;
    case EValueType::Dictionary: AppendDictionary(*value.GetDictionary(), omitNullMembers, out); return;
  }
}

}  // namespace

void AppendJson(const Value& value, std::string& out) { AppendValue(value, false, out); }
void AppendJson(const ListValue& list, std::string& out) { AppendList(list, false, out); }
void AppendJson(const DictionaryValue& dict, std::string& out) { AppendDictionary(dict, false, out); }
// Writes the items from index from onwards, leaving out null members of dictionaries but keeping
// null items. For ["a",null,{"b":null}] and from 1 the result is [null,{}]; a from at or past the
// end gives [].
void AppendPageReplyJson(const ListValue& list, std::string& out, size_t from) {
  out.push_back('[');
  for (size_t i = from; i < list.GetSize(); ++i) {
    if (i != from) out.push_back(',');
    AppendValue(*list.Get(i), true, out);
  }
  out.push_back(']');
}

std::string WriteJson(const Value& value) {
  std::string out;
  AppendJson(value, out);
  return out;
}

void AppendJsString(std::string_view text, char quote, std::string& out) {
  // Any quote other than the single one falls back to the double quote, so the text is delimited
  // by one of these two.
  AppendEscaped(text, quote == '\'' ? '\'' : '"', out);
}

std::string QuoteJsString(std::string_view text, char quote) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  AppendJsString(text, quote, out);
  return out;
}

}  // namespace compat::browser
