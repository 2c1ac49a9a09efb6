#include "host/ExtensionCall.h"

#include <charconv>

#include "games/ExtensionRequest.h"

using compat::browser::EValueType;
using compat::browser::Value;

bool ParseDecimalId(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

std::string DecimalText(uint64_t value) { return std::to_string(value); }

bool ExtensionCall::ReadId(size_t index, uint64_t& out) const {
  if (list_.GetType(index) != EValueType::String) return false;
  return ParseDecimalId(list_.GetString(index), out);
}

void ExtensionCall::AddResult(Value value) {
  list_.Set(next_, std::move(value));
  ++next_;
}

void ExtensionCall::Finish() {
  // From the end down to the next result entry; SetSize cuts the same tail
  // and cannot fail on shrinking.
  if (list_.GetSize() > next_) list_.SetSize(next_);
  list_.SetInt(1, error_);
  list_.SetString(2, StripRvnKeyPrefix(key_));
}
