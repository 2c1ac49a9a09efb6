#pragma once
// The launcher's one large window. All of it but a 1-pixel margin is the view
// widget that shows the page; the page draws the title bar and reports where
// its caption and buttons are. Closing the window hides it to the tray.

#include "QtClientCommonWindow.h"

class QHBoxLayout;

class QtClientMainWindow : public QtClientCommonWindow {
  Q_OBJECT

 public:
  static constexpr int kDefaultWidth = 1200;
  static constexpr int kDefaultHeight = 750;
  // The minimum window size of the process; it only ever decreases, to fit
  // a smaller screen.
  static int sMinimumWidth;
  static int sMinimumHeight;

  explicit QtClientMainWindow(ShellWindowHost* host);

  // The view widget (the browser's, or any widget); the window owns it and
  // deletes the one it replaces. Presses on it in the page's caption band or
  // on an edge move or resize the window instead.
  void SetContentWidget(QWidget* widget);
  QWidget* ContentWidget() const { return content_; }
  // The page's title area in device-independent pixels; 0 until it reports
  // one, and then the window has no caption band.
  void SetTitleArea(int captionHeight, int buttonsWidth, int buttonsHeight);

  WId BrowserWindowHandle() override;
  // Shows the still-running notice the first time, then hides to the tray.
  void OnCloseButton() override;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Any close, the window system's included, hides to the tray.
  void closeEvent(QCloseEvent* event) override;

 private:
  QHBoxLayout* row_ = nullptr;
  QWidget* content_ = nullptr;
};
