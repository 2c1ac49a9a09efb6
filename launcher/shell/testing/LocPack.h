#pragma once
// Writes a "loc.dch" pack as the tool that builds it does: named entries,
// encrypted with the localisation's keys unless others are given.

#include <string>
#include <utility>
#include <vector>

#include "games/PackWriter.h"
#include "shell/Localization.h"

inline bool WriteLocPack(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
                         const unsigned char* key = Localization::kPackKey,
                         const unsigned char* counter = Localization::kPackCounter) {
  return WritePack(path, key, counter, files);
}
