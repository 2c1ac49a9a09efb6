// The game object's launching side: the launch configuration, the game's
// process, external starts and the play time.

#include <cstring>

#include "Logger.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LaunchArguments.h"
#include "games/LaunchOperation.h"
#include "games/LibraryApi.h"
#include "games/PathText.h"
#include "games/RecordText.h"

using namespace Rovanel;

namespace {

// No product has this many launch configurations.
constexpr unsigned kMaxLaunchConfigs = 1024;

// The library leaves a text it does not have null.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// "" for the install folder itself, else "/" and the folder.
std::string WorkingPart(const LaunchConfigSpecification& config) {
  // A null working_dir becomes empty here and leaves the same way as "./" does. A folder "bin"
  // comes back as "/bin", ready for the callers to append to the install folder.
  std::string working = Text(config.working_dir);
  if (working.empty() || working == "./") return {};
  return "/" + working;
}

}  // namespace

bool GameObject::GetLaunchConfigs(EDepotPlatform platform, EDepotArchitecture architecture,
                                  std::vector<LaunchConfigSpecification*>& configs) {
  // Cleared first, so configs is empty whenever this returns false. OnProcessesStarted and
  // ImportRegistryFiles rely on that: they ignore the result and simply loop over the list.
  configs.clear();
  LibraryApi& library = manager_.Library();
  unsigned count = library.GetLaunchConfigCount(platform, architecture, static_cast<EDepotRegion>(0), productId);
  // The count is checked before it sizes the vector, so a count above the limit costs no
  // allocation and reads as no configurations.
  if (count == 0 || count > kMaxLaunchConfigs) return false;
  std::vector<LaunchConfigSpecification*> list(count, nullptr);
  if (!library.GetLaunchConfigList(list.data(), count, platform, architecture, static_cast<EDepotRegion>(0),
                                   productId)) {
    return false;
  }
  for (LaunchConfigSpecification* config : list) {
    // Null entries are dropped here, so callers can dereference each one without a check. A list
    // of nothing but nulls counts as empty.
    if (config != nullptr) configs.push_back(config);
  }
  return !configs.empty();
}

LaunchConfigSpecification* GameObject::ChooseLaunchConfig(EDepotArchitecture architecture, EDepotPlatform platform,
                                                          bool* anyListed) {
  std::vector<LaunchConfigSpecification*> configs;
  bool listed = GetLaunchConfigs(platform, architecture, configs);
  if (anyListed != nullptr) *anyListed = listed;
  if (!listed) return nullptr;
  if (selectedLaunchConfig == 0) return configs.front();
  for (LaunchConfigSpecification* config : configs) {
    // The id has 64 bits, the selection 32. Without the test of the upper half, an id of
    // 0x100000005 would be cut to 5 and match selection 5.
    if ((config->id >> 32) == 0 && static_cast<uint32_t>(config->id) == selectedLaunchConfig) return config;
  }
  // A selection that is not in the list gives null and does not fall back to the first entry.
  // Through anyListed the caller can tell this from having no configurations at all.
  return nullptr;
}

bool GameObject::IsIncompatible(EDepotArchitecture architecture, EDepotPlatform platform) {
  LaunchConfigSpecification* config = ChooseLaunchConfig(architecture, platform);
  // With no configuration to judge, the game does not count as incompatible.
  if (config == nullptr) return false;
  return platform_->GetBinaryType(Text(config->exe_path), installFolder.Text() + WorkingPart(*config));
}

bool GameObject::StartGame(EDepotArchitecture architecture, EDepotPlatform platform) {
  LaunchConfigSpecification* config = ChooseLaunchConfig(architecture, platform);
  if (config == nullptr) return false;
  UserAccount user = manager_.GetCurrentUser();
  std::string userName = FieldText(user.username);
  // Split first, then filled in: a user name is one argument whatever it holds.
  std::vector<std::string> arguments = ExpandLaunchArguments(
      Text(config->launch_args),
      {{"%LANGUAGE%", LaunchLanguageCode(static_cast<uint64_t>(manager_.Language()))}, {"%USERNAME%", userName}});
  std::string commandLine;
  if (!platform_->CreateProcess(Text(config->exe_path), installFolder.Text() + WorkingPart(*config), arguments,
                                commandLine)) {
    return false;
  }
  Logger::Log(commandLine.c_str(), Logger::Info);
  return true;
}

void GameObject::OnProcessesStarted(const ProcessPathList& processes, EDepotArchitecture architecture,
                                    EDepotPlatform platform) {
  if (processes.empty()) return;
  std::vector<LaunchConfigSpecification*> configs;
  GetLaunchConfigs(platform, architecture, configs);
  for (LaunchConfigSpecification* config : configs) {
    std::string program = Text(config->exe_path);
    if (program.empty()) continue;
    // The hash only narrows the search; the whole path decides.
    const ProcessPathEntry* match = FindProcessByPath(processes, installFolder.Text() + "/" + program);
    if (match == nullptr) continue;
    platform_->OpenProcess(*match);
    // The process is opened first, then whatever ran on the game has to give way. The state is
    // tested again after the abort, because an operation that is still running must not be
    // replaced; the external start then goes unwatched.
    if (AbortOperation(false)) {
      GameOperation* current = CurrentOperation();
      if (current == nullptr || current->GetState() != GameOperation::kRunning) {
        skipLaunchCheck.store(false);
        // The returned old operation is destroyed at the end of this statement, so no pointer to
        // it may be used afterwards. The new one is in place before the notification goes out.
        ReplaceOperation(std::make_unique<LaunchOperation>(*this, true));
        NotifyStateChanged(false);
      }
    }
    // Only the first configuration with a matching process counts, even when the abort failed.
    return;
  }
}

std::string GameObject::FormatPlayTime(int64_t now) const {
  // A clock set back behind startTime gives zero, not a negative time.
  int64_t elapsed = now > startTime ? now - startTime : 0;
  int64_t minutes = elapsed / 60;
  std::string text = "Time Played: ";
  // Parts that are zero are left out, except the seconds. For example, 90005 seconds are 1500
  // minutes: 1 day, (1500 / 60) % 24 = 1 hour, 1500 % 60 = 0 minutes and 5 seconds, which reads
  // "Time Played: 1 days 1 hours 5 seconds."
  if (minutes / 1440 != 0) text += std::to_string(minutes / 1440) + " days ";
  if ((minutes / 60) % 24 != 0) text += std::to_string((minutes / 60) % 24) + " hours ";
  if (minutes % 60 != 0) text += std::to_string(minutes % 60) + " minutes ";
  text += std::to_string(elapsed % 60) + " seconds.";
  return text;
}
