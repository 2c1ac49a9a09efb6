/*
 * Parses a depots text once, in the constructor, and fills FileDepot objects made by the caller
 * from the kept document. Callers ask for the count first, make that many depots, then pass their
 * pointers to GetDepots. A text that does not parse is logged and counts as zero depots.
 */
#include <cstring>
#include <string>

#include "FileDepotFile.h"
#include "Logger.h"
#include "core/Caught.h"
#include "catalogue/FileDepotJson.h"
#include "core/Allocator.h"
#include "core/JsonAccess.h"

namespace Rovanel {

struct FileDepotFileReaderImpl {
  // The pointer below leads into this document, so the two are kept together and the document must
  // stay unchanged after parsing.
  JsonDocument document;
  // The root itself in the older form, else the root's "depots"; null when
  // there is neither.
  const JsonValue* depots = nullptr;
};

FileDepotFileReader::FileDepotFileReader(const char* json) : mImpl(nullptr) {
  try {
    mImpl = LibNew<FileDepotFileReaderImpl>();
    if (mImpl == nullptr || json == nullptr) return;
    if (!ParseJsonText(json, std::strlen(json), mImpl->document)) {
      const std::string message = "Depots file does not parse (error " +
                                  std::to_string(static_cast<int>(mImpl->document.GetParseError())) + " at offset " +
                                  std::to_string(mImpl->document.GetErrorOffset()) + ")";
      Logger::Log("Load Depots file", message.c_str(), Logger::Warning);
      return;
    }
    const JsonValue& root = mImpl->document;
    mImpl->depots = root.IsArray() ? &root : JsonFindArray(root, "depots");
  } catch (...) {
    LogCaught("File Depot File Reader");
    // Drops the half-built state, so the other methods see null and report no depots.
    LibDelete(mImpl);
    mImpl = nullptr;
  }
}

FileDepotFileReader::~FileDepotFileReader() { LibDelete(mImpl); }

unsigned FileDepotFileReader::GetNumberOfDepots() const {
  if (mImpl == nullptr || mImpl->depots == nullptr) return 0;
  return mImpl->depots->Size();
}

// The array must hold at least GetNumberOfDepots pointers. With no depots it is not touched and
// may be null.
bool FileDepotFileReader::GetDepots(FileDepot** depots) const {
  const unsigned count = GetNumberOfDepots();
  if (count == 0) return true;
  if (depots == nullptr) return false;
  bool all = true;
  for (unsigned i = 0; i < count; ++i) {
    // A failure is remembered but does not end the loop, so later depots are still filled.
    if (depots[i] == nullptr || !ReadDepotJson(*depots[i], (*mImpl->depots)[i])) all = false;
  }
  return all;
}

bool FileDepotFileReader::PopulateIgnoredFileDepot(FileDepot* depot, const char* root) const {
  if (depot == nullptr || mImpl == nullptr) return false;
  // Reads from the document root, because ignored content sits beside "depots" and not inside it.
  return ReadIgnoredDepotJson(*depot, mImpl->document, root);
}

}  // namespace Rovanel
