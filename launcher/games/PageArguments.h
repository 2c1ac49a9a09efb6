#pragma once
// The one reader of a page call's arguments, for the calls answered on the
// browser's thread and for those the session thread answers. Entries are
// 1 to n (entry 0 is the request number). Reading is strict: an identifier is
// unsigned decimal text and nothing else; an entry of another type than the
// one asked for reads like a missing one (0, false, empty text), so a number
// never passes for text or a flag.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "browser/Value.h"
#include "games/RecordText.h"

class PageArguments {
 public:
  explicit PageArguments(const compat::browser::ListValue& list) : entries_(list.begin(), list.end()) {}
  explicit PageArguments(const std::vector<compat::browser::Value>& entries) : entries_(entries) {}

  size_t EntryCount() const { return entries_.size(); }
  // False for a missing entry, one that is not text, or text that is not an
  // unsigned decimal number.
  bool ReadId(size_t index, uint64_t& out) const {
    const compat::browser::Value* entry = Entry(index);
    return entry != nullptr && entry->GetType() == compat::browser::EValueType::String &&
           ParseDecimalId(entry->GetString(), out);
  }
  int32_t ReadInt(size_t index) const {
    const compat::browser::Value* entry = Entry(index);
    return entry != nullptr && entry->GetType() == compat::browser::EValueType::Int ? entry->GetInt() : 0;
  }
  bool ReadBool(size_t index) const {
    const compat::browser::Value* entry = Entry(index);
    return entry != nullptr && entry->GetType() == compat::browser::EValueType::Bool && entry->GetBool();
  }
  std::string ReadText(size_t index) const {
    const compat::browser::Value* entry = Entry(index);
    return entry != nullptr ? entry->GetString() : std::string();
  }
  const compat::browser::ListValue* ReadList(size_t index) const {
    const compat::browser::Value* entry = Entry(index);
    return entry != nullptr ? entry->GetList() : nullptr;
  }
  const compat::browser::DictionaryValue* ReadDictionary(size_t index) const {
    const compat::browser::Value* entry = Entry(index);
    return entry != nullptr ? entry->GetDictionary() : nullptr;
  }

 private:
  const compat::browser::Value* Entry(size_t index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }

  std::span<const compat::browser::Value> entries_;
};
