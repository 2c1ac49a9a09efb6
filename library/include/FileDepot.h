#pragma once
// A depot as a content author prepares it for upload: its settings, its listed
// files and its wildcard filters, each with a priority and its own files.
// Depots and filters are used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Records.h"
#include "TesselcoreExport.h"

namespace Rovanel {

// The JSON form's values and their allocator: RapidJSON's usual document types.
typedef rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator> DepotJsonAllocator;
typedef rapidjson::GenericValue<rapidjson::UTF8<>, DepotJsonAllocator> DepotJsonValue;

// The members that take these values are inline: the JSON crosses the library
// boundary as text, and every value, allocator and stack of the caller is made
// and grown by the caller's own code (RapidJSON creates some of them lazily
// with new, and the library's new is not the caller's).
// Receives a JSON text that lives until it returns.
typedef void (*DepotJsonTextSink)(const char* text, size_t length, void* context);

namespace DepotJsonHost {

// Parses text into a document over the caller's allocator.
struct Parsed {
  rapidjson::GenericDocument<rapidjson::UTF8<>, DepotJsonAllocator> document;
  bool ok;
  explicit Parsed(DepotJsonAllocator& allocator) : document(&allocator), ok(false) {}
  static void Sink(const char* text, size_t length, void* context) noexcept {
    Parsed& parsed = *static_cast<Parsed*>(context);
    parsed.ok = !parsed.document.Parse(text, length).HasParseError();
  }
};

// The value as compact text, made by the caller's own writer.
inline bool Text(const DepotJsonValue& value, rapidjson::StringBuffer& out) {
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  return value.Accept(writer);
}

}  // namespace DepotJsonHost

// One listed file: a UTF-8 path of at most 1023 bytes and its flag.
struct TESSELCORE_API FileData {
  char path[1024];
  bool game_modifiable;

  FileData();
  // The path is cut to 1023 bytes; a null path is empty.
  FileData(const char* path, bool gameModifiable);
  FileData(const FileData& other);
  FileData& operator=(const FileData& other);
};

struct FileDepotFilterImpl;
struct FileDepotImpl;

class TESSELCORE_API FileDepotFilter {
 public:
  // The pattern is cut to 259 bytes and every '\' becomes '/'.
  FileDepotFilter(uint64_t priority, const char* pattern);
  ~FileDepotFilter();
  FileDepotFilter(const FileDepotFilter&) = delete;
  FileDepotFilter& operator=(const FileDepotFilter&) = delete;

  const char* GetPattern() const;
  uint64_t Priority() const;
  // Does not reorder a depot that holds the filter: set it before adding.
  void Priority(uint64_t priority);

  unsigned GetNumFiles() const;
  // An empty FileData when i is not below the count.
  FileData GetFile(unsigned i) const;
  bool GetFile(const char* path, FileData& out) const;
  // Appends a copy unless the path is listed.
  void AddFile(const FileData& file);
  // A listed path takes the flag; otherwise the path is appended with it.
  void AddFile(const char* path, bool gameModifiable);
  // Keeps the list to exactly the game-modifiable files: true appends an
  // unlisted path, false removes a listed one.
  void HandleGameModifiableFile(const char* path, bool gameModifiable);
  void RemoveFile(const char* path);

  // Case-sensitive wildcard match of the pattern against a path.
  bool AppliesTo(const char* path) const;

  // Priority first, then the patterns byte by byte.
  bool operator<(const FileDepotFilter& other) const;
  bool operator==(const FileDepotFilter& other) const;

  // Makes value the filter's object: "Priority", "Pattern", "Files".
  void PopulateToJson(DepotJsonValue& value, DepotJsonAllocator& allocator) const {
    DepotJsonHost::Parsed parsed(allocator);
    if (JsonText(&DepotJsonHost::Parsed::Sink, &parsed) && parsed.ok) value.Swap(parsed.document);
  }
  // The filter's object as text, handed to sink; false when it was not made.
  bool JsonText(DepotJsonTextSink sink, void* context) const;

 private:
  friend struct FileDepotFilterAccess;
  FileDepotFilterImpl* mImpl;
};

class TESSELCORE_API FileDepot {
 public:
  FileDepot();
  // Destroys every filter the depot holds.
  ~FileDepot();
  FileDepot(const FileDepot&) = delete;
  FileDepot& operator=(const FileDepot&) = delete;

  // Texts are stored as given; a null text is empty.
  const char* Name() const;
  void Name(const char* name);
  const char* LocalPath() const;
  void LocalPath(const char* path);
  const char* DeployPath() const;
  void DeployPath(const char* path);
  const char* FilesRoot() const;
  void FilesRoot(const char* root);

  // Setters store the value as given, without a range check.
  unsigned DeploymentOrderIndex() const;
  void DeploymentOrderIndex(unsigned index);
  EDepotContent ContentType() const;
  void ContentType(EDepotContent type);
  EDepotCompression CompressionType() const;
  void CompressionType(EDepotCompression type);
  EDepotEncryption EncryptionType() const;
  void EncryptionType(EDepotEncryption type);
  EDepotLanguage Language() const;
  void Language(EDepotLanguage language);
  EDepotRegion Region() const;
  void Region(EDepotRegion region);
  EDepotPlatform Platform() const;
  void Platform(EDepotPlatform platform);
  EDepotArchitecture Architecture() const;
  void Architecture(EDepotArchitecture architecture);
  uint64_t BytesPerChunk() const;
  void BytesPerChunk(uint64_t bytes);
  uint64_t ID() const;
  void ID(uint64_t id);
  bool DefaultLanguage() const;
  void DefaultLanguage(bool isDefault);
  bool DefaultRegion() const;
  void DefaultRegion(bool isDefault);

  unsigned GetNumFiles() const;
  FileData GetFile(unsigned i) const;
  // Appends unless the path is listed; a listed path keeps its flag.
  void AddFile(const char* path, bool gameModifiable);
  void EnableGameModfiableFile(const char* path, bool gameModifiable);
  void RemoveFile(const char* path);
  void RemoveAllFiles();

  unsigned GetNumFilters() const;
  // The i-th filter in order; null when i is not below the count.
  FileDepotFilter* Filter(unsigned i);
  // The depot's filter of that priority and pattern, made when there is none.
  // It belongs to the depot; null only when memory runs out.
  FileDepotFilter* AddFilter(uint64_t priority, const char* pattern);
  void HandleGameModifiableFilterFile(const FileDepotFilter* filter, const char* path, bool gameModifiable);
  void RemoveFilterFile(const FileDepotFilter* filter, const char* path);
  // Removes and destroys the depot's filter equal to the given one; a filter
  // the depot does not hold is left to its owner.
  void RemoveFilter(const FileDepotFilter* filter);

  DepotSpecification ToDepotSpecifcation() const;

  // The JSON form. Writing adds the members to the object value. Reading adds
  // to the listed files and filters; a value the library refuses (a text
  // longer than its field, a file or deploy path that is absolute, empty or
  // holds a ".." part) leaves the depot as it was and gives false.
  bool PopulateJsonValue(DepotJsonValue& value, DepotJsonAllocator& allocator) const {
    DepotJsonHost::Parsed parsed(allocator);
    if (!JsonObjectText(&DepotJsonHost::Parsed::Sink, &parsed) || !parsed.ok) return false;
    if (!value.IsObject()) value.SetObject();
    auto& object = parsed.document;
    for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
      auto& member = *(object.MemberBegin() + i);
      value.AddMember(member.name, member.value, allocator);
    }
    return true;
  }
  bool PopulateFromJsonValue(const DepotJsonValue& value) {
    rapidjson::StringBuffer text;
    return DepotJsonHost::Text(value, text) && PopulateFromJsonText(text.GetString(), text.GetSize());
  }
  // Appends one object per filter, in order, to the array value.
  void PopulateFilterJsonValue(DepotJsonValue& value, DepotJsonAllocator& allocator) const {
    DepotJsonHost::Parsed parsed(allocator);
    if (!JsonFiltersText(&DepotJsonHost::Parsed::Sink, &parsed) || !parsed.ok) return;
    if (!value.IsArray()) value.SetArray();
    auto& filters = parsed.document;
    for (rapidjson::SizeType i = 0; i < filters.Size(); ++i) value.PushBack(filters[i], allocator);
  }
  // Reads the member "Filters" of a depot object.
  bool PopulateFilterFromJsonValue(const DepotJsonValue& value) {
    rapidjson::StringBuffer text;
    return DepotJsonHost::Text(value, text) && PopulateFilterFromJsonText(text.GetString(), text.GetSize());
  }

  // The same as text: the depot's object, or the array of its filters, handed
  // to sink (false when it was not made); a depot object read from length
  // bytes, or the "Filters" member of one.
  bool JsonObjectText(DepotJsonTextSink sink, void* context) const;
  bool JsonFiltersText(DepotJsonTextSink sink, void* context) const;
  bool PopulateFromJsonText(const char* text, size_t length);
  bool PopulateFilterFromJsonText(const char* text, size_t length);

  // Texts are constants of the library; null for a value without a text.
  static const char* EnumToString(EDepotContent value);
  static const char* EnumToString(EDepotCompression value);
  static const char* EnumToString(EDepotEncryption value);
  static const char* EnumToString(EDepotLanguage value);
  static const char* EnumToString(EDepotRegion value);
  static const char* EnumToString(EDepotPlatform value);
  static const char* EnumToString(EDepotArchitecture value);

 private:
  friend struct FileDepotAccess;
  FileDepotImpl* mImpl;
};

}  // namespace Rovanel
