// Damaged and hostile depots files: whatever the text, no crash, and what the
// library accepts it writes back in a form that reads back the same.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileDepot.h"
#include "FileDepotFile.h"

namespace {

using Rovanel::FileDepot;
using Rovanel::FileDepotFileReader;
using Rovanel::FileDepotFileWriter;

// Reads text and writes what was read; false when there are too many depots
// to be worth the time.
bool ReadAndWrite(const std::string& text, std::string& written) {
  FileDepotFileReader reader(text.c_str());
  const unsigned count = reader.GetNumberOfDepots();
  if (count > 256) return false;
  std::vector<std::unique_ptr<FileDepot>> depots;
  std::vector<FileDepot*> pointers;
  for (unsigned i = 0; i < count; ++i) {
    depots.push_back(std::make_unique<FileDepot>());
    pointers.push_back(depots.back().get());
  }
  reader.GetDepots(pointers.data());
  FileDepot ignored;
  reader.PopulateIgnoredFileDepot(&ignored, "/root");
  for (FileDepot* depot : pointers) {
    for (unsigned f = 0; f < depot->GetNumFilters(); ++f) depot->Filter(f)->AppliesTo("data/some/file.pak");
    depot->ToDepotSpecifcation();
  }
  std::ostringstream out;
  if (!FileDepotFileWriter::WriteDepots(out, pointers.data(), count, &ignored)) __builtin_trap();
  written = out.str();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  // The reader takes a NUL-terminated text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string first;
  if (!ReadAndWrite(text.c_str(), first)) return 0;
  std::string second;
  if (!ReadAndWrite(first, second) || first != second) __builtin_trap();
  return 0;
}
