// Writes "content.dch", the pack of the page's images and fonts, from the
// page's build folder: every file below its "fonts" and "images" folders,
// named by its path as a request for it is normalised ("fonts/a.woff").
// With --pack, any of the four packs from every file of a folder (the rating
// pack with its "ratings.json" and images, as an installer delivers it).
// page_pack_maker <page build folder> <pack to write>
// page_pack_maker --pack <pack name> <folder> <pack to write>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "EncryptedFile.h"
#include "games/PackWriter.h"
#include "host/resources/PagePacks.h"
#include "host/resources/ResourcePath.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* self = argv[0];
  size_t packIndex = kPackContent;
  std::vector<const char*> folders = {"fonts", "images"};
  if (argc == 5 && std::string(argv[1]) == "--pack") {
    packIndex = FindPagePack(argv[2]);
    folders = {"."};
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || packIndex >= kPagePackCount) {
    std::fprintf(stderr, "usage: %s [--pack <pack name>] <folder> <pack to write>\n", self);
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<std::pair<std::string, std::string>> entries;
  for (const char* folder : folders) {
    std::error_code error;
    if (!fs::is_directory(dist / folder, error)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dist / folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      entries.emplace_back(NormaliseResourceUrl(fs::relative(entry.path(), dist).lexically_normal().generic_string()),
                           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  const PagePackInfo& info = kPagePacks[packIndex];
  AesKey key{}, counter{};
  ParseAesKey(info.keyHex, key);
  ParseAesKey(info.counterStartHex, counter);
  std::error_code error;
  fs::remove(argv[2], error);
  if (!WritePack(argv[2], key.data(), counter.data(), entries)) {
    std::fprintf(stderr, "%s: cannot write %s\n", self, argv[2]);
    return 1;
  }
  std::printf("%s: %zu files\n", argv[2], entries.size());
  return 0;
}
