#pragma once
// Reading the members of the launcher's JSON (state files, service replies):
// a member that is missing or of another kind reads as absent, never as a
// crash or a guess.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

// The member of that name of an object; null for a missing member or a value that is no object.
inline const rapidjson::Value* JsonMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// A string value's text, NULs included; "" for a value that is no string.
inline std::string JsonString(const rapidjson::Value& value) {
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

// The text of a string member; "" when it is missing or no string.
inline std::string JsonTextMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = JsonMember(object, name);
  return value != nullptr ? JsonString(*value) : std::string();
}

// True only for a member that is the value true.
inline bool JsonIsTrue(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = JsonMember(object, name);
  return value != nullptr && value->IsTrue();
}

// An identifier as the state files write it: unsigned 64-bit, or a signed
// 64-bit value read back as its bits.
inline bool JsonHoldsUint64(const rapidjson::Value& value) { return value.IsUint64() || value.IsInt64(); }
inline uint64_t JsonUint64(const rapidjson::Value& value) {
  return value.IsUint64() ? value.GetUint64() : static_cast<uint64_t>(value.GetInt64());
}
