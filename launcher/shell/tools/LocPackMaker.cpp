// Writes "loc.dch", the launcher's language pack, from a folder of language
// files ("en.json", "fr.json", ...): each one becomes the entry of its name,
// encrypted with the localisation's keys.
// loc_pack_maker <language folder> <pack to write>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataCache.h"
#include "shell/Localization.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <language folder> <pack to write>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names, datas;
  for (unsigned i = 0; i < Localization::kLanguageCount; ++i) {
    const std::string name = std::string(Localization::GetLanguageCode(i)) + ".json";
    std::error_code error;
    if (!fs::is_regular_file(fs::path(argv[1]) / name, error)) continue;
    std::ifstream in(fs::path(argv[1]) / name, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > Localization::kMaxFileSize) {
      std::fprintf(stderr, "%s: %s is too large\n", argv[0], name.c_str());
      return 1;
    }
    names.push_back(name);
    datas.push_back(std::move(data));
  }
  if (names.empty()) {
    std::fprintf(stderr, "%s: no language file in %s\n", argv[0], argv[1]);
    return 1;
  }
  std::error_code error;
  fs::remove(argv[2], error);
  Rovanel::RVNFile::DataCache pack(argv[2], nullptr);
  pack.SetKeys(Localization::kPackKey, Localization::kPackCounter);
  std::vector<const char*> namePointers;
  std::vector<const unsigned char*> dataPointers;
  std::vector<unsigned> sizes;
  for (size_t i = 0; i < names.size(); ++i) {
    namePointers.push_back(names[i].c_str());
    dataPointers.push_back(reinterpret_cast<const unsigned char*>(datas[i].data()));
    sizes.push_back(static_cast<unsigned>(datas[i].size()));
  }
  if (pack.AddFiles(static_cast<unsigned>(names.size()), namePointers.data(), dataPointers.data(), sizes.data(),
                    nullptr) != Rovanel::EProductErrorCode_Success) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  std::printf("%s: %zu language files\n", argv[2], names.size());
  return 0;
}
