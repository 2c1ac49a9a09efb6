// The game object's machine set-up: dependencies and their installers, the
// install entry with its firewall step, and the registry imports of the
// launch configurations. Everything that needs administrator rights goes to
// the elevated helper as a command.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Logger.h"
#include "Platform.h"
#include "RVNFile.h"
#include "games/DependenciesOperation.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/HelperCommands.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/LocalSystemSetting.h"
#include "games/PageClient.h"
#include "games/PathText.h"
#include "games/RecordText.h"
#include "games/RegistryImportFile.h"

using namespace Rovanel;

namespace {

// No product has this many dependencies.
constexpr unsigned kMaxDependencies = 1024;
constexpr char kInstallerKey[] = "Software\\Tarrow Studios\\Quorin\\Installer\\";

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

bool IsInstalled(const DependencySpecification& dependency) {
  // The answer comes from the machine's registry at each call and is not cached, so a dependency
  // stops being missing as soon as its Status there reads "Installed". A value that cannot be read
  // counts as not installed.
  LocalSystemSetting_Win machine(compat::RegistryHive::LocalMachine, true);
  SettingValue status;
  return machine.GetValue(kInstallerKey + FieldText(dependency.name), "Status", "", status) &&
         status.AsString() == "Installed";
}

// What the elevated helper will run must be a file only this user could have
// put there: a regular file (not a link), this user's, that nobody else may
// change.
bool IsTrustedInstaller(const std::string& path) {
  // lstat looks at the link itself where stat would follow it, so a symbolic link fails the
  // regular file test whatever it points to.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

}  // namespace

bool GameObject::GetMissingDependencies(std::vector<DependencySpecification>& missing, EDepotPlatform platform,
                                        EDepotArchitecture architecture) {
  missing.clear();
  LibraryApi& library = manager_.Library();
  unsigned count = library.GetDependenciesCount(platform, architecture, productId);
  // As with the launch configurations, the limit is applied before the count sizes the list.
  if (count == 0 || count > kMaxDependencies) return false;
  std::vector<DependencySpecification> list(count);
  if (!library.GetDependenciesList(list.data(), count, platform, architecture, productId)) return false;
  for (const DependencySpecification& dependency : list) {
    if (!IsInstalled(dependency)) missing.push_back(dependency);
  }
  // False means that there is nothing to install, and also that the library gave no usable list;
  // missing is empty in both cases.
  return !missing.empty();
}

std::string GameObject::GetDependenciesFolder() const {
  return CleanPath(manager_.Services().programFolder + "/dependencies");
}

std::string GameObject::GetInstallerPath(const DependencySpecification& dependency) const {
  // The link's last part names the file; it stays one name in the folder.
  std::string name = LastLinkSegment(FieldText(dependency.installer_link));
  std::string path;
  // A name that the join refuses gives an empty path. FileExists and InstallDependencies both test
  // for that, so such a dependency is neither present nor run.
  if (RVNFile::JoinCheckedPath(GetDependenciesFolder(), name, path) != 0) return {};
  return CleanPath(AbsolutePath(path));
}

bool GameObject::AreInstallersPresent(const std::vector<DependencySpecification>& dependencies) const {
  // An empty list is answered with false, so true always means that at least one installer is
  // there to run.
  if (dependencies.empty()) return false;
  for (const DependencySpecification& dependency : dependencies) {
    // The file alone is not enough: without a recorded digest InstallDependencies would refuse it.
    if (!FileExists(GetInstallerPath(dependency)) || GetInstallerDigest(dependency).empty()) return false;
  }
  return true;
}

void GameObject::RecordInstallerDigest(const DependencySpecification& dependency) {
  const std::string name = LastLinkSegment(FieldText(dependency.installer_link));
  const std::string path = GetInstallerPath(dependency);
  // The file is hashed before the lock is taken, so readers of the digests do not wait for the
  // disk.
  const std::string digest = path.empty() ? std::string() : FileSha256Hex(path);
  std::lock_guard<std::mutex> lock(installerDigestsMutex_);
  if (digest.empty()) {
    // When the file cannot be hashed, an older digest under the same name has to go too, or it
    // would be taken for the digest of the new download. The key is the file name alone, so
    // dependencies whose links end in the same name share one entry.
    installerDigests_.erase(name);
  } else {
    installerDigests_[name] = digest;
  }
}

std::string GameObject::GetInstallerDigest(const DependencySpecification& dependency) const {
  const std::string name = LastLinkSegment(FieldText(dependency.installer_link));
  std::lock_guard<std::mutex> lock(installerDigestsMutex_);
  auto found = installerDigests_.find(name);
  return found == installerDigests_.end() ? std::string() : found->second;
}

void GameObject::ForgetInstallerDigest(const DependencySpecification& dependency) {
  const std::string name = LastLinkSegment(FieldText(dependency.installer_link));
  std::lock_guard<std::mutex> lock(installerDigestsMutex_);
  installerDigests_.erase(name);
}

bool GameObject::InstallDependencies(const std::vector<DependencySpecification>& dependencies,
                                     GamePlatformInterface& helper) {
  // The flag is down for the whole run and raised again below, after a failed step as well; a
  // return added in between would leave it down.
  InstallersIdle().store(false);
  PageClient* page = manager_.Services().page.Get();
  bool ok = true;
  int count = static_cast<int>(dependencies.size());
  // Installers run one after another in list order, and the first failed step ends the loop,
  // leaving the rest untouched. An empty list succeeds.
  for (int i = 0; i < count && ok; ++i) {
    const DependencySpecification& dependency = dependencies[static_cast<size_t>(i)];
    std::string name = FieldText(dependency.name);
    // The page counts from 1, so the first of three dependencies is shown as 1 of 3.
    if (page != nullptr) page->NotifyDependencyStart(productId, dependency.id, name, i + 1, count);
    std::string installer = GetInstallerPath(dependency);
    // An installer whose fetch gave no digest is refused before the helper
    // sees it: it runs as root, and only what was fetched over https may.
    const std::string digest = GetInstallerDigest(dependency);
    if (digest.empty()) {
      Logger::Log(("The installer " + installer + " of " + name + " has no digest of its download and is not run")
                      .c_str(),
                  Logger::Warning);
    }
    std::string command;
    std::string reply;
    // The order matters: each test guards the next, and the command is built and sent only after
    // the path, the digest and the file itself have passed.
    bool sent = !installer.empty() && !digest.empty() && IsTrustedInstaller(installer) &&
                BuildHelperRunProgramCommand(installer, name, digest, FieldText(dependency.cmdline_args), command) &&
                helper.SendHelperCommand(command);
    // A reply is awaited only for a command that went out. Otherwise read stays false with an
    // empty reply, and that pair is classified like any other outcome.
    bool read = sent && helper.ReadHelperReply(reply);
    switch (DependencyStepForReply(ClassifyHelperReply(read, reply))) {
      case DependencyStep::DeleteInstallerAndGoOn:
        // File and digest go together, so the next check finds neither and the installer counts as
        // not there.
        PlatformDeleteFile(installer.c_str());
        ForgetInstallerDigest(dependency);
        break;
      case DependencyStep::KeepInstallerAndGoOn:
        break;
      case DependencyStep::Fail:
        ok = false;
        break;
    }
    // Sent after a failed step too, so each start the page saw gets its end.
    if (page != nullptr) page->NotifyDependencyEnd(productId, dependency.id);
  }
  InstallersIdle().store(true);
  return ok;
}

bool GameObject::RunInstallSetup(GamePlatformInterface& helper, bool uninstall) {
  if (!setupDone || uninstall) {
    std::string command;
    bool built = false;
    if (uninstall) {
      built = BuildHelperUninstallCommand(GetProductName(), command);
    } else {
      ProductSpecification product;
      std::string supportLink;
      // The support link is optional: if the library has no specification, the entry is made with
      // an empty one.
      if (manager_.Library().GetProductSpecification(product, productId)) supportLink = FieldText(product.support_link);
      // The launcher's program as it is: paths here are case-sensitive.
      built = BuildHelperInstallCommand(GetProductName(), productId, installFolder.Text(),
                                        manager_.Services().programFolder + "QuorinLauncher", GetIconPath(),
                                        supportLink, command);
    }
    bool sent = built && helper.SendHelperCommand(command);
    // A failed install command returns before setupDone is set, so the next call tries again. An
    // uninstall carries on regardless, so that the firewall rule is still removed.
    if (!sent && !uninstall) return false;
    setupDone = !uninstall;
  }
  if (!firewallDone || uninstall) {
    firewallDone = !uninstall;
    // A game without a firewall program needs no rule, so no command is sent for it.
    if (!firewallProgram.empty()) {
      std::string command;
      bool sent = BuildHelperFirewallCommand(!uninstall, firewallRuleName, AbsoluteWindowsPath(firewallProgram),
                                             command) &&
                  helper.SendHelperCommand(command);
      if (!sent && !uninstall) return false;
    }
  }
  return true;
}

// The list is keyed by the selection, not by the configuration that was used: with nothing
// selected it is 0 that is looked up.
bool GameObject::IsSetupDoneForLaunchConfig() const {
  return std::find(setupLaunchConfigs.begin(), setupLaunchConfigs.end(), selectedLaunchConfig) !=
         setupLaunchConfigs.end();
}

bool GameObject::ImportRegistryFiles(GamePlatformInterface& helper, EDepotArchitecture architecture,
                                     EDepotPlatform platform, bool remove) {
  // Removal never takes this way out, since it has to undo the imports whatever the list says.
  if (IsSetupDoneForLaunchConfig() && !remove) return true;
  std::vector<LaunchConfigSpecification*> configs;
  GetLaunchConfigs(platform, architecture, configs);
  // Written where only this user can reach it: the elevated helper reads it.
  std::string appData = manager_.Settings().appDataFolder.empty()
                            ? platform_->GetAppDataFolder(manager_.Services().environmentLabel)
                            : manager_.Settings().appDataFolder;
  for (LaunchConfigSpecification* config : configs) {
    bool selected = (config->id >> 32) == 0 && static_cast<uint32_t>(config->id) == selectedLaunchConfig;
    // With configurations 1, 2 and 3 and selection 2, only 2 is imported. With selection 0, or on
    // removal, all three are handled.
    if (!selected && selectedLaunchConfig != 0 && !remove) continue;
    if (config->registry != nullptr) {
      std::string text;
      std::string path;
      std::string command;
      // Each step needs the result of the one before. Removal also writes a file, because the text
      // is prepared differently for it; an empty path means that the file was not written.
      bool sent = PrepareRegistryImportText(Text(config->registry), installFolder.Text(), remove, text) &&
                  !(path = WriteRegistryImportFile(RegistryImportFolder(appData), productId, text)).empty() &&
                  BuildHelperImportRegistryCommand(path, remove, command) && helper.SendHelperCommand(command);
      if (!sent && !remove) return false;
    }
    if (!remove) {
      // A configuration without registry text is recorded as well, so later calls return at the
      // top instead of asking the library again.
      setupLaunchConfigs.push_back(selectedLaunchConfig);
      if (selectedLaunchConfig != 0) break;
    }
  }
  // Removal passes over failed commands and forgets every selection, so the next import starts
  // afresh.
  if (remove) setupLaunchConfigs.clear();
  return true;
}
