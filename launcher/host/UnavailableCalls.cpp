// The calls answered at once whose families are not built yet: each answers
// 45 (not available) with no results, so that the page's callback still runs.
// A family moves out of here when its file defines its executors.

#include "host/ClientExtensionExecutors.h"

#define QUORIN_UNAVAILABLE_Sync(name) \
  ECallOutcome Serve##name(ExtensionCall& call) { return NotAvailable(call); }
#define QUORIN_UNAVAILABLE_Runtime(name)
#define QUORIN_UNAVAILABLE_Queued(name)
// Families served elsewhere define their own.
#define QUORIN_FAMILY_game(name, served)
#define QUORIN_FAMILY_session(name, served)
#define QUORIN_FAMILY_user(name, served)
#define QUORIN_FAMILY_product(name, served)
#define QUORIN_FAMILY_system(name, served)
#define QUORIN_FAMILY_productsInfo(name, served)
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) QUORIN_FAMILY_##family(name, served)
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
