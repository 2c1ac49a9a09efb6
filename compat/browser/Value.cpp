/*
 * Holds dynamically typed values and the lists and dictionaries built from them. A Value keeps one
 * alternative in a variant, and its getters answer a wrong type with a default or null instead of
 * failing. The containers' getters look the entry up and hand over to the Value getter, so a
 * missing entry gives the same answer as one of the wrong type; only GetType tells them apart. A
 * dictionary keeps its entries in insertion order and, once large enough, a hash index of their
 * positions, which each change must keep in step.
 */
#include "browser/Value.h"

#include <algorithm>

namespace compat::browser {

namespace {
// GetString returns a reference, so its fallback must outlive the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

// Having no default label lets a compiler point out an enumerator that is not handled; the last
// return is for numbers outside the enum.
const char* ValueTypeName(EValueType type) {
  switch (type) {
    case EValueType::Invalid: return "invalid";
    case EValueType::Null: return "null";
    case EValueType::Bool: return "bool";
    case EValueType::Int: return "int";
    case EValueType::Double: return "double";
    case EValueType::String: return "string";
    case EValueType::Binary: return "binary";
    case EValueType::Dictionary: return "dictionary";
    case EValueType::List: return "list";
  }
  return "invalid";
}

// ---- Value ----

Value::Value(BinaryValue v) : data_(detail::Boxed<BinaryValue>(std::move(v))) {}
Value::Value(ListValue v) : data_(detail::Boxed<ListValue>(std::move(v))) {}
Value::Value(DictionaryValue v) : data_(detail::Boxed<DictionaryValue>(std::move(v))) {}

// The cases follow the order of the variant's alternatives, so a change to that order must be made
// here too. Any other index, such as variant_npos after an assignment that threw, gives Invalid.
EValueType Value::GetType() const {
  switch (data_.index()) {
    case 0: return EValueType::Null;
    case 1: return EValueType::Bool;
    case 2: return EValueType::Int;
    case 3: return EValueType::Double;
    case 4: return EValueType::String;
    case 5: return EValueType::Binary;
    case 6: return EValueType::List;
    case 7: return EValueType::Dictionary;
  }
  return EValueType::Invalid;
}

bool Value::GetBool() const {
  const bool* v = std::get_if<bool>(&data_);
  return v ? *v : false;
}

// Doubles are not converted: a value holding 3.0 gives 0 here, whereas GetDouble accepts an Int
// and turns 3 into 3.0.
int32_t Value::GetInt() const {
  const int32_t* v = std::get_if<int32_t>(&data_);
  return v ? *v : 0;
}

double Value::GetDouble() const {
  if (const double* v = std::get_if<double>(&data_)) return *v;
  if (const int32_t* v = std::get_if<int32_t>(&data_)) return *v;
  return 0.0;
}

// The reference points into this value when it holds a string, so it must not be kept once the
// value is changed or destroyed.
const std::string& Value::GetString() const {
  const std::string* v = std::get_if<std::string>(&data_);
  return v ? *v : EmptyString();
}

const BinaryValue* Value::GetBinary() const {
  const auto* v = std::get_if<detail::Boxed<BinaryValue>>(&data_);
  return v ? v->get() : nullptr;
}

const ListValue* Value::GetList() const {
  const auto* v = std::get_if<detail::Boxed<ListValue>>(&data_);
  return v ? v->get() : nullptr;
}

ListValue* Value::GetList() {
  auto* v = std::get_if<detail::Boxed<ListValue>>(&data_);
  return v ? v->get() : nullptr;
}

const DictionaryValue* Value::GetDictionary() const {
  const auto* v = std::get_if<detail::Boxed<DictionaryValue>>(&data_);
  return v ? v->get() : nullptr;
}

DictionaryValue* Value::GetDictionary() {
  auto* v = std::get_if<detail::Boxed<DictionaryValue>>(&data_);
  return v ? v->get() : nullptr;
}

// Types must match first, so Int 1 and Double 1.0 differ although GetDouble returns the same for
// both. Lists and dictionaries compare their contents through this operator again, at every depth.
// A NaN is unequal even to itself, and so is Invalid.
bool operator==(const Value& a, const Value& b) {
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case EValueType::Null: return true;
    case EValueType::Bool: return a.GetBool() == b.GetBool();
    case EValueType::Int: return a.GetInt() == b.GetInt();
    case EValueType::Double: return a.GetDouble() == b.GetDouble();
    case EValueType::String: return a.GetString() == b.GetString();
    case EValueType::Binary: return *a.GetBinary() == *b.GetBinary();
    case EValueType::List: return *a.GetList() == *b.GetList();
    case EValueType::Dictionary: return *a.GetDictionary() == *b.GetDictionary();
    case EValueType::Invalid: return false;
  }
  return false;
}

// ---- ListValue ----

bool ListValue::SetSize(size_t size) {
  if (size > kMaxListSize) return false;
  items_.resize(size);
  return true;
}

bool ListValue::Remove(size_t index) {
  if (index >= items_.size()) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

// Invalid means that there is no such entry; an entry holding null gives Null.
EValueType ListValue::GetType(size_t index) const {
  return index < items_.size() ? items_[index].GetType() : EValueType::Invalid;
}

// The pointer refers to the entry itself and must not be kept across calls that add or remove
// entries, which may move them.
const Value* ListValue::Get(size_t index) const { return index < items_.size() ? &items_[index] : nullptr; }
Value* ListValue::Get(size_t index) { return index < items_.size() ? &items_[index] : nullptr; }

bool ListValue::GetBool(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetBool() : false;
}
int32_t ListValue::GetInt(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetInt() : 0;
}
double ListValue::GetDouble(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetDouble() : 0.0;
}
// Returns a copy, unlike Value::GetString, so the result stays valid when the list changes.
std::string ListValue::GetString(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetString() : std::string();
}
const BinaryValue* ListValue::GetBinary(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetBinary() : nullptr;
}
const ListValue* ListValue::GetList(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetList() : nullptr;
}
// Gives access to the nested list in place, so changes made through the pointer show in this list.
ListValue* ListValue::GetList(size_t index) {
  Value* v = Get(index);
  return v ? v->GetList() : nullptr;
}
const DictionaryValue* ListValue::GetDictionary(size_t index) const {
  const Value* v = Get(index);
  return v ? v->GetDictionary() : nullptr;
}
DictionaryValue* ListValue::GetDictionary(size_t index) {
  Value* v = Get(index);
  return v ? v->GetDictionary() : nullptr;
}

// Writing past the end fills the gap with nulls: index 5 in a list of two gives six entries, with
// 2 to 4 null. The limit is tested before the resize, so a huge index neither allocates nor
// overflows index + 1. As value is a parameter by value, one copied from this same list survives
// the resize.
bool ListValue::Set(size_t index, Value value) {
  if (index >= kMaxListSize) return false;
  if (index >= items_.size()) items_.resize(index + 1);
  items_[index] = std::move(value);
  return true;
}

bool ListValue::SetBinary(size_t index, BinaryValue v) { return Set(index, Value(std::move(v))); }
bool ListValue::SetList(size_t index, ListValue v) { return Set(index, Value(std::move(v))); }
bool ListValue::SetDictionary(size_t index, DictionaryValue v) { return Set(index, Value(std::move(v))); }

// Fails only when the list is full, and value is then lost.
bool ListValue::Append(Value value) {
  if (items_.size() >= kMaxListSize) return false;
  items_.push_back(std::move(value));
  return true;
}

// ---- DictionaryValue ----

size_t DictionaryValue::Find(std::string_view key) const {
  // A filled index must cover every entry, because a miss in it is final and the entries are not
  // scanned. An empty one means that the dictionary is still small, or empty, and a scan will do.
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? kNone : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return kNone;
}

// Rebuilds from nothing, and leaves the index empty below kIndexFrom so that Find goes back to
// scanning.
void DictionaryValue::Reindex() {
  index_.clear();
  if (entries_.size() < kIndexFrom) return;
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

std::vector<std::string> DictionaryValue::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

void DictionaryValue::Clear() {
  entries_.clear();
  index_.clear();
}

// Entries behind the removed one move down by one, so with entry 2 gone, entry 5 becomes entry 4
// and its indexed position is stale. The whole index is therefore rebuilt, which makes a removal
// linear in the number of entries.
bool DictionaryValue::Remove(std::string_view key) {
  size_t at = Find(key);
  if (at == kNone) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  Reindex();
  return true;
}

EValueType DictionaryValue::GetType(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetType() : EValueType::Invalid;
}

// Null means that the key is absent; a key stored with a null value still gives a pointer. Adding
// or removing keys may move the entries, so the pointer must not be kept across that.
const Value* DictionaryValue::Get(std::string_view key) const {
  size_t at = Find(key);
  return at == kNone ? nullptr : &entries_[at].second;
}

Value* DictionaryValue::Get(std::string_view key) {
  size_t at = Find(key);
  return at == kNone ? nullptr : &entries_[at].second;
}

bool DictionaryValue::GetBool(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetBool() : false;
}
int32_t DictionaryValue::GetInt(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetInt() : 0;
}
double DictionaryValue::GetDouble(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetDouble() : 0.0;
}
std::string DictionaryValue::GetString(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetString() : std::string();
}
const BinaryValue* DictionaryValue::GetBinary(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetBinary() : nullptr;
}
const ListValue* DictionaryValue::GetList(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetList() : nullptr;
}
ListValue* DictionaryValue::GetList(std::string_view key) {
  Value* v = Get(key);
  return v ? v->GetList() : nullptr;
}
const DictionaryValue* DictionaryValue::GetDictionary(std::string_view key) const {
  const Value* v = Get(key);
  return v ? v->GetDictionary() : nullptr;
}
DictionaryValue* DictionaryValue::GetDictionary(std::string_view key) {
  Value* v = Get(key);
  return v ? v->GetDictionary() : nullptr;
}

// An existing key keeps its place and only its value changes, so positions in the index stay
// right. A new key goes to the end, which is what keeps GetKeys in insertion order.
void DictionaryValue::Set(std::string_view key, Value value) {
  size_t at = Find(key);
  if (at != kNone) {
    entries_[at].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
  // A filled index needs only the new entry. Otherwise the first one is built when the size
  // reaches kIndexFrom, and it takes in all earlier entries as well.
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() >= kIndexFrom) {
    Reindex();
  }
}

void DictionaryValue::SetBinary(std::string_view key, BinaryValue v) { Set(key, Value(std::move(v))); }
void DictionaryValue::SetList(std::string_view key, ListValue v) { Set(key, Value(std::move(v))); }
void DictionaryValue::SetDictionary(std::string_view key, DictionaryValue v) { Set(key, Value(std::move(v))); }

// Order does not count: {x:1, y:2} equals {y:2, x:1}. Set keeps keys unique, so with equal sizes
// it is enough to find each key of a in b. A missing key is not the same as a null value, so
// {x:null} and {y:null} differ.
bool operator==(const DictionaryValue& a, const DictionaryValue& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (const auto& [key, value] : a.entries_) {
    const Value* other = b.Get(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

}  // namespace compat::browser
