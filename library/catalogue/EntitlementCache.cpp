/*
 * Keeps one user's entitlements in memory and stores them, beside those of other users, in one
 * encrypted JSON file. LoadUser has ReadFile decrypt and parse the file, and FromJson copies the
 * element named after the user into the members. Save reads the file again, swaps that element for
 * the output of ToJson, then encrypts and writes the whole text. A successful LoadUser remembers
 * the folder; SaveAndClear, the destructor and the next LoadUser save only while one is
 * remembered. The file key is derived anew for each read and write from a process-wide constant
 * and the machine identity, so a custom constant has to be set before the first load.
 */
#include "catalogue/EntitlementCache.h"

#include <algorithm>
#include <cstring>

#include "Logger.h"
#include "Platform.h"
#include "catalogue/CatalogueRecords.h"
#include "catalogue/StateFiles.h"
#include "core/Allocator.h"
#include "files/AesCounterMode.h"
#include "tasks/TaskErrors.h"

namespace Rovanel {
namespace {

constexpr const char* kFileName = "rvnent.dat";
// Save writes this number and ReadFile accepts no other. After a change, existing files count as
// unreadable, and the next Save replaces such a file with one that holds the current user alone.
constexpr int kFormatVersion = 1;

// The library's own value of the file-key constant.
constexpr unsigned char kDefaultConstant[32] = {
    0x71, 0x0D, 0xE4, 0x2B, 0x96, 0x5A, 0xC1, 0x38, 0xFF, 0x47, 0x83, 0x1E, 0xBA, 0x65, 0x09, 0xD2,
    0x2C, 0x9E, 0x53, 0xA7, 0x14, 0xE8, 0x6B, 0x30, 0xC5, 0x8F, 0x42, 0xDB, 0x7E, 0x01, 0xB6, 0x59};

// Guards the two globals below, which every cache in the process shares.
std::mutex gConstantMutex;
unsigned char gConstant[32] = {};
bool gConstantSet = false;

// Rotates left within eight bits; the cast drops what was shifted past them. Rotate(0x81, 1) gives
// 0x102 | 0x01 = 0x103, cut to 0x03. Only the low three bits of the distance count, so 16 leaves
// the value as it is.
unsigned char Rotate(unsigned char value, unsigned by) {
  by &= 7;
  return by == 0 ? value : static_cast<unsigned char>((value << by) | (value >> (8 - by)));
}

void LogLoadFailure(const std::string& path, const std::string& why) {
  Logger::Log("Entitlement Cache", ("Unable to load file " + path + ": " + why).c_str(), Logger::Warning);
}

// The low byte of each number; false unless there are exactly 32 of them.
bool ThirtyTwoBytes(const JsonValue* array, unsigned char out[32]) {
  if (array == nullptr || !array->IsArray() || array->Size() != 32) return false;
  for (rapidjson::SizeType i = 0; i < 32; ++i) {
    uint32_t value = 0;
    // On a false result the bytes before this element have already been written, so callers must
    // not use the output then.
    if (!JsonToU32((*array)[i], value)) return false;
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

void WriteIds(JsonWriter& writer, std::string_view key, const std::vector<uint64_t>& ids) {
  JsonWriteKey(writer, key);
  writer.StartArray();
  for (uint64_t id : ids) writer.Uint64(id);
  writer.EndArray();
}

// Bytes become plain numbers, 0xFF as 255, which is the form ThirtyTwoBytes reads back.
void WriteBytes(JsonWriter& writer, std::string_view key, const std::vector<unsigned char>& bytes) {
  JsonWriteKey(writer, key);
  writer.StartArray();
  for (unsigned char b : bytes) writer.Uint(b);
  writer.EndArray();
}

}  // namespace

// The result of the save is dropped, since there is no task to record it on. Call Save first where
// a failure matters.
EntitlementCache::~EntitlementCache() {
  std::string folder = Folder();
  if (!folder.empty()) Save(kNoTask, folder);
}

// ---- the record ----

void EntitlementCache::AddEncryptionKey(uint64_t properties, const unsigned char key[32],
                                        const unsigned char counterStart[32]) {
  ScopedWriteLock lock(mLock);
  if (mKeys.count(properties) != 0) return;
  mKeys.emplace(properties, std::make_shared<ServerEncryptionKey>(key, counterStart));
}

// Hands out a copy made under the lock, so the caller can go on using the key while another thread
// clears or reloads the cache.
ServerEncryptionKey EntitlementCache::GetEncryptionDataFromPropertiesID(uint64_t properties) const {
  ScopedReadLock lock(mLock);
  auto found = mKeys.find(properties);
  if (found == mKeys.end() || !found->second) return ServerEncryptionKey();
  return *found->second;
}

bool EntitlementCache::HasEncryptionKey(uint64_t properties) const {
  ScopedReadLock lock(mLock);
  auto found = mKeys.find(properties);
  return found != mKeys.end() && found->second && !found->second->Empty();
}

// Sorting happens before the lock is taken, which keeps readers waiting only for the move.
// Duplicates stay in the list here; it is FromJson that drops them when a file is loaded.
void EntitlementCache::SetEntitlements(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ScopedWriteLock lock(mLock);
  mEntitlements = std::move(ids);
}

std::vector<uint64_t> EntitlementCache::GetEntitlements() const {
  ScopedReadLock lock(mLock);
  return mEntitlements;
}

bool EntitlementCache::IsEntitledToProduct(uint64_t product) const {
  ScopedReadLock lock(mLock);
  return std::find(mProducts.begin(), mProducts.end(), product) != mProducts.end();
}

std::vector<uint64_t> EntitlementCache::GetEntitledProducts() const {
  ScopedReadLock lock(mLock);
  return mProducts;
}

size_t EntitlementCache::EntitledProductCount() const {
  ScopedReadLock lock(mLock);
  return mProducts.size();
}

// Creates the product's branch list when there is none, but does not add the product to mProducts.
// IsEntitledToProduct may therefore still say no for a product that has branches.
void EntitlementCache::AddEntitledBranch(uint64_t product, uint64_t branch) {
  ScopedWriteLock lock(mLock);
  InsertSorted(mBranches[product], branch);
}

bool EntitlementCache::IsEntitledToBranch(uint64_t product, uint64_t branch) const {
  ScopedReadLock lock(mLock);
  auto found = mBranches.find(product);
  return found != mBranches.end() &&
         std::find(found->second.begin(), found->second.end(), branch) != found->second.end();
}

std::vector<uint64_t> EntitlementCache::GetEntitledBranches(uint64_t product) const {
  ScopedReadLock lock(mLock);
  auto found = mBranches.find(product);
  return found != mBranches.end() ? found->second : std::vector<uint64_t>();
}

size_t EntitlementCache::EntitledBranchCount(uint64_t product) const {
  ScopedReadLock lock(mLock);
  auto found = mBranches.find(product);
  return found != mBranches.end() ? found->second.size() : 0;
}

// Replaces both collections whole, including branches added earlier through AddEntitledBranch.
// They change under one lock, so a Save running at the same time writes a matching pair and not
// new products with old branches.
void EntitlementCache::SetEntitlementMappings(std::vector<uint64_t> products,
                                              std::unordered_map<uint64_t, std::vector<uint64_t>> branches) {
  std::sort(products.begin(), products.end());
  for (auto& [product, list] : branches) std::sort(list.begin(), list.end());
  ScopedWriteLock lock(mLock);
  mProducts = std::move(products);
  mBranches = std::move(branches);
}

// ---- the file ----

std::string EntitlementCache::FilePath(const std::string& folder) {
  std::string path = folder;
  // Both "a" and "a/" give "a/rvnent.dat". An empty folder gives the bare file name, relative to
  // the working directory.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + kFileName;
}

void EntitlementCache::SetFileKeyConstant(const unsigned char constant[32]) {
  if (constant == nullptr) return;
  std::lock_guard<std::mutex> lock(gConstantMutex);
  std::memcpy(gConstant, constant, 32);
  gConstantSet = true;
}

// The flag alone decides which constant is used, so the stored bytes can stay.
void EntitlementCache::ResetFileKeyConstant() {
  std::lock_guard<std::mutex> lock(gConstantMutex);
  gConstantSet = false;
}

// The same machine identity and constant give the same output, which is what lets ReadFile decrypt
// what Save wrote. Any change to the steps below makes existing files unreadable. In the key, the
// index (i * 7) % 16 reaches each identity byte once, as 7 and 16 share no factor: i = 3 mixes
// machine[5], rotated by 4, into key[7].
void EntitlementCache::DeriveFileKey(const unsigned char machine[16], unsigned char key[32],
                                     unsigned char counterStart[32]) {
  {
    std::lock_guard<std::mutex> lock(gConstantMutex);
    std::memcpy(key, gConstantSet ? gConstant : kDefaultConstant, 32);
  }
  // Sixteen of the constant's bytes (the odd positions) take in the identity.
  for (unsigned i = 0; i < 16; ++i) key[2 * i + 1] ^= Rotate(machine[(i * 7) % 16], i + 1);
  for (unsigned i = 0; i < 32; ++i) {
    // Each identity byte is used twice, at i and i + 16, with the same rotation; the added term
    // keeps the two results apart. For i = 0 and i = 16 both take machine[15] unrotated, but the
    // masks are 0x5B and, from 91 + 208 = 299, 0x2B.
    counterStart[i] = static_cast<unsigned char>(Rotate(machine[(31 - i) % 16], i) ^ (0x5B + 13 * i));
  }
}

// On success data points into document, so the document must outlive it. On failure data stays
// null and why holds the reason for the log.
bool EntitlementCache::ReadFile(const std::string& path, JsonDocument& document, const JsonValue*& data,
                                std::string& why) const {
  data = nullptr;
  std::vector<unsigned char> bytes;
  int read = ReadStateFile(path, kMaxStateFileSize, bytes);
  // The buffer carries one byte more than the content, so a size of 1 means an empty file. That
  // and a missing file are normal before the first save and yield an empty user list instead of an
  // error.
  if (read == ENOENT || (read == 0 && bytes.size() == 1)) {
    document.SetObject();
    document.AddMember("data", JsonValue(rapidjson::kArrayType), document.GetAllocator());
    data = &document["data"];
    return true;
  }
  if (read != 0) {
    why = read == EFBIG ? "file too large" : "read failed (" + std::to_string(read) + ")";
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(bytes.size() - 1);
  unsigned char machine[16];
  PlatformGetUniqueMachineGUID(machine);
  unsigned char key[32], counterStart[32];
  DeriveFileKey(machine, key, counterStart);
  EProductErrorCode decrypted = DecryptBuffer(bytes.data(), size, key, 32, counterStart, false);
  std::memset(key, 0, sizeof key);
  if (decrypted != EProductErrorCode_Success) {
    why = "decryption failed";
    return false;
  }
  // The spare last byte becomes the terminator the parser needs. Counter mode has no check of its
  // own: a wrong key yields other bytes, not an error, so it is this parse that turns away a file
  // from another machine.
  bytes[size] = 0;
  if (!ParseJsonTerminated(reinterpret_cast<const char*>(bytes.data()), size, document) || !document.IsObject()) {
    why = "not a JSON object (damaged, or written on another machine)";
    return false;
  }
  const JsonValue* version = JsonFindMember(document, "version");
  const JsonValue* list = JsonFindArray(document, "data");
  // The version must be a JSON integer; the string "1" is refused.
  if (version == nullptr || !version->IsInt() || version->GetInt() != kFormatVersion || list == nullptr) {
    why = "not of format version 1";
    return false;
  }
  data = list;
  return true;
}

// Adds to the members, so the caller clears them first and holds the write lock. Parts that are
// absent or of the wrong type are skipped, and what was read before a malformed name is kept.
void EntitlementCache::FromJson(const JsonValue& record, JsonReadStatus& status) {
  if (const JsonValue* list = JsonFindArray(record, "entitlement")) {
    JsonForEachElement(*list, [&](const JsonValue& element) {
      uint64_t id = 0;
      // Zero is dropped here, while the product list below keeps it: entitlements [5,0,3,5] load
      // as 3, 5 and products [4,4,0,1] as 0, 1, 4.
      if (JsonToId(element, id) && id != 0) AppendUnique(mEntitlements, id);
      return true;
    });
    // GetMappingFilterIds searches this list by halves, so it has to be sorted.
    std::sort(mEntitlements.begin(), mEntitlements.end());
  }
  if (const JsonValue* list = JsonFindArray(record, "product")) {
    JsonForEachElement(*list, [&](const JsonValue& element) {
      uint64_t id = 0;
      if (JsonToId(element, id)) AppendUnique(mProducts, id);
      return true;
    });
    std::sort(mProducts.begin(), mProducts.end());
  }
  if (const JsonValue* branches = JsonFindObject(record, "branch")) {
    JsonForEachMember(*branches, [&](const JsonValue& name, const JsonValue& value) {
      uint64_t product = 0;
      if (!JsonNameId(name, product, status)) return false;
      if (product == 0 || !value.IsArray()) return true;
      // A product with an empty array still gets an entry, and a product named twice has its lists
      // merged.
      std::vector<uint64_t>& list = mBranches[product];
      JsonForEachElement(value, [&](const JsonValue& element) {
        uint64_t id = 0;
        if (JsonToId(element, id)) AppendUnique(list, id);
        return true;
      });
      std::sort(list.begin(), list.end());
      return true;
    });
  }
  if (const JsonValue* keys = JsonFindObject(record, "encryption")) {
    JsonForEachMember(*keys, [&](const JsonValue& name, const JsonValue& value) {
      uint64_t properties = 0;
      if (!JsonNameId(name, properties, status)) return false;
      if (properties == 0 || !value.IsObject() || mKeys.count(properties) != 0) return true;
      unsigned char key[32], counterStart[32];
      // Both arrays must be complete before anything is stored. A key of 31 numbers leaves out
      // that one entry and loading goes on.
      if (ThirtyTwoBytes(JsonFindMember(value, "key"), key) && ThirtyTwoBytes(JsonFindMember(value, "iv"), counterStart)) {
        mKeys.emplace(properties, std::make_shared<ServerEncryptionKey>(key, counterStart));
      }
      return true;
    });
  }
}

bool EntitlementCache::LoadUser(const std::string& folder, const std::string& user) {
  // The current entries are saved first and replaced under one lock: a
  // refresh loads the signed-in user again while other tasks check that
  // user's branches, and none of them may see the cache empty in between.
  const std::string current = Folder();
  // Save takes mLock itself, so it has to run before the write lock below. Its failure does not
  // stop the load.
  if (!current.empty()) Save(kNoTask, current);
  ScopedWriteLock lock(mLock);
  ClearLocked();
  // Set before the file is read and kept if that fails, so an explicit Save afterwards still
  // writes under the right name. The folder stays empty in that case, which keeps the automatic
  // saves from replacing the unreadable file.
  mUser = user;
  const std::string path = FilePath(folder);
  JsonDocument document;
  const JsonValue* data = nullptr;
  std::string why;
  if (!ReadFile(path, document, data, why)) {
    LogLoadFailure(path, why);
    return false;
  }
  JsonForEachElement(*data, [&](const JsonValue& element) {
    // An element is taken as one user only if it has exactly one member, named after that user.
    if (!element.IsObject() || element.MemberCount() != 1) return true;
    const auto& member = *element.MemberBegin();
    if (JsonStringView(member.name) != user) return true;
    JsonReadStatus status;
    FromJson(member.value, status);
    if (status.Malformed()) LogLoadFailure(path, status.Reason());
    // Ends the walk: the first element for the user counts. A malformed record is logged, but the
    // load still succeeds with the entries read so far.
    return false;
  });
  mFolder = folder;
  return true;
}

void EntitlementCache::ToJson(JsonWriter& writer) const {
  writer.StartObject();
  WriteIds(writer, "entitlement", mEntitlements);
  WriteIds(writer, "product", mProducts);
  JsonWriteKey(writer, "branch");
  writer.StartObject();
  for (const auto& [product, list] : mBranches) {
    JsonWriteIdKey(writer, product);
    writer.StartArray();
    for (uint64_t id : list) writer.Uint64(id);
    writer.EndArray();
  }
  writer.EndObject();
  JsonWriteKey(writer, "encryption");
  writer.StartObject();
  for (const auto& [properties, key] : mKeys) {
    // An empty key would not have the 32 numbers that loading asks for, so it is not written.
    if (!key || key->Empty()) continue;
    JsonWriteIdKey(writer, properties);
    writer.StartObject();
    WriteBytes(writer, "key", key->key);
    WriteBytes(writer, "iv", key->iv);
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
}

EProductErrorCode EntitlementCache::Save(TaskHandle task, const std::string& folder) {
  // The read lock is shared and would let two saves read the old file together, the later one then
  // undoing the earlier. This mutex is taken first and held from the read to the write; the read
  // lock keeps the entries unchanged meanwhile.
  std::lock_guard<std::mutex> saving(mSaveMutex);
  ScopedReadLock lock(mLock);
  const std::string path = FilePath(folder);
  JsonDocument document;
  const JsonValue* data = nullptr;
  std::string why;
  // A file that cannot be read counts as one without users.
  if (!ReadFile(path, document, data, why)) data = nullptr;

  JsonStringBuffer text;
  JsonWriter writer(text);
  writer.StartObject();
  JsonWriteKey(writer, "version");
  writer.Int(kFormatVersion);
  JsonWriteKey(writer, "data");
  writer.StartArray();
  bool replaced = false;
  if (data != nullptr) {
    JsonForEachElement(*data, [&](const JsonValue& element) {
      // Only the first match is replaced, the same one LoadUser picks, and it keeps its place in
      // the array.
      if (!replaced && element.IsObject() && element.MemberCount() > 0 &&
          JsonStringView(element.MemberBegin()->name) == mUser) {
        replaced = true;
        writer.StartObject();
        JsonForEachMember(element, [&](const JsonValue& name, const JsonValue& value) {
          writer.Key(name.GetString(), name.GetStringLength());
          // Compares addresses and not text, so only the first member takes the new record;
          // further members are copied, even one of the same name.
          if (&name == &element.MemberBegin()->name) {
            ToJson(writer);
          } else {
            value.Accept(writer);
          }
          return true;
        });
        writer.EndObject();
      } else {
        element.Accept(writer);
      }
      return true;
    });
  }
  // A user new to the file is appended after the others.
  if (!replaced) {
    writer.StartObject();
    writer.Key(mUser.c_str(), static_cast<rapidjson::SizeType>(mUser.size()));
    ToJson(writer);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();

  const size_t size = text.GetSize();
  // EncryptBuffer takes a 32-bit length, so a longer text is refused here before the cast could
  // cut it. That case is reported as out of memory too.
  unsigned char* buffer = size != 0 && size <= UINT32_MAX ? static_cast<unsigned char*>(LibAlloc(size)) : nullptr;
  if (buffer == nullptr) {
    return SetTaskErrorInfo(task, EProductErrorCode_OutOfMemory, 0, SourceFile_EntitlementCache, __LINE__, nullptr);
  }
  std::memcpy(buffer, text.GetString(), size);
  unsigned char machine[16];
  PlatformGetUniqueMachineGUID(machine);
  unsigned char key[32], counterStart[32];
  DeriveFileKey(machine, key, counterStart);
  EProductErrorCode encrypted = EncryptBuffer(buffer, static_cast<uint32_t>(size), key, 32, counterStart, false);
  std::memset(key, 0, sizeof key);
  if (encrypted != EProductErrorCode_Success) {
    LibFree(buffer);
    return encrypted;
  }
  // The folder has to exist before the file can be written. Either step leaves its error number in
  // written, which goes into the task's error, and the buffer is freed before the check so that
  // both outcomes release it.
  int written = EnsurePrivateFolder(folder);
  if (written == 0) written = WritePrivateFileSafely(path, buffer, static_cast<unsigned>(size));
  LibFree(buffer);
  if (written != 0) {
    const std::string info = "Unable to write file " + path;
    return SetTaskErrorInfo(task, EProductErrorCode_FileAccessError, static_cast<unsigned>(written),
                            SourceFile_EntitlementCache, __LINE__, info.c_str());
  }
  return EProductErrorCode_Success;
}

// The caller holds the write lock. The mapping filter is left alone, so it also outlasts a change
// of user through LoadUser.
void EntitlementCache::ClearLocked() {
  mEntitlements.clear();
  mProducts.clear();
  mBranches.clear();
  mKeys.clear();
  mUser.clear();
  mFolder.clear();
}

void EntitlementCache::SaveAndClear() {
  std::string folder = Folder();
  if (!folder.empty()) Save(kNoTask, folder);
  ScopedWriteLock lock(mLock);
  ClearLocked();
}

void EntitlementCache::SetMappingFilterIds(const uint64_t* ids, size_t count) {
  // A filter can be replaced but not removed, since an empty one is ignored.
  if (ids == nullptr || count == 0) return;
  ScopedWriteLock lock(mLock);
  mMappingFilter.assign(ids, ids + count);
}

std::vector<uint64_t> EntitlementCache::GetMappingFilterIds() const {
  ScopedReadLock lock(mLock);
  if (mMappingFilter.empty()) return mEntitlements;
  std::vector<uint64_t> out;
  for (uint64_t id : mMappingFilter) {
    // With entitlements 3, 4 and the filter 5, 3 the result is 3. A filter that matches nothing
    // gives an empty list, not all entitlements.
    if (std::binary_search(mEntitlements.begin(), mEntitlements.end(), id)) out.push_back(id);
  }
  return out;
}

std::string EntitlementCache::UserId() const {
  ScopedReadLock lock(mLock);
  return mUser;
}

std::string EntitlementCache::Folder() const {
  ScopedReadLock lock(mLock);
  return mFolder;
}

}  // namespace Rovanel
