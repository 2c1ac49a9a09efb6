#pragma once
// The install state: one JSON document per product in the pack "rvnprod.dch"
// (named by the product's decimal identifier, the text followed by a NUL), and
// the older single-file form "rvnprod.dat", which is read but never written.
// ProductManagerImpl's SaveConfigInfo, LoadConfigInfo, LoadOldConfigInfo and
// ReadCatalogueJson are built on these.

#include <cstdint>

#include "core/JsonAccess.h"

namespace Rovanel {

class ProductManagerImpl;

// The newest form of the documents and of "to_delete_files".
constexpr int kInstallStateVersion = 12;

// One product's document; "{}" when the catalogue lacks the product. Takes
// every catalogue lock as reader while it writes.
void WriteCatalogueJson(const ProductManagerImpl& impl, uint64_t product, JsonWriter& writer);
// One stored document into the catalogue. The caller holds ProductsLock,
// BuildsLock and DepotsLock as writer. False when it was malformed (what was
// read before stays).
bool ReadProductDocument(ProductManagerImpl& impl, const JsonValue& document, JsonReadStatus& status);

}  // namespace Rovanel
