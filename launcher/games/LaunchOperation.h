#pragma once
// Operation 7: the game's process, from its start (or from the moment a start
// outside the launcher was noticed) until it exits. The first update only
// marks the start, so the page shows "running" before the process is made;
// the second starts it; later updates poll it once each.

#include "games/GameOperation.h"

class LaunchOperation : public GameOperation {
 public:
  LaunchOperation(GameObject& game, bool external);

  Type GetType() const override { return kLaunch; }
  void Update() override;
  std::string GetStateName() const override { return "running"; }

  bool Started() const { return started_; }
  bool External() const { return external_; }

 private:
  void Start();

  bool started_ = false;
  bool external_;
};

// The language code of "%LANGUAGE%": 2 "de", 4 "fr", 8 "it", 16 "es",
// 2048 "ru", 8192 "pl", anything else "en".
const char* LaunchLanguageCode(uint64_t language);
