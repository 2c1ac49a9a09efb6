#pragma once
// The three small fixed windows that show work the launcher does without its
// page: the first-time set-up, the uninstall-all run and a downloaded
// launcher update. Each has the built-in title row, the product logo and a
// localised text; the first two follow the current library task with a
// progress bar polled every 100 ms. All three are deleted when closed.

#include <cstdint>

#include "QtClientCommonWindow.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class QtClientFirstTimeWindow : public QtClientCommonWindow {
  Q_OBJECT

 public:
  explicit QtClientFirstTimeWindow(ShellWindowHost* host);

  QLabel* StepLabel() const { return stepLabel_; }
  QProgressBar* ProgressBar() const { return progressBar_; }
  QPushButton* PauseButton() const { return pauseButton_; }
  QPushButton* CancelButton() const { return cancelButton_; }
  bool IsPaused() const { return paused_; }

 public slots:
  // One poll of the set-up's step and task; the timer calls it.
  void Tick();

 private:
  void OnPause();

  int lastShownStep_ = 0;
  bool paused_ = false;
  QProgressBar* progressBar_ = nullptr;
  QLabel* stepLabel_ = nullptr;
  QPushButton* pauseButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QTimer* timer_ = nullptr;
};

class QtClientUninstallWindow : public QtClientCommonWindow {
  Q_OBJECT

 public:
  static constexpr uint32_t kNoTask = 0xFFFFFFFFu;

  explicit QtClientUninstallWindow(ShellWindowHost* host);

  QLabel* TextLabel() const { return textLabel_; }
  QProgressBar* ProgressBar() const { return progressBar_; }
  // The run cannot be cancelled from its window.
  void OnCloseButton() override;

 public slots:
  void Tick();

 private:
  QProgressBar* progressBar_ = nullptr;
  QLabel* textLabel_ = nullptr;
  QTimer* timer_ = nullptr;
};

class QtClientUpdateWindow : public QtClientCommonWindow {
  Q_OBJECT

 public:
  explicit QtClientUpdateWindow(ShellWindowHost* host);
  // Clears the application's update-window-shown flag.
  ~QtClientUpdateWindow() override;

  QLabel* TextLabel() const { return textLabel_; }
  QPushButton* ApplyButton() const { return applyButton_; }
  QPushButton* IgnoreButton() const { return ignoreButton_; }

 public slots:
  void Tick();

 private:
  QLabel* textLabel_ = nullptr;
  QPushButton* applyButton_ = nullptr;
  QPushButton* ignoreButton_ = nullptr;
  QTimer* timer_ = nullptr;
};
