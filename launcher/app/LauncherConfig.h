#pragma once
// The launcher's keys of "RVNCfg.cfg" and the environment label rule, shared
// by the launcher and the updater so that both name their mutexes, pipe and
// folders alike. Neither the library nor Qt is needed here.

#include <cstdint>
#include <string>
#include <vector>

// Bigger configuration files are not read (the real one is a few lines).
inline constexpr size_t kMaxConfigFileSize = 1u << 20;

// The text of folder + "RVNCfg.cfg" (folder ends in '/'); false when the file
// is missing, unreadable or too big.
bool ReadConfigFile(const std::string& folder, std::string& text);

// The text after the first ':' of the first line that holds key anywhere (a
// trailing carriage return dropped); "" when no line matches.
std::string GetConfigValue(const std::string& text, const std::string& key);

// An id value: a signed 32-bit decimal number from the start (leading blanks
// and a sign allowed, reading stops at the first other character), widened
// with its sign. An empty value, one without a leading number or one outside
// the 32-bit range keeps the default.
uint64_t ParseConfigId(const std::string& value, uint64_t defaultValue);

struct LauncherConfig {
  uint64_t clientProductId = 1;
  uint64_t clientBranchId = 1;
  uint64_t clientBetaBranchId = 7;
  uint64_t updaterProductId = 2;
  uint64_t updaterBranchId = 2;
  uint64_t updaterBetaBranchId = 8;
  // As the file gives it, before the label rule.
  std::string environmentLabel;
};

// The ids and the label of a configuration text; the defaults for "".
LauncherConfig ParseLauncherConfig(const std::string& text);

// The label rule: a label counts only when the machine-wide value
// "multipleEnvironment" in the environment's own key is above 0; otherwise
// the run is the default environment's ("").
std::string ApplyEnvironmentLabelRule(const std::string& label);

// The six hosts the diagnostics report pings, in its order: the services
// server, the build-information server, the content server, the web site,
// the account server and the mods site. Each is the host of its address in
// the configuration text ("RVSUrl:", "BuildInfoUrl:", "TCSUrl:",
// "AccountsUrl:", "ModsUrl:"), else the platform's own.
std::vector<std::string> DiagnosticsHosts(const std::string& text);

// The configuration in folder with the label rule applied.
LauncherConfig LoadLauncherConfig(const std::string& folder);
