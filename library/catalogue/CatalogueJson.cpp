/*
 * Turns the product catalogue into JSON and back: products with their launch configs, branches,
 * build trees of depots and files, dependencies and file deltas. Readers work over values that are
 * already set, so a missing field generally keeps what was there, while bad text marks the
 * JsonReadStatus for the caller to check. A build tree comes in by two routes: ReadBuildTree
 * stores as it walks, while StagedBuildTree goes through Read, then Commit, then destruction, so
 * that the write locks are held briefly. Writers use the key names the readers look up, so a key
 * changed on one side must change on the other.
 */
#include "catalogue/CatalogueJson.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "Logger.h"
#include "Platform.h"
#include "RVNFile.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/Allocator.h"
#include "core/FolderText.h"
#include "core/LaunchConfigAccess.h"
#include "tasks/CatalogueLocks.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

// The index a chunk keeps when its object gives none, which tells it apart from chunk 0.
constexpr uint32_t kNoChunkIndex = 0xFFFFFFFFu;

// When the member is missing or not a 32-bit number, the target keeps its value and the result is
// false. A number with no matching enumerator is cast and kept as it stands.
template <typename Enum>
bool ReadEnumI32(const JsonValue& object, std::string_view key, Enum& out) {
  int32_t value = 0;
  if (!JsonReadI32(object, key, value)) return false;
  out = static_cast<Enum>(value);
  return true;
}

// The unsigned twin of ReadEnumI32, used here for the region fields, whose values are written back
// as unsigned numbers too.
template <typename Enum>
bool ReadEnumU32(const JsonValue& object, std::string_view key, Enum& out) {
  uint32_t value = 0;
  if (!JsonReadU32(object, key, value)) return false;
  out = static_cast<Enum>(value);
  return true;
}

// A language set read as its low 32 bits; the high 32 become 0.
bool ReadLanguage(const JsonValue& object, std::string_view key, EDepotLanguage& out) {
  uint32_t low = 0;
  if (!JsonReadU32(object, key, low)) return false;
  out = static_cast<EDepotLanguage>(uint64_t{low});
  return true;
}

// The counterpart of ReadLanguage: the low 32 bits go out, so a set of 0x100000003 is written as
// 3.
void WriteLanguage(JsonWriter& writer, std::string_view key, EDepotLanguage language) {
  JsonWriteU32(writer, key, static_cast<uint32_t>(static_cast<uint64_t>(language)));
}

// Read only when the member is a non-empty string.
template <size_t N>
void ReadNonEmptyText(const JsonValue& object, std::string_view key, char (&out)[N], JsonReadStatus& status) {
  // A missing, non-string or empty member leaves the target alone, so a reply with "name": "" does
  // not wipe the name a branch already has.
  const JsonValue* value = JsonFindString(object, key);
  if (value != nullptr && value->GetStringLength() != 0) JsonReadText(object, key, out, status);
}

// The key is written even for an empty list, giving []. Callers that want the member left out test
// for emptiness first.
void WriteIdList(JsonWriter& writer, std::string_view key, const std::vector<uint64_t>& ids) {
  JsonWriteKey(writer, key);
  writer.StartArray();
  for (uint64_t id : ids) writer.Uint64(id);
  writer.EndArray();
}

// Gives a zero-terminated copy from the library's allocator, which the caller then owns. Null
// means the text was missing or unreadable, or that memory ran out; the status tells malformed
// text from the other cases.
char* DuplicateJsonText(const JsonValue& object, std::string_view key, JsonReadStatus& status) {
  std::string text;
  if (!JsonReadText(object, key, text, status)) return nullptr;
  char* copy = static_cast<char*>(LibAlloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Logs the reason as a warning and puts the invalid-data code on the task, so callers can return
// the result directly. They pass their own __LINE__, which makes the record point at the check
// that failed rather than at this helper.
EProductErrorCode Refuse(TaskHandle task, const std::string& why, unsigned line) {
  Logger::Log("Catalogue", why.c_str(), Logger::Warning);
  return SetTaskErrorInfo(task, EProductErrorCode_InvalidServerData, 0, SourceFile_CatalogueSupport, line, nullptr);
}

// Lets the library's path join judge the name by joining it to an empty folder; just the verdict
// is used and the joined text is dropped. The buffer is two bytes longer than the name field, so a
// name that fills its field still has some room for what the join adds.
bool IsSafeFileName(const char* name) {
  char joined[sizeof(FileSpecification::name) + 2];
  size_t needed = 0;
  return RVNFile::JoinCheckedPathInto("", name, joined, sizeof joined, needed) == 0;
}

// One chunk as the reply gives it, held until the whole file has passed. The sha field is 56
// digits and the closing zero.
struct ChunkRead {
  uint32_t index = kNoChunkIndex;
  char sha[57] = {};
  uint32_t size = 0;
};

}  // namespace

// Accepts exactly 56 hex digits, in either case, which is 28 bytes of digest. A text of 55 or 57
// characters, or an empty one, fails on length before any character is looked at.
bool IsDigestText(std::string_view text) {
  if (text.size() != 56) return false;
  // Every file and chunk passes here: a table, not a chain of comparisons.
  static const auto kHex = [] {
    // One entry for each value of an unsigned char, filled on the first call and only read after
    // that.
    std::array<bool, 256> table{};
    for (const char* c = "0123456789ABCDEFabcdef"; *c != '\0'; ++c) table[static_cast<unsigned char>(*c)] = true;
    return table;
  }();
  for (char c : text) {
    // The cast matters where char is signed: byte 0xE9 would otherwise index the table at -23
    // instead of 233.
    if (!kHex[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// ---- products ----

void ReadLaunchConfigSet(const JsonValue& set, std::vector<LaunchConfigSpecification*>& out,
                         JsonReadStatus& status) {
  // Each member's name is the config's id and its value holds the fields. The callback returns
  // false for malformed data and true for an entry that is merely skipped. Configs already in the
  // output list belong to the caller even when the status ends up malformed, so the caller must
  // destroy them in that case.
  JsonForEachMember(set, [&](const JsonValue& name, const JsonValue& value) {
    uint64_t id = 0;
    if (!JsonNameId(name, id, status)) return false;
    if (!value.IsObject()) return true;
    LaunchConfigSpecification* config = LaunchConfigAccess::Create();
    // Out of memory costs this one config; the walk goes on with the next.
    if (config == nullptr) return true;
    config->id = id;
    config->name = DuplicateJsonText(value, "name", status);
    config->description = DuplicateJsonText(value, "description", status);
    config->exe_path = DuplicateJsonText(value, "exe_path", status);
    config->working_dir = DuplicateJsonText(value, "working_dir", status);
    config->launch_args = DuplicateJsonText(value, "launch_args", status);
    config->registry = DuplicateJsonText(value, "registry", status);
    ReadEnumI32(value, "platform", config->platform);
    ReadEnumI32(value, "architecture", config->architecture);
    // Added before the malformed check, so the caller's clean-up reaches this config as well.
    out.push_back(config);
    return !status.Malformed();
  });
}

// Reads everything into local copies and touches the product only after the status has been
// checked, so a malformed reply leaves it as it was. The product must exist and have a non-zero
// id; otherwise the task gets the invalid-parameter code.
EProductErrorCode ReadProductDetails(ProductManagerImpl& impl, const JsonValue& object, Product* product,
                                     TaskHandle task, JsonReadStatus& status) {
  if (product == nullptr || product->Id() == 0) {
    return SetTaskErrorInfo(task, EProductErrorCode_InvalidInputParameter, 0, SourceFile_CatalogueSupport, __LINE__,
                            nullptr);
  }
  // Starting from the stored specification makes the reply a partial update: a field it does not
  // name keeps its value.
  ProductSpecification spec = product->specification;
  JsonReadText(object, "name", spec.name, status);
  JsonReadText(object, "icon_link", spec.icon_link, status);
  JsonReadText(object, "support_link", spec.support_link, status);
  JsonReadBool(object, "visible_if_not_owned", spec.visible_if_not_owned);
  JsonReadBool(object, "has_oauth_client_id", spec.has_oauth_client_id);
  JsonReadBool(object, "require_latest", spec.require_latest);
  JsonReadId(object, "default_branch", spec.default_branch);

  // The installer part starts from defaults instead, so an installer field the reply leaves out
  // goes back to its default when the product is updated below.
  InstallerSpecification installer;
  JsonReadText(object, "install_folder", installer.install_folder, status);
  JsonReadText(object, "install_registry", installer.install_registry, status);
  JsonReadText(object, "firewall_path", installer.firewall_path, status);
  JsonReadText(object, "firewall_label", installer.firewall_label, status);
  JsonReadText(object, "eula_link", installer.eula_link, status);

  // These are raw pointers owned by this function until ReplaceLaunchConfigs takes them; the early
  // return below has to destroy them by hand.
  std::vector<LaunchConfigSpecification*> configs;
  if (const JsonValue* set = JsonFindObject(object, "launchinfo_set")) ReadLaunchConfigSet(*set, configs, status);
  if (status.Malformed()) {
    for (LaunchConfigSpecification* config : configs) LaunchConfigAccess::Destroy(config);
    return Refuse(task, "Malformed product " + std::to_string(product->Id()) + ": " + status.Reason(), __LINE__);
  }
  // The reply's own "id" is not read here; the product keeps the identity it was looked up by.
  spec.id = product->Id();
  product->specification = spec;
  product->installer = installer;
  // Runs even when the reply has no "launchinfo_set", and then hands over an empty list. The list
  // is moved, so the configs must not be used or destroyed here afterwards.
  impl.ReplaceLaunchConfigs(*product, std::move(configs));
  return EProductErrorCode_Success;
}

// Writes the members ReadProductDetails reads, plus "id" and the two id lists, which that function
// does not touch. The lists are plain number arrays, the form ReadIdArray takes.
void WriteProductDetail(const Product& product, JsonWriter& writer) {
  const ProductSpecification& spec = product.specification;
  const InstallerSpecification& installer = product.installer;
  writer.StartObject();
  JsonWriteId(writer, "id", spec.id);
  JsonWriteField(writer, "name", spec.name);
  JsonWriteField(writer, "icon_link", spec.icon_link);
  JsonWriteField(writer, "support_link", spec.support_link);
  JsonWriteBool(writer, "visible_if_not_owned", spec.visible_if_not_owned);
  JsonWriteBool(writer, "has_oauth_client_id", spec.has_oauth_client_id);
  JsonWriteBool(writer, "require_latest", spec.require_latest);
  JsonWriteId(writer, "default_branch", spec.default_branch);
  JsonWriteField(writer, "install_folder", installer.install_folder);
  JsonWriteField(writer, "install_registry", installer.install_registry);
  JsonWriteField(writer, "firewall_path", installer.firewall_path);
  JsonWriteField(writer, "firewall_label", installer.firewall_label);
  JsonWriteField(writer, "eula_link", installer.eula_link);
  // An absent set and an empty one read back alike, as no configs, so the empty one is left out.
  if (!product.launchConfigs.empty()) {
    JsonWriteKey(writer, "launchinfo_set");
    writer.StartObject();
    for (const LaunchConfigSpecification* config : product.launchConfigs) {
      if (config == nullptr) continue;
      JsonWriteIdKey(writer, config->id);
      writer.StartObject();
      JsonWriteText(writer, "name", config->name);
      JsonWriteText(writer, "description", config->description);
      JsonWriteText(writer, "exe_path", config->exe_path);
      JsonWriteText(writer, "working_dir", config->working_dir);
      JsonWriteText(writer, "launch_args", config->launch_args);
      JsonWriteText(writer, "registry", config->registry);
      JsonWriteI32(writer, "platform", config->platform);
      JsonWriteI32(writer, "architecture", config->architecture);
      writer.EndObject();
    }
    writer.EndObject();
  }
  if (!product.dependencyIds.empty()) WriteIdList(writer, "dependency_list", product.dependencyIds);
  if (!product.storageIds.empty()) WriteIdList(writer, "storage_list", product.storageIds);
  writer.EndObject();
}

// Appends to the list without clearing it or dropping duplicates, and skips elements that are not
// ids. With 5 already in the list, ["x", 5, 8] gives 5, 5, 8. A missing array changes nothing.
void ReadIdArray(const JsonValue& object, std::string_view key, std::vector<uint64_t>& out) {
  const JsonValue* array = JsonFindArray(object, key);
  if (array == nullptr) return;
  JsonForEachElement(*array, [&](const JsonValue& element) {
    uint64_t id = 0;
    if (JsonToId(element, id)) out.push_back(id);
    return true;
  });
}

// ---- branches ----

bool ReadBranchJson(const JsonValue& object, BranchSpecification& spec, JsonReadStatus& status) {
  // The result says whether the object carried a readable "id" or "branch_type". The other fields
  // are read all the same but do not count towards it.
  bool carried = JsonReadId(object, "id", spec.id);
  // Two spellings are accepted for the build and for the product. The second is looked at only
  // when the first gives no id, so with "build": 7 and "build_id": 9 the build is 7.
  if (!JsonReadId(object, "build", spec.build)) JsonReadId(object, "build_id", spec.build);
  if (!JsonReadId(object, "project", spec.project)) JsonReadId(object, "product_id", spec.project);
  JsonReadId(object, "current_build_id", spec.current_build_id);
  JsonReadId(object, "on_deck_build", spec.on_deck_build);
  JsonReadId(object, "on_deck_downloaded_build_id", spec.on_deck_downloaded_build_id);
  JsonReadId(object, "preload_product_id", spec.preload_product_id);
  JsonReadU32(object, "diff_type", spec.diff_type);
  // The type may be a number or decimal text, so 2 and "2" give the same result. Text that is not
  // decimal makes the object malformed, while a null or a boolean is passed over and the old type
  // stays.
  if (const JsonValue* type = JsonFindMember(object, "branch_type")) {
    uint64_t number = 0;
    if (JsonToU32(*type, spec.branch_type)) {
      carried = true;
    } else if (type->IsString()) {
      if (ParseDecimalU64(JsonStringView(*type), number)) {
        spec.branch_type = static_cast<uint32_t>(number);
        carried = true;
      } else {
        status.MarkMalformed("\"branch_type\" is not a decimal number");
      }
    }
  }
  JsonReadBool(object, "available", spec.available);
  JsonReadBool(object, "preload", spec.preload);
  JsonReadBool(object, "download_enabled", spec.download_enabled);
  ReadNonEmptyText(object, "name", spec.name, status);
  ReadLanguage(object, "current_language", spec.current.language);
  ReadEnumU32(object, "current_region", spec.current.region);
  ReadEnumI32(object, "current_platform", spec.current.platform);
  ReadEnumI32(object, "current_architecture", spec.current.architecture);
  JsonReadId(object, "downloading_build_id", spec.downloading_build_id);
  ReadNonEmptyText(object, "preload_live_time", spec.preload_live_time, status);
  return carried;
}

// Reads straight into the branch's state inside one Write call. Nothing is rolled back when the
// status turns malformed, so fields read up to then stay, and the caller learns of it from the
// status.
void ReadBranchState(Branch& branch, const JsonValue& object, JsonReadStatus& status) {
  branch.Write([&](BranchState& state) {
    ReadBranchJson(object, state.specification, status);
    ReadLanguage(object, "download_language", state.downloadFilters.language);
    ReadEnumU32(object, "download_region", state.downloadFilters.region);
    ReadEnumI32(object, "download_platform", state.downloadFilters.platform);
    ReadEnumI32(object, "download_architecture", state.downloadFilters.architecture);
    // When the array is present it replaces the stored list; when it is absent the stored list
    // stays. Duplicates are dropped, so [7, 7, 9] leaves 7 and 9.
    if (const JsonValue* list = JsonFindArray(object, "file_diff_build_list")) {
      state.diffBuilds.clear();
      JsonForEachElement(*list, [&](const JsonValue& element) {
        uint64_t id = 0;
        if (JsonToId(element, id)) AppendUnique(state.diffBuilds, id);
        return true;
      });
    }
    // Replaces the stored ids in the same way, but keeps order and duplicates as the array gives
    // them.
    if (const JsonValue* list = JsonFindArray(object, "launchinfo_list")) {
      state.launchConfigIds.clear();
      JsonForEachElement(*list, [&](const JsonValue& element) {
        uint64_t id = 0;
        if (JsonToId(element, id)) state.launchConfigIds.push_back(id);
        return true;
      });
    }
    if (const JsonValue* builds = JsonFindObject(object, "downloaded_builds")) {
      JsonForEachMember(*builds, [&](const JsonValue& name, const JsonValue& value) {
        uint64_t build = 0;
        if (!JsonNameId(name, build, status)) return false;
        // Unlike the two lists above, this set is merged, and a build already known keeps its own
        // depots. With 5: [1] stored, a reply of 5: [1, 2] and 6: [3] leaves 5: [1] and 6: [3].
        if (state.downloadedBuilds.count(build) != 0) return true;
        std::vector<uint64_t> depots;
        JsonForEachElement(value, [&](const JsonValue& element) {
          uint64_t id = 0;
          if (JsonToId(element, id)) depots.push_back(id);
          return true;
        });
        state.downloadedBuilds.emplace(build, std::move(depots));
        return true;
      });
    }
  });
}

// Writes one branch object while inside the branch's Read call, so the writer must not call back
// into the branch. The keys are those of ReadBranchState, with "build" and "project" as the
// spellings of choice.
void WriteBranchJson(const Branch& branch, JsonWriter& writer) {
  branch.Read([&](const BranchState& state) {
    const BranchSpecification& spec = state.specification;
    writer.StartObject();
    JsonWriteId(writer, "id", spec.id);
    JsonWriteId(writer, "build", spec.build);
    JsonWriteId(writer, "project", spec.project);
    JsonWriteId(writer, "current_build_id", spec.current_build_id);
    JsonWriteId(writer, "on_deck_build", spec.on_deck_build);
    JsonWriteId(writer, "on_deck_downloaded_build_id", spec.on_deck_downloaded_build_id);
    JsonWriteId(writer, "preload_product_id", spec.preload_product_id);
    JsonWriteI32(writer, "diff_type", static_cast<int32_t>(spec.diff_type));
    JsonWriteI32(writer, "branch_type", static_cast<int32_t>(spec.branch_type));
    JsonWriteBool(writer, "available", spec.available);
    JsonWriteBool(writer, "preload", spec.preload);
    JsonWriteBool(writer, "download_enabled", spec.download_enabled);
    JsonWriteField(writer, "name", spec.name);
    WriteLanguage(writer, "current_language", spec.current.language);
    JsonWriteU32(writer, "current_region", static_cast<uint32_t>(spec.current.region));
    JsonWriteI32(writer, "current_platform", spec.current.platform);
    JsonWriteI32(writer, "current_architecture", spec.current.architecture);
    WriteLanguage(writer, "download_language", state.downloadFilters.language);
    JsonWriteU32(writer, "download_region", static_cast<uint32_t>(state.downloadFilters.region));
    JsonWriteI32(writer, "download_platform", state.downloadFilters.platform);
    JsonWriteI32(writer, "download_architecture", state.downloadFilters.architecture);
    JsonWriteId(writer, "downloading_build_id", spec.downloading_build_id);
    JsonWriteField(writer, "preload_live_time", spec.preload_live_time);
    // Empty lists are left out rather than written as []. On reading, a missing list leaves the
    // branch's own list alone, whereas [] would clear it.
    if (!state.diffBuilds.empty()) WriteIdList(writer, "file_diff_build_list", state.diffBuilds);
    if (!state.launchConfigIds.empty()) WriteIdList(writer, "launchinfo_list", state.launchConfigIds);
    if (!state.downloadedBuilds.empty()) {
      JsonWriteKey(writer, "downloaded_builds");
      writer.StartObject();
      for (const auto& [build, depots] : state.downloadedBuilds) {
        JsonWriteIdKey(writer, build);
        writer.StartArray();
        for (uint64_t depot : depots) writer.Uint64(depot);
        writer.EndArray();
      }
      writer.EndObject();
    }
    writer.EndObject();
    return 0;
  });
}

// ---- builds ----

void ReadBuildJson(const JsonValue& object, BuildSpecification& spec, std::string& storageUrl,
                   JsonReadStatus& status) {
  // Fills in what the object names and leaves the rest, so the caller decides whether it starts
  // from a blank or a stored specification. The depot list and the files to delete are read by
  // other functions.
  JsonReadId(object, "id", spec.id);
  JsonReadU32(object, "build_type", spec.build_type);
  JsonReadText(object, "name", spec.name, status);
  JsonReadText(object, "storage_url", storageUrl, status);
  JsonReadText(object, "create_date", spec.create_date, status);
  JsonReadText(object, "description", spec.description, status);
  JsonReadId(object, "product_id", spec.product_id);
}

void ReadToDeleteFiles(const JsonValue& object, ServerBuild& build, int version, JsonReadStatus& status) {
  const JsonValue* list = JsonFindMember(object, "to_delete_files");
  if (list == nullptr) return;
  // Before version 12 the member is an array of file ids with no depot, recorded as depot 0: [41,
  // 42] adds (41, 0) and (42, 0). From 12 on it is an object from file id to depot id as text:
  // {"41": "7"} adds (41, 7).
  if (version < 12) {
    JsonForEachElement(*list, [&](const JsonValue& element) {
      uint64_t file = 0;
      if (JsonToId(element, file)) build.AddToDelete(file, 0);
      return true;
    });
    return;
  }
  JsonForEachMember(*list, [&](const JsonValue& name, const JsonValue& value) {
    uint64_t file = 0, depot = 0;
    if (!JsonNameId(name, file, status)) return false;
    // The depot has to be decimal text, the form WriteBuildTree produces. A bad entry fails the
    // read, but entries before it have already been added to the build.
    if (!JsonIdText(value, depot)) {
      status.MarkMalformed("a depot of \"to_delete_files\" is not a decimal text");
      return false;
    }
    build.AddToDelete(file, depot);
    return true;
  });
}

// Turns the stored folder into an absolute path with forward slashes. With the working directory
// /srv/app, "data\maps" becomes "/srv/app/data/maps", while "C:\Data" becomes "C:/Data" and is
// otherwise left alone.
std::string StoredFilesRoot(const std::string& basePath) {
  std::string text = basePath;
  std::replace(text.begin(), text.end(), '\\', '/');
  // An empty path stays empty instead of turning into the working directory. Since backslashes are
  // already replaced, a path that began with one counts as absolute here too.
  if (text.empty() || text[0] == '/') return text;
  // A drive-qualified path is absolute in its own right.
  if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    return text;
  }
  char folder[4096];
  // Without a working directory the relative text is still returned, with its slashes turned.
  if (PlatformGetCurrentWorkingDirectory(folder, sizeof folder) != 0) return text;
  std::string absolute(folder);
  // Adds the separator only when it is missing, so a working directory of "/" does not lead to a
  // double slash.
  if (!absolute.empty() && absolute.back() != '/') absolute.push_back('/');
  return absolute + text;
}

namespace {

// Writes a file without its chunk list: just the count and the indexes already downloaded go out.
// ReadFileObject therefore finds no "chunk_list" in this form and adds no chunks from it. Keep the
// members in the order of its key table, which its single walk expects.
void WriteFile(const ServerFile& file, JsonWriter& writer) {
  const FileSpecification& spec = file.specification;
  writer.StartObject();
  JsonWriteId(writer, "file_id", spec.file_id);
  JsonWriteField(writer, "name", spec.name);
  JsonWriteField(writer, "sha", spec.sha);
  JsonWriteId(writer, "file_size", spec.file_size);
  JsonWriteId(writer, "compressed_size", file.compressedSize);
  JsonWriteKey(writer, "chunk_count");
  writer.Uint64(spec.chunk_count);
  JsonWriteBool(writer, "pending_install", file.pendingInstall);
  JsonWriteBool(writer, "modifiable", spec.modifiable);
  if (!file.downloadedChunks.empty()) {
    JsonWriteKey(writer, "downloaded_chunks_list");
    writer.StartArray();
    for (uint32_t index : file.downloadedChunks) writer.Uint(index);
    writer.EndArray();
  }
  writer.EndObject();
}

// Writes the depot and, nested in it, its files. It takes no lock itself, although it looks files
// up in the catalogue, so the caller must keep the catalogue from changing meanwhile. The "build"
// member is not what a reader uses: ReadDepotObject gets the build id as an argument.
void WriteDepot(const ProductManagerImpl& impl, const ServerDepot& depot, JsonWriter& writer) {
  const DepotSpecification& spec = depot.specification;
  writer.StartObject();
  JsonWriteId(writer, "id", spec.id);
  JsonWriteField(writer, "name", spec.name);
  JsonWriteU32(writer, "deployment_order", spec.deployment_order);
  JsonWriteI32(writer, "depot_type", spec.depot_type);
  JsonWriteI32(writer, "compression_type", spec.compression_type);
  JsonWriteI32(writer, "encryption_type", spec.encryption_type);
  WriteLanguage(writer, "language", spec.language);
  JsonWriteU32(writer, "region", static_cast<uint32_t>(spec.region));
  JsonWriteI32(writer, "platform", spec.platform);
  JsonWriteI32(writer, "architecture", spec.architecture);
  JsonWriteId(writer, "bytes_per_chunk", spec.bytes_per_chunk);
  JsonWriteId(writer, "preload_build_id", spec.preload_build_id);
  JsonWriteI32(writer, "compression_level", spec.compression_level);
  JsonWriteI32(writer, "compression_memory_level", spec.compression_memory_level);
  JsonWriteId(writer, "current_build_id", spec.current_build_id);
  JsonWriteId(writer, "properties_id", depot.propertiesId);
  JsonWriteBool(writer, "default_language", spec.default_language);
  JsonWriteBool(writer, "default_region", spec.default_region);
  JsonWriteId(writer, "download_size", spec.download_size);
  JsonWriteId(writer, "size_on_disk", spec.size_on_disk);
  // Written in absolute form, so reading it back does not depend on the working directory of that
  // later run.
  JsonWriteText(writer, "files_root", std::string_view(StoredFilesRoot(depot.basePath)));
  JsonWriteId(writer, "build", spec.build_id);
  JsonWriteBool(writer, "pending_install", depot.pendingInstall);
  JsonWriteBool(writer, "mark_install_completion", depot.markInstallCompletion);
  JsonWriteKey(writer, "file_list");
  writer.StartArray();
  for (uint64_t fileId : depot.fileIds) {
    // An id with no file record behind it is skipped, so the list can be shorter than the depot's
    // ids.
    if (const ServerFile* file = impl.GetFile(fileId)) WriteFile(*file, writer);
  }
  writer.EndArray();
  writer.EndObject();
}

}  // namespace

// False means the build is not in the catalogue, and then nothing at all has been written. A
// caller that writes a key before the call must be ready for that.
bool WriteBuildTree(const ProductManagerImpl& impl, uint64_t buildId, JsonWriter& writer) {
  const ServerBuild* build = impl.GetBuild(buildId);
  if (build == nullptr) return false;
  const BuildSpecification& spec = build->specification;
  writer.StartObject();
  JsonWriteId(writer, "id", spec.id);
  JsonWriteI32(writer, "build_type", static_cast<int32_t>(spec.build_type));
  JsonWriteField(writer, "name", spec.name);
  JsonWriteText(writer, "storage_url", std::string_view(build->storageUrl));
  JsonWriteField(writer, "create_date", spec.create_date);
  JsonWriteField(writer, "description", spec.description);
  JsonWriteId(writer, "product_id", spec.product_id);
  JsonWriteKey(writer, "to_delete_files");
  writer.StartObject();
  // Uses the newer form, file id as key and depot id as text, so what is written here must be read
  // back with version 12 or later.
  for (const auto& [file, depot] : build->toDelete) {
    JsonWriteIdKey(writer, file);
    JsonWriteIdString(writer, depot);
  }
  writer.EndObject();
  JsonWriteKey(writer, "depot_list");
  writer.StartArray();
  for (uint64_t depotId : build->depotIds) {
    if (const ServerDepot* depot = impl.GetDepot(depotId)) WriteDepot(impl, *depot, writer);
  }
  writer.EndArray();
  writer.EndObject();
  return true;
}

// ---- depots and files ----

bool ReadKeyMaterial(const JsonValue& object, unsigned char key[32], unsigned char counterStart[32]) {
  // Clearing both outputs first means that positions the arrays do not fill hold 0 instead of
  // whatever the caller's buffers had.
  std::memset(key, 0, 32);
  std::memset(counterStart, 0, 32);
  auto fill = [](const JsonValue* array, unsigned char* out) {
    if (array == nullptr) return false;
    // Elements beyond the 32nd are ignored. A value that cannot be read leaves its own position at
    // 0 without shifting the ones after it, and a number too wide for a byte keeps its low 8 bits,
    // so 300 is stored as 44.
    const rapidjson::SizeType count = std::min<rapidjson::SizeType>(array->Size(), 32);
    for (rapidjson::SizeType i = 0; i < count; ++i) {
      uint32_t value = 0;
      if (JsonToU32((*array)[i], value)) out[i] = static_cast<unsigned char>(value);
    }
    return true;
  };
  // Both arrays are read before the results are combined. Calling fill inside the || expression
  // would skip the second array whenever the first was present.
  bool a = fill(JsonFindArray(object, "ex_info_A"), key);
  bool b = fill(JsonFindArray(object, "ex_info_B"), counterStart);
  return a || b;
}

namespace {

// What a depot object says, read over a starting specification.
struct DepotRead {
  // Set to the stored depot's specification before reading, when there is one, so that fields the
  // reply leaves out keep their values. The properties id below is handled the same way.
  DepotSpecification spec;
  uint64_t properties = 0;
  bool pending = false;
  bool mark = false;
  // Tells a depot object without "files_root" from one whose root is an empty text.
  bool hasRoot = false;
  std::string root;
};

// False when there is no string "name" or the object is malformed.
bool ReadDepotObject(const JsonValue& object, uint64_t depotId, uint64_t buildId, DepotRead& out,
                     JsonReadStatus& status) {
  // A missing name is not malformed data: the status stays clear, so callers can pass over this
  // object and go on.
  if (JsonFindString(object, "name") == nullptr) return false;
  DepotSpecification& spec = out.spec;
  // Both ids come from the caller, not from the object, and overwrite whatever the starting
  // specification held.
  spec.id = depotId;
  spec.build_id = buildId;
  JsonReadText(object, "name", spec.name, status);
  JsonReadU32(object, "deployment_order", spec.deployment_order);
  ReadEnumI32(object, "depot_type", spec.depot_type);
  ReadEnumI32(object, "compression_type", spec.compression_type);
  ReadEnumI32(object, "encryption_type", spec.encryption_type);
  // A depot's language set is read at its full 64 bits, whereas ReadLanguage keeps only the low 32
  // for a branch.
  uint64_t language = 0;
  if (JsonReadId(object, "language", language)) spec.language = static_cast<EDepotLanguage>(language);
  if (const JsonValue* region = JsonFindMember(object, "region")) {
    uint32_t value = 0;
    // An explicit null means every region, which differs from a missing member: that one keeps the
    // region the specification started with.
    if (region->IsNull()) {
      spec.region = Region_All;
    } else if (JsonToU32(*region, value)) {
      spec.region = static_cast<EDepotRegion>(value);
    }
  }
  ReadEnumI32(object, "platform", spec.platform);
  ReadEnumI32(object, "architecture", spec.architecture);
  uint64_t bytesPerChunk = 0;
  if (JsonReadId(object, "bytes_per_chunk", bytesPerChunk)) spec.bytes_per_chunk = static_cast<uint32_t>(bytesPerChunk);
  JsonReadId(object, "preload_build_id", spec.preload_build_id);
  JsonReadI32(object, "compression_level", spec.compression_level);
  JsonReadI32(object, "compression_memory_level", spec.compression_memory_level);
  JsonReadId(object, "current_build_id", spec.current_build_id);
  JsonReadBool(object, "default_language", spec.default_language);
  JsonReadBool(object, "default_region", spec.default_region);
  JsonReadId(object, "download_size", spec.download_size);
  JsonReadId(object, "size_on_disk", spec.size_on_disk);
  JsonReadId(object, "properties_id", out.properties);
  JsonReadBool(object, "pending_install", out.pending);
  JsonReadBool(object, "mark_install_completion", out.mark);
  out.hasRoot = JsonReadText(object, "files_root", out.root, status);
  return !status.Malformed();
}

// Stores a read depot into the build; the caller holds DepotsLock as writer.
ServerDepot* StoreDepot(ProductManagerImpl& impl, const DepotRead& read, ServerBuild* build) {
  // The record has to exist before the lines below can set what the specification does not hold.
  ServerDepot* depot = impl.AddOrUpdateDepot(read.spec, build);
  if (depot == nullptr) return nullptr;
  // Plain assignment is enough here, because the value began as the stored one and changed only if
  // the object named another.
  depot->propertiesId = read.properties;
  // The two marks can be set here but not cleared: a depot already waiting for installation stays
  // so even when the reply says false or does not mention it.
  depot->pendingInstall = depot->pendingInstall || read.pending;
  depot->markInstallCompletion = depot->markInstallCompletion || read.mark;
  // A stored folder enters the library here: it takes the one form once.
  if (read.hasRoot) impl.SetDepotBasePath(read.spec.id, NormalizedDirectoryPath(read.root.c_str()).c_str());
  return depot;
}

// What a file object says; it is stored only once all of it passed.
struct FileRead {
  uint64_t fileId = 0;
  // Sized from the specification's own fields, which lets SpecificationOf copy them whole.
  char name[sizeof(FileSpecification::name)] = {};
  char sha[sizeof(FileSpecification::sha)] = {};
  uint64_t fileSize = 0;
  uint64_t compressedSize = 0;
  uint32_t chunkCount = 0;
  bool modifiable = false;
  // This and the next pointer lead into the parsed JSON, so the document must outlive this object.
  // Null means the member was absent, or for the second that it was no array.
  const JsonValue* pending = nullptr;
  const JsonValue* downloaded = nullptr;
  std::vector<ChunkRead> chunks;
};

// 0, or 11 (recorded on the task) for a file or chunk the catalogue refuses.
EProductErrorCode ReadFileObject(const JsonValue& file, uint64_t buildId, TaskHandle task, FileRead& out,
                                 JsonReadStatus& status) {
  // Keys in writing order: one walk over the object finds them all.
  static constexpr std::array<std::string_view, 10> kKeys = {
      "file_id",         "name",       "sha",        "file_size",  "compressed_size", "chunk_count",
      "pending_install", "modifiable", "chunk_list", "downloaded_chunks_list"};
  // Slot n holds the member named by kKeys[n], or null when the object lacks it. The numbers below
  // rely on those positions, so a new key put in the middle of the table shifts them all.
  std::array<const JsonValue*, 10> at;
  JsonCollect(file, kKeys, at);
  if (at[0] != nullptr) JsonToId(*at[0], out.fileId);
  JsonToText(at[1], "name", out.name, sizeof out.name, status);
  JsonToText(at[2], "sha", out.sha, sizeof out.sha, status);
  if (status.Malformed()) {
    return Refuse(task, "Malformed file in build " + std::to_string(buildId) + ": " + status.Reason(), __LINE__);
  }
  const uint64_t fileId = out.fileId;
  // The id is checked first because the messages after it name the file by it.
  if (fileId == 0) return Refuse(task, "File without an identifier in build " + std::to_string(buildId), __LINE__);
  if (!IsDigestText(out.sha)) return Refuse(task, "File " + std::to_string(fileId) + " has no valid sha", __LINE__);
  if (!IsSafeFileName(out.name)) return Refuse(task, "File " + std::to_string(fileId) + " has a refused name", __LINE__);
  if (at[3] != nullptr) JsonToId(*at[3], out.fileSize);
  if (at[4] != nullptr) JsonToId(*at[4], out.compressedSize);
  if (at[5] != nullptr) JsonToU32(*at[5], out.chunkCount);
  // Only a JSON true counts. A reply that leaves "modifiable" out therefore makes the file not
  // modifiable, even one that was before.
  out.modifiable = at[7] != nullptr && at[7]->IsTrue();
  // Kept as a pointer because absent and false differ: ApplyFileState leaves a stored file's mark
  // alone when the member is missing.
  out.pending = at[6];
  out.downloaded = at[9] != nullptr && at[9]->IsArray() ? at[9] : nullptr;
  // Every chunk is checked before the file is stored, so a refused file
  // leaves nothing of itself behind.
  if (const JsonValue* chunkList = at[8]; chunkList != nullptr && chunkList->IsArray()) {
    out.chunks.reserve(chunkList->Size());
    for (rapidjson::SizeType c = 0; c < chunkList->Size(); ++c) {
      const JsonValue& chunkValue = (*chunkList)[c];
      ChunkRead chunk;
      // A chunk with no "sha" keeps the empty text and is refused by the digest check below.
      JsonReadText(chunkValue, "sha", chunk.sha, status);
      if (status.Malformed()) {
        return Refuse(task, "Malformed chunk of file " + std::to_string(fileId) + ": " + status.Reason(), __LINE__);
      }
      if (!IsDigestText(chunk.sha)) {
        return Refuse(task, "A chunk of file " + std::to_string(fileId) + " has no valid sha", __LINE__);
      }
      // Size and index are optional: without them the chunk has size 0 and the index
      // kNoChunkIndex.
      JsonReadU32(chunkValue, "chunk_size", chunk.size);
      JsonReadU32(chunkValue, "index", chunk.index);
      out.chunks.push_back(chunk);
    }
  }
  return EProductErrorCode_Success;
}

// The read file's own state onto a record (new or stored).
void ApplyFileState(const FileRead& read, ServerFile& file) {
  // Used on new and stored records alike, so it adds rather than replaces: downloaded indexes and
  // chunks already on the record stay, and the pending mark changes only when the reply names it.
  if (read.pending != nullptr) file.pendingInstall = read.pending->IsTrue();
  if (read.downloaded != nullptr) {
    JsonForEachElement(*read.downloaded, [&](const JsonValue& element) {
      uint32_t index = 0;
      if (JsonToU32(element, index)) file.AddDownloadedChunk(index);
      return true;
    });
  }
  for (const ChunkRead& chunk : read.chunks) file.AddChunk(chunk.index, chunk.sha, chunk.size);
}

// The state that is not part of a specification, such as the compressed size and the chunks, has
// to be carried over separately.
FileSpecification SpecificationOf(const FileRead& read) {
  FileSpecification spec;
  std::memcpy(spec.name, read.name, sizeof spec.name);
  std::memcpy(spec.sha, read.sha, sizeof spec.sha);
  spec.file_size = read.fileSize;
  spec.file_id = read.fileId;
  spec.chunk_count = read.chunkCount;
  spec.modifiable = read.modifiable;
  return spec;
}

}  // namespace

// Stores one depot directly into the catalogue; since it goes through StoreDepot, the caller must
// hold DepotsLock as writer. False means no build, no name or malformed data. True does not
// promise a stored depot: a depot id of 0 or a failed store also ends in true.
bool ReadDepotJson(ProductManagerImpl& impl, const JsonValue& object, uint64_t depotId, bool readKeys,
                   ServerBuild* build, JsonReadStatus& status) {
  if (build == nullptr || JsonFindString(object, "name") == nullptr) return false;
  DepotRead read;
  // Starting from the stored depot turns the object into an update over it.
  if (const ServerDepot* stored = impl.GetDepot(depotId)) {
    read.spec = stored->specification;
    read.properties = stored->propertiesId;
  }
  if (!ReadDepotObject(object, depotId, build->specification.id, read, status)) return false;
  if (depotId == 0) return true;
  if (StoreDepot(impl, read, build) == nullptr) return true;
  if (readKeys) {
    unsigned char key[32], counterStart[32];
    if (ReadKeyMaterial(object, key, counterStart)) {
      // Keys are filed under the properties id, not the depot id, so this has to come after the
      // object was read.
      impl.Entitlements().AddEncryptionKey(read.properties, key, counterStart);
    }
    std::memset(key, 0, sizeof key);
  }
  return true;
}

// Stores depots and files as it meets them, so a refusal halfway leaves the earlier ones in the
// catalogue. The flag is set only after the whole list was walked; it stays as the caller set it
// after a refusal, and also when there is no "depot_list". The caller holds DepotsLock as writer.
EProductErrorCode ReadBuildTree(ProductManagerImpl& impl, const JsonValue& object, bool& walked, ServerBuild* build,
                                TaskHandle task, JsonReadStatus& status) {
  const JsonValue* list = JsonFindArray(object, "depot_list");
  if (list == nullptr) return EProductErrorCode_Success;
  const uint64_t buildId = build != nullptr ? build->specification.id : 0;
  for (rapidjson::SizeType d = 0; d < list->Size(); ++d) {
    const JsonValue& element = (*list)[d];
    uint64_t depotId = 0;
    JsonReadId(element, "id", depotId);
    // The result is not looked at, so the files of a depot without a name are still read. Only
    // malformed data ends the walk.
    if (depotId != 0) ReadDepotJson(impl, element, depotId, false, build, status);
    if (status.Malformed()) {
      return Refuse(task, "Malformed depot in build " + std::to_string(buildId) + ": " + status.Reason(), __LINE__);
    }
    const JsonValue* files = JsonFindArray(element, "file_list");
    if (files == nullptr) continue;
    // Taken per depot and held over its whole file list, then released before the next depot. It
    // is taken while the caller holds DepotsLock, and Commit keeps to that same order.
    ScopedWriteLock filesLock(FilesLock);
    for (rapidjson::SizeType f = 0; f < files->Size(); ++f) {
      FileRead read;
      const EProductErrorCode refused = ReadFileObject((*files)[f], buildId, task, read, status);
      if (refused != EProductErrorCode_Success) return refused;
      ServerFile* stored = impl.AddOrUpdateFile(depotId, read.fileId, read.sha, read.name, read.fileSize,
                                                read.chunkCount, read.modifiable, read.compressedSize);
      if (stored != nullptr) ApplyFileState(read, *stored);
    }
  }
  walked = true;
  return EProductErrorCode_Success;
}

// ---- build-tree replies, read before they are stored ----

struct StagedBuildTree::Depot {
  DepotRead read;
  bool store = false;  // the object named the depot and was read
  std::vector<StagedFile> files;
  std::vector<uint64_t> sortedIds;  // of files, sorted once, off the locks
};

namespace {

// Sorting comes first because unique drops only neighbours: 9, 4, 9 becomes 4, 9, 9 and then 4, 9.
void SortUnique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

// Defaulted here rather than in the class, because Depot is only complete in this file.
StagedBuildTree::StagedBuildTree() = default;

// Frees the staged records that were not handed over, for instance after a refused reply, along
// with the spent ones from Commit. Commit leaves the freeing to this point so that it does not
// happen under FilesLock; let the object outlive the lock to keep it that way.
StagedBuildTree::~StagedBuildTree() {
  for (Depot& depot : mDepots) {
    for (StagedFile& file : depot.files) LibDelete(file.record);
  }
  for (ServerFile* record : mSpent) LibDelete(record);
}

// Counts files as the reply lists them, so one named twice counts as two. The number stays the
// same after Commit, which empties the entries but does not remove them.
size_t StagedBuildTree::FileCount() const {
  size_t count = 0;
  for (const Depot& depot : mDepots) count += depot.files.size();
  return count;
}

// Reads the whole reply into records of its own and changes nothing in the catalogue. It takes
// DepotsLock and then FilesLock as reader for short spells, so the caller must hold neither as
// writer.
EProductErrorCode StagedBuildTree::Read(const ProductManagerImpl& impl, const JsonValue& object, uint64_t buildId,
                                        TaskHandle task) {
  const JsonValue* list = JsonFindArray(object, "depot_list");
  if (list == nullptr) {
    // A reply without a depot list counts as fully walked here, while ReadBuildTree leaves its
    // flag as it was in that case.
    mWalked = true;
    return EProductErrorCode_Success;
  }
  JsonReadStatus status;
  mDepots.reserve(list->Size());
  for (rapidjson::SizeType d = 0; d < list->Size(); ++d) {
    const JsonValue& element = (*list)[d];
    mDepots.emplace_back();
    Depot& depot = mDepots.back();
    uint64_t depotId = 0;
    JsonReadId(element, "id", depotId);
    // Set even when the object turns out to have no name, because Commit uses this id to find a
    // depot the catalogue may already have.
    depot.read.spec.id = depotId;
    if (depotId != 0) {
      // The depot is read over what the catalogue holds. Only the scheduler
      // thread writes depots, and it is the one reading this reply, so the
      // copy stays current until the commit.
      {
        ScopedReadLock depots(DepotsLock);
        if (const ServerDepot* stored = impl.GetDepot(depotId)) {
          depot.read.spec = stored->specification;
          depot.read.properties = stored->propertiesId;
        }
      }
      // Works on the copy, after the read lock has been released.
      depot.store = ReadDepotObject(element, depotId, buildId, depot.read, status);
    }
    if (status.Malformed()) {
      return Refuse(task, "Malformed depot in build " + std::to_string(buildId) + ": " + status.Reason(), __LINE__);
    }
    const JsonValue* files = JsonFindArray(element, "file_list");
    if (files == nullptr) continue;
    depot.files.reserve(files->Size());
    for (rapidjson::SizeType f = 0; f < files->Size(); ++f) {
      FileRead read;
      const EProductErrorCode refused = ReadFileObject((*files)[f], buildId, task, read, status);
      if (refused != EProductErrorCode_Success) {
        // A refusal ends the read but keeps the files staged before it. Sorting and merging here
        // puts that part into the shape Commit expects, just as at the normal end; mWalked is not
        // set, which marks the reply as incomplete.
        SortUnique(depot.sortedIds);
        PrepareMerges(impl);
        return refused;
      }
      ServerFile* record = LibNew<ServerFile>();
      if (record == nullptr) {
        SortUnique(depot.sortedIds);
        PrepareMerges(impl);
        return SetTaskErrorInfo(task, EProductErrorCode_OutOfMemory, 0, SourceFile_CatalogueSupport, __LINE__,
                                nullptr);
      }
      record->specification = SpecificationOf(read);
      record->compressedSize = read.compressedSize;
      ApplyFileState(read, *record);
      // From here on the tree owns the record. The middle value remembers whether the reply named
      // "pending_install", which the record's plain bool cannot tell; the last is filled in by
      // PrepareMerges.
      depot.files.push_back({record, read.pending != nullptr, nullptr});
      depot.sortedIds.push_back(read.fileId);
    }
    SortUnique(depot.sortedIds);
  }
  PrepareMerges(impl);
  mWalked = true;
  return EProductErrorCode_Success;
}

void StagedBuildTree::PrepareMerges(const ProductManagerImpl& impl) {
  // Reading a known file's state needs FilesLock as reader only: queries go
  // on. What the file keeps (chunks the reply does not name, chunks already
  // downloaded) joins the staged record here, so the commit only exchanges.
  ScopedReadLock files(FilesLock);
  for (Depot& depot : mDepots) {
    for (StagedFile& staged : depot.files) {
      ServerFile* existing = impl.GetFile(staged.record->specification.file_id);
      // The pointer is kept for Commit, which writes into this very record. Null marks a file the
      // catalogue did not have at this point.
      staged.existing = existing;
      if (existing == nullptr) continue;
      // Mostly the reply names every chunk the file has: nothing to carry over.
      std::unordered_map<uint32_t, ServerChunk>& named = staged.record->chunks;
      const bool covered = std::all_of(existing->chunks.begin(), existing->chunks.end(),
                                       [&](const auto& entry) { return named.count(entry.first) != 0; });
      if (!covered) {
        // Starts from the stored chunks and lays the reply's over them, so the reply wins where
        // both have an index. Stored {0: a, 1: b} with a reply of {1: c} gives {0: a, 1: c}.
        std::unordered_map<uint32_t, ServerChunk> chunks = existing->chunks;
        for (auto& [index, chunk] : named) chunks[index] = chunk;
        named.swap(chunks);
      }
      if (existing->downloadedChunks.empty()) continue;
      std::vector<uint32_t> downloaded;
      downloaded.reserve(existing->downloadedChunks.size() + staged.record->downloadedChunks.size());
      // Needs both lists in ascending order, so anything that adds to a downloaded list must keep
      // it sorted. 0, 2, 5 joined with 2, 3 gives 0, 2, 3, 5, with the shared 2 taken once.
      std::set_union(existing->downloadedChunks.begin(), existing->downloadedChunks.end(),
                     staged.record->downloadedChunks.begin(), staged.record->downloadedChunks.end(),
                     std::back_inserter(downloaded));
      staged.record->downloadedChunks.swap(downloaded);
    }
  }
}

// Moves the staged tree into the catalogue. The caller holds DepotsLock as writer, as StoreDepot
// requires, and FilesLock is taken inside it. Run it once per object: it clears the staged record
// pointers, and a second run would use them. Without a build nothing happens and the records stay
// with this object.
void StagedBuildTree::Commit(ProductManagerImpl& impl, ServerBuild* build) {
  if (build == nullptr) return;
  std::vector<ServerFile*>& spent = mSpent;
  {
    ScopedWriteLock files(FilesLock);
    for (Depot& depot : mDepots) {
      const uint64_t depotId = depot.read.spec.id;
      ServerDepot* stored = depot.store ? StoreDepot(impl, depot.read, build) : nullptr;
      // Files go into the map even when their depot object was not stored,
      // and join the depot when the catalogue has it, as ReadBuildTree does.
      if (stored == nullptr && depotId != 0) stored = impl.GetDepot(depotId);
      for (StagedFile& staged : depot.files) {
        ServerFile* record = staged.record;
        if (staged.existing != nullptr) {
          // Known when the reply was read, and merged then: an exchange, in
          // the record itself, so pointers to it stay good. The record is
          // still there: only this thread removes files.
          ServerFile* slot = staged.existing;
          slot->specification = record->specification;
          slot->compressedSize = record->compressedSize;
          if (staged.hasPending) slot->pendingInstall = record->pendingInstall;
          // Swapping costs the same however many chunks there are. The file's old chunks move into
          // the spent record and are freed with it later.
          slot->chunks.swap(record->chunks);
          slot->downloadedChunks.swap(record->downloadedChunks);
          spent.push_back(record);
          staged.record = nullptr;
          continue;
        }
        // A reference to the map's own entry, so assigning to it below is what puts a new file
        // into the catalogue.
        ServerFile*& slot = impl.FileSlot(record->specification.file_id);
        if (slot == nullptr) {
          slot = record;  // a new file: the staged record itself
        } else {
          // Named twice in the reply: the record the first one stored keeps
          // its own state and takes what this one says.
          slot->specification = record->specification;
          slot->compressedSize = record->compressedSize;
          if (staged.hasPending) slot->pendingInstall = record->pendingInstall;
          // PrepareMerges saw no stored file for this record, so what the slot already holds has
          // to be combined here, one element at a time.
          for (uint32_t index : record->downloadedChunks) slot->AddDownloadedChunk(index);
          for (auto& [index, chunk] : record->chunks) slot->chunks[index] = chunk;
          spent.push_back(record);
        }
        // The record now belongs to the catalogue or to the spent list; clearing the pointer keeps
        // the destructor from freeing it a second time.
        staged.record = nullptr;
      }
      // Done once per depot with the ids sorted beforehand, instead of once per file.
      if (stored != nullptr) stored->MergeFileIds(depot.sortedIds);
    }
  }
}

// ---- dependencies ----

void ReadDependencyList(const JsonValue& object, std::vector<DependencySpecification>& out, JsonReadStatus& status) {
  // "dependency_set" is preferred, even when it is empty; "dependency_list" is the fallback. A
  // product's own "dependency_list", as WriteProductDetail writes it, holds bare numbers, and
  // those are skipped below because they are not objects.
  const JsonValue* list = JsonFindArray(object, "dependency_set");
  if (list == nullptr) {
    list = JsonFindArray(object, "dependency_list");
    if (list == nullptr || list->Empty()) return;
  }
  JsonForEachElement(*list, [&](const JsonValue& element) {
    if (!element.IsObject()) return true;
    DependencySpecification dependency;
    JsonReadId(element, "id", dependency.id);
    JsonReadText(element, "name", dependency.name, status);
    JsonReadText(element, "installer_link", dependency.installer_link, status);
    JsonReadText(element, "cmdline_args", dependency.cmdline_args, status);
    ReadEnumI32(element, "platform", dependency.platform);
    ReadEnumI32(element, "architecture", dependency.architecture);
    // Checked before the entry is added, so a malformed dependency does not reach the list; the
    // ones before it stay.
    if (status.Malformed()) return false;
    out.push_back(dependency);
    return true;
  });
}

// Writes a member into an object the caller has already opened, not an object of its own. Nothing
// is written when there are no ids or the store is empty, but when none of the ids is known the
// result is an empty array.
void WriteDependencySet(const DependencyStore& store, const std::vector<uint64_t>& ids, JsonWriter& writer) {
  if (ids.empty() || store.Empty()) return;
  JsonWriteKey(writer, "dependency_set");
  writer.StartArray();
  for (uint64_t id : ids) {
    DependencySpecification dependency;
    if (!store.Get(id, dependency)) continue;
    writer.StartObject();
    JsonWriteId(writer, "id", dependency.id);
    JsonWriteField(writer, "name", dependency.name);
    JsonWriteField(writer, "installer_link", dependency.installer_link);
    JsonWriteField(writer, "cmdline_args", dependency.cmdline_args);
    JsonWriteI32(writer, "platform", dependency.platform);
    JsonWriteI32(writer, "architecture", dependency.architecture);
    writer.EndObject();
  }
  writer.EndArray();
}

// ---- file deltas ----

namespace {

// Gives 0 when the member is missing and the low 32 bits when it is larger.
uint32_t IdAsU32(const JsonValue& object, std::string_view key) {
  uint64_t value = 0;
  JsonReadId(object, key, value);
  return static_cast<uint32_t>(value);
}

// Fills a delta that the caller supplies fresh; false means malformed data, and the delta is then
// dropped. Fields the object does not name keep the values of a new delta.
bool ReadDelta(const JsonValue& object, ServerFileDelta& delta, JsonReadStatus& status) {
  JsonReadText(object, "storage_key", delta.storageKey, status);
  JsonReadId(object, "from_file_id", delta.fromFile);
  JsonReadU32(object, "block_count", delta.blockCount);
  JsonReadText(object, "sha", delta.sha, status);
  uint64_t blockSize = 0;
  if (JsonReadId(object, "server_block_size", blockSize)) delta.serverBlockSize = static_cast<uint32_t>(blockSize);
  JsonReadId(object, "to_build_id", delta.toBuild);
  JsonReadId(object, "to_depot_id", delta.toDepot);
  JsonReadId(object, "uncompressed_size", delta.uncompressedSize);
  if (const JsonValue* blocks = JsonFindArray(object, "uncompressed_blocks")) {
    delta.uncompressedBlocks.clear();
    JsonForEachElement(*blocks, [&](const JsonValue& element) {
      uint32_t value = 0;
      if (JsonToU32(element, value)) delta.uncompressedBlocks.push_back(value);
      return true;
    });
  }
  const JsonValue* chunks = JsonFindArray(object, "chunk_list");
  if (chunks != nullptr && !chunks->Empty()) {
    JsonForEachElement(*chunks, [&](const JsonValue& element) {
      DeltaChunk chunk;
      // The digest is the one required member of a chunk. Without it the entire delta is
      // malformed, not just this chunk.
      if (!JsonReadText(element, "sha", chunk.sha, status)) {
        status.MarkMalformed("a delta chunk has no \"sha\"");
        return false;
      }
      chunk.compressedSize = IdAsU32(element, "chunk_compressed_size");
      uint32_t index = 0;
      chunk.blockIndex = 0;
      JsonReadU32(element, "block_index", chunk.blockIndex);
      JsonReadU32(element, "index", index);
      JsonReadId(element, "chunk_uncompressed_size", chunk.uncompressedSize);
      chunk.indexInBlock = 0;
      JsonReadU32(element, "chunk_index_in_block", chunk.indexInBlock);
      JsonReadBool(element, "downloaded", chunk.downloaded);
      // Keyed by "index", which is 0 when missing. When two chunks give the same index, the later
      // one replaces the earlier.
      delta.chunks[index] = chunk;
      return true;
    });
  }
  return !status.Malformed();
}

}  // namespace

void ReadFileDiffs(FileDiffStore& store, const JsonValue& container, JsonReadStatus& status) {
  const JsonValue* set = JsonFindObject(container, "file_diff_set");
  if (set == nullptr) return;
  // Deltas are gathered here first and handed over in a single Store call. Those read before a
  // malformed entry are still stored, so the caller has to look at the status to know that the set
  // was cut short.
  std::vector<std::pair<uint64_t, ServerFileDelta>> read;
  JsonForEachMember(*set, [&](const JsonValue& name, const JsonValue& value) {
    uint64_t file = 0;
    if (!JsonNameId(name, file, status)) return false;
    // An entry that is not an object is skipped without failing the rest of the set.
    if (!value.IsObject()) return true;
    ServerFileDelta delta;
    if (!ReadDelta(value, delta, status)) return false;
    read.emplace_back(file, std::move(delta));
    return true;
  });
  store.Store(std::move(read));
}

// Writes the one object that ReadDelta reads; the file id it belongs to is not part of it and has
// to be written by the caller as the key.
void WriteFileDelta(const ServerFileDelta& delta, JsonWriter& writer) {
  writer.StartObject();
  JsonWriteText(writer, "storage_key", std::string_view(delta.storageKey));
  JsonWriteId(writer, "from_file_id", delta.fromFile);
  JsonWriteU32(writer, "block_count", delta.blockCount);
  JsonWriteText(writer, "sha", std::string_view(delta.sha));
  JsonWriteId(writer, "server_block_size", delta.serverBlockSize);
  JsonWriteId(writer, "to_build_id", delta.toBuild);
  JsonWriteId(writer, "to_depot_id", delta.toDepot);
  JsonWriteId(writer, "uncompressed_size", delta.uncompressedSize);
  WriteIdList(writer, "uncompressed_blocks", delta.uncompressedBlocks);
  JsonWriteKey(writer, "chunk_list");
  writer.StartArray();
  // The indexes are sorted first, so chunks go out in ascending order whatever order the container
  // yields them in: 2, 0, 1 is written as 0, 1, 2.
  std::vector<uint32_t> order;
  order.reserve(delta.chunks.size());
  for (const auto& entry : delta.chunks) order.push_back(entry.first);
  std::sort(order.begin(), order.end());
  for (uint32_t index : order) {
    const DeltaChunk& chunk = delta.chunks.at(index);
    writer.StartObject();
    JsonWriteField(writer, "sha", chunk.sha);
    JsonWriteId(writer, "chunk_compressed_size", chunk.compressedSize);
    JsonWriteU32(writer, "block_index", chunk.blockIndex);
    JsonWriteU32(writer, "index", index);
    JsonWriteId(writer, "chunk_uncompressed_size", chunk.uncompressedSize);
    JsonWriteU32(writer, "chunk_index_in_block", chunk.indexInBlock);
    JsonWriteBool(writer, "downloaded", chunk.downloaded);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

}  // namespace Rovanel
