/*
 * Fills the one shared table with the codes of kCodes, gives each its place in that list as its
 * ordinal, and then sorts by code, so the ordinal keeps the list order that the sort destroys. A
 * static object triggers this before main, and the table itself is created by the first call of
 * Instance.
 */
#include "games/CountryCodeTable.h"

#include <algorithm>
#include <cstring>

namespace {

// In ordinal order.
constexpr const char* kCodes[CountryCodeTable::kCapacity] = {
    "AF", "AX", "AL", "DZ", "AS", "AD", "AO", "AI", "AG", "AR", "AM", "AW", "AU", "AT", "AZ", "BS", "BH", "BD",
    "BB", "BY", "BE", "BZ", "BJ", "BM", "BT", "BO", "BQ", "BA", "BW", "BR", "IO", "VG", "BN", "BG", "BF", "BI",
    "KH", "CM", "CA", "CV", "KY", "CF", "TD", "CL", "CN", "CX", "CC", "CO", "KM", "CK", "CR", "CI", "HR", "CW",
    "CY", "CZ", "CD", "DK", "DJ", "DM", "DO", "TL", "EC", "EG", "SV", "GQ", "ER", "EE", "ET", "FK", "FO", "FJ",
    "FI", "FR", "PF", "TF", "GA", "GE", "DE", "GH", "GI", "GR", "GL", "GD", "GP", "GU", "GT", "GG", "GN", "GW",
    "GY", "HT", "HM", "HN", "HK", "HU", "IS", "IN", "ID", "IQ", "IE", "IM", "IL", "IT", "JM", "JP", "JE", "JO",
    "KZ", "KE", "KI", "KW", "KG", "LA", "LV", "LB", "LS", "LR", "LY", "LI", "LT", "LU", "MO", "MK", "MG", "MW",
    "MY", "MV", "ML", "MT", "MH", "MQ", "MR", "MU", "YT", "MX", "FM", "MD", "MC", "MN", "ME", "MS", "MA", "MZ",
    "MM", "NA", "NR", "NP", "NL", "NC", "NZ", "NI", "NE", "NG", "NU", "NF", "MP", "NO", "OM", "PK", "PW", "PS",
    "PA", "PG", "PY", "PE", "PH", "PN", "PL", "PT", "PR", "QA", "CG", "GM", "RO", "RU", "RW", "BL", "SH", "KN",
    "LC", "PM", "VC", "MF", "WS", "SM", "ST", "SA", "SN", "RS", "SC", "SL", "SG", "SX", "SK", "SI", "SB", "SO",
    "ZA", "GS", "KR", "ES", "LK", "SR", "SJ", "SZ", "SE", "CH", "TW", "TJ", "TZ", "TH", "TG", "TK", "TO", "TT",
    "TN", "TR", "TM", "TC", "TV", "VI", "UG", "UA", "AE", "GB", "US", "UY", "UZ", "VU", "VA", "VE", "VN", "WF",
    "YE", "ZM", "ZW",
};

// Built before main runs, emptied when the program ends.
struct BuiltAtLoad {
  // Instance finishes the table before this constructor ends, so the table is destroyed after this
  // object and Clear still finds it alive.
  BuiltAtLoad() { CountryCodeTable::Instance().Build(); }
  ~BuiltAtLoad() { CountryCodeTable::Instance().Clear(); }
} gBuiltAtLoad;

}  // namespace

void CountryCodeTable::Append(const char* code, int32_t ordinal) {
  // With 237 entries stored, 238 exceeds the capacity and the record is dropped without a sign to
  // the caller.
  if (count_ + 1 > kCapacity) return;
  entries_[count_].code = code;
  entries_[count_].ordinal = ordinal;
  ++count_;
}

CountryCodeTable::Entry CountryCodeTable::At(uint32_t position) const {
  return position < count_ ? entries_[position] : Entry{};
}

void CountryCodeTable::Build() {
  count_ = 0;
  // The list must fill the whole array: an entry left out would be null and reach strcmp in the
  // sort. "AF" gets 0 and "AD" gets 5; once sorted, "AD" stands at position 0 and still carries 5.
  for (uint32_t i = 0; i < kCapacity; ++i) Append(kCodes[i], static_cast<int32_t>(i));
  std::sort(entries_, entries_ + count_,
            [](const Entry& a, const Entry& b) { return std::strcmp(a.code, b.code) < 0; });
}

CountryCodeTable& CountryCodeTable::Instance() {
  static CountryCodeTable table;
  return table;
}
