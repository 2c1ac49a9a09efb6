#pragma once
// Writes a "loc.dch" pack as the tool that builds it does: named entries,
// encrypted with the localisation's keys unless others are given.

#include <string>
#include <utility>
#include <vector>

#include "DataCache.h"
#include "shell/Localization.h"

inline bool WriteLocPack(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
                         const unsigned char* key = Localization::kPackKey,
                         const unsigned char* counter = Localization::kPackCounter) {
  Rovanel::RVNFile::DataCache pack(path.c_str(), nullptr);
  pack.SetKeys(key, counter);
  std::vector<const char*> names;
  std::vector<const unsigned char*> datas;
  std::vector<unsigned> sizes;
  for (const auto& [name, data] : files) {
    names.push_back(name.c_str());
    datas.push_back(reinterpret_cast<const unsigned char*>(data.data()));
    sizes.push_back(static_cast<unsigned>(data.size()));
  }
  return pack.AddFiles(static_cast<unsigned>(files.size()), names.data(), datas.data(), sizes.data(), nullptr) ==
         Rovanel::EProductErrorCode_Success;
}
