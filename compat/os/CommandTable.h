#pragma once
// The Windows tools that the hardware survey and the diagnostics report run,
// each mapped to a Linux command with the same purpose or to a tool built into
// the launcher. The callers name a tool and its own arguments; the table makes
// the argument vector, so no outside text ever reaches a shell. Tests put
// their own commands in place.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace compat {

enum class SystemTool {
  DisplayDiagnostics,  // dxdiag: (report path) -> writes the report file
  ProcessList,         // tasklist
  SystemInfo,          // systeminfo /FO LIST
  RegistryQuery,       // reg query: (key, switches...)
  FolderTree,          // tree: (folder)
  NetworkConfig,       // ipconfig /all
  AntiVirus,           // wmic ... AntiVirusProduct: (namespace)
  NetworkStatistics,   // netstat -n
  Ping,                // ping: (host)
  PathPing,            // pathping -n -q 1: (host)
  PciDeviceInfo,       // names of a PCI device: (slot)
};

// A tool built into the launcher: runs at once on the caller's thread, writes
// its output to out (-1 when the caller captures nothing) and gives the exit
// code.
using BuiltinTool = std::function<int(const std::vector<std::string>& args, int out)>;

struct ToolCommand {
  // Program and arguments for the tool's own arguments.
  std::function<std::vector<std::string>(const std::vector<std::string>& args)> argv;
  BuiltinTool builtin;
  // Neither: the tool has no counterpart here and cannot be started.
  bool Available() const { return static_cast<bool>(argv) || static_cast<bool>(builtin); }
};

class CommandTable {
 public:
  // The Linux commands (see CommandTable.cpp); the display report is the
  // built-in one over /proc and /sys.
  static CommandTable Linux();

  void Set(SystemTool tool, ToolCommand command) { tools_[tool] = std::move(command); }
  // An empty command when the tool has no entry.
  const ToolCommand& Get(SystemTool tool) const;

 private:
  std::map<SystemTool, ToolCommand> tools_;
};

// A command with fixed arguments followed by the tool's own (for tests and
// simple entries).
ToolCommand FixedCommand(std::vector<std::string> prefix);

}  // namespace compat
