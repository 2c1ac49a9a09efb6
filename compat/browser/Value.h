#pragma once
// The values that cross the page bridge and travel between the host's threads:
// null, boolean, 32-bit integer, double, UTF-8 text, binary, list and dictionary.
// Values are plain C++ values: copying one copies everything inside it, so a
// list handed to another thread shares nothing with the original.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace compat::browser {

// Invalid is what a list or dictionary reports for an entry it does not have.
enum class EValueType { Invalid, Null, Bool, Int, Double, String, Binary, Dictionary, List };

const char* ValueTypeName(EValueType type);

class Value;
class ListValue;
class DictionaryValue;

// A list never grows past this many entries; setting an index beyond it fails,
// so an index taken from outside cannot size an allocation.
inline constexpr size_t kMaxListSize = size_t{1} << 24;

using BinaryValue = std::vector<uint8_t>;

namespace detail {
// An owning pointer that copies its object, so that Value stays small (a list
// or dictionary costs one pointer inside it) and still copies deeply.
template <typename T>
class Boxed {
 public:
  explicit Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() const { return *ptr_; }
  T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};
}  // namespace detail

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  Value(int32_t v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(BinaryValue v);
  Value(ListValue v);
  Value(DictionaryValue v);
  // Any other arithmetic type would silently pick one of the above; make the
  // caller say which one it means.
  template <typename T>
  Value(T) = delete;

  EValueType GetType() const;
  bool IsNull() const { return GetType() == EValueType::Null; }

  // Typed reads. A read of another type gives the type's empty value (false,
  // 0, "", null pointer), except that GetDouble also reads an integer.
  bool GetBool() const;
  int32_t GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const BinaryValue* GetBinary() const;
  const ListValue* GetList() const;
  ListValue* GetList();
  const DictionaryValue* GetDictionary() const;
  DictionaryValue* GetDictionary();

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int32_t, double, std::string, detail::Boxed<BinaryValue>,
               detail::Boxed<ListValue>, detail::Boxed<DictionaryValue>>
      data_;
};

class ListValue {
 public:
  ListValue() = default;

  size_t GetSize() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }
  // Grows with nulls or cuts the tail; false (and unchanged) above kMaxListSize.
  bool SetSize(size_t size);
  void Clear() { items_.clear(); }
  // Removes the entry and moves the later ones down; false when out of range.
  bool Remove(size_t index);

  EValueType GetType(size_t index) const;
  const Value* Get(size_t index) const;
  Value* Get(size_t index);
  bool GetBool(size_t index) const;
  int32_t GetInt(size_t index) const;
  double GetDouble(size_t index) const;
  std::string GetString(size_t index) const;
  const BinaryValue* GetBinary(size_t index) const;
  const ListValue* GetList(size_t index) const;
  ListValue* GetList(size_t index);
  const DictionaryValue* GetDictionary(size_t index) const;
  DictionaryValue* GetDictionary(size_t index);

  // Setting past the end pads the gap with nulls; false above kMaxListSize.
  bool Set(size_t index, Value value);
  bool SetNull(size_t index) { return Set(index, Value()); }
  bool SetBool(size_t index, bool v) { return Set(index, Value(v)); }
  bool SetInt(size_t index, int32_t v) { return Set(index, Value(v)); }
  bool SetDouble(size_t index, double v) { return Set(index, Value(v)); }
  bool SetString(size_t index, std::string_view v) { return Set(index, Value(v)); }
  bool SetBinary(size_t index, BinaryValue v);
  bool SetList(size_t index, ListValue v);
  bool SetDictionary(size_t index, DictionaryValue v);
  bool Append(Value value);

  std::vector<Value>::const_iterator begin() const { return items_.begin(); }
  std::vector<Value>::const_iterator end() const { return items_.end(); }

  friend bool operator==(const ListValue& a, const ListValue& b) { return a.items_ == b.items_; }

 private:
  std::vector<Value> items_;
};

// Keys keep the order in which they were first set, which is the order the
// page sees them in.
class DictionaryValue {
 public:
  DictionaryValue() = default;

  size_t GetSize() const { return entries_.size(); }
  bool IsEmpty() const { return entries_.empty(); }
  bool HasKey(std::string_view key) const { return Find(key) != kNone; }
  std::vector<std::string> GetKeys() const;
  void Clear();
  bool Remove(std::string_view key);

  EValueType GetType(std::string_view key) const;
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  bool GetBool(std::string_view key) const;
  int32_t GetInt(std::string_view key) const;
  double GetDouble(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  const BinaryValue* GetBinary(std::string_view key) const;
  const ListValue* GetList(std::string_view key) const;
  ListValue* GetList(std::string_view key);
  const DictionaryValue* GetDictionary(std::string_view key) const;
  DictionaryValue* GetDictionary(std::string_view key);

  // Replaces the value of an existing key in place, else appends the key.
  void Set(std::string_view key, Value value);
  void SetNull(std::string_view key) { Set(key, Value()); }
  void SetBool(std::string_view key, bool v) { Set(key, Value(v)); }
  void SetInt(std::string_view key, int32_t v) { Set(key, Value(v)); }
  void SetDouble(std::string_view key, double v) { Set(key, Value(v)); }
  void SetString(std::string_view key, std::string_view v) { Set(key, Value(v)); }
  void SetBinary(std::string_view key, BinaryValue v);
  void SetList(std::string_view key, ListValue v);
  void SetDictionary(std::string_view key, DictionaryValue v);

  // Entries in key order of first setting.
  const std::vector<std::pair<std::string, Value>>& Entries() const { return entries_; }

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const DictionaryValue& a, const DictionaryValue& b);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Small dictionaries (most replies) are scanned; larger ones get an index.
  static constexpr size_t kIndexFrom = 16;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  size_t Find(std::string_view key) const;
  void Reindex();

  std::vector<std::pair<std::string, Value>> entries_;
  // Key to position in entries_, kept only from kIndexFrom entries on.
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace compat::browser
