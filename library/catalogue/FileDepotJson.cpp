/*
 * Converts file depots and their filters to JSON and back. The writers are templates that walk the
 * depot's implementation and fill a JSON value, which WritingText can turn into compact text for a
 * sink. The readers work in two stages: DepotRead gathers values into locals and notes the first
 * stage's faults in one status, then Refused decides, and after that the depot is changed through
 * ApplyFiles and ApplyFilters. That order is what keeps a refused object from altering the depot.
 * Exceptions are caught in Reading and WritingText and become a false result.
 */
#include "core/Caught.h"
#include "catalogue/FileDepotJson.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Logger.h"
#include "RVNFile.h"
#include "catalogue/FileDepotRecord.h"
#include "core/JsonAccess.h"

namespace Rovanel {
namespace {

// Appears in log lines as "[Load Depots file]", which the tests search for.
constexpr char kCategory[] = "Load Depots file";

// Priorities of the pattern texts of version-2 "Filters" arrays, in reading
// order across the whole process.
std::atomic<uint64_t> gVersion2Priority{0};

// ---- writing, over the library's documents and the host's alike ----

template <typename Value, typename Allocator>
Value Text(const std::string& text, Allocator& allocator) {
  // Passing the allocator makes the value copy the bytes, so text may be a temporary, as the
  // results of Folder are. The explicit size keeps the text whole without relying on a terminator.
  return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A folder written ends with '/'.
std::string Folder(const std::string& path) {
  // An empty path stays empty; with a slash added it would turn into "/", the root. "build/win64"
  // becomes "build/win64/", while "bin/" is left alone.
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

// Replaces whatever array held, unlike WriteFilters, which appends to an existing array.
template <typename Value, typename Allocator>
void WriteFiles(const FileList& files, Value& array, Allocator& allocator) {
  array.SetArray();
  array.Reserve(static_cast<rapidjson::SizeType>(files.Size()), allocator);
  for (size_t i = 0; i < files.Size(); ++i) {
    const ListedFile& file = files.At(i);
    Value object(rapidjson::kObjectType);
    object.AddMember("Name", Text<Value>(file.path, allocator), allocator);
    object.AddMember("GameModifiable", file.gameModifiable, allocator);
    // PushBack moves object into the array and leaves it null, which is fine as each round makes a
    // new one.
    array.PushBack(object, allocator);
  }
}

template <typename Value, typename Allocator>
void WriteFilter(const FileDepotFilterImpl& filter, Value& value, Allocator& allocator) {
  value.SetObject();
  value.AddMember("Priority", filter.priority, allocator);
  Value pattern(filter.pattern, static_cast<rapidjson::SizeType>(std::strlen(filter.pattern)), allocator);
  value.AddMember("Pattern", pattern, allocator);
  Value files;
  WriteFiles(filter.files, files, allocator);
  value.AddMember("Files", files, allocator);
}

// Elements already in array stay, so writing the same depot twice lists its filters twice. The
// order is that of depot.filters, and a filter without an implementation is left out.
template <typename Value, typename Allocator>
void WriteFilters(const FileDepotImpl& depot, Value& array, Allocator& allocator) {
  if (!array.IsArray()) array.SetArray();
  for (const FileDepotFilter* filter : depot.filters) {
    const FileDepotFilterImpl* impl = FileDepotFilterAccess::Impl(*filter);
    if (impl == nullptr) continue;
    Value object;
    WriteFilter(*impl, object, allocator);
    array.PushBack(object, allocator);
  }
}

// Members are added without looking for existing ones, so an object that already has a "Name"
// would end up with two. The tests compare the exact order of the members.
template <typename Value, typename Allocator>
void WriteDepot(const FileDepotImpl& depot, Value& object, Allocator& allocator) {
  if (!object.IsObject()) object.SetObject();
  // ReadDepot chooses what to read by this number; from 6 on it takes the folder paths and the
  // region as well.
  object.AddMember("DepotFormatVersion", kDepotFormatVersion, allocator);
  object.AddMember("Name", Text<Value>(depot.name, allocator), allocator);
  object.AddMember("DeploymentOrderIndex", depot.deploymentOrderIndex, allocator);
  object.AddMember("LocalPath", Text<Value>(Folder(depot.localPath), allocator), allocator);
  object.AddMember("DeployPath", Text<Value>(Folder(depot.deployPath), allocator), allocator);
  object.AddMember("ContentType", static_cast<int>(depot.contentType), allocator);
  object.AddMember("CompressionType", static_cast<int>(depot.compressionType), allocator);
  object.AddMember("EncryptionType", static_cast<int>(depot.encryptionType), allocator);
  // Written with 64 bits, because language values can lie above 32 bits; ReadDepot reads it back
  // at the same width.
  object.AddMember("Language", static_cast<uint64_t>(depot.language), allocator);
  object.AddMember("Region", static_cast<unsigned>(depot.region), allocator);
  object.AddMember("Platform", static_cast<int>(depot.platform), allocator);
  object.AddMember("Architecture", static_cast<int>(depot.architecture), allocator);
  object.AddMember("BytesPerChunk", depot.bytesPerChunk, allocator);
  object.AddMember("FilesRoot", Text<Value>(depot.filesRoot, allocator), allocator);
  object.AddMember("DefaultLanguage", depot.defaultLanguage, allocator);
  object.AddMember("DefaultRegion", depot.defaultRegion, allocator);
  Value files;
  WriteFiles(depot.files, files, allocator);
  object.AddMember("Files", files, allocator);
  Value filters(rapidjson::kArrayType);
  WriteFilters(depot, filters, allocator);
  object.AddMember("Filters", filters, allocator);
}

// ---- reading: values are gathered and checked first, then applied ----

struct ReadFile {
  std::string path;
  bool gameModifiable;
};

// One filter as read, not yet part of a depot. A filter object without "Priority" or "Pattern"
// keeps 0 or the empty text.
struct ReadFilter {
  uint64_t priority = 0;
  bool numbered = false;  // a version-2 pattern text: priority from the counter
  std::string pattern;
  std::vector<ReadFile> files;
};

// Gathers the lists of one JSON object and records in a single status whatever makes it
// unacceptable. Ask Refused after the last read and before the first change to the depot; one bad
// entry anywhere then refuses the whole object.
class DepotRead {
 public:
  // Names of files are joined onto root where they are used, so they must
  // pass the checked join.
  explicit DepotRead(std::string root) : mRoot(std::move(root)) {}
  // Must run before the first CheckName or Files, since names are checked against the root held at
  // that moment.
  void Root(const std::string& root) { mRoot = root; }

  JsonReadStatus& Status() { return mStatus; }

  // An array element taken as a text: a string that fits max bytes.
  bool ElementText(const JsonValue& value, size_t max, std::string& out, const char* what) {
    // False has two meanings: a value that is no string leaves the status alone and is skipped,
    // while a bad string marks it. Callers tell them apart by asking Malformed.
    if (!value.IsString()) return false;
    const std::string_view text = JsonStringView(value);
    // The texts are later passed on through c_str(), which would end at the NUL: "a", NUL, "b"
    // would be checked in full but applied as "a".
    if (text.find('\0') != std::string_view::npos) {
      mStatus.MarkMalformed(std::string(what) + " holds a NUL byte");
      return false;
    }
    if (text.size() > max) {
      mStatus.MarkMalformed(std::string(what) + " is longer than " + std::to_string(max) + " bytes");
      return false;
    }
    out.assign(text);
    return true;
  }

  void CheckName(const std::string& name, const char* what) {
    // The joined path is thrown away; the return code alone matters here, and the name is stored
    // later as it was written.
    std::string joined;
    if (RVNFile::JoinCheckedPath(mRoot, name, joined) != 0) {
      mStatus.MarkMalformed(std::string(what) + " \"" + name + "\" is not a relative path inside the depot");
    }
  }

  // Objects with "Name" carry their flag; plain texts are not game-modifiable.
  void Files(const JsonValue* array, std::vector<ReadFile>& out) {
    // A null array means the member was not found, which counts as an empty list and not as a
    // fault.
    if (array == nullptr) return;
    JsonForEachElement(*array, [&](const JsonValue& element) {
      ReadFile file{std::string(), false};
      if (element.IsObject()) {
        char path[kMaxFilePathLength + 1];
        // Without a usable "Name" the callback returns true and the entry is skipped; a malformed
        // one returns false, as the object is refused anyway.
        if (!JsonReadText(element, "Name", path, mStatus)) return !mStatus.Malformed();
        file.path = path;
        // An absent flag leaves the false set above, so {"Name":"off.cfg"} is listed as not
        // game-modifiable.
        JsonReadBool(element, "GameModifiable", file.gameModifiable);
      } else if (!ElementText(element, kMaxFilePathLength, file.path, "a file path")) {
        return !mStatus.Malformed();
      }
      CheckName(file.path, "file path");
      if (mStatus.Malformed()) return false;
      out.push_back(std::move(file));
      return true;
    });
  }

  void FilterObjects(const JsonValue* array, std::vector<ReadFilter>& out) {
    if (array == nullptr) return;
    JsonForEachElement(*array, [&](const JsonValue& element) {
      if (!element.IsObject()) return true;
      ReadFilter filter;
      JsonReadId(element, "Priority", filter.priority);
      // Zeroed so that an object without "Pattern" yields the empty text instead of whatever the
      // stack held.
      char pattern[kMaxPatternLength + 1] = {};
      JsonReadText(element, "Pattern", pattern, mStatus);
      filter.pattern = pattern;
      Files(JsonFindArray(element, "Files"), filter.files);
      // One check covers both the pattern and the nested files, since both report to the same
      // status.
      if (mStatus.Malformed()) return false;
      out.push_back(std::move(filter));
      return true;
    });
  }

  void PatternTexts(const JsonValue* array, std::vector<ReadFilter>& out) {
    if (array == nullptr) return;
    JsonForEachElement(*array, [&](const JsonValue& element) {
      ReadFilter filter;
      // The number is drawn in ApplyFilters, not here, so a refused object uses up none, and
      // neither does a skipped element such as 7.
      filter.numbered = true;
      if (ElementText(element, kMaxPatternLength, filter.pattern, "a filter pattern")) out.push_back(std::move(filter));
      return !mStatus.Malformed();
    });
  }

  bool Refused(const std::string& what) {
    // True means the caller must return without touching the depot; the reason has then been
    // logged.
    if (!mStatus.Malformed()) return false;
    Logger::Log(kCategory, (what + " refused: " + mStatus.Reason()).c_str(), Logger::Warning);
    return true;
  }

 private:
  std::string mRoot;
  JsonReadStatus mStatus;
};

void ApplyFiles(FileDepot& depot, const std::vector<ReadFile>& files) {
  for (const ReadFile& file : files) depot.AddFile(file.path.c_str(), file.gameModifiable);
}

void ApplyFilters(FileDepot& depot, std::vector<ReadFilter>& filters) {
  for (ReadFilter& read : filters) {
    // Numbered in file order before the sort, so version-2 patterns keep that order. The atomic
    // counter gives each pattern its own number even when depots are read on several threads.
    if (read.numbered) read.priority = gVersion2Priority.fetch_add(1);
    // Done before sorting because the filter's constructor makes the same change. Sorted raw, "aZ"
    // would precede "a\b", as 'Z' is below the backslash; once stored as "a/b" the second comes
    // first, as '/' is below 'Z'.
    for (char& c : read.pattern) {
      if (c == '\\') c = '/';
    }
  }
  // In the depot's order, so that each insertion lands at the end of its set
  // however the file ordered them.
  std::stable_sort(filters.begin(), filters.end(), [](const ReadFilter& a, const ReadFilter& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return std::strcmp(a.pattern.c_str(), b.pattern.c_str()) < 0;
  });
  for (const ReadFilter& read : filters) {
    // When the depot already has an equal filter, that one comes back and gains the files, so
    // reading adds to a filter and does not replace it.
    FileDepotFilter* filter = depot.AddFilter(read.priority, read.pattern.c_str());
    if (filter == nullptr) continue;
    for (const ReadFile& file : read.files) filter->AddFile(file.path.c_str(), file.gameModifiable);
  }
}

// Values outside the limits are moved to them, with a line for the author.
uint64_t ClampBytesPerChunk(uint64_t value) {
  const char* limit = nullptr;
  uint64_t bound = value;
  // Both bounds are allowed values: 1048576 and 134217728 pass unchanged, 1000 is raised to
  // 1048576 and 200000000 lowered to 134217728. An absent member arrives as 0, so it is raised and
  // logged too.
  if (value < kMinBytesPerChunk) {
    limit = " is lower than minimum limit: ";
    bound = kMinBytesPerChunk;
  } else if (value > kMaxBytesPerChunk) {
    limit = " is higher than maximum limit: ";
    bound = kMaxBytesPerChunk;
  }
  if (limit == nullptr) return value;
  const std::string message = "Bytes per chunk: " + std::to_string(value) + limit + std::to_string(bound) +
                              " and will be changed to the " +
                              (bound == kMinBytesPerChunk ? "minimum" : "maximum") + " value before uploading.";
  Logger::Log(kCategory, message.c_str(), Logger::Warning);
  return bound;
}

// Up to the call of Refused this writes to locals alone; below it nothing refuses any more. Keep
// new checks above that call and new assignments under it.
bool ReadDepot(FileDepot& depot, const JsonValue& object) {
  FileDepotImpl* impl = FileDepotAccess::Impl(depot);
  if (impl == nullptr) return false;
  if (!object.IsObject()) {
    Logger::Log(kCategory, "Depot refused: not a JSON object", Logger::Warning);
    return false;
  }
  DepotRead read{std::string()};
  JsonReadStatus& status = read.Status();
  // Absent members read as 0, false or the empty text.
  int32_t version = 0;
  JsonReadI32(object, "DepotFormatVersion", version);
  std::string name;
  JsonReadText(object, "Name", name, status);
  std::string localPath;
  std::string deployPath;
  // Before version 4 both paths stay empty here and are still assigned below, so an older object
  // clears the depot's paths even if it contains these members.
  if (version >= 4) {
    JsonReadText(object, "LocalPath", localPath, status);
    JsonReadText(object, "DeployPath", deployPath, status);
  }
  uint32_t region = 0;
  // Unlike the paths, a region that is not read is not assigned either: the depot keeps the one it
  // had.
  const bool hasRegion = version >= 6;
  if (hasRegion) JsonReadU32(object, "Region", region);
  std::string filesRoot;
  JsonReadText(object, "FilesRoot", filesRoot, status);
  // The file names below are checked against this root, so it has to be set first.
  read.Root(filesRoot);
  uint32_t deploymentOrderIndex = 0;
  JsonReadU32(object, "DeploymentOrderIndex", deploymentOrderIndex);
  int32_t contentType = 0;
  int32_t compressionType = 0;
  int32_t encryptionType = 0;
  int32_t platform = 0;
  int32_t architecture = 0;
  JsonReadI32(object, "ContentType", contentType);
  JsonReadI32(object, "CompressionType", compressionType);
  JsonReadI32(object, "EncryptionType", encryptionType);
  JsonReadI32(object, "Platform", platform);
  JsonReadI32(object, "Architecture", architecture);
  uint64_t language = 0;
  JsonReadId(object, "Language", language);
  // All 64 bits: a larger value taken modulo 2^32 could land inside the limits.
  uint64_t bytesPerChunk = 0;
  JsonReadId(object, "BytesPerChunk", bytesPerChunk);
  bool defaultLanguage = false;
  bool defaultRegion = false;
  // Whether the member was there is remembered apart from its value, so that an absent flag keeps
  // the depot's setting instead of resetting it to false.
  const bool hasDefaultLanguage = JsonReadBool(object, "DefaultLanguage", defaultLanguage);
  const bool hasDefaultRegion = JsonReadBool(object, "DefaultRegion", defaultRegion);
  // The deploy path is joined onto the install folder.
  if (!deployPath.empty()) read.CheckName(deployPath, "deploy path");
  std::vector<ReadFile> files;
  read.Files(JsonFindArray(object, "Files"), files);
  std::vector<ReadFilter> filters;
  // Version 2 lists filters as plain pattern texts; the other versions, including an absent one
  // read as 0, list them as objects.
  if (version == 2) {
    read.PatternTexts(JsonFindArray(object, "Filters"), filters);
  } else {
    read.FilterObjects(JsonFindArray(object, "Filters"), filters);
  }
  // Has to come before name is moved into the depot, as the message quotes it.
  if (read.Refused("Depot \"" + name + "\"")) return false;

  impl->name = std::move(name);
  impl->localPath = std::move(localPath);
  impl->deployPath = std::move(deployPath);
  if (hasRegion) impl->region = static_cast<EDepotRegion>(region);
  impl->filesRoot = std::move(filesRoot);
  impl->deploymentOrderIndex = deploymentOrderIndex;
  impl->contentType = static_cast<EDepotContent>(contentType);
  impl->compressionType = static_cast<EDepotCompression>(compressionType);
  impl->encryptionType = static_cast<EDepotEncryption>(encryptionType);
  impl->language = static_cast<EDepotLanguage>(language);
  impl->platform = static_cast<EDepotPlatform>(platform);
  impl->architecture = static_cast<EDepotArchitecture>(architecture);
  // Clamped here and not while gathering, so the warning is logged for accepted objects alone.
  impl->bytesPerChunk = ClampBytesPerChunk(bytesPerChunk);
  if (hasDefaultLanguage) impl->defaultLanguage = defaultLanguage;
  if (hasDefaultRegion) impl->defaultRegion = defaultRegion;
  // Files and filters are added to those the depot already holds; nothing is cleared first.
  ApplyFiles(depot, files);
  ApplyFilters(depot, filters);
  return true;
}

bool ReadFilters(FileDepot& depot, const JsonValue& object) {
  const FileDepotImpl* impl = FileDepotAccess::Impl(depot);
  if (impl == nullptr) return false;
  // The object need not carry a root of its own here, so names are checked against the depot's
  // present one.
  DepotRead read(impl->filesRoot);
  std::vector<ReadFilter> filters;
  read.FilterObjects(JsonFindArray(object, "Filters"), filters);
  if (read.Refused("Depot filters")) return false;
  ApplyFilters(depot, filters);
  return true;
}

bool ReadIgnored(FileDepot& depot, const JsonValue& root, const char* filesRoot) {
  FileDepotImpl* impl = FileDepotAccess::Impl(depot);
  if (impl == nullptr) return false;
  const std::string folder = filesRoot != nullptr ? filesRoot : "";
  // Files and filters share one DepotRead, so a bad entry in "ignoredFilters" also keeps
  // "ignoredFiles" from being applied. The new root is used for the checks but stored after they
  // pass.
  DepotRead read(folder);
  std::vector<ReadFile> files;
  read.Files(JsonFindArray(root, "ignoredFiles"), files);
  std::vector<ReadFilter> filters;
  read.FilterObjects(JsonFindArray(root, "ignoredFilters"), filters);
  if (read.Refused("Ignored files")) return false;
  impl->filesRoot = folder;
  ApplyFiles(depot, files);
  ApplyFilters(depot, filters);
  return true;
}

// Running out of memory part-way is reported as a failed read.
template <typename F>
bool Reading(F&& read) noexcept {
  // An exception leaving a noexcept function would end the process, so whatever the read throws
  // stops here.
  try {
    return read();
  } catch (...) {
    Logger::Log(kCategory, "Depot not read: out of memory", Logger::Warning);
    return false;
  }
}

// Text from the caller, parsed by the library with its depth bound.
template <typename F>
bool ReadingText(const char* text, size_t length, F&& read) noexcept {
  // Parsing runs inside Reading too, so running out of memory there is also reported as false. The
  // document lives until read returns, so read must keep no pointer into it.
  return Reading([&] {
    JsonDocument document;
    if (!ParseJsonText(text, length, document)) {
      Logger::Log(kCategory, "Depot refused: the JSON text does not parse", Logger::Warning);
      return false;
    }
    return read(static_cast<const JsonValue&>(document));
  });
}

// A value made by write, as compact text, handed to the caller's sink.
template <typename F>
bool WritingText(DepotJsonTextSink sink, void* context, F&& write) noexcept {
  if (sink == nullptr) return false;
  try {
    JsonDocument document;
    // A new document is a null value, so write has to make it an object or an array itself.
    write(static_cast<JsonValue&>(document), document.GetAllocator());
    JsonStringBuffer buffer;
    JsonWriter writer(buffer);
    if (!document.Accept(writer)) return false;
    // The text belongs to buffer and is gone after this function returns; the sink has to copy
    // what it wants to keep. An exception from the sink is caught below.
    sink(buffer.GetString(), buffer.GetSize(), context);
    return true;
  } catch (...) {
    LogCaught("File Depot");
    return false;
  }
}

}  // namespace

void WriteDepotJson(const FileDepot& depot, JsonValue& object, JsonPoolAllocator& allocator) {
  if (const FileDepotImpl* impl = FileDepotAccess::Impl(depot)) WriteDepot(*impl, object, allocator);
}

void WriteDepotFilesJson(const FileDepot& depot, JsonValue& array, JsonPoolAllocator& allocator) {
  // Set first, so that a depot without an implementation still yields an empty array.
  array.SetArray();
  if (const FileDepotImpl* impl = FileDepotAccess::Impl(depot)) WriteFiles(impl->files, array, allocator);
}

void WriteDepotFiltersJson(const FileDepot& depot, JsonValue& array, JsonPoolAllocator& allocator) {
  if (!array.IsArray()) array.SetArray();
  if (const FileDepotImpl* impl = FileDepotAccess::Impl(depot)) WriteFilters(*impl, array, allocator);
}

bool ReadDepotJson(FileDepot& depot, const JsonValue& object) {
  return Reading([&] { return ReadDepot(depot, object); });
}

bool ReadDepotFiltersJson(FileDepot& depot, const JsonValue& object) {
  return Reading([&] { return ReadFilters(depot, object); });
}

bool ReadIgnoredDepotJson(FileDepot& depot, const JsonValue& root, const char* filesRoot) {
  return Reading([&] { return ReadIgnored(depot, root, filesRoot); });
}

// ---- the exported members, under the inline ones that take the caller's values ----

bool FileDepot::JsonObjectText(DepotJsonTextSink sink, void* context) const {
  if (mImpl == nullptr) return false;
  // The lambda dereferences mImpl, which the test above has to rule out as null; WritingText runs
  // it before returning, so capturing by reference holds.
  return WritingText(sink, context, [&](JsonValue& value, JsonPoolAllocator& allocator) {
    WriteDepot(*mImpl, value, allocator);
  });
}

bool FileDepot::JsonFiltersText(DepotJsonTextSink sink, void* context) const {
  if (mImpl == nullptr) return false;
  return WritingText(sink, context, [&](JsonValue& value, JsonPoolAllocator& allocator) {
    value.SetArray();
    WriteFilters(*mImpl, value, allocator);
  });
}

bool FileDepot::PopulateFromJsonText(const char* text, size_t length) {
  return ReadingText(text, length, [&](const JsonValue& value) { return ReadDepot(*this, value); });
}

bool FileDepot::PopulateFilterFromJsonText(const char* text, size_t length) {
  return ReadingText(text, length, [&](const JsonValue& value) { return ReadFilters(*this, value); });
}

bool FileDepotFilter::JsonText(DepotJsonTextSink sink, void* context) const {
  if (mImpl == nullptr) return false;
  return WritingText(sink, context, [&](JsonValue& value, JsonPoolAllocator& allocator) {
    WriteFilter(*mImpl, value, allocator);
  });
}

}  // namespace Rovanel
