/*
 * Gives the library's record types their starting values and their copy behaviour. Plain records
 * are cleared byte by byte with Zero, while records whose defaults are not all zero set their
 * fields one by one. Filters start with "not set" markers, which differ from the "All" values, so
 * Valid can tell a missing choice from a wide one. DependencySpecification holds its texts inside
 * the record and copies them with a bound. LaunchConfigSpecification owns six heap texts, which it
 * duplicates with LibAlloc and releases with LibFree.
 */
#include "Records.h"

#include <cstring>

#include "core/Allocator.h"
#include "core/TextCopy.h"

namespace Rovanel {
namespace {

// Clears the whole object, padding included, without running member constructors or destructors.
// It suits only types for which all-zero bytes are a valid state, so a type that gains a
// std::string or a virtual method must stop using it. An owned pointer would be lost, not freed.
// The cast to void* keeps compilers from warning about memset on a class type.
template <typename T>
void Zero(T& record) {
  std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

// The caller owns the result and must release it with LibFree. Null in gives null out, and an
// empty string gives a one-byte copy, so the two stay distinct. A failed allocation also gives
// null, which the caller cannot tell from a null source.
char* DuplicateText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  // The extra byte is for the NUL: "Play" needs 5 bytes.
  char* copy = static_cast<char*>(LibAlloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

CoreFilters::CoreFilters() { Reset(); }

void CoreFilters::Reset() {
  architecture = kArchitectureNotSet;
  platform = kPlatformNotSet;
  language = kLanguageNotSet;
  region = kRegionNotSet;
}

void CoreFilters::Set(EDepotArchitecture a, EDepotPlatform p, EDepotLanguage l, EDepotRegion r) {
  architecture = a;
  platform = p;
  language = l;
  region = r;
}

// True only when all four filters differ from their markers. It does not check ranges: Region_MAX
// counts as set.
bool CoreFilters::Valid() const {
  return architecture != kArchitectureNotSet && platform != kPlatformNotSet &&
         static_cast<uint64_t>(language) != static_cast<uint64_t>(kLanguageNotSet) && region != kRegionNotSet;
}

ProductSpecification::ProductSpecification() { Zero(*this); }

InstallerSpecification::InstallerSpecification() { Zero(*this); }

// Clearing with zeros would be wrong here, since available and download_enabled start true. The
// current filters must also start at their markers, because zeroed ones would count as valid.
BranchSpecification::BranchSpecification()
    : id(0),
      build(0),
      on_deck_build(0),
      on_deck_downloaded_build_id(0),
      current_build_id(0),
      preload_product_id(0),
      downloading_build_id(0),
      project(0),
      name{},
      diff_type(0),
      branch_type(0),
      available(true),
      preload(false),
      download_enabled(true),
      preload_live_time{},
      current() {}

BuildSpecification::BuildSpecification() { Zero(*this); }

DepotSpecification::DepotSpecification() { Reset(); }

// Also used by the constructor, so a reused record matches a new one. Each field is listed by
// hand, so a new field must be added here or it stays uninitialised.
void DepotSpecification::Reset() {
  std::memset(name, 0, sizeof(name));
  deployment_order = 0;
  depot_type = Content_Invalid;
  compression_type = Compression_Invalid;
  encryption_type = Encryption_Invalid;
  language = Language_All;
  region = Region_All;
  platform = Platform_All;
  architecture = Architecture_All;
  // 0x100000 is 1,048,576 bytes, or 1 MiB.
  bytes_per_chunk = 0x100000;
  id = 0;
  preload_build_id = 0;
  compression_level = 5;
  compression_memory_level = 8;
  build_id = 0;
  current_build_id = 0;
  default_language = false;
  default_region = false;
  download_size = 0;
  size_on_disk = 0;
}

FileSpecification::FileSpecification() { Zero(*this); }

ChunkSpecification::ChunkSpecification() { Zero(*this); }

DependencySpecification::DependencySpecification() { Zero(*this); }

// Clearing comes first because the assignment copies each text only up to its NUL. Without it, the
// bytes behind the texts would be uninitialised.
DependencySpecification::DependencySpecification(const DependencySpecification& other) {
  Zero(*this);
  *this = other;
}

// Bytes behind a copied NUL keep their old content in the target, so two equal records may still
// differ under memcmp.
const DependencySpecification& DependencySpecification::operator=(const DependencySpecification& other) {
  if (this == &other) return *this;
  CopyTextBounded(name, other.name);
  CopyTextBounded(installer_link, other.installer_link);
  CopyTextBounded(cmdline_args, other.cmdline_args);
  id = other.id;
  platform = other.platform;
  architecture = other.architecture;
  return *this;
}

LaunchConfigSpecification::LaunchConfigSpecification()
    : id(0),
      name(nullptr),
      description(nullptr),
      exe_path(nullptr),
      working_dir(nullptr),
      launch_args(nullptr),
      registry(nullptr),
      platform(Platform_All),
      architecture(Architecture_All),
      reserved(0) {}

// The delegated constructor sets every text to null before CopyFrom fills them.
LaunchConfigSpecification::LaunchConfigSpecification(const LaunchConfigSpecification& other)
    : LaunchConfigSpecification() {
  CopyFrom(other);
}

LaunchConfigSpecification& LaunchConfigSpecification::operator=(const LaunchConfigSpecification& other) {
  // Without this check, self-assignment would free the texts and then copy from the nulls left
  // behind.
  if (this != &other) {
    FreeTexts();
    CopyFrom(other);
  }
  return *this;
}

LaunchConfigSpecification::~LaunchConfigSpecification() { FreeTexts(); }

void LaunchConfigSpecification::FreeTexts() {
  // The loop takes the addresses of the members so that it can null them after the free. That
  // keeps a later call, such as the destructor's, from freeing a text twice. A new owned text must
  // be added both here and in CopyFrom.
  for (char** text : {&name, &description, &exe_path, &working_dir, &launch_args, &registry}) {
    LibFree(*text);
    *text = nullptr;
  }
}

// Overwrites the text pointers without freeing them, so they must be null or already released on
// entry. If an allocation fails, that text is null and the rest is still copied.
void LaunchConfigSpecification::CopyFrom(const LaunchConfigSpecification& other) {
  id = other.id;
  name = DuplicateText(other.name);
  description = DuplicateText(other.description);
  exe_path = DuplicateText(other.exe_path);
  working_dir = DuplicateText(other.working_dir);
  launch_args = DuplicateText(other.launch_args);
  registry = DuplicateText(other.registry);
  platform = other.platform;
  architecture = other.architecture;
  // Reset to zero, not taken from the source.
  reserved = 0;
}

DestinationServerSpecification::DestinationServerSpecification() { Zero(*this); }

DownloadBranchParams::DownloadBranchParams()
    : branch_id(0),
      task_handle(0xFFFFFFFFu),
      architecture(kArchitectureNotSet),
      platform(kPlatformNotSet),
      language(kLanguageNotSet),
      region(kRegionNotSet),
      install_path(nullptr),
      flag_a(false),
      flag_b(true) {}

// Keeps the installPath pointer itself, not a copy, so the caller's text must outlive this object.
// The filters are stored unchecked.
DownloadBranchParams::DownloadBranchParams(uint64_t branch, EDepotArchitecture a, EDepotPlatform p, EDepotLanguage l,
                                           EDepotRegion r, const char* installPath, bool flagA, bool flagB,
                                           unsigned taskHandle)
    : branch_id(branch),
      task_handle(taskHandle),
      architecture(a),
      platform(p),
      language(l),
      region(r),
      install_path(installPath),
      flag_a(flagA),
      flag_b(flagB) {}

RVNTaskParams::RVNTaskParams() { Zero(*this); }
RVNTaskParams::~RVNTaskParams() {}

HTTPRequestNameValuePair::HTTPRequestNameValuePair() : name(nullptr), value(nullptr) {}

UserAccount::UserAccount() { Reset(); }
void UserAccount::Reset() { Zero(*this); }

UploadSpec::UploadSpec() { Zero(*this); }
UploadFileSpec::UploadFileSpec() { Zero(*this); }
// The depot starts with the depot defaults, such as the 1 MiB chunk size, not with zeros.
UploadDepotSpec::UploadDepotSpec() : depot(), value(0) { depot.Reset(); }

TimeData::TimeData() : seconds(0), minutes(0), hours(0), days(0), hundredths(0) {}

}  // namespace Rovanel
