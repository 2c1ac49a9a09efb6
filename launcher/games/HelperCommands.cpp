#include "games/HelperCommands.h"

namespace {

bool Quoted(const std::string& value, std::string& out) {
  if (value.find_first_of(std::string("\"\0", 2)) != std::string::npos) return false;
  out += " \"";
  out += value;
  out += '"';
  return true;
}

bool Bare(const std::string& value, std::string& out) {
  if (value.find('\0') != std::string::npos) return false;
  out += ' ';
  out += value;
  return true;
}

}  // namespace

std::string HelperPipeBaseName(const std::string& environmentLabel) { return "QuorinHelperPipe" + environmentLabel; }

std::vector<std::string> HelperCommandLine(const std::string& pipeName, const std::string& environmentLabel) {
  std::vector<std::string> line = {"-pipehandle", pipeName};
  if (!environmentLabel.empty()) {
    line.push_back("-environmentlabel");
    line.push_back(environmentLabel);
  }
  return line;
}

bool BuildHelperInstallCommand(const std::string& productName, uint64_t productId, const std::string& installFolder,
                               const std::string& launcherPath, const std::string& iconPath,
                               const std::string& supportLink, std::string& out) {
  std::string text = "-install";
  if (!Quoted(productName, text) || !Bare(std::to_string(productId), text) || !Quoted(installFolder, text) ||
      !Quoted(launcherPath, text) || !Quoted(iconPath, text) || !Quoted(supportLink, text)) {
    return false;
  }
  out = std::move(text);
  return true;
}

bool BuildHelperUninstallCommand(const std::string& productName, std::string& out) {
  std::string text = "-uninstall";
  if (!Quoted(productName, text)) return false;
  out = std::move(text);
  return true;
}

bool BuildHelperFirewallCommand(bool add, const std::string& ruleName, const std::string& programPath,
                                std::string& out) {
  std::string text = add ? "-addfwprog" : "-remfwprog";
  if (!Quoted(ruleName, text) || !Quoted(programPath, text)) return false;
  out = std::move(text);
  return true;
}

bool BuildHelperRunProgramCommand(const std::string& installerPath, const std::string& dependencyName,
                                  const std::string& arguments, std::string& out) {
  std::string text = "-runprog";
  if (!Quoted(installerPath, text) || !Quoted(dependencyName, text) || !Bare(arguments, text)) return false;
  out = std::move(text);
  return true;
}

bool BuildHelperImportRegistryCommand(const std::string& registryFilePath, bool remove, std::string& out) {
  std::string text = "-importreg";
  if (!Quoted(registryFilePath, text) || !Bare(remove ? "1" : "0", text)) return false;
  out = std::move(text);
  return true;
}

HelperReply ClassifyHelperReply(bool readOk, const std::string& reply) {
  if (!readOk) return HelperReply::None;
  if (reply == "installed") return HelperReply::Installed;
  if (reply == "alreadyinstalled") return HelperReply::AlreadyInstalled;
  if (reply == "failed") return HelperReply::Failed;
  return HelperReply::Other;
}

DependencyStep DependencyStepForReply(HelperReply reply) {
  switch (reply) {
    case HelperReply::Installed:
    case HelperReply::AlreadyInstalled:
      return DependencyStep::DeleteInstallerAndGoOn;
    case HelperReply::Other:
      return DependencyStep::KeepInstallerAndGoOn;
    case HelperReply::Failed:
    case HelperReply::None:
      return DependencyStep::Fail;
  }
  return DependencyStep::Fail;
}
