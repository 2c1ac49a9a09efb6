/*
 * Turns the text of "RVNCfg.cfg" into ids, an environment label and host names. LoadLauncherConfig
 * chains the steps: read the file, parse it, then apply the label rule; a file that cannot be read
 * gives the defaults. GetConfigValue is the lookup behind both the ids and the diagnostics hosts,
 * and it scans the text anew for each key.
 */
#include "app/LauncherConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "os/RegistryStore.h"

bool ReadConfigFile(const std::string& folder, std::string& text) {
  text.clear();
  if (folder.empty()) return false;
  const std::string path = folder + "RVNCfg.cfg";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Checked on the open descriptor, not on the path, so the file tested is the one that is read.
  // Folders and devices are refused.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxConfigFileSize) {
    close(fd);
    return false;
  }
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read broken off by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is applied again here; at most one buffer of
    // 4096 bytes is held beyond it.
    if (data.size() > kMaxConfigFileSize) {
      close(fd);
      return false;
    }
  }
  close(fd);
  text = std::move(data);
  return true;
}

std::string GetConfigValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  // "<=" lets an empty text, or the empty rest after a final newline, pass once as an empty line;
  // the check against text.size() below then ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find('\r') != std::string::npos) line.pop_back();
    size_t colon = line.find(':');
    // The key may stand anywhere in the line, but the value starts after the line's first colon:
    // "xx UpdaterBranchId: 12abc" gives " 12abc". Colons later in the line stay in the value,
    // which keeps addresses whole.
    if (colon != std::string::npos && line.find(key) != std::string::npos) return line.substr(colon + 1);
    if (end == text.size()) break;
    at = end + 1;
  }
  return {};
}

uint64_t ParseConfigId(const std::string& value, uint64_t defaultValue) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  // A digit must follow the sign directly, so "- 3" gives the default.
  if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return defaultValue;
  int64_t number = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    number = number * 10 + (value[i] - '0');
    // Tested after each digit, so the 64-bit number cannot overflow however long the input is.
    // 2147483648 still passes here because it is valid after a minus sign; the range check below
    // refuses it without one.
    if (number > static_cast<int64_t>(INT_MAX) + 1) return defaultValue;
  }
  if (negative) number = -number;
  if (number < INT_MIN || number > INT_MAX) return defaultValue;
  // The sign is carried into the upper half: -5 becomes 18446744073709551611.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(number)));
}

LauncherConfig ParseLauncherConfig(const std::string& text) {
  LauncherConfig config;
  if (text.empty()) return config;
  // The field's present value is the fallback, so a missing or unusable line leaves the default in
  // place. The same holds for the other ids.
  config.clientProductId = ParseConfigId(GetConfigValue(text, "ClientProductId:"), config.clientProductId);
  config.clientBranchId = ParseConfigId(GetConfigValue(text, "ClientBranchId:"), config.clientBranchId);
  config.clientBetaBranchId = ParseConfigId(GetConfigValue(text, "ClientBetaBranchId:"), config.clientBetaBranchId);
  config.updaterProductId = ParseConfigId(GetConfigValue(text, "UpdaterProductId:"), config.updaterProductId);
  config.updaterBranchId = ParseConfigId(GetConfigValue(text, "UpdaterBranchId:"), config.updaterBranchId);
  config.updaterBetaBranchId =
      ParseConfigId(GetConfigValue(text, "UpdaterBetaBranchId:"), config.updaterBetaBranchId);
  config.environmentLabel = GetConfigValue(text, "EnvironmentLabel:");
  return config;
}

std::string ApplyEnvironmentLabelRule(const std::string& label) {
  if (label.empty()) return label;
  compat::RegistryValue value;
  if (!compat::RegistryStore::GetValue(compat::RegistryHive::LocalMachine, "SOFTWARE\\Tarrow Studios\\Quorin-" + label,
                                       "multipleEnvironment", value)) {
    return {};
  }
  uint32_t number = 0;
  // The bytes are taken lowest first: 1, 0, 0, 0 gives 1. A shorter value is filled up with zeros,
  // and bytes after the fourth are ignored.
  for (size_t i = 0; i < 4 && i < value.data.size(); ++i) number |= static_cast<uint32_t>(value.data[i]) << (8 * i);
  // Read as signed, so four bytes of 0xFF mean -1 and the label is dropped.
  return static_cast<int32_t>(number) > 0 ? label : std::string();
}

namespace {

// The host of "scheme://host[:port]/..." (brackets of an IPv6 address
// dropped); "" when the value names none.
std::string HostOf(std::string address) {
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.pop_back();
  size_t start = address.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  size_t end = address.find_first_of("/?#", start);
  std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Handled before the cut at ':' because an IPv6 address contains colons itself. A missing
  // closing bracket counts as no host.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::vector<std::string> DiagnosticsHosts(const std::string& text) {
  struct Entry {
    const char* key;
    const char* platformHost;
  } const entries[] = {
      {"RVSUrl:", "services.quorin.net"},   {"BuildInfoUrl:", "buildinfo.quorin.net"},
      {"TCSUrl:", "content.quorin.net"},    {nullptr, "www.quorin.net"},
      {"AccountsUrl:", "accounts.quorin.net"}, {"ModsUrl:", "mods.quorin.net"},
  };
  std::vector<std::string> hosts;
  for (const Entry& entry : entries) {
    // The entry with a null key has no line in the configuration, so it yields the platform's host
    // whatever the text says.
    std::string host = entry.key ? HostOf(GetConfigValue(text, entry.key)) : std::string();
    hosts.push_back(host.empty() ? entry.platformHost : host);
  }
  return hosts;
}

LauncherConfig LoadLauncherConfig(const std::string& folder) {
  std::string text;
  LauncherConfig config = ReadConfigFile(folder, text) ? ParseLauncherConfig(text) : LauncherConfig{};
  config.environmentLabel = ApplyEnvironmentLabelRule(config.environmentLabel);
  return config;
}
