#pragma once
// The helper program's command line and the texts of the commands the
// launcher sends it: a keyword, then each argument after one blank, the
// quoted ones in double quotes. A value that would end its quotes early (a
// '"') or cut the text (a NUL) is refused, so no outside text (a product name,
// a folder) can add an argument or a command of its own.

#include <cstdint>
#include <string>
#include <vector>

// The helper program's file in the launcher's folder.
inline constexpr char kHelperProgramFile[] = "QuorinHelper";
inline constexpr char kHelperKillCommand[] = "-kill";

// "QuorinHelperPipe" followed by the label as it is.
std::string HelperPipeBaseName(const std::string& environmentLabel);
// "-pipehandle", the pipe's name, and "-environmentlabel" with the label when
// one is set; each one argument of its own.
std::vector<std::string> HelperCommandLine(const std::string& pipeName, const std::string& environmentLabel);

// Each builder fills out and returns true, or returns false (out untouched)
// when a value cannot be sent.
bool BuildHelperInstallCommand(const std::string& productName, uint64_t productId, const std::string& installFolder,
                               const std::string& launcherPath, const std::string& iconPath,
                               const std::string& supportLink, std::string& out);
bool BuildHelperUninstallCommand(const std::string& productName, std::string& out);
bool BuildHelperFirewallCommand(bool add, const std::string& ruleName, const std::string& programPath,
                                std::string& out);
// The SHA-256 digest the launcher took of the installer it fetched follows
// the name (the helper runs nothing without it, so an empty one is refused
// here); the arguments go last and bare, and the blank before them is there
// also when they are empty.
bool BuildHelperRunProgramCommand(const std::string& installerPath, const std::string& dependencyName,
                                  const std::string& installerSha256, const std::string& arguments,
                                  std::string& out);
bool BuildHelperImportRegistryCommand(const std::string& registryFilePath, bool remove, std::string& out);

// The SHA-256 digest of a file in lower-case hexadecimal, read through one
// descriptor opened without following a link; "" when it cannot be read.
std::string FileSha256Hex(const std::string& path);

// The replies to "-runprog" and what the dependency step does with each.
enum class HelperReply { Installed, AlreadyInstalled, Failed, Other, None };
// readOk false (no reply could be read) is None.
HelperReply ClassifyHelperReply(bool readOk, const std::string& reply);
enum class DependencyStep { DeleteInstallerAndGoOn, KeepInstallerAndGoOn, Fail };
DependencyStep DependencyStepForReply(HelperReply reply);
