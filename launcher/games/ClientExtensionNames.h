#pragma once
// The 128 page calls. A call's number (ClientExtensionId) is the position of
// its name in ClientExtensionNames; the page's window functions, the browser
// side's name map, the dispatcher and the session thread's queue all use it.
// The table is made at build time from launcher/host/page-calls.json, which
// the page's own bridge wrappers and test double read too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum ClientExtensionId : int {
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) kClientExtension##name = number,
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
  kClientExtensionCount
};
static_assert(kClientExtensionCount == 128, "the bridge has 128 calls");

// Where a call is answered: at once on the browser's UI thread, always on the
// session thread, or decided per call by its rule.
enum class EServedOn : uint8_t { Sync, Queued, Runtime };

// What one argument or result of a call is on the wire.
enum class EPageValueKind : uint8_t {
  Id,       // 64-bit identifier as unsigned decimal text
  Decimal,  // a number as decimal text
  Int,
  Double,
  Bool,
  Text,
  Json,  // JSON text
  List,
  Dict,
  Any,  // not read
};

struct ClientExtensionInfo {
  int number;
  const char* name;
  EServedOn served;
  // The code a call answers for an argument that does not convert (0: none).
  int badArgumentError;
  // The group of launcher code that serves the call.
  const char* family;
  uint8_t argumentCount;
  std::array<EPageValueKind, 8> arguments;  // the page's arguments after its callback
  uint8_t resultCount;
  std::array<EPageValueKind, 8> results;  // reply entries from 3 on
  // Bit i set: list entry i (an argument) is a secret and is never logged.
  uint32_t secretEntries;
  // Bit c set: the call can answer code c at once (0, success, always can).
  uint64_t immediateErrors;
};

extern const char* const ClientExtensionNames[kClientExtensionCount];
const ClientExtensionInfo& GetClientExtensionInfo(ClientExtensionId id);
// The number of a page-function name, or -1 for a name outside the table
// (names compare exactly).
int FindClientExtensionId(std::string_view name);
std::vector<std::string> ClientExtensionNameList();
