#pragma once
// JSON text to values and back, and string literals for scripts.
//
// The writer's output is safe to place inside a script (and so inside an HTML
// <script> element): besides what JSON needs it escapes U+2028 and U+2029,
// which end a line in older JavaScript, and '<', so that "</script>" or "<!--"
// can never appear in it. Bytes that are not UTF-8 become U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

#include "browser/Value.h"

namespace compat::browser {

struct JsonLimits {
  size_t maxBytes = size_t{16} << 20;  // length of the whole text
  size_t maxDepth = 64;                // nested lists and dictionaries
  size_t maxValues = 1'000'000;        // values of any kind, nested ones included
};

struct JsonParseResult {
  bool ok = false;
  Value value;          // null unless ok
  std::string error;    // what was wrong and where, for a log line
  size_t offset = 0;    // byte offset of the fault
};

// Strict JSON (RFC 8259): one value, optionally surrounded by white space.
// Numbers without fraction or exponent that fit 32 bits become Int, all other
// numbers Double; a number beyond double range is an error. Duplicate keys
// keep the last value at the first key's place.
JsonParseResult ParseJson(std::string_view text, const JsonLimits& limits = {});

// Binary values and non-finite doubles are written as null. Doubles always
// carry a fraction or exponent, so they read back as doubles.
std::string WriteJson(const Value& value);
void AppendJson(const Value& value, std::string& out);
void AppendJson(const ListValue& list, std::string& out);
void AppendJson(const DictionaryValue& dict, std::string& out);
// As the page receives a bridge reply: dictionary members that are null or
// binary are left out, at every depth. The list's entries from `from` on.
void AppendPageReplyJson(const ListValue& list, std::string& out, size_t from = 0);

// A JavaScript string literal in the given quote character (' or "). Writes
// backslash, the quote, every control character, U+2028, U+2029 and '<' as
// escape sequences, so the page receives exactly the text held here.
std::string QuoteJsString(std::string_view text, char quote = '"');
void AppendJsString(std::string_view text, char quote, std::string& out);

}  // namespace compat::browser
