/*
 * Connects parsed link actions to the running session. Each lambda looks up the session instance
 * when it is called, so the targets can be built before a session exists and keep no pointer to
 * one. LauncherUriTarget forwards the three actions to those functions, while its state checks,
 * notices and foreground request go straight to the session, the page and the application.
 */
#include "app/LauncherUriTarget.h"

#include "app/QtClientApplication.h"
#include "games/GameManager.h"
#include "games/LauncherServices.h"
#include "games/RVNManager.h"

LinkTargets GameManagerLinkTargets() {
  LinkTargets targets;
  targets.install = [](uint64_t productId, bool notified) {
    if (RVNManager* session = RVNManager::sInstance) session->GetGameManager().HandleInstallAction(productId, notified);
  };
  targets.run = [](uint64_t productId, bool notified) {
    if (RVNManager* session = RVNManager::sInstance) session->GetGameManager().HandleRunAction(productId, notified);
  };
  targets.uninstall = [](uint64_t productId, bool notified, bool confirmed) {
    if (RVNManager* session = RVNManager::sInstance)
      session->GetGameManager().HandleUninstallAction(productId, notified, confirmed);
  };
  return targets;
}

bool LauncherUriTarget::HasGameManager() { return RVNManager::sInstance != nullptr; }

bool LauncherUriTarget::IsSignedIn() {
  if (!RVNManager::sInstance) return false;
  // An id that starts with the zero character is empty, which counts as signed out.
  return RVNManager::sInstance->GetGameManager().GetCurrentUser().id[0] != '\0';
}

void LauncherUriTarget::NotifyError(const std::string& key) {
  if (PageClient* page = LauncherProcessServices().page.Get()) page->NotifyError(0, key, true, "", false);
}

void LauncherUriTarget::HandleInstallAction(uint64_t productId, bool notified) {
  // Calling an empty std::function throws, so an unset target drops the action instead.
  if (targets_.install) targets_.install(productId, notified);
}

void LauncherUriTarget::HandleRunAction(uint64_t productId, bool notified) {
  if (targets_.run) targets_.run(productId, notified);
}

void LauncherUriTarget::HandleUninstallAction(uint64_t productId, bool notified, bool confirmed) {
  if (targets_.uninstall) targets_.uninstall(productId, notified, confirmed);
}

void LauncherUriTarget::PostBringToForeground() { QtClientApplication::PostBringToForeground(); }
