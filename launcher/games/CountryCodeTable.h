#pragma once
// The ISO 3166-1 alpha-2 codes, each with its ordinal in the list of countries
// ordered by their English short names, sorted by code. Built once at load.

#include <cstdint>

class CountryCodeTable {
 public:
  static constexpr uint32_t kCapacity = 237;
  struct Entry {
    const char* code = nullptr;
    int32_t ordinal = 0;
  };

  // Stores the record at the end while there is room; otherwise nothing.
  void Append(const char* code, int32_t ordinal);
  // The record at that position (an empty one beyond the table).
  Entry At(uint32_t position) const;
  uint32_t Count() const { return count_; }
  // Fills the table from the list and sorts it by code.
  void Build();
  void Clear() { count_ = 0; }

  // The launcher's table, built during static initialisation.
  static CountryCodeTable& Instance();

 private:
  uint32_t count_ = 0;
  Entry entries_[kCapacity];
};
