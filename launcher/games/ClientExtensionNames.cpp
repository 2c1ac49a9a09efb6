/*
 * Turns the included extension lists into tables indexed by extension number, and finds a number
 * from a name through a map built on first use.
 */
#include "games/ClientExtensionNames.h"

#include <unordered_map>

namespace {

const ClientExtensionInfo kInfo[kClientExtensionCount] = {
#include "ClientExtensionInfo.inc"
};

}  // namespace

// An entry's position sets its index, as the macro ignores its number argument; the name UIReady
// becomes "ClientExtensionUIReady".
const char* const ClientExtensionNames[kClientExtensionCount] = {
#define QUORIN_CLIENT_EXTENSION(number, name, served, family) "ClientExtension" #name,
#include "ClientExtensionList.inc"
#undef QUORIN_CLIENT_EXTENSION
};

// Does no range check, so the -1 of a failed name lookup must not get here.
const ClientExtensionInfo& GetClientExtensionInfo(ClientExtensionId id) { return kInfo[id]; }

int FindClientExtensionId(std::string_view name) {
  // Filled once, read by every page call.
  static const std::unordered_map<std::string_view, int> numbers = [] {
    std::unordered_map<std::string_view, int> map;
    for (int i = 0; i < kClientExtensionCount; ++i) map.emplace(ClientExtensionNames[i], i);
    return map;
  }();
  auto it = numbers.find(name);
  return it == numbers.end() ? -1 : it->second;
}

std::vector<std::string> ClientExtensionNameList() {
  return std::vector<std::string>(std::begin(ClientExtensionNames), std::end(ClientExtensionNames));
}
