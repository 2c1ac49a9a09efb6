/*
 * Keeps one depot's settings, listed files and filters behind mImpl and flattens the settings into
 * a DepotSpecification. Instance methods test mImpl before use, directly or through the helpers,
 * so a depot whose state could not be allocated answers with fallbacks and ignores changes.
 * Filters are owned raw pointers placed by binary search on insertion but looked up by equality
 * afterwards. Steps that may allocate, such as storing a text or adding an entry, run inside
 * Guarded.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "FileDepot.h"
#include "catalogue/FileDepotRecord.h"
#include "core/Allocator.h"
#include "core/TextCopy.h"

namespace Rovanel {

// The vector holds plain pointers made with new in AddFilter, so each has to be deleted here.
FileDepotImpl::~FileDepotImpl() {
  for (FileDepotFilter* filter : filters) delete filter;
}

// The result is not tested here; a null is kept and handled by each method that uses it.
FileDepot::FileDepot() : mImpl(LibNew<FileDepotImpl>()) {}

FileDepot::~FileDepot() { LibDelete(mImpl); }

namespace {

// The member pointer lets one function serve all four text properties. A null text is stored as an
// empty string.
void SetText(FileDepotImpl* impl, std::string FileDepotImpl::*field, const char* text) {
  if (impl == nullptr) return;
  Guarded([&] { (impl->*field).assign(text != nullptr ? text : ""); });
}

// The pointer leads into the stored string, so setting that property again or destroying the depot
// can invalidate it.
const char* GetText(const FileDepotImpl* impl, std::string FileDepotImpl::*field) {
  return impl != nullptr ? (impl->*field).c_str() : "";
}

// Returns the depot's own object, so callers may pass a separate filter that merely compares
// equal.
FileDepotFilter* FindEqual(const FileDepotImpl* impl, const FileDepotFilter* filter) {
  if (impl == nullptr || filter == nullptr) return nullptr;
  // By equality rather than by order: a priority changed after insertion
  // must not hide a filter.
  for (FileDepotFilter* held : impl->filters) {
    if (*held == *filter) return held;
  }
  return nullptr;
}

}  // namespace

const char* FileDepot::Name() const { return GetText(mImpl, &FileDepotImpl::name); }
void FileDepot::Name(const char* name) { SetText(mImpl, &FileDepotImpl::name, name); }
const char* FileDepot::LocalPath() const { return GetText(mImpl, &FileDepotImpl::localPath); }
void FileDepot::LocalPath(const char* path) { SetText(mImpl, &FileDepotImpl::localPath, path); }
const char* FileDepot::DeployPath() const { return GetText(mImpl, &FileDepotImpl::deployPath); }
void FileDepot::DeployPath(const char* path) { SetText(mImpl, &FileDepotImpl::deployPath, path); }
const char* FileDepot::FilesRoot() const { return GetText(mImpl, &FileDepotImpl::filesRoot); }
void FileDepot::FilesRoot(const char* root) { SetText(mImpl, &FileDepotImpl::filesRoot, root); }

// Each use defines a getter and a setter. The fallback is returned only when mImpl is null; it is
// not the field's initial value. BytesPerChunk, for example, then gives 0x100000, which is
// 1048576.
#define DEPOT_FIELD(Type, Member, field, fallback)                  \
  Type FileDepot::Member() const { return mImpl != nullptr ? mImpl->field : fallback; } \
  void FileDepot::Member(Type value) {                                \
    if (mImpl != nullptr) mImpl->field = value;                       \
  }

DEPOT_FIELD(unsigned, DeploymentOrderIndex, deploymentOrderIndex, 0)
DEPOT_FIELD(EDepotContent, ContentType, contentType, Content_Invalid)
DEPOT_FIELD(EDepotCompression, CompressionType, compressionType, Compression_Invalid)
DEPOT_FIELD(EDepotEncryption, EncryptionType, encryptionType, Encryption_Invalid)
DEPOT_FIELD(EDepotLanguage, Language, language, Language_All)
DEPOT_FIELD(EDepotRegion, Region, region, Region_All)
DEPOT_FIELD(EDepotPlatform, Platform, platform, Platform_All)
DEPOT_FIELD(EDepotArchitecture, Architecture, architecture, Architecture_All)
DEPOT_FIELD(uint64_t, BytesPerChunk, bytesPerChunk, 0x100000)
DEPOT_FIELD(uint64_t, ID, id, 0)
DEPOT_FIELD(bool, DefaultLanguage, defaultLanguage, false)
DEPOT_FIELD(bool, DefaultRegion, defaultRegion, false)

#undef DEPOT_FIELD

unsigned FileDepot::GetNumFiles() const { return mImpl != nullptr ? static_cast<unsigned>(mImpl->files.Size()) : 0; }

// An index at or past the end gives a default FileData rather than an error.
FileData FileDepot::GetFile(unsigned i) const {
  if (mImpl == nullptr || i >= mImpl->files.Size()) return FileData();
  const ListedFile& file = mImpl->files.At(i);
  return FileData(file.path.c_str(), file.gameModifiable);
}

void FileDepot::AddFile(const char* path, bool gameModifiable) {
  if (mImpl == nullptr || path == nullptr) return;
  // The path goes through CutText with kMaxFilePathLength before it is stored.
  Guarded([&] { mImpl->files.Append(CutText(path, kMaxFilePathLength), gameModifiable); });
}

// Changes the flag of a file already listed; an unlisted path is ignored and not added.
void FileDepot::EnableGameModfiableFile(const char* path, bool gameModifiable) {
  if (mImpl == nullptr || path == nullptr) return;
  if (ListedFile* file = mImpl->files.Find(path)) file->gameModifiable = gameModifiable;
}

void FileDepot::RemoveFile(const char* path) {
  if (mImpl == nullptr || path == nullptr) return;
  mImpl->files.Remove(path);
}

void FileDepot::RemoveAllFiles() {
  if (mImpl != nullptr) mImpl->files.Clear();
}

unsigned FileDepot::GetNumFilters() const {
  return mImpl != nullptr ? static_cast<unsigned>(mImpl->filters.size()) : 0;
}

// The depot keeps ownership. Indexes follow the sorted order, so adding or removing a filter can
// shift them.
FileDepotFilter* FileDepot::Filter(unsigned i) {
  if (mImpl == nullptr || i >= mImpl->filters.size()) return nullptr;
  return mImpl->filters[i];
}

// Returns the filter the depot now holds for this priority and pattern, or null on failure. The
// caller may change it through the pointer but must not delete it.
FileDepotFilter* FileDepot::AddFilter(uint64_t priority, const char* pattern) {
  if (mImpl == nullptr) return nullptr;
  FileDepotFilter* made = new (std::nothrow) FileDepotFilter(priority, pattern);
  // Covers both a failed allocation of the filter and a filter that came up without its own state.
  // Deleting null does nothing, so one branch serves both.
  if (made == nullptr || FileDepotFilterAccess::Impl(*made) == nullptr) {
    delete made;
    return nullptr;
  }
  // Set only once a held filter is known, so an insertion that fails leaves it null.
  FileDepotFilter* result = nullptr;
  Guarded([&] {
    // Finds the first held filter not ordered before the new one. An equal filter would be at this
    // position, and inserting here keeps the vector sorted.
    auto at = std::lower_bound(mImpl->filters.begin(), mImpl->filters.end(), made,
                               [](const FileDepotFilter* a, const FileDepotFilter* b) { return *a < *b; });
    // An equal filter is already held: that one is the depot's, so it is the
    // one returned, and the new one is not kept.
    if (at != mImpl->filters.end() && **at == *made) {
      result = *at;
      return;
    }
    mImpl->filters.insert(at, made);
    result = made;
  });
  // One test covers the duplicate, where result is the older filter, and the failure, where it is
  // null. In both cases the vector did not take the new filter.
  if (result != made) delete made;
  return result;
}

// The argument serves only as a key; the change is made to the equal filter held by the depot, if
// there is one.
void FileDepot::HandleGameModifiableFilterFile(const FileDepotFilter* filter, const char* path, bool gameModifiable) {
  if (FileDepotFilter* held = FindEqual(mImpl, filter)) held->HandleGameModifiableFile(path, gameModifiable);
}

void FileDepot::RemoveFilterFile(const FileDepotFilter* filter, const char* path) {
  if (FileDepotFilter* held = FindEqual(mImpl, filter)) held->RemoveFile(path);
}

// The argument may be the held filter itself, as returned by AddFilter or Filter, and must not be
// used after this call.
void FileDepot::RemoveFilter(const FileDepotFilter* filter) {
  FileDepotFilter* held = FindEqual(mImpl, filter);
  if (held == nullptr) return;
  // The search is by address and cannot miss, because held came from this same vector. Erasing
  // drops only the pointer, so the object is deleted separately.
  mImpl->filters.erase(std::find(mImpl->filters.begin(), mImpl->filters.end(), held));
  delete held;
}

// Files, filters and paths are not carried over. Without state the result is just what Reset
// leaves.
DepotSpecification FileDepot::ToDepotSpecifcation() const {
  DepotSpecification spec;
  spec.Reset();
  if (mImpl == nullptr) return spec;
  // A name too long for the field is cut instead of making the conversion fail.
  CopyTextBounded(spec.name, mImpl->name, TextOverflow::Cut);
  spec.deployment_order = mImpl->deploymentOrderIndex;
  spec.depot_type = mImpl->contentType;
  spec.compression_type = mImpl->compressionType;
  spec.encryption_type = mImpl->encryptionType;
  spec.language = mImpl->language;
  spec.region = mImpl->region;
  spec.platform = mImpl->platform;
  spec.architecture = mImpl->architecture;
  spec.bytes_per_chunk = mImpl->bytesPerChunk;
  spec.id = mImpl->id;
  // The compression levels and build_id are constants here; the other values come from the depot.
  spec.compression_level = 5;
  spec.compression_memory_level = 8;
  spec.build_id = 0;
  spec.default_language = mImpl->defaultLanguage;
  spec.default_region = mImpl->defaultRegion;
  return spec;
}

// An unlisted value gives null, so callers must test the result before using it as text.
const char* FileDepot::EnumToString(EDepotContent value) {
  switch (static_cast<int32_t>(value)) {
    case 0: return "INVALID";
    case 1: return "Executable";
    case 2: return "Core";
    case 3: return "Streaming";
    default: return nullptr;
  }
}

const char* FileDepot::EnumToString(EDepotCompression value) {
  switch (static_cast<int32_t>(value)) {
    case 0: return "INVALID";
    case 1: return "zlib";
    case 2: return "None";
    default: return nullptr;
  }
}

const char* FileDepot::EnumToString(EDepotEncryption value) {
  switch (static_cast<int32_t>(value)) {
    case 0: return "INVALID";
    case 1: return "AES256";
    case 2: return "None";
    default: return nullptr;
  }
}

// The listed languages are single bits, so a combination matches no case: English with German is 1
// | 2 = 3 and gives the default text. This overload never returns null.
const char* FileDepot::EnumToString(EDepotLanguage value) {
  switch (static_cast<uint64_t>(value)) {
    case 0: return "All Languages";
    case 1: return "English";
    case 2: return "German";
    case 4: return "French";
    case 8: return "Italian";
    case 16: return "Spanish";
    case 2048: return "Russian";
    case 8192: return "Polish";
    default: return "Multiple Languages";
  }
}

// Combinations work as for languages: 1 | 2 = 3 gives "Multiple Regions".
const char* FileDepot::EnumToString(EDepotRegion value) {
  switch (static_cast<int32_t>(value)) {
    case 0: return "All Regions";
    case 1: return "NorthAmerica";
    case 2: return "Europe";
    default: return "Multiple Regions";
  }
}

// There is no text for combinations here: 1 | 2 = 3 gives null, unlike for languages and regions.
const char* FileDepot::EnumToString(EDepotPlatform value) {
  switch (static_cast<int32_t>(value)) {
    case 0: return "All Platforms";
    case 1: return "Windows";
    case 2: return "Mac";
    default: return nullptr;
  }
}

const char* FileDepot::EnumToString(EDepotArchitecture value) {
  switch (static_cast<int32_t>(value)) {
    case 0: return "All Architectures";
    case 1: return "32-bit";
    case 2: return "64-bit";
    default: return nullptr;
  }
}

}  // namespace Rovanel
