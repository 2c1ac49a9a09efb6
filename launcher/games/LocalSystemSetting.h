#pragma once
// Registry access of the launcher. SettingValue is one value as the launcher
// handles it; LocalSystemSetting the accessor; LocalSystemSetting_Win its
// implementation on this platform's registry (compat::RegistryStore). Every
// key takes a suffix: "-" and the suffix text when one is given.

#include <cstdint>
#include <string>
#include <vector>

#include "os/RegistryStore.h"

struct SettingValue {
  // 0 unknown, 1 32-bit number, 2 64-bit number, 3 text (UTF-8, no
  // terminator), 4 list of texts (the raw bytes), 5 raw bytes.
  int kind = 5;
  std::vector<unsigned char> data;

  void SetString(const std::string& text);
  // The data up to its first zero byte.
  std::string AsString() const;
  // The first four bytes, little-endian; fewer are zero-extended.
  int AsInt() const;
  void Clear() { data.clear(); }
};

class LocalSystemSetting {
 public:
  virtual ~LocalSystemSetting() = default;
  // Whether the key path (without the suffix) opens.
  virtual bool KeyExists(const std::string& keyPath, const std::string& suffix) = 0;
  virtual bool SetValue(const std::string& keyPath, const std::string& name, const std::string& suffix,
                        const SettingValue& value) = 0;
  // A key without subkeys.
  virtual bool DeleteKey(const std::string& keyPath, const std::string& suffix) = 0;
  virtual bool DeleteValue(const std::string& keyPath, const std::string& name, const std::string& suffix) = 0;
  // On false, out is left as it was.
  virtual bool GetValue(const std::string& keyPath, const std::string& name, const std::string& suffix,
                        SettingValue& out) = 0;
  virtual void SetReadOnly() = 0;
};

class LocalSystemSetting_Win : public LocalSystemSetting {
 public:
  // The machine-wide hive with all access.
  LocalSystemSetting_Win() = default;
  explicit LocalSystemSetting_Win(compat::RegistryHive root, bool readOnly = false)
      : root_(root), readOnly_(readOnly) {}

  bool KeyExists(const std::string& keyPath, const std::string& suffix) override;
  // A key path that starts with a hive's name ("HKEY_LOCAL_MACHINE\...")
  // moves this accessor to that hive, for this call and the later ones.
  bool SetValue(const std::string& keyPath, const std::string& name, const std::string& suffix,
                const SettingValue& value) override;
  bool DeleteKey(const std::string& keyPath, const std::string& suffix) override;
  bool DeleteValue(const std::string& keyPath, const std::string& name, const std::string& suffix) override;
  // Texts come back with %NAME% references to the environment expanded.
  bool GetValue(const std::string& keyPath, const std::string& name, const std::string& suffix,
                SettingValue& out) override;
  void SetReadOnly() override { readOnly_ = true; }

  void SetRoot(compat::RegistryHive root) { root_ = root; }
  compat::RegistryHive Root() const { return root_; }
  bool IsReadOnly() const { return readOnly_; }

 private:
  compat::RegistryHive root_ = compat::RegistryHive::LocalMachine;
  bool readOnly_ = false;
};

// %NAME% replaced by the environment's NAME where it is set; the rest as it is.
std::string ExpandEnvironmentReferences(const std::string& text);
