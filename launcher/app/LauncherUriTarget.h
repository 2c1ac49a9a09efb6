#pragma once
// Where the link pipe's actions land in the running launcher: the game
// manager's link targets and the application's foreground request.

#include <functional>

#include "app/LinkPipe.h"

struct LinkTargets {
  std::function<void(uint64_t productId, bool notified)> install;
  std::function<void(uint64_t productId, bool notified)> run;
  std::function<void(uint64_t productId, bool notified, bool confirmed)> uninstall;
};

// The session object's game manager: its link actions, called on the thread
// the link arrives on (nothing while no session object exists).
LinkTargets GameManagerLinkTargets();

class LauncherUriTarget : public UriActionTarget {
 public:
  explicit LauncherUriTarget(LinkTargets targets) : targets_(std::move(targets)) {}
  bool HasGameManager() override;
  bool IsSignedIn() override;
  void NotifyError(const std::string& key) override;
  void HandleInstallAction(uint64_t productId, bool notified) override;
  void HandleRunAction(uint64_t productId, bool notified) override;
  void HandleUninstallAction(uint64_t productId, bool notified, bool confirmed) override;
  void PostBringToForeground() override;

 private:
  LinkTargets targets_;
};
