/*
 * Parses, reads and writes JSON on top of rapidjson. The three parse functions share ParseBounded,
 * which fills the document through a handler that limits nesting. The readers find a member by
 * name, convert it and return false when it is absent; text that cannot be stored is also noted in
 * the JsonReadStatus passed along, so a caller can tell damage from absence. The writers turn
 * identifiers into the decimal text that ParseDecimalU64 accepts.
 */
#include "core/JsonAccess.h"

#include <charconv>
#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace Rovanel {

void JsonReadStatus::MarkMalformed(std::string_view reason) {
  // The first reason is kept, so later problems do not hide where the trouble began.
  if (mMalformed) return;
  mMalformed = true;
  mReason.assign(reason.data(), reason.size());
}

bool ParseDecimalU64(std::string_view text, uint64_t& out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards the
  // limit, so "007" gives 7 but a longer padded text is refused.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can still overflow: 99999999999999999999 passes the length check and fails here.
  // Since the result went to a local, out keeps its old value.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// A linear search in which the first of duplicate names wins. A value that is not an object gives
// null, so callers need not check first. The result points into the document and must not outlive
// it.
const JsonValue* JsonFindMember(const JsonValue& object, std::string_view name) {
  if (!object.IsObject()) return nullptr;
  const auto begin = object.MemberBegin();
  const rapidjson::SizeType count = object.MemberCount();
  for (rapidjson::SizeType i = 0; i < count; ++i) {
    const auto& member = *(begin + i);
    // Comparing lengths first keeps memcmp within both names and stops a mere prefix from
    // matching.
    if (member.name.GetStringLength() == name.size() &&
        std::memcmp(member.name.GetString(), name.data(), name.size()) == 0) {
      return &member.value;
    }
  }
  return nullptr;
}

const JsonValue* JsonFindObject(const JsonValue& object, std::string_view name) {
  const JsonValue* value = JsonFindMember(object, name);
  return value != nullptr && value->IsObject() ? value : nullptr;
}

const JsonValue* JsonFindArray(const JsonValue& object, std::string_view name) {
  const JsonValue* value = JsonFindMember(object, name);
  return value != nullptr && value->IsArray() ? value : nullptr;
}

const JsonValue* JsonFindString(const JsonValue& object, std::string_view name) {
  const JsonValue* value = JsonFindMember(object, name);
  return value != nullptr && value->IsString() ? value : nullptr;
}

bool JsonToId(const JsonValue& value, uint64_t& out) {
  // Negative numbers, quoted numbers and numbers written with a fraction, such as 1.0, are
  // refused.
  if (!value.IsUint64()) return false;
  out = value.GetUint64();
  return true;
}

bool JsonToU32(const JsonValue& value, uint32_t& out) {
  if (value.IsUint64()) {
    // The low 32 bits are kept, so 4294967297 reads as 1.
    out = static_cast<uint32_t>(value.GetUint64());
    return true;
  }
  // Only negative integers get here, as the others already passed IsUint64. They wrap, so -1
  // becomes 4294967295.
  if (value.IsInt64()) {
    out = static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
    return true;
  }
  return false;
}

bool JsonToI32(const JsonValue& value, int32_t& out) {
  uint32_t low = 0;
  if (!JsonToU32(value, low)) return false;
  // Both -1 and 4294967295 come out as -1.
  out = static_cast<int32_t>(low);
  return true;
}

bool JsonIdText(const JsonValue& value, uint64_t& out) {
  return value.IsString() && ParseDecimalU64(JsonStringView(value), out);
}

bool JsonReadId(const JsonValue& object, std::string_view name, uint64_t& out) {
  const JsonValue* value = JsonFindMember(object, name);
  return value != nullptr && JsonToId(*value, out);
}

bool JsonReadU32(const JsonValue& object, std::string_view name, uint32_t& out) {
  const JsonValue* value = JsonFindMember(object, name);
  return value != nullptr && JsonToU32(*value, out);
}

bool JsonReadI32(const JsonValue& object, std::string_view name, int32_t& out) {
  const JsonValue* value = JsonFindMember(object, name);
  return value != nullptr && JsonToI32(*value, out);
}

bool JsonReadBool(const JsonValue& object, std::string_view name, bool& out) {
  const JsonValue* value = JsonFindMember(object, name);
  if (value == nullptr) return false;
  // A member that is present but not a JSON true, such as 1 or "true", sets out to false and still
  // counts as read.
  out = value->IsTrue();
  return true;
}

namespace {

// A text fits when it holds no NUL (a C string would end there) and leaves
// room for its terminator.
bool TextFits(const JsonValue& value, size_t size, std::string_view name, JsonReadStatus& status) {
  const size_t length = value.GetStringLength();
  // The parsed string is NUL-terminated, so a NUL inside it ends it early.
  if (std::strlen(value.GetString()) != length) {
    status.MarkMalformed(std::string("text of \"").append(name).append("\" holds a NUL byte"));
    return false;
  }
  // A field of 4 bytes takes "abc" but not "abcd".
  if (length + 1 > size) {
    status.MarkMalformed(std::string("text of \"").append(name).append("\" is longer than its field"));
    return false;
  }
  return true;
}

}  // namespace

bool JsonToText(const JsonValue* value, std::string_view name, char* out, size_t size, JsonReadStatus& status) {
  // A missing or non-string value returns false without marking the status; only text that fails
  // TextFits is malformed. In either case out is unchanged.
  if (value == nullptr || !value->IsString() || out == nullptr || size == 0) return false;
  if (!TextFits(*value, size, name, status)) return false;
  std::memcpy(out, value->GetString(), value->GetStringLength());
  out[value->GetStringLength()] = '\0';
  return true;
}

bool JsonReadText(const JsonValue& object, std::string_view name, char* out, size_t size, JsonReadStatus& status) {
  return JsonToText(JsonFindMember(object, name), name, out, size, status);
}

bool JsonReadText(const JsonValue& object, std::string_view name, std::string& out, JsonReadStatus& status) {
  const JsonValue* value = JsonFindString(object, name);
  if (value == nullptr) return false;
  // A std::string has no fixed field size, so only the NUL check can fail here.
  if (!TextFits(*value, SIZE_MAX, name, status)) return false;
  out.assign(value->GetString(), value->GetStringLength());
  return true;
}

// Unlike JsonIdText, a failure here marks the document malformed.
bool JsonNameId(const JsonValue& name, uint64_t& out, JsonReadStatus& status) {
  if (name.IsString() && ParseDecimalU64(JsonStringView(name), out)) return true;
  status.MarkMalformed("member name is not a decimal identifier");
  return false;
}

namespace {

// Forwards the parser's events to the document and refuses nesting deeper
// than any document of the library: a deep one is damage or an attack, and
// the recursive walks over a value (writing it back) must stay bounded.
class DepthBoundHandler {
 public:
  explicit DepthBoundHandler(JsonDocument& document) : mDocument(document) {}
  bool Null() { return mDocument.Null(); }
  bool Bool(bool b) { return mDocument.Bool(b); }
  bool Int(int i) { return mDocument.Int(i); }
  bool Uint(unsigned i) { return mDocument.Uint(i); }
  bool Int64(int64_t i) { return mDocument.Int64(i); }
  bool Uint64(uint64_t i) { return mDocument.Uint64(i); }
  bool Double(double d) { return mDocument.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return mDocument.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return mDocument.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return mDocument.Key(s, n, copy); }
  // Objects and arrays share one count, and the outermost container is level 1, so exactly
  // kMaxJsonDepth levels are accepted. Returning false makes the reader stop with an error, and
  // the document never sees the refused start.
  bool StartObject() { return ++mDepth <= kMaxJsonDepth && mDocument.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --mDepth;
    return mDocument.EndObject(count);
  }
  bool StartArray() { return ++mDepth <= kMaxJsonDepth && mDocument.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --mDepth;
    return mDocument.EndArray(count);
  }

 private:
  JsonDocument& mDocument;
  unsigned mDepth = 0;
};

// The handler refuses a level before the parser descends into it, so the
// parser's recursion stays within kMaxJsonDepth frames.
template <unsigned Flags = rapidjson::kParseDefaultFlags, typename Stream>
bool ParseBounded(Stream& stream, JsonDocument& document) {
  bool parsed = false;
  // Populate takes the finished root value only if this returns true. It returns the document and
  // not the outcome, so the result is carried out in parsed.
  auto generate = [&](JsonDocument& target) {
    DepthBoundHandler handler(target);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonHookAllocator> reader;
    parsed = !reader.Parse<Flags>(stream, handler).IsError();
    return parsed;
  };
  // After a failed parse the document is null and does not still hold an earlier one.
  document.SetNull();
  document.Populate(generate);
  return parsed;
}

}  // namespace

bool ParseJsonText(const char* text, size_t size, JsonDocument& document) {
  if (text == nullptr) return false;
  // The stream is bounded by size, so text needs no terminator.
  rapidjson::MemoryStream stream(text, size);
  return ParseBounded(stream, document);
}

bool ParseJsonTerminated(const char* text, size_t size, JsonDocument& document) {
  // The byte at text[size] is read, so the buffer must hold size + 1 bytes. After this check the
  // parser relies on the terminator and not on size.
  if (text == nullptr || text[size] != '\0') return false;
  rapidjson::StringStream stream(text);
  return ParseBounded(stream, document);
}

bool ParseJsonInPlace(char* text, size_t size, JsonDocument& document) {
  if (text == nullptr || text[size] != '\0') return false;
  // Strings are decoded inside the caller's buffer and the document points into it, so the text is
  // overwritten and must outlive the document.
  rapidjson::InsituStringStream stream(text);
  return ParseBounded<rapidjson::kParseInsituFlag>(stream, document);
}

// Null text is written as an empty string, so the key is still present.
void JsonWriteText(JsonWriter& writer, std::string_view key, const char* text) {
  JsonWriteText(writer, key, text != nullptr ? std::string_view(text) : std::string_view());
}

void JsonWriteText(JsonWriter& writer, std::string_view key, std::string_view text) {
  JsonWriteKey(writer, key);
  // An empty view may carry a null pointer, which the writer does not accept.
  writer.String(text.empty() ? "" : text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

namespace {

// The longest value has 20 digits, so 24 bytes are enough. The view points into the caller's
// buffer and has no terminator.
std::string_view Decimal(uint64_t value, char (&buffer)[24]) {
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace

// JsonNameId reads such a name back.
void JsonWriteIdKey(JsonWriter& writer, uint64_t value) {
  char buffer[24];
  JsonWriteKey(writer, Decimal(value, buffer));
}

// The number is written in quotes, so it is read back with JsonIdText; JsonToId refuses strings.
void JsonWriteIdString(JsonWriter& writer, uint64_t value) {
  char buffer[24];
  std::string_view text = Decimal(value, buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace Rovanel
