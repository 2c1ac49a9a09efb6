#pragma once
// The registry of this platform: a file-backed key store with one file per
// hive. A hive is a tree of keys ('\'-separated paths, compared without regard
// to ASCII case, as the registry does) whose values are typed byte strings.
// Every change reads the hive file, changes it and writes it back through the
// safe replacement under an flock, so processes that share a hive (the
// launcher and its helper) never lose each other's changes and a crash at
// any moment leaves the old or the new file.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace compat {

enum class RegistryHive { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

// Value types, numbered as the registry numbers them.
enum RegistryType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

struct RegistryValue {
  uint32_t type = kRegNone;
  std::vector<unsigned char> data;  // texts are UTF-8 with their terminating zero
  bool operator==(const RegistryValue&) const = default;
};

// "HKEY_CURRENT_USER" and so on.
const char* RegistryHiveName(RegistryHive hive);

// Bounds of what a hive holds; a file beyond them is refused as damaged.
constexpr size_t kRegistryMaxKeyPath = 4096;
constexpr size_t kRegistryMaxValueName = 16383;
constexpr size_t kRegistryMaxValueData = 1 << 20;
constexpr size_t kRegistryMaxHiveFile = 64u << 20;

// One hive in memory.
class RegistryHiveData {
 public:
  struct Value {
    std::string name;
    RegistryValue value;
  };
  struct Key {
    std::string path;                     // as first created
    std::map<std::string, Value> values;  // by folded name
  };

  // "" is the hive's root, which always exists.
  bool KeyExists(const std::string& path) const;
  bool HasSubkeys(const std::string& path) const;
  // Creates the key and its missing parents; false for a path beyond the bounds.
  bool CreateKey(const std::string& path);
  const RegistryValue* GetValue(const std::string& path, const std::string& name) const;
  // Creates the key when missing; false beyond the bounds.
  bool SetValue(const std::string& path, const std::string& name, const RegistryValue& value);
  bool DeleteValue(const std::string& path, const std::string& name);
  // A key with subkeys is not deleted.
  bool DeleteKey(const std::string& path);
  // The key with everything below it; true when the key existed.
  bool DeleteTree(const std::string& path);
  const std::map<std::string, Key>& Keys() const { return keys_; }

  std::string Serialise() const;
  // False (out untouched) for bytes that are not a whole, intact hive file.
  static bool Parse(const std::string& bytes, RegistryHiveData& out);

  // The '\'-joined parts of a path without empty parts, and its folded form.
  static std::string NormalisePath(const std::string& path);
  static std::string Fold(const std::string& text);

 private:
  std::map<std::string, Key> keys_;  // by folded, normalised path; the root is not stored
};

// The folder of the hive files, for all hives; "" restores the defaults:
// QUORIN_REGISTRY_ROOT when set, else the per-user hive under the user's
// configuration folder ("$XDG_CONFIG_HOME/quorin/registry") and the others
// under "/var/lib/quorin/registry".
void SetRegistryRoot(const std::string& folder);
std::string RegistryHivePath(RegistryHive hive);

class RegistryStore {
 public:
  static bool KeyExists(RegistryHive hive, const std::string& key);
  static bool CreateKey(RegistryHive hive, const std::string& key);
  static bool GetValue(RegistryHive hive, const std::string& key, const std::string& name, RegistryValue& out);
  static bool SetValue(RegistryHive hive, const std::string& key, const std::string& name,
                       const RegistryValue& value);
  static bool DeleteValue(RegistryHive hive, const std::string& key, const std::string& name);
  static bool DeleteKey(RegistryHive hive, const std::string& key);
  // Several changes in one write: edit changes the hive in memory and returns
  // whether to keep the result; the file is written only when it does.
  static bool Edit(RegistryHive hive, const std::function<bool(RegistryHiveData&)>& edit);
  // The hive as its file holds it now; false when the file is damaged.
  static bool Load(RegistryHive hive, RegistryHiveData& out);
};

}  // namespace compat
