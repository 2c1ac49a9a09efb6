/*
 * Maps typed settings to registry values and back over RegistryStore. Writes turn a kind into a
 * registry type and end texts with a zero; reads do the reverse, cut texts at the first zero and
 * expand environment references. The calls share root_ and readOnly_: SetValue can move root_ to
 * another hive, so the order of calls decides where later ones land, while readOnly_ stops writes
 * and deletes but not reads.
 */
#include "games/LocalSystemSetting.h"

#include <cstdlib>

using compat::RegistryHive;
using compat::RegistryStore;
using compat::RegistryValue;

namespace {

// "Software\App" with suffix "2" gives "Software\App-2".
std::string WithSuffix(const std::string& keyPath, const std::string& suffix) {
  return suffix.empty() ? keyPath : keyPath + "-" + suffix;
}

// Both text types become 3, but 3 goes back as kRegSz alone, so a value read as kRegExpandSz and
// written again is stored as plain text with its references already replaced.
int KindOfType(uint32_t type) {
  switch (type) {
    case compat::kRegDword: return 1;
    case compat::kRegQword: return 2;
    case compat::kRegSz:
    case compat::kRegExpandSz: return 3;
    case compat::kRegMultiSz: return 4;
    case compat::kRegBinary: return 5;
    default: return 0;
  }
}

uint32_t TypeOfKind(int kind) {
  switch (kind) {
    case 1: return compat::kRegDword;
    case 2: return compat::kRegQword;
    case 3: return compat::kRegSz;
    case 4: return compat::kRegMultiSz;
    case 5: return compat::kRegBinary;
    default: return compat::kRegNone;
  }
}

}  // namespace

void SettingValue::SetString(const std::string& text) {
  data.assign(text.begin(), text.end());
  kind = 3;
}

std::string SettingValue::AsString() const {
  std::string text(data.begin(), data.end());
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

int SettingValue::AsInt() const {
  uint32_t value = 0;
  // Bytes 10 27 (hex) give 0x2710, which is 10000. The cast comes before the shift so that a high
  // fourth byte is not shifted into the sign of an int.
  for (size_t i = 0; i < 4 && i < data.size(); ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return static_cast<int>(value);
}

// An inserted value is not scanned again. With only B set, "%A%B%" fails on A and keeps its '%',
// then takes the second '%' as an opening one and ends as "%A" plus B's value. "%%" has an empty
// name and stays.
std::string ExpandEnvironmentReferences(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('%', at);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      at = close + 1;
    } else {
      // Not a variable: the '%' stays, and the closing one may open the next.
      out += '%';
      at = open + 1;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool LocalSystemSetting_Win::KeyExists(const std::string& keyPath, const std::string&) {
  return RegistryStore::KeyExists(root_, keyPath);
}

bool LocalSystemSetting_Win::SetValue(const std::string& keyPath, const std::string& name, const std::string& suffix,
                                      const SettingValue& value) {
  static const struct {
    const char* prefix;
    RegistryHive hive;
  } kRoots[] = {
      {"HKEY_CLASSES_ROOT", RegistryHive::ClassesRoot}, {"HKEY_CURRENT_USER", RegistryHive::CurrentUser},
      {"HKEY_LOCAL_MACHINE", RegistryHive::LocalMachine}, {"HKEY_USERS", RegistryHive::Users},
      {"HKEY_CURRENT_CONFIG", RegistryHive::CurrentConfig},
  };
  std::string path = keyPath;
  for (const auto& root : kRoots) {
    // Matches at the start of the path only. The hive moves before the read-only test, so a
    // refused write moves it too.
    if (path.rfind(root.prefix, 0) == 0) {
      root_ = root.hive;
      size_t slash = path.find('\\');
      path = slash == std::string::npos ? std::string() : path.substr(slash + 1);
      break;
    }
  }
  if (readOnly_) return false;
  RegistryValue stored;
  stored.type = TypeOfKind(value.kind);
  if (value.kind == 3) {
    std::string text = value.AsString();
    // AsString has cut the text at its first zero, so exactly one terminator is stored: "abc"
    // takes four bytes.
    stored.data.assign(text.begin(), text.end());
    stored.data.push_back(0);
  } else {
    stored.data = value.data;
  }
  return RegistryStore::SetValue(root_, WithSuffix(path, suffix), name, stored);
}

bool LocalSystemSetting_Win::DeleteKey(const std::string& keyPath, const std::string& suffix) {
  if (readOnly_) return false;
  return RegistryStore::DeleteKey(root_, WithSuffix(keyPath, suffix));
}

bool LocalSystemSetting_Win::DeleteValue(const std::string& keyPath, const std::string& name,
                                         const std::string& suffix) {
  if (readOnly_) return false;
  return RegistryStore::DeleteValue(root_, WithSuffix(keyPath, suffix), name);
}

bool LocalSystemSetting_Win::GetValue(const std::string& keyPath, const std::string& name, const std::string& suffix,
                                      SettingValue& out) {
  RegistryValue stored;
  if (!RegistryStore::GetValue(root_, WithSuffix(keyPath, suffix), name, stored)) return false;
  out.kind = KindOfType(stored.type);
  if (out.kind == 3) {
    std::string text(stored.data.begin(), stored.data.end());
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    out.SetString(ExpandEnvironmentReferences(text));
  } else {
    out.data = stored.data;
  }
  return true;
}
