#pragma once
// The private records behind FileDepot and FileDepotFilter.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "FileDepot.h"
#include "core/Caught.h"

namespace Rovanel {

// A listed path holds at most this many bytes (FileData's array less its NUL).
constexpr size_t kMaxFilePathLength = sizeof(FileData::path) - 1;
// A filter's pattern holds at most this many bytes.
constexpr size_t kMaxPatternLength = 259;

// The first max bytes of text; a null text is empty.
std::string CutText(const char* text, size_t max);

// Runs an operation of the exported interface: running out of memory ends it
// there, and no exception leaves the library.
template <typename F>
void Guarded(F&& operation) noexcept {
  try {
    operation();
  } catch (...) {
    LogCaught("File Depot");
  }
}

struct ListedFile {
  std::string path;
  bool gameModifiable;
};

// Files in the order they were listed, no path twice. The index keeps lookups
// cheap for depots of many thousand files.
class FileList {
 public:
  size_t Size() const { return mFiles.size(); }
  const ListedFile& At(size_t i) const { return mFiles[i]; }
  ListedFile* Find(std::string_view path);
  const ListedFile* Find(std::string_view path) const;
  // False, and nothing changed, when the path is listed.
  bool Append(std::string_view path, bool gameModifiable);
  void Remove(std::string_view path);
  void Clear();

 private:
  std::vector<ListedFile> mFiles;
  std::map<std::string, size_t, std::less<>> mIndex;
};

struct FileDepotFilterImpl {
  uint64_t priority = 0;
  char pattern[kMaxPatternLength + 1] = {};
  FileList files;
};

struct FileDepotImpl {
  std::string name;
  uint32_t deploymentOrderIndex = 0;
  std::string localPath;
  std::string deployPath;
  EDepotContent contentType = Content_Invalid;
  EDepotCompression compressionType = Compression_Invalid;
  EDepotEncryption encryptionType = Encryption_Invalid;
  EDepotLanguage language = Language_All;
  EDepotRegion region = Region_All;
  EDepotPlatform platform = Platform_All;
  EDepotArchitecture architecture = Architecture_All;
  uint64_t bytesPerChunk = 0x100000;
  uint64_t id = 0;
  bool defaultLanguage = false;
  bool defaultRegion = false;
  std::string filesRoot;
  FileList files;
  // Owned, kept sorted by FileDepotFilter::operator<.
  std::vector<FileDepotFilter*> filters;

  FileDepotImpl() = default;
  FileDepotImpl(const FileDepotImpl&) = delete;
  FileDepotImpl& operator=(const FileDepotImpl&) = delete;
  ~FileDepotImpl();
};

struct FileDepotAccess {
  static FileDepotImpl* Impl(FileDepot& depot) { return depot.mImpl; }
  static const FileDepotImpl* Impl(const FileDepot& depot) { return depot.mImpl; }
};

struct FileDepotFilterAccess {
  static FileDepotFilterImpl* Impl(FileDepotFilter& filter) { return filter.mImpl; }
  static const FileDepotFilterImpl* Impl(const FileDepotFilter& filter) { return filter.mImpl; }
};

}  // namespace Rovanel
