/*
 * Follows a game from its start to its exit, one step for each Update call. A game the launcher
 * starts itself goes through Start, which checks compatibility, starts the process and either
 * fails with an error on the page or enters the running state. An external game is taken as
 * already started and enters that state directly. From there, the operation completes at the first
 * update that finds the process gone. Telemetry is sent at each of these turns.
 */
#include "games/LaunchOperation.h"

#include "Logger.h"
#include "games/GameManager.h"
#include "games/GameObject.h"
#include "games/LauncherServices.h"
#include "games/PageClient.h"

using namespace Rovanel;

namespace {

constexpr int kNotSetArchitecture = 3;
constexpr int kNotSetPlatform = 3;
constexpr int kNotSetRegion = 4;
constexpr int kNoErrorCode = EProductErrorCode_NoResult;

}  // namespace

// Values are matched whole, so a combination such as 6 (2 + 4) falls through to "en", as does 0.
const char* LaunchLanguageCode(uint64_t language) {
  switch (language) {
    case 2: return "de";
    case 4: return "fr";
    case 8: return "it";
    case 16: return "es";
    case 2048: return "ru";
    case 8192: return "pl";
    default: return "en";
  }
}

LaunchOperation::LaunchOperation(GameObject& game, bool external) : GameOperation(game), external_(external) {}

void LaunchOperation::Update() {
  GameManager& manager = Manager();
  const TelemetrySink& telemetry = Services().telemetry;
  const int architecture = static_cast<int>(manager.Architecture());
  const int platform = static_cast<int>(manager.DepotPlatform());
  int state = GetState();
  if (state == kNew) {
    if (external_) {
      telemetry.SendProductEvent("game_start_external", kNotSetArchitecture, ProductId(), kNotSetPlatform,
                                 kNotSetRegion, kNoErrorCode);
      telemetry.SendBIEvent("launch", "success", ProductId(), "1", "external", "1");
      game_.startTime = manager.Now();
      started_ = true;
      SetState(kRunning);
      return;
    }
    // The first update only sets the flag and leaves the state at kNew; the actual start happens
    // on the second.
    if (!started_) {
      started_ = true;
      return;
    }
    Start();
    return;
  }
  if (state == kRunning && started_ && !game_.Platform().IsProcessRunning()) {
    Logger::Log(("Exit Product " + game_.GetProductName()).c_str(), Logger::Info);
    Logger::Log(game_.FormatPlayTime(manager.Now()).c_str(), Logger::Info);
    telemetry.SendProductEvent("game_stop", architecture, ProductId(), platform, kNotSetRegion, kNoErrorCode);
    SetState(kCompleted);
  }
}

void LaunchOperation::Start() {
  GameManager& manager = Manager();
  const TelemetrySink& telemetry = Services().telemetry;
  EDepotArchitecture architecture = manager.Architecture();
  EDepotPlatform platform = manager.DepotPlatform();
  auto report = [this](const char* key) {
    if (PageClient* page = Services().page.Get()) page->NotifyError(ProductId(), key, true, "", false);
  };
  // Only a 32-bit machine is checked; with any other architecture the start is tried directly.
  if (architecture == Architecture_32bit && game_.IsIncompatible(architecture, platform)) {
    telemetry.SendProductEvent("game_incompatible", Architecture_32bit, ProductId(), platform, kNotSetRegion,
                               kNoErrorCode);
    report("rvn.error.gameIncompatible");
    SetState(kFailed);
    return;
  }
  if (!game_.StartGame(architecture, platform)) {
    telemetry.SendProductEvent("game_start_error", architecture, ProductId(), platform, kNotSetRegion, kNoErrorCode);
    telemetry.SendBIEvent("launch", "success", ProductId(), "0", "external", "0");
    // The list itself is not used: the lookup only picks the message, telling a game that has a
    // launch configuration but did not start from one without any.
    std::vector<LaunchConfigSpecification*> configs;
    report(game_.GetLaunchConfigs(platform, architecture, configs) ? "rvn.error.launch" : "rvn.error.launchConfig");
    SetState(kFailed);
    return;
  }
  game_.startTime = manager.Now();
  telemetry.SendProductEvent("game_start_success", architecture, ProductId(), platform, kNotSetRegion, kNoErrorCode);
  telemetry.SendBIEvent("launch", "success", ProductId(), "1", "external", "0");
  SetState(kRunning);
}
