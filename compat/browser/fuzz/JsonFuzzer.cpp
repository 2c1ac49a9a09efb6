// libFuzzer target: JSON text from outside (a page's bridge message, a
// browser's protocol message). Whatever parses must write back to text that
// parses to the same value, and written text must stay safe inside a script.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/Json.h"

using namespace compat::browser;

namespace {
void Check(bool ok) {
  if (!ok) abort();
}

void CheckScriptSafe(const std::string& text) {
  Check(text.find('<') == std::string::npos);
  Check(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos);
  for (char c : text) Check(static_cast<unsigned char>(c) >= 0x20);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonLimits limits;
  limits.maxDepth = 32;
  limits.maxValues = 20000;
  JsonParseResult parsed = ParseJson(text, limits);
  if (parsed.ok) {
    std::string written = WriteJson(parsed.value);
    CheckScriptSafe(written);
    JsonParseResult again = ParseJson(written, limits);
    Check(again.ok);
    Check(again.value == parsed.value);
  } else {
    Check(!parsed.error.empty());
  }
  // Any bytes at all as a script literal.
  std::string literal = QuoteJsString(text, '\'');
  CheckScriptSafe(literal);
  JsonParseResult asJson = ParseJson(QuoteJsString(text, '"'));
  Check(asJson.ok && asJson.value.GetType() == EValueType::String);
  return 0;
}
