/*
 * Turns library records and launcher lists into the dictionaries and lists that are sent to the
 * page. Each converter builds a new value from its argument and keeps no state, so the order of
 * calls does not matter. Records in a list go through the same converter as a single record, so
 * both have the same keys. A null pointer gives an empty dictionary or list.
 */
#include "host/RecordConverters.h"

#include <cstring>

#include "games/RecordText.h"
#include "host/ExtensionCall.h"

using compat::browser::DictionaryValue;
using compat::browser::EValueType;
using compat::browser::ListValue;
using compat::browser::Value;

namespace {

// A value above 2147483647 turns negative: 4294967295 becomes -1.
int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

DictionaryValue BranchSpecificationToDictionary(const Rovanel::BranchSpecification& branch) {
  DictionaryValue dict;
  // Identifiers go out as text because a JavaScript number is exact only up to 2^53. Several keys
  // differ from their fields: "active_build_id" comes from build, "product_id" from project and
  // "preload_build_id" from preload_product_id.
  dict.SetString("id", DecimalText(branch.id));
  dict.SetString("active_build_id", DecimalText(branch.build));
  dict.SetString("current_build_id", DecimalText(branch.current_build_id));
  dict.SetString("product_id", DecimalText(branch.project));
  dict.SetString("preload_build_id", DecimalText(branch.preload_product_id));
  // The name is a fixed-size character field that may fill its space without a terminator, so it
  // is read through FieldText.
  dict.SetString("name", FieldText(branch.name));
  dict.SetString("preload_live_time", FieldText(branch.preload_live_time));
  dict.SetInt("delta_encoding_type", AsInt(branch.diff_type));
  dict.SetInt("type", AsInt(branch.branch_type));
  dict.SetBool("available", branch.available);
  dict.SetBool("preload", branch.preload);
  dict.SetBool("download_enabled", branch.download_enabled);
  return dict;
}

ListValue BranchListToList(const Rovanel::BranchSpecification* branches, size_t count) {
  ListValue list;
  // The null test sits in the loop condition, so null gives an empty list whatever the count.
  for (size_t i = 0; branches != nullptr && i < count; ++i) list.SetDictionary(i, BranchSpecificationToDictionary(branches[i]));
  return list;
}

DictionaryValue UserAccountToDictionary(const Rovanel::UserAccount& account) {
  DictionaryValue dict;
  dict.SetString("account_id", FieldText(account.id));
  dict.SetString("username", FieldText(account.username));
  dict.SetString("email", FieldText(account.email_address));
  dict.SetString("avatar", FieldText(account.avatar));
  return dict;
}

DictionaryValue LegalDocumentToDictionary(const LegalDocumentView* document) {
  DictionaryValue dict;
  if (document == nullptr) return dict;
  dict.SetString("doctype", document->doctype);
  dict.SetString("full_name", document->fullName);
  dict.SetString("id", DecimalText(document->id));
  dict.SetString("url", document->url);
  return dict;
}

DictionaryValue CachedStringsToDictionary(const std::map<std::string, std::string>& store) {
  DictionaryValue dict;
  for (const auto& [key, value] : store) dict.SetString(key, value);
  return dict;
}

void CopyListValue(ListValue& destination, const ListValue& source) {
  for (size_t i = 0; i < source.GetSize(); ++i) {
    EValueType type = source.GetType(i);
    // Skipping leaves the destination's entry alone: copying [5,null,"x"] over [null,true] gives
    // [5,true,"x"]. A trailing null does not lengthen the destination.
    if (type == EValueType::Null || type == EValueType::Invalid) continue;
    destination.Set(i, *source.Get(i));
  }
}
