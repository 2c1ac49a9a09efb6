/*
 * Defines the enums and fixed-layout structs through which a host and the library exchange data.
 * Query methods of ProductManager fill caller-supplied specification structs or arrays of them,
 * while request structs such as DownloadBranchParams travel the other way. The platform,
 * architecture, language and region enums recur across the branch, depot, dependency, launch and
 * download records, so a changed value affects them all. Because the structs cross the boundary by
 * address, both sides must be built with the same field order, array sizes and enum widths. Launch
 * configurations differ: the host gets pointers to library-owned objects.
 */
#pragma once
// The plain records that cross the library boundary. The caller owns them; the
// library fills them. Texts are NUL-terminated UTF-8 in fixed arrays.

#include <cstdint>

#include "TesselcoreExport.h"

namespace Rovanel {

enum EDepotContent : int32_t {
  // Zero is kept for invalid in this enum and the next two, so a zeroed field can't pass for a
  // real choice; "none" has its own value, 2, for compression and encryption.
  Content_Invalid = 0,
  Content_Executable = 1,
  Content_Core = 2,
  Content_Streaming = 3,
};

enum EDepotCompression : int32_t {
  Compression_Invalid = 0,
  Compression_Zlib = 1,
  Compression_None = 2,
};

enum EDepotEncryption : int32_t {
  Encryption_Invalid = 0,
  Encryption_AES256 = 1,
  Encryption_None = 2,
};

// A 64-bit flag set; 0 stands for all languages.
enum EDepotLanguage : uint64_t {
  // Languages combine by OR: English with Polish is 1 | 8192 = 8193. Zero has no bits, so a plain
  // AND test never matches it and "all" needs its own check.
  Language_All = 0,
  Language_English = 1,
  Language_German = 2,
  Language_French = 4,
  Language_Italian = 8,
  Language_Spanish = 16,
  Language_Unused5 = 32,
  Language_Unused6 = 64,
  Language_Unused7 = 128,
  Language_Unused8 = 256,
  Language_Unused9 = 512,
  Language_Unused10 = 1024,
  Language_Russian = 2048,
  Language_Unused11 = 4096,
  Language_Polish = 8192,
  // One bit above Polish, and the same number as kLanguageNotSet (0x4000); a new language can't
  // take this bit without moving both.
  Language_MAX = 16384,
};

enum EDepotRegion : int32_t {
  Region_All = 0,
  Region_NorthAmerica = 1,
  Region_Europe = 2,
  // Not the not-set marker, unlike Language_MAX: kRegionNotSet is 4, one higher.
  Region_MAX = 3,
};

enum EDepotPlatform : int32_t {
  Platform_All = 0,
  Platform_Windows = 1,
  Platform_Mac = 2,
};

enum EDepotArchitecture : int32_t {
  Architecture_All = 0,
  Architecture_32bit = 1,
  Architecture_64bit = 2,
};

// The architecture, platform, language and region that select depots. The
// not-set values are 3, 3, 0x4000 and 4; the filter is valid only when all four
// are set.
struct TESSELCORE_API CoreFilters {
  EDepotArchitecture architecture;
  EDepotPlatform platform;
  EDepotLanguage language;
  EDepotRegion region;

  CoreFilters();
  void Reset();
  void Set(EDepotArchitecture architecture, EDepotPlatform platform, EDepotLanguage language, EDepotRegion region);
  bool Valid() const;
};

// Zero already means "all" in these four enums, so "not set" needs a value beyond the real
// choices. A filter of four zeros is therefore set and valid, while one with region 4 is not.
constexpr EDepotArchitecture kArchitectureNotSet = static_cast<EDepotArchitecture>(3);
constexpr EDepotPlatform kPlatformNotSet = static_cast<EDepotPlatform>(3);
constexpr EDepotLanguage kLanguageNotSet = static_cast<EDepotLanguage>(0x4000);
constexpr EDepotRegion kRegionNotSet = static_cast<EDepotRegion>(4);

struct TESSELCORE_API ProductSpecification {
  uint64_t id;
  // Sizes count bytes, not characters: 260 leaves 259 for UTF-8 text and one for the NUL.
  char name[260];
  char icon_link[1024];
  char support_link[1024];
  uint64_t default_branch;
  bool visible_if_not_owned;
  bool has_oauth_client_id;
  bool require_latest;

  ProductSpecification();
};

struct TESSELCORE_API InstallerSpecification {
  char install_folder[780];
  char install_registry[780];
  char firewall_path[780];
  char firewall_label[260];
  char eula_link[1024];

  InstallerSpecification();
};

struct TESSELCORE_API BranchSpecification {
  uint64_t id;
  uint64_t build;
  uint64_t on_deck_build;
  uint64_t on_deck_downloaded_build_id;
  uint64_t current_build_id;
  uint64_t preload_product_id;
  uint64_t downloading_build_id;
  uint64_t project;
  char name[260];
  uint32_t diff_type;
  uint32_t branch_type;
  bool available;
  bool preload;
  bool download_enabled;
  char preload_live_time[32];
  CoreFilters current;

  BranchSpecification();
};

struct TESSELCORE_API BuildSpecification {
  char name[260];
  char description[260];
  char create_date[260];
  uint64_t product_id;
  uint64_t id;
  uint32_t build_type;

  BuildSpecification();
};

struct TESSELCORE_API DepotSpecification {
  char name[260];
  uint32_t deployment_order;
  EDepotContent depot_type;
  EDepotCompression compression_type;
  EDepotEncryption encryption_type;
  EDepotLanguage language;
  EDepotRegion region;
  EDepotPlatform platform;
  EDepotArchitecture architecture;
  uint64_t bytes_per_chunk;
  uint64_t id;
  uint64_t preload_build_id;
  int32_t compression_level;
  int32_t compression_memory_level;
  uint64_t build_id;
  uint64_t current_build_id;
  bool default_language;
  bool default_region;
  uint64_t download_size;
  uint64_t size_on_disk;

  DepotSpecification();
  void Reset();
};

struct TESSELCORE_API FileSpecification {
  char name[260];
  // Room for 56 characters and a NUL. The 64-digit text from ProductManager::HashData needs 65
  // bytes and doesn't fit here.
  char sha[57];
  uint64_t file_size;
  uint64_t file_id;
  uint64_t chunk_count;
  bool modifiable;

  FileSpecification();
};

struct TESSELCORE_API ChunkSpecification {
  char sha[57];
  uint64_t chunk_size;

  ChunkSpecification();
};

// Since assignment copies each text only up to its NUL, stale bytes may remain behind it; compare
// the texts as strings, not the records with memcmp.
struct TESSELCORE_API DependencySpecification {
  uint64_t id;
  char name[260];
  char installer_link[780];
  char cmdline_args[780];
  EDepotPlatform platform;
  EDepotArchitecture architecture;

  DependencySpecification();
  DependencySpecification(const DependencySpecification& other);
  // Copies each text only up to its NUL, then the numbers.
  const DependencySpecification& operator=(const DependencySpecification& other);
};

// Owned by the library, which hands out pointers to it; its texts are separate
// buffers from the allocate hook. Copies duplicate the texts, so no two records
// ever free the same buffer.
struct TESSELCORE_API LaunchConfigSpecification {
  uint64_t id;
  // A raw buffer released by the record itself, so never point it at a literal or at memory from
  // another allocator.
  char* name;
  char* description;
  char* exe_path;
  char* working_dir;
  char* launch_args;
  char* registry;
  EDepotPlatform platform;
  EDepotArchitecture architecture;
  uint32_t reserved;

  LaunchConfigSpecification();
  LaunchConfigSpecification(const LaunchConfigSpecification& other);
  LaunchConfigSpecification& operator=(const LaunchConfigSpecification& other);

 private:
  // Private, so a host can't delete a record it was handed, nor declare one as a local variable or
  // hold it by value in a container.
  ~LaunchConfigSpecification();
  void FreeTexts();
  void CopyFrom(const LaunchConfigSpecification& other);
  friend struct LaunchConfigAccess;
};

struct TESSELCORE_API DestinationServerSpecification {
  char first[1024];
  char second[1024];
  uint64_t value;

  DestinationServerSpecification();
};

struct TESSELCORE_API DownloadBranchParams {
  uint64_t branch_id;
  // Output: DownloadBranch writes the new task's handle here, which is why it takes the record by
  // non-const reference.
  uint32_t task_handle;
  EDepotArchitecture architecture;
  EDepotPlatform platform;
  EDepotLanguage language;
  EDepotRegion region;
  // Borrowed: copying the record copies only the pointer, so the caller must keep the text alive
  // at least until the call returns.
  const char* install_path;
  bool flag_a;
  bool flag_b;

  DownloadBranchParams();
  DownloadBranchParams(uint64_t branch, EDepotArchitecture architecture, EDepotPlatform platform,
                       EDepotLanguage language, EDepotRegion region, const char* installPath, bool flagA, bool flagB,
                       unsigned taskHandle);
};

struct TESSELCORE_API RVNTaskParams {
  uint64_t total;
  uint64_t reserved;
  uint64_t product_id;
  uint64_t branch_id;
  uint64_t value_c;
  uint64_t value_d;
  uint32_t task_type;
  uint32_t first_reply_size;
  uint32_t second_reply_size;
  char error_text[32];
  // Gives the capacity to offer GetTaskErrorList, which returns false when there are fewer slots
  // than error pairs.
  uint32_t error_count;
  // Carries the answer of an IsBranchLatest task, to be read inside its callback.
  bool flag;

  RVNTaskParams();
  ~RVNTaskParams();
};

// The method of a service request made by a task.
enum EHTTPRequestType : int32_t {
  // POST is 0, so a zero-initialised request type selects POST, not GET.
  HTTPRequestType_POST = 0,
  HTTPRequestType_GET = 1,
};

struct TESSELCORE_API HTTPRequestNameValuePair {
  // Both pointers are borrowed; copies of a pair share the same texts.
  const char* name;
  const char* value;

  HTTPRequestNameValuePair();
};

struct TESSELCORE_API UserAccount {
  char id[260];
  char email_address[260];
  char username[260];
  char avatar[1024];

  UserAccount();
  void Reset();
};

struct TESSELCORE_API UploadSpec {
  uint32_t first;
  // Holds 254 bytes and a NUL, so a full 259-byte name from the 260-byte fields above doesn't fit.
  char name[255];
  uint64_t values[2];
  uint32_t last;

  UploadSpec();
};

struct TESSELCORE_API UploadFileSpec {
  char path[780];
  char name[255];
  bool flag;

  UploadFileSpec();
};

struct TESSELCORE_API UploadDepotSpec {
  // Embedded by value: any change to DepotSpecification also alters this record's size and can
  // move the field after it.
  DepotSpecification depot;
  uint64_t value;

  UploadDepotSpec();
};

// A container of file deltas to produce towards a build.
struct TESSELCORE_API FileDiffContainerSpecification {
  uint64_t container_id;
  uint64_t build_id;
  bool rollback;

  FileDiffContainerSpecification();
};

// Elapsed time broken into its parts.
struct TESSELCORE_API TimeData {
  // The parts add up instead of each restating the total: 93784 seconds is 1 day, 2 hours, 3
  // minutes and 4 seconds.
  uint64_t seconds;
  uint64_t minutes;
  uint64_t hours;
  uint64_t days;
  uint64_t hundredths;

  TimeData();
  void FromMilliseconds(double milliseconds);
  void FromSeconds(uint64_t seconds);
};

}  // namespace Rovanel
