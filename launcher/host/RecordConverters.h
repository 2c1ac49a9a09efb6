#pragma once
// Library records and launcher lists as the page receives them inside bridge
// replies. The dictionary keys are the names the page reads, so they are part
// of the bridge's wire format. 64-bit identifiers travel as unsigned decimal
// text.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Records.h"
#include "browser/Value.h"

// What the page is shown of a pending legal document.
struct LegalDocumentView {
  std::string doctype;
  std::string fullName;
  uint64_t id = 0;
  std::string url;
};

compat::browser::DictionaryValue BranchSpecificationToDictionary(const Rovanel::BranchSpecification& branch);
compat::browser::ListValue BranchListToList(const Rovanel::BranchSpecification* branches, size_t count);
compat::browser::DictionaryValue UserAccountToDictionary(const Rovanel::UserAccount& account);
// Empty (not null) for none.
compat::browser::DictionaryValue LegalDocumentToDictionary(const LegalDocumentView* document);
// The caller passes a copy taken under the game manager's lock.
compat::browser::DictionaryValue CachedStringsToDictionary(const std::map<std::string, std::string>& store);
// Copies every entry of the source that is not null or invalid to the same
// index of the destination; a skipped index keeps what the destination had,
// and a later entry pads a gap with nulls.
void CopyListValue(compat::browser::ListValue& destination, const compat::browser::ListValue& source);
