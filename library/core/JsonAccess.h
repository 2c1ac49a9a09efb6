#pragma once
// Type-tested access to JSON members, shared by every reader of the library.
// A member of the wrong type counts as absent; identifiers written as text or
// as member names pass one checked decimal parser; a text that does not fit
// the field it fills makes the document malformed instead of being cut short
// (a cut path or digest would name something else).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/JsonBuffer.h"

namespace Rovanel {

// Output of the library's writers, allocated through the hooks like the documents.
typedef rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonHookAllocator> JsonStringBuffer;
typedef rapidjson::Writer<JsonStringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonHookAllocator> JsonWriter;

// Kept by a reader for one document: set by the first malformed value, after
// which the reader stops in an orderly way.
class JsonReadStatus {
 public:
  bool Malformed() const { return mMalformed; }
  const std::string& Reason() const { return mReason; }
  // Only the first reason is kept.
  void MarkMalformed(std::string_view reason);

 private:
  bool mMalformed = false;
  std::string mReason;
};

// An unsigned decimal number of 1 to 20 digits and nothing else, within 64 bits.
bool ParseDecimalU64(std::string_view text, uint64_t& out);

// The member's value, or null when the value is not an object or lacks the member.
const JsonValue* JsonFindMember(const JsonValue& object, std::string_view name);
// The same, null also when the member is not of the named type.
const JsonValue* JsonFindObject(const JsonValue& object, std::string_view name);
const JsonValue* JsonFindArray(const JsonValue& object, std::string_view name);
const JsonValue* JsonFindString(const JsonValue& object, std::string_view name);
inline bool JsonHasMember(const JsonValue& object, std::string_view name) {
  return JsonFindMember(object, name) != nullptr;
}

// Values. Each returns false, leaving out as it was, when the value is not of
// the type: an id is an unsigned 64-bit integer; u32 and i32 take the low 32
// bits of any integer (negative ones included); a bool is true only for the
// JSON value true (any present value sets it).
bool JsonToId(const JsonValue& value, uint64_t& out);
bool JsonToU32(const JsonValue& value, uint32_t& out);
bool JsonToI32(const JsonValue& value, int32_t& out);
// A string holding a decimal number.
bool JsonIdText(const JsonValue& value, uint64_t& out);
inline std::string_view JsonStringView(const JsonValue& value) {
  return std::string_view(value.GetString(), value.GetStringLength());
}

// A string value copied with its NUL into out[size]; the rules of JsonReadText
// below, with name only naming the value in the status's reason.
bool JsonToText(const JsonValue* value, std::string_view name, char* out, size_t size, JsonReadStatus& status);

// Several members found in one walk over the object: out[i] is the first
// member named keys[i], or null. Members that come in the order of keys cost
// one comparison each, so hot readers list their keys in writing order.
template <size_t N>
void JsonCollect(const JsonValue& object, const std::array<std::string_view, N>& keys,
                 std::array<const JsonValue*, N>& out) {
  out.fill(nullptr);
  if (!object.IsObject()) return;
  size_t expect = 0;
  const auto begin = object.MemberBegin();
  const rapidjson::SizeType count = object.MemberCount();
  for (rapidjson::SizeType m = 0; m < count; ++m) {
    const auto& member = *(begin + m);
    const std::string_view name(member.name.GetString(), member.name.GetStringLength());
    for (size_t k = 0; k < N; ++k) {
      const size_t at = (expect + k) % N;
      if (out[at] == nullptr && keys[at] == name) {
        out[at] = &member.value;
        expect = at + 1;
        break;
      }
    }
  }
}

// Members, with the same rules; false when absent.
bool JsonReadId(const JsonValue& object, std::string_view name, uint64_t& out);
bool JsonReadU32(const JsonValue& object, std::string_view name, uint32_t& out);
bool JsonReadI32(const JsonValue& object, std::string_view name, int32_t& out);
bool JsonReadBool(const JsonValue& object, std::string_view name, bool& out);

// A string member copied with its NUL into out[size]. Absent or not a string:
// false, out untouched. Longer than size - 1 bytes or holding a NUL byte: the
// status is marked malformed, out untouched, false.
bool JsonReadText(const JsonValue& object, std::string_view name, char* out, size_t size, JsonReadStatus& status);
template <size_t N>
bool JsonReadText(const JsonValue& object, std::string_view name, char (&out)[N], JsonReadStatus& status) {
  return JsonReadText(object, name, out, N, status);
}
// The same into an owned text, without a length bound of its own (the
// document already has one).
bool JsonReadText(const JsonValue& object, std::string_view name, std::string& out, JsonReadStatus& status);

// A member name that must be an identifier; false (and malformed) when it is not.
bool JsonNameId(const JsonValue& name, uint64_t& out, JsonReadStatus& status);

// Walks by position: RapidJSON's iterator comparisons are ambiguous in C++20.
template <typename F>
void JsonForEachMember(const JsonValue& object, F&& visit) {
  if (!object.IsObject()) return;
  const auto begin = object.MemberBegin();
  const rapidjson::SizeType count = object.MemberCount();
  for (rapidjson::SizeType i = 0; i < count; ++i) {
    const auto& member = *(begin + i);
    if (!visit(member.name, member.value)) return;
  }
}

template <typename F>
void JsonForEachElement(const JsonValue& array, F&& visit) {
  if (!array.IsArray()) return;
  const rapidjson::SizeType count = array.Size();
  for (rapidjson::SizeType i = 0; i < count; ++i) {
    if (!visit(array[i])) return;
  }
}

// Deepest nesting of arrays and objects that the parsers accept.
constexpr unsigned kMaxJsonDepth = 64;

// Parses exactly size bytes (a trailing NUL is allowed), never reading past
// them, nested at most kMaxJsonDepth deep. False on a parse error; the
// document is then null.
bool ParseJsonText(const char* text, size_t size, JsonDocument& document);
// The same for a text whose byte text[size] is a NUL the caller put there (a
// buffer one byte longer than its content): the parse stops at that NUL at
// the latest, and runs faster than the counted form.
bool ParseJsonTerminated(const char* text, size_t size, JsonDocument& document);
// The same in place: the document's strings are the buffer's own bytes (the
// parse rewrites them), so the buffer must outlive the document. The fastest
// form, for buffers the reader owns.
bool ParseJsonInPlace(char* text, size_t size, JsonDocument& document);

// Writer helpers: a key and its value.
inline void JsonWriteKey(JsonWriter& writer, std::string_view key) {
  writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}
// A null text is written as the empty string.
void JsonWriteText(JsonWriter& writer, std::string_view key, const char* text);
void JsonWriteText(JsonWriter& writer, std::string_view key, std::string_view text);
// Fixed arrays are written up to their NUL, never beyond the array.
template <size_t N>
void JsonWriteField(JsonWriter& writer, std::string_view key, const char (&text)[N]) {
  JsonWriteText(writer, key, std::string_view(text, strnlen(text, N)));
}
inline void JsonWriteId(JsonWriter& writer, std::string_view key, uint64_t value) {
  JsonWriteKey(writer, key);
  writer.Uint64(value);
}
inline void JsonWriteI32(JsonWriter& writer, std::string_view key, int32_t value) {
  JsonWriteKey(writer, key);
  writer.Int(value);
}
inline void JsonWriteU32(JsonWriter& writer, std::string_view key, uint32_t value) {
  JsonWriteKey(writer, key);
  writer.Uint(value);
}
inline void JsonWriteBool(JsonWriter& writer, std::string_view key, bool value) {
  JsonWriteKey(writer, key);
  writer.Bool(value);
}
// An identifier as a member name or a text value: decimal, no sign or leading zeros.
void JsonWriteIdKey(JsonWriter& writer, uint64_t value);
void JsonWriteIdString(JsonWriter& writer, uint64_t value);

}  // namespace Rovanel
