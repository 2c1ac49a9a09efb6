#pragma once
// The base of every launcher window. Windows are frameless: the launcher
// draws its own title row (caption and image buttons) or, for the main
// window, lets the page draw one and report where it is. A press on the
// caption moves the window, a press on an edge of a resizable window resizes
// it, and the main window's placement and state reach the settings and the
// page.

#include <QMainWindow>
#include <QPoint>

#include "WindowGeometry.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QtClientButton;
class ShellWindowHost;

class QtClientCommonWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Without the title row the window can be resized by its edges and its
  // close action hides it; with it, it cannot, and its close action closes.
  // withButtons adds minimise and close buttons to the title row.
  QtClientCommonWindow(ShellWindowHost* host, bool withoutTitleRow, bool withButtons, int borderWidth);
  ~QtClientCommonWindow() override;

  // The native window the browser is created under; none here.
  virtual WId BrowserWindowHandle();
  // The close action: with the title row it closes the window, without it
  // hides it.
  virtual void OnCloseButton();

  void ToggleMaximizeRestore();
  // Shrinks the window in proportion to fit its screen's available area;
  // with move also moves it inside.
  static void FitToScreen(QWidget* window, bool move);
  // What the screen point (x, y), in pixels at the given scale, grabs.
  EHitTest HitTest(double scale, int x, int y) const;
  // The same for a point in device-independent global coordinates, with the
  // maximised rule applied.
  EHitTest HitTestAt(const QPoint& globalPosition) const;
  // The device-pixel ratio of the window's screen.
  double ScreenScale() const;

  bool HasTitleRow() const { return hasTitleRow_; }
  FrameMetrics Frame() const;
  QVBoxLayout* ContentColumn() const { return contentColumn_; }
  QLabel* CaptionLabel() const { return captionLabel_; }
  QtClientButton* MinimizeButton() const { return minimizeButton_; }
  QtClientButton* CloseButton() const { return closeButton_; }
  QtClientButton* MaximizeButton() const { return maximizeButton_; }

 signals:
  // The window was closed (not merely hidden).
  void Closed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Presses on a watched child (the main window's view) in the caption band
  // or on an edge grab the window instead of reaching the child.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // Hands a move or resize to the window system; false when it cannot.
  virtual bool StartSystemMove();
  virtual bool StartSystemResize(Qt::Edges edges);

  // Resizes done by the window itself are not the player's placement.
  void ResizeOwn(int width, int height);

  ShellWindowHost* host_;
  int captionHeight_ = 0;
  int buttonsWidth_ = 0;
  int buttonsHeight_ = 0;
  int borderWidth_;
  bool hasTitleRow_ = false;

 private:
  // A press at a global point: true when it grabbed the window.
  bool GrabAt(const QPoint& globalPosition, bool doubleClick, bool onOwnSurface);
  void ReportState();

  QVBoxLayout* contentColumn_ = nullptr;
  QLabel* captionLabel_ = nullptr;
  QtClientButton* maximizeButton_ = nullptr;
  QtClientButton* closeButton_ = nullptr;
  QtClientButton* minimizeButton_ = nullptr;
  bool ownGeometry_ = false;
  const char* reportedState_ = nullptr;
};
