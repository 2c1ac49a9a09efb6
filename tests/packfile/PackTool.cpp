// Drives the library's pack files from the command line for the independent
// format check (pack_check.js):
//   pack_tool add    <pack> <key hex> <counter hex> (<name> <file>)...
//   pack_tool remove <pack> <key hex> <counter hex> <name>...
//   pack_tool read   <pack> <key hex> <counter hex> (<name> <out file>)...
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataCache.h"

namespace {

// Parses the command line into a 16-byte key and counter, hands both to one DataCache and runs a
// single command on it. Adding and removing share a branch that gathers parallel arrays for one
// AddFiles call, while reading opens the pack and then extracts name by name, stopping at the
// first failure. The exit code is 2 for unusable arguments, 1 for a failed pack operation and 0
// otherwise.
bool Hex16(const char* text, unsigned char out[16]) {
  if (std::strlen(text) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    // Two digits make one byte, high digit first: "1f" becomes 31. The closing zero ends the
    // string for strtoul.
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    out[i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
  }
  return true;
}

void PrintError(const char* code, const char* message, void*) { std::fprintf(stderr, "%s %s\n", code, message); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pack_tool add|remove|read <pack> <key> <counter> ...\n");
    return 2;
  }
  std::string command = argv[1];
  unsigned char key[16], counter[16];
  if (!Hex16(argv[3], key) || !Hex16(argv[4], counter)) return 2;
  Rovanel::RVNFile::DataCache pack(argv[2], &PrintError);
  pack.SetKeys(key, counter);

  if (command == "add" || command == "remove") {
    bool add = command == "add";
    int step = add ? 2 : 1;
    std::vector<std::vector<unsigned char>> contents;
    std::vector<const char*> names;
    std::vector<const unsigned char*> datas;
    std::vector<unsigned> sizes;
    // The bound asks for the entry's last argument: with add and argc 8, i = 5 is taken, but a
    // lone name at 7 is not.
    for (int i = 5; i + step - 1 < argc; i += step) {
      names.push_back(argv[i]);
      if (add) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        contents.emplace_back();
      }
    }
    // Keeps index i on the same entry in all three arrays; removal passes null and size 0. The
    // pointers lead into contents, which must stay unchanged until AddFiles returns.
    for (auto& content : contents) {
      datas.push_back(add ? content.data() : nullptr);
      sizes.push_back(static_cast<unsigned>(content.size()));
    }
    int code = pack.AddFiles(static_cast<unsigned>(names.size()), names.data(), datas.data(), sizes.data(), nullptr);
    if (code != 0) std::fprintf(stderr, "AddFiles: %d\n", code);
    return code == 0 ? 0 : 1;
  }
  if (command == "read") {
    int code = pack.Open(nullptr);
    if (code != 0) {
      std::fprintf(stderr, "Open: %d\n", code);
      return 1;
    }
    for (int i = 5; i + 1 < argc; i += 2) {
      unsigned size = 0;
      if (!pack.HasFile(argv[i], &size)) {
        std::fprintf(stderr, "missing: %s\n", argv[i]);
        return 1;
      }
      // An empty file still gets a one-byte buffer, so data() points at real storage, while size
      // stays 0 for the read and the write.
      std::vector<unsigned char> out(size == 0 ? 1 : size);
      code = pack.GetFile(argv[i], out.data(), size, nullptr);
      if (code != 0) {
        std::fprintf(stderr, "GetFile %s: %d\n", argv[i], code);
        return 1;
      }
      std::ofstream(argv[i + 1], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), size);
    }
    std::printf("%u\n", pack.GetNumFiles());
    return 0;
  }
  return 2;
}
