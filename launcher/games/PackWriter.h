#pragma once
// Writes a resource pack of named entries with its keys: the one pack writer
// of the launcher's build tools and tests. Header only, so that the shell's
// tool and tests, which link nothing of the game management, use it too.

#include <string>
#include <vector>

#include "DataCache.h"
#include "ProductErrorCodes.h"

// Adds every (name, bytes) entry to the pack at path, which is made when
// missing; true when the pack was written.
template <typename Entries>
bool WritePack(const std::string& path, const unsigned char* key, const unsigned char* counterStart,
               const Entries& entries) {
  Rovanel::RVNFile::DataCache pack(path.c_str(), nullptr);
  pack.SetKeys(key, counterStart);
  std::vector<const char*> names;
  std::vector<const unsigned char*> datas;
  std::vector<unsigned> sizes;
  for (const auto& [name, data] : entries) {
    names.push_back(name.c_str());
    datas.push_back(reinterpret_cast<const unsigned char*>(data.data()));
    sizes.push_back(static_cast<unsigned>(data.size()));
  }
  return pack.AddFiles(static_cast<unsigned>(names.size()), names.data(), datas.data(), sizes.data(), nullptr) ==
         Rovanel::EProductErrorCode_Success;
}
