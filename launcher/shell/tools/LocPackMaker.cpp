// Writes "loc.dch", the launcher's language pack, from a folder of language
// files ("en.json", "fr.json", ...): each one becomes the entry of its name,
// encrypted with the localisation's keys.
// loc_pack_maker <language folder> <pack to write>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "games/PackWriter.h"
#include "shell/Localization.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <language folder> <pack to write>\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> entries;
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
    entries.emplace_back(name, std::move(data));
  }
  if (entries.empty()) {
    std::fprintf(stderr, "%s: no language file in %s\n", argv[0], argv[1]);
    return 1;
  }
  std::error_code error;
  fs::remove(argv[2], error);
  if (!WritePack(argv[2], Localization::kPackKey, Localization::kPackCounter, entries)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  std::printf("%s: %zu language files\n", argv[2], entries.size());
  return 0;
}
