#pragma once
// The executors of the page calls that can be answered on the browser's UI
// thread, one per call marked sync or runtime in page-calls.json:
// ECallOutcome Serve<Name>(ExtensionCall&). The dispatcher's table refers to
// each by name, so a call without its executor does not link. Each family's
// file defines its own; UnavailableCalls.cpp holds the ones not built yet.

#include "host/ExtensionCall.h"

#define QUORIN_SERVE_DECLARATION_Sync(name) ECallOutcome Serve##name(ExtensionCall& call);
#define QUORIN_SERVE_DECLARATION_Runtime(name) ECallOutcome Serve##name(ExtensionCall& call);
#define QUORIN_SERVE_DECLARATION_Queued(name)
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) QUORIN_SERVE_DECLARATION_##served(name)
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
#undef QUORIN_SERVE_DECLARATION_Sync
#undef QUORIN_SERVE_DECLARATION_Runtime
#undef QUORIN_SERVE_DECLARATION_Queued

// The answer of a call whose executor is not built yet: 45 (not available),
// no results.
ECallOutcome NotAvailable(ExtensionCall& call);
