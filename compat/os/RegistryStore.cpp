/*
 * Keeps registry hives as one file each: RegistryHiveData is the tree of keys in memory, and
 * RegistryStore moves it from and to disk. A read loads and parses the whole file. A change goes
 * through Edit, which takes the hive's lock, loads, lets a callback change the data and writes the
 * whole hive back. Keys and values are stored under their lower-case names but keep the spelling
 * they were first given. The parent of a stored key is always a key too, which both the editing
 * methods and Parse uphold.
 */
#include "os/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "os/PrivateFolder.h"
#include "os/SafeFile.h"
#include "os/TextFile.h"
#include "os/UniqueFd.h"
#include "os/FailureLog.h"

namespace compat {
namespace {

// Parse refuses a file that does not start with exactly these bytes.
constexpr char kMagic[8] = {'Q', 'R', 'E', 'G', 1, 0, 0, 0};

// Guards the folder set by SetRegistryRoot. A static inside a function is made on first use, so
// this works even when called while other globals are being constructed.
std::mutex& RootMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& RootSetting() {
  static std::string root;
  return root;
}

// The checksum at the end of a hive file. Changing anything here makes Parse refuse the files
// already written, and Edit would then move them aside as damaged.
uint64_t Fnv1a64(const char* data, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The lowest byte goes first on any machine: 258 is written as 02 01 00 00.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void PutU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Reads forward through bytes and never past end. Since at never exceeds end, end - at cannot wrap
// below zero, and a failed read leaves at where it was.
struct Reader {
  const std::string& bytes;
  size_t at = 0;
  size_t end;
  bool U32(uint32_t& value) {
    if (end - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return true;
  }
  bool Bytes(size_t size, size_t bound, std::string& out) {
    // The size comes from the file, so it is held against the limit and the bytes left before
    // anything is copied.
    if (size > bound || end - at < size) return false;
    out.assign(bytes, at, size);
    at += size;
    return true;
  }
};

std::string ConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

bool IsPerUser(RegistryHive hive) { return hive == RegistryHive::CurrentUser; }

// Holds the hive's lock file while a change is read, made and written.
class HiveLock {
 public:
  // The lock has a file of its own because Edit may rename the hive file, and a lock on that would
  // move away with it.
  explicit HiveLock(const std::string& hivePath)
      : fd_(open((hivePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_) return;
    // Waits without a limit for another holder. A signal only restarts the wait; another error
    // leaves the object without the lock, which Held reports.
    while (flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.Reset();
        return;
      }
    }
  }
  bool Held() const { return fd_.IsValid(); }

 private:
  UniqueFd fd_;
};

enum class LoadResult { Ok, Missing, Damaged, Unreadable };

LoadResult LoadHiveFile(const std::string& path, RegistryHiveData& out) {
  struct stat info {};
  // Only ENOENT counts as missing. Callers treat a missing hive as an empty one, so another error
  // reported that way would let Edit write over data it could not read.
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
  if (!S_ISREG(info.st_mode)) return LoadResult::Damaged;
  if (static_cast<uint64_t>(info.st_size) > kRegistryMaxHiveFile) return LoadResult::Damaged;
  std::string bytes;
  if (!ReadTextFile(path, bytes, kRegistryMaxHiveFile)) return LoadResult::Unreadable;
  return RegistryHiveData::Parse(bytes, out) ? LoadResult::Ok : LoadResult::Damaged;
}

bool EnsureHiveFolder(RegistryHive hive, const std::string& path) {
  std::string folder = path.substr(0, path.find_last_of('/'));
  if (IsPerUser(hive)) return EnsurePrivateFolder(folder);
  // The machine-wide hives are read by every user and written by root.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    // For "/var/lib/quorin/registry" this makes "/var", "/var/lib", "/var/lib/quorin" and then the
    // whole path, when find gives npos.
    std::string part = at == std::string::npos ? folder : folder.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// RegistryHivePath uses these names as file names, so changing one would leave the existing hive
// file unfound.
const char* RegistryHiveName(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryHive::CurrentUser:
      return "HKEY_CURRENT_USER";
    case RegistryHive::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryHive::Users:
      return "HKEY_USERS";
    case RegistryHive::CurrentConfig:
      return "HKEY_CURRENT_CONFIG";
  }
  return "HKEY_LOCAL_MACHINE";
}

// ---- the hive in memory ----

std::string RegistryHiveData::Fold(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    // Only ASCII letters are folded. Bytes of UTF-8 sequences stay as they are and the locale has
    // no influence.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::string RegistryHiveData::NormalisePath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(path, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

bool RegistryHiveData::KeyExists(const std::string& path) const {
  std::string normal = NormalisePath(path);
  // The root has no entry in keys_ and always exists.
  return normal.empty() || keys_.count(Fold(normal)) != 0;
}

bool RegistryHiveData::HasSubkeys(const std::string& path) const {
  std::string normal = Fold(NormalisePath(path));
  if (normal.empty()) return !keys_.empty();
  // The separator belongs to the prefix, so "software" is not taken for a subkey of "soft". In
  // sorted order the first entry not below the prefix is a subkey, or there is none.
  std::string prefix = normal + "\\";
  auto next = keys_.lower_bound(prefix);
  return next != keys_.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

bool RegistryHiveData::CreateKey(const std::string& path) {
  std::string normal = NormalisePath(path);
  if (normal.size() > kRegistryMaxKeyPath || normal.find('\0') != std::string::npos) return false;
  // For A\B\C this makes A, then A\B, then A\B\C, which is how a key always gets its parents. An
  // empty path makes nothing and still succeeds.
  for (size_t at = 0; at != std::string::npos;) {
    at = normal.find('\\', at + 1);
    std::string part = at == std::string::npos ? normal : normal.substr(0, at);
    if (part.empty()) break;
    Key& key = keys_[Fold(part)];
    // An existing key keeps its first spelling when it is named again in other letter case.
    if (key.path.empty()) key.path = part;
  }
  return true;
}

// The pointer leads into this object's own storage, so it must not be used after the value is
// deleted or the object is gone. Null means that the key or the value is missing.
const RegistryValue* RegistryHiveData::GetValue(const std::string& path, const std::string& name) const {
  std::string normal = NormalisePath(path);
  auto key = keys_.find(Fold(normal));
  if (key == keys_.end()) return nullptr;
  auto value = key->second.values.find(Fold(name));
  return value == key->second.values.end() ? nullptr : &value->second.value;
}

bool RegistryHiveData::SetValue(const std::string& path, const std::string& name, const RegistryValue& value) {
  std::string normal = NormalisePath(path);
  // Values of the root itself are not kept: every caller names a key.
  if (normal.empty() || name.size() > kRegistryMaxValueName || value.data.size() > kRegistryMaxValueData) return false;
  // Makes the key and its parents when missing, so a value can be set without a CreateKey before
  // it.
  if (!CreateKey(normal)) return false;
  Key& key = keys_[Fold(normal)];
  Value& slot = key.values[Fold(name)];
  // A later write in other letter case replaces the type and data but not the name's spelling.
  if (slot.name.empty()) slot.name = name;
  slot.value = value;
  return true;
}

bool RegistryHiveData::DeleteValue(const std::string& path, const std::string& name) {
  auto key = keys_.find(Fold(NormalisePath(path)));
  if (key == keys_.end()) return false;
  return key->second.values.erase(Fold(name)) != 0;
}

bool RegistryHiveData::DeleteKey(const std::string& path) {
  std::string normal = Fold(NormalisePath(path));
  // A key with subkeys is refused, because removing it would leave them without a parent.
  // DeleteTree is the way to remove both.
  if (normal.empty() || HasSubkeys(normal)) return false;
  return keys_.erase(normal) != 0;
}

bool RegistryHiveData::DeleteTree(const std::string& path) {
  std::string normal = Fold(NormalisePath(path));
  if (normal.empty()) return false;
  // The result tells only whether the key itself was there. Its subkeys follow it in the loop
  // below.
  bool existed = keys_.erase(normal) != 0;
  std::string prefix = normal + "\\";
  auto at = keys_.lower_bound(prefix);
  while (at != keys_.end() && at->first.compare(0, prefix.size(), prefix) == 0) at = keys_.erase(at);
  return existed;
}

// Layout: the magic bytes, the number of keys, then for each key its path, its number of values
// and the values, and last the checksum. Each text and data block has its length before it. The
// folded names are not written, since Parse makes them again from the spellings.
std::string RegistryHiveData::Serialise() const {
  std::string out(kMagic, sizeof(kMagic));
  PutU32(out, static_cast<uint32_t>(keys_.size()));
  for (const auto& [folded, key] : keys_) {
    PutText(out, key.path);
    PutU32(out, static_cast<uint32_t>(key.values.size()));
    for (const auto& [name, value] : key.values) {
      PutText(out, value.name);
      PutU32(out, value.value.type);
      PutU32(out, static_cast<uint32_t>(value.value.data.size()));
      out.append(reinterpret_cast<const char*>(value.value.data.data()), value.value.data.size());
    }
  }
  // The checksum covers everything before it, the magic bytes included, so it must be added last.
  PutU64(out, Fnv1a64(out.data(), out.size()));
  return out;
}

bool RegistryHiveData::Parse(const std::string& bytes, RegistryHiveData& out) {
  // The smallest file is an empty hive: 8 magic bytes, 4 for the key count and 8 for the checksum,
  // 20 in all.
  if (bytes.size() < sizeof(kMagic) + 4 + 8 || bytes.size() > kRegistryMaxHiveFile) return false;
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return false;
  size_t body = bytes.size() - 8;
  uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[body + i])) << (8 * i);
  if (stored != Fnv1a64(bytes.data(), body)) return false;

  // The reader ends where the checksum starts, so no length in the file can make it read the
  // checksum as content.
  Reader in{bytes, sizeof(kMagic), body};
  RegistryHiveData parsed;
  uint32_t keyCount = 0;
  if (!in.U32(keyCount)) return false;
  for (uint32_t k = 0; k < keyCount; ++k) {
    uint32_t size = 0, valueCount = 0;
    std::string path;
    if (!in.U32(size) || !in.Bytes(size, kRegistryMaxKeyPath, path) || !in.U32(valueCount)) return false;
    std::string normal = NormalisePath(path);
    // Serialise writes normal paths and each key once, so an empty, unusual or repeated path means
    // that the file is damaged.
    if (normal.empty() || normal != path || parsed.keys_.count(Fold(normal)) != 0) return false;
    Key& key = parsed.keys_[Fold(normal)];
    key.path = normal;
    for (uint32_t v = 0; v < valueCount; ++v) {
      std::string name, data;
      uint32_t type = 0;
      if (!in.U32(size) || !in.Bytes(size, kRegistryMaxValueName, name) || !in.U32(type) || !in.U32(size) ||
          !in.Bytes(size, kRegistryMaxValueData, data)) {
        return false;
      }
      Value& value = key.values[Fold(name)];
      if (!value.name.empty()) return false;
      value.name = name;
      value.value.type = type;
      value.value.data.assign(data.begin(), data.end());
    }
  }
  // Bytes left over after the last key mean that the counts do not match the content.
  if (in.at != body) return false;
  // Every key's parents are keys too.
  for (const auto& [folded, key] : parsed.keys_) {
    size_t at = folded.rfind('\\');
    // Checking the direct parent is enough, since that parent is checked in its own turn.
    if (at != std::string::npos && parsed.keys_.count(folded.substr(0, at)) == 0) return false;
  }
  // out changes only here, so a refused file leaves the caller's data as it was.
  out = std::move(parsed);
  return true;
}

// ---- the hive files ----

void SetRegistryRoot(const std::string& folder) {
  std::lock_guard<std::mutex> lock(RootMutex());
  RootSetting() = folder;
}

std::string RegistryHivePath(RegistryHive hive) {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(RootMutex());
    root = RootSetting();
  }
  // A folder given to SetRegistryRoot comes before the environment variable, and that before the
  // default place. The first two serve all hives; only the default separates the user's hive from
  // the machine-wide ones.
  if (root.empty()) {
    const char* fromEnvironment = std::getenv("QUORIN_REGISTRY_ROOT");
    if (fromEnvironment != nullptr && fromEnvironment[0] == '/') root = fromEnvironment;
  }
  if (root.empty()) {
    if (IsPerUser(hive)) {
      std::string config = ConfigHome();
      if (config.empty()) return {};
      root = config + "/quorin/registry";
    } else {
      root = "/var/lib/quorin/registry";
    }
  }
  return root + "/" + RegistryHiveName(hive);
}

// Reads without taking the hive's lock. A missing file gives an empty hive and true; on false, out
// is untouched.
bool RegistryStore::Load(RegistryHive hive, RegistryHiveData& out) {
  std::string path = RegistryHivePath(hive);
  if (path.empty()) return false;
  RegistryHiveData data;
  LoadResult loaded = LoadHiveFile(path, data);
  if (loaded == LoadResult::Missing) {
    out = RegistryHiveData();
    return true;
  }
  if (loaded != LoadResult::Ok) return false;
  out = std::move(data);
  return true;
}

// The handler belongs to the whole function, so an exception from the callback or from building a
// path also ends as false.
bool RegistryStore::Edit(RegistryHive hive, const std::function<bool(RegistryHiveData&)>& edit) try {
  std::string path = RegistryHivePath(hive);
  if (path.empty() || !EnsureHiveFolder(hive, path)) return false;
  // Taken before the load and held until the write is done. Otherwise two processes could read the
  // same state, and the later write would drop the earlier change.
  HiveLock lock(path);
  if (!lock.Held()) return false;
  RegistryHiveData data;
  LoadResult loaded = LoadHiveFile(path, data);
  if (loaded == LoadResult::Unreadable) return false;
  if (loaded == LoadResult::Damaged) {
    // Kept aside, not overwritten: a damaged hive is somebody's evidence.
    std::string aside = path + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // If the damaged file cannot be moved, the edit stops, because the write below would replace
    // it.
    if (rename(path.c_str(), aside.c_str()) != 0) return false;
    data = RegistryHiveData();
  }
  // A callback that returns false leaves the hive unwritten, as when DeleteValue finds no such
  // value.
  if (!edit(data)) return false;
  // One fixed ".new" name is enough, since the lock lets only one writer in at a time. The
  // machine-wide hives get 0644 so that other users can read them.
  return WriteFileReplacing(path, data.Serialise(), IsPerUser(hive) ? 0600 : 0644, path + ".new") == 0;
} catch (...) {
  LogFailure("a registry key was not changed");
  return false;
}

bool RegistryStore::KeyExists(RegistryHive hive, const std::string& key) {
  RegistryHiveData data;
  // False also when the hive cannot be loaded, so it does not prove that the key is missing.
  return Load(hive, data) && data.KeyExists(key);
}

bool RegistryStore::CreateKey(RegistryHive hive, const std::string& key) {
  return Edit(hive, [&](RegistryHiveData& data) { return data.CreateKey(key); });
}

bool RegistryStore::GetValue(RegistryHive hive, const std::string& key, const std::string& name, RegistryValue& out) {
  RegistryHiveData data;
  if (!Load(hive, data)) return false;
  const RegistryValue* value = data.GetValue(key, name);
  if (value == nullptr) return false;
  // Copied out because value points into data, which ends with this call.
  out = *value;
  return true;
}

bool RegistryStore::SetValue(RegistryHive hive, const std::string& key, const std::string& name,
                             const RegistryValue& value) {
  return Edit(hive, [&](RegistryHiveData& data) { return data.SetValue(key, name, value); });
}

bool RegistryStore::DeleteValue(RegistryHive hive, const std::string& key, const std::string& name) {
  return Edit(hive, [&](RegistryHiveData& data) { return data.DeleteValue(key, name); });
}

bool RegistryStore::DeleteKey(RegistryHive hive, const std::string& key) {
  // Also false when the key has subkeys, and the file is then left as it was.
  return Edit(hive, [&](RegistryHiveData& data) { return data.DeleteKey(key); });
}

}  // namespace compat
