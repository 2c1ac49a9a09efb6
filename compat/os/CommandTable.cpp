#include "os/CommandTable.h"

#include "os/DisplayReport.h"

namespace compat {
namespace {

using Args = std::vector<std::string>;

// A tool argument that would read as an option is refused rather than passed.
bool LooksLikeOption(const std::string& arg) { return !arg.empty() && arg[0] == '-'; }

ToolCommand WithOneOperand(std::vector<std::string> prefix) {
  ToolCommand command;
  command.argv = [prefix](const Args& args) -> Args {
    if (args.size() != 1 || args[0].empty() || LooksLikeOption(args[0])) return {};
    Args argv = prefix;
    argv.push_back(args[0]);
    return argv;
  };
  return command;
}

}  // namespace

ToolCommand FixedCommand(std::vector<std::string> prefix) {
  ToolCommand command;
  command.argv = [prefix](const Args& args) {
    Args argv = prefix;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  return command;
}

const ToolCommand& CommandTable::Get(SystemTool tool) const {
  static const ToolCommand none;
  auto found = tools_.find(tool);
  return found == tools_.end() ? none : found->second;
}

CommandTable CommandTable::Linux() {
  CommandTable table;
  ToolCommand display;
  display.builtin = [](const Args& args, int out) { return DisplayReport().Write(args, out); };
  table.Set(SystemTool::DisplayDiagnostics, display);
  // Image names only, as the system's process list shows them: full command
  // lines may carry other programs' secrets.
  table.Set(SystemTool::ProcessList, FixedCommand({"ps", "-e", "-o", "pid,ppid,user,stat,rss,etime,comm"}));
  table.Set(SystemTool::SystemInfo, FixedCommand({"uname", "-a"}));
  ToolCommand tree;
  tree.argv = [](const Args& args) -> Args {
    if (args.size() != 1 || args[0].empty()) return {};
    // find reads a leading '-' as an expression; a relative folder is made explicit.
    std::string folder = args[0][0] == '/' ? args[0] : "./" + args[0];
    return {"find", folder, "-type", "d"};
  };
  table.Set(SystemTool::FolderTree, tree);
  table.Set(SystemTool::NetworkConfig, FixedCommand({"ip", "address", "show"}));
  table.Set(SystemTool::NetworkStatistics, FixedCommand({"ss", "-t", "-u", "-n"}));
  table.Set(SystemTool::Ping, WithOneOperand({"ping", "-c", "4"}));
  table.Set(SystemTool::PathPing, WithOneOperand({"traceroute", "-n", "-q", "1"}));
  table.Set(SystemTool::PciDeviceInfo, WithOneOperand({"lspci", "-vmm", "-s"}));
  // The registry query is the key store's to answer and the security centre
  // has no counterpart here: those entries stay empty until one is set.
  return table;
}

}  // namespace compat
