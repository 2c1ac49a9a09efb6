#pragma once
// Registry files (the text format of registry exports, "Windows Registry
// Editor Version 5.00" or "REGEDIT4") read into changes of the registry store:
// [HIVE\key] sections, "name"= or @= values of text, dword:, hex: and
// hex(n): data, "-" for a deletion, and [-HIVE\key] for a key's removal.

#include <string>
#include <vector>

#include "os/RegistryStore.h"

struct RegFileChange {
  enum class Kind { CreateKey, DeleteTree, SetValue, DeleteValue };
  Kind kind = Kind::CreateKey;
  compat::RegistryHive hive = compat::RegistryHive::LocalMachine;
  std::string key;
  std::string name;
  compat::RegistryValue value;
};

// Bound of a registry file the helper reads.
constexpr size_t kMaxRegFileSize = 4u << 20;

// False, with the line and the reason in error, for text that is not a
// registry file; nothing is changed then.
bool ParseRegFile(const std::string& text, std::vector<RegFileChange>& changes, std::string& error);

// Applies the changes hive by hive, each hive in one write. With removal set,
// the keys of the file left with no value and no subkey are deleted as well.
bool ApplyRegFileChanges(const std::vector<RegFileChange>& changes, bool removal);

// UTF-16 (little-endian) bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(const std::string& bytes);
