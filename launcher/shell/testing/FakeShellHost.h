/*
 * Lets a test drive the windows without the real application. What the windows ask is mostly
 * answered from public fields the test sets beforehand, and what they tell or request is kept in
 * public fields it reads afterwards. Nothing is carried out: a restart or a save only raises a
 * counter. The close-to-tray flag works both ways, so a value a window sets is what it next reads
 * back.
 */
#pragma once
// The application as the windows see it, recording what they ask of it.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/ShellWindowHost.h"

class FakeShellHost : public ShellWindowHost {
 public:
  QString GetTaskbarTitle() const override { return "Quorin Launcher"; }
  QString GetWindowTitle() const override { return "Quorin Launcher - Beta Version"; }
  void ShowTrayMessage(const QString& text) override { trayMessages.push_back(text.toStdString()); }

  void NotifyClientVisibility(const char* state) override { visibility.push_back(state); }
  void NotifyClientWindowState(const char* state) override { windowStates.push_back(state); }

  bool GetDisplayCloseToTrayMessage() const override { return displayCloseToTrayMessage; }
  void SetDisplayCloseToTrayMessage(bool value) override { displayCloseToTrayMessage = value; }
  void SaveSettings() override { ++saves; }
  void SetWindowPosition(int x, int y) override { position = {x, y}; }
  void SetWindowSize(int width, int height) override { size = {width, height}; }
  void SetLaunchMaximized(bool value) override { launchMaximized = value; }

  void Restart() override { ++restarts; }
  bool IsUpdateAllowed() const override { return updateAllowed; }
  void SetUpdateWindowShown(bool shown) override { updateWindowShown = shown; }

  // Looks the task up with find, so asking about an unknown task gives 0 and adds no entry to the
  // map.
  float GetTaskProgress(uint32_t task) override {
    auto found = progress.find(task);
    return found != progress.end() ? found->second : 0.0f;
  }
  // Pauses and resumes share one list, so a test can check their order as well as their number.
  void PauseTask(uint32_t task) override { taskCalls.emplace_back("pause", task); }
  void ResumeTask(uint32_t task) override { taskCalls.emplace_back("resume", task); }
  int GetFirstTimeStep() const override { return firstTimeStep; }
  uint64_t GetFirstTimeCurrentTask() const override { return firstTimeTask; }
  uint32_t GetUninstallTask() const override { return uninstallTask; }

  std::vector<std::string> trayMessages;
  std::vector<std::string> visibility;
  std::vector<std::string> windowStates;
  bool displayCloseToTrayMessage = true;
  int saves = 0;
  // Position and size stay at -1, -1 until a window stores them.
  std::pair<int, int> position{-1, -1};
  std::pair<int, int> size{-1, -1};
  bool launchMaximized = false;
  int restarts = 0;
  bool updateAllowed = true;
  // Starts as true so that a call with false leaves a visible change.
  bool updateWindowShown = true;
  std::map<uint32_t, float> progress;
  std::vector<std::pair<std::string, uint32_t>> taskCalls;
  int firstTimeStep = 1;
  uint64_t firstTimeTask = 0;
  uint32_t uninstallTask = 0xFFFFFFFFu;
};
