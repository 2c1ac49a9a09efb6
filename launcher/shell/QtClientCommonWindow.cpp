/*
 * Turns mouse presses on a frameless window into moves, resizes and maximise toggles, and passes
 * its placement and state to the host. Presses reach GrabAt by two paths: mousePressEvent for the
 * window's own surface and eventFilter for a watched child. GrabAt classifies the point through
 * HitTestAt and hands the work to the window system. Move, resize, show and state events are
 * reported only for a window without a title row, and ownGeometry_ keeps the window's own resizes
 * out of the stored placement. The constructor already calls the host, which must outlive the
 * window's events.
 */
#include "QtClientCommonWindow.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

#include "QtClientButton.h"
#include "ShellWindowHost.h"

namespace {

constexpr int kButtonSize = 25;
// Two buttons of 25 pixels side by side; the title row reserves the same width on its left.
constexpr int kButtonsWidth = 50;
constexpr int kButtonsHeight = 25;

// A corner combines two edges, so HitTest_TopLeft gives TopEdge | LeftEdge. Codes that are no edge
// give an empty set; GrabAt asks only after IsResizeEdge.
Qt::Edges EdgesOf(EHitTest code) {
  switch (code) {
    case HitTest_Left: return Qt::LeftEdge;
    case HitTest_Right: return Qt::RightEdge;
    case HitTest_Top: return Qt::TopEdge;
    case HitTest_TopLeft: return Qt::TopEdge | Qt::LeftEdge;
    case HitTest_TopRight: return Qt::TopEdge | Qt::RightEdge;
    case HitTest_Bottom: return Qt::BottomEdge;
    case HitTest_BottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case HitTest_BottomRight: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

QtClientButton* MakeTitleButton(QWidget* parent, const char* normal, const char* hover, const char* pressed) {
  auto* button = new QtClientButton(parent, normal, hover, pressed);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  button->setFixedSize(kButtonSize, kButtonSize);
  button->setStyleSheet("QPushButton { background-color: transparent; color: gray } QPushButton:hover { color: white }");
  return button;
}

}  // namespace

QtClientCommonWindow::QtClientCommonWindow(ShellWindowHost* host, bool withoutTitleRow, bool withButtons,
                                           int borderWidth)
    : QMainWindow(nullptr), host_(host), borderWidth_(borderWidth) {
  setWindowFlags(Qt::FramelessWindowHint);
  // The window title comes from GetTaskbarTitle, while the caption drawn in the title row comes
  // from GetWindowTitle; the two may differ.
  setWindowTitle(host_->GetTaskbarTitle());
  setStyleSheet(
      "QMainWindow {background-color: #ededed; border-color: black; border-width : 1px; border-style:inset; "
      "font-family: 'Helvetica Neue'}");

  auto* central = new QWidget(this);
  auto* grid = new QGridLayout(central);
  grid->setSpacing(0);
  grid->setContentsMargins(0, 0, 0, 0);
  // Stays the place where subclasses add their content, below the title row if there is one.
  contentColumn_ = new QVBoxLayout();
  contentColumn_->setSpacing(0);
  contentColumn_->setContentsMargins(0, 0, 0, 0);
  grid->addLayout(contentColumn_, 0, 0);
  setCentralWidget(central);

  if (!withoutTitleRow) {
    hasTitleRow_ = true;
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    // Keeps the caption centred against the two buttons.
    if (withButtons) row->addSpacerItem(new QSpacerItem(kButtonsWidth, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    row->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    captionLabel_ = new QLabel(host_->GetWindowTitle(), central);
    captionLabel_->setStyleSheet("QLabel { color: #cecece; font-family: 'Helvetica Neue Bold'; font: bold 13px; }");
    captionLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    // Lets a press on the caption text pass through to the window, where mousePressEvent can start
    // a move.
    captionLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(captionLabel_);
    row->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    if (withButtons) {
      minimizeButton_ =
          MakeTitleButton(central, ":/images/Min-icon.png", ":/images/Min-icon-over.png", ":/images/Min-icon-down.png");
      closeButton_ =
          MakeTitleButton(central, ":/images/X-icon.png", ":/images/X-icon-over.png", ":/images/X-icon-down.png");
      row->addWidget(minimizeButton_);
      row->addWidget(closeButton_);
    }
    contentColumn_->addLayout(row);
    // The fixed buttons bound the row to their height; without them the row,
    // and so the caption, has no bound.
    captionHeight_ = row->maximumSize().height();
    buttonsWidth_ = kButtonsWidth;
    buttonsHeight_ = kButtonsHeight;
  }
  // Both buttons stay null without a title row or without withButtons. The close button goes
  // through the virtual OnCloseButton, so an override in a subclass takes effect.
  if (minimizeButton_ != nullptr) connect(minimizeButton_, &QPushButton::clicked, this, &QWidget::showMinimized);
  if (closeButton_ != nullptr) connect(closeButton_, &QPushButton::clicked, this, [this] { OnCloseButton(); });
}

QtClientCommonWindow::~QtClientCommonWindow() = default;

WId QtClientCommonWindow::BrowserWindowHandle() { return 0; }

void QtClientCommonWindow::OnCloseButton() {
  if (hasTitleRow_) {
    close();
  } else {
    hide();
  }
}

void QtClientCommonWindow::ToggleMaximizeRestore() {
  if (isMaximized()) {
    showNormal();
  } else {
    showMaximized();
  }
}

// Works on any widget and does nothing for a null one or one without a screen. A
// QtClientCommonWindow is resized through ResizeOwn, so that the fitted size is not stored as the
// player's choice.
void QtClientCommonWindow::FitToScreen(QWidget* window, bool move) {
  if (window == nullptr) return;
  QScreen* screen = window->screen();
  if (screen == nullptr) return;
  const QRect before = window->geometry();
  const QRect after = FitRectToScreen(before, screen->availableGeometry(), move);
  if (after.size() != before.size()) {
    if (auto* own = qobject_cast<QtClientCommonWindow*>(window)) {
      own->ResizeOwn(after.width(), after.height());
    } else {
      window->resize(after.size());
    }
  }
  if (move && after.topLeft() != before.topLeft()) window->move(after.topLeft());
}

FrameMetrics QtClientCommonWindow::Frame() const {
  return FrameMetrics{hasTitleRow_, borderWidth_, captionHeight_, buttonsWidth_, buttonsHeight_};
}

// Falls back to 1.0 for a ratio of zero or less, so callers always multiply by a positive scale.
double QtClientCommonWindow::ScreenScale() const {
  double scale = devicePixelRatioF();
  return scale > 0 ? scale : 1.0;
}

// Scales each edge of the window and truncates it to whole pixels. At scale 1.5 a window at (100,
// 50) of 765 by 185 becomes left 150, top 75, right 1297 (from 1297.5) and bottom 352 (from
// 352.5). The point passed in must already be in the same pixels.
EHitTest QtClientCommonWindow::HitTest(double scale, int x, int y) const {
  const QRect g = geometry();
  const ScreenRect window{static_cast<int>(std::trunc(g.x() * scale)), static_cast<int>(std::trunc(g.y() * scale)),
                          static_cast<int>(std::trunc((g.x() + g.width()) * scale)),
                          static_cast<int>(std::trunc((g.y() + g.height()) * scale))};
  return HitTestFrame(Frame(), window, scale, x, y);
}

EHitTest QtClientCommonWindow::HitTestAt(const QPoint& globalPosition) const {
  const double scale = ScreenScale();
  EHitTest code = HitTest(scale, static_cast<int>(std::trunc(globalPosition.x() * scale)),
                          static_cast<int>(std::trunc(globalPosition.y() * scale)));
  return isMaximized() ? HitTestMaximized(code) : code;
}

bool QtClientCommonWindow::StartSystemMove() {
  // The handle is null until the native window exists; the move is then refused with false.
  QWindow* window = windowHandle();
  return window != nullptr && window->startSystemMove();
}

bool QtClientCommonWindow::StartSystemResize(Qt::Edges edges) {
  QWindow* window = windowHandle();
  return window != nullptr && window->startSystemResize(edges);
}

// Edges are tried first, then the caption, then the bare surface. The result tells whether the
// press was taken and not whether the window system started the move, so a refused move still
// consumes the press.
bool QtClientCommonWindow::GrabAt(const QPoint& globalPosition, bool doubleClick, bool onOwnSurface) {
  const EHitTest code = HitTestAt(globalPosition);
  if (IsResizeEdge(code)) {
    StartSystemResize(EdgesOf(code));
    return true;
  }
  if (code == HitTest_Caption) {
    // Only a window that can be maximised toggles on its caption.
    if (doubleClick && !hasTitleRow_) {
      ToggleMaximizeRestore();
    } else {
      StartSystemMove();
    }
    return true;
  }
  if (!onOwnSurface) return false;
  // The window's own surface moves it wherever it is pressed.
  StartSystemMove();
  if (!hasTitleRow_ && doubleClick) ToggleMaximizeRestore();
  return true;
}

void QtClientCommonWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QMainWindow::mousePressEvent(event);
    return;
  }
  // Qt's default double-click handler calls mousePressEvent, so both kinds of press arrive here
  // and only the event type tells them apart.
  GrabAt(event->globalPos(), event->type() == QEvent::MouseButtonDblClick, true);
  event->accept();
}

bool QtClientCommonWindow::eventFilter(QObject* watched, QEvent* event) {
  if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Passing false for the own surface leaves presses in the middle of the child to the child;
    // only caption and edge presses are swallowed.
    if (mouse->button() == Qt::LeftButton &&
        GrabAt(mouse->globalPos(), event->type() == QEvent::MouseButtonDblClick, false)) {
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// The flag is up only while resize() runs, and resizeEvent reads it to skip storing the new size.
void QtClientCommonWindow::ResizeOwn(int width, int height) {
  ownGeometry_ = true;
  resize(width, height);
  ownGeometry_ = false;
}

void QtClientCommonWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // Moves before the window is shown, or while it is minimised, are not stored.
  if (!hasTitleRow_ && isVisible() && !isMinimized()) host_->SetWindowPosition(x(), y());
}

void QtClientCommonWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (hasTitleRow_ || !isVisible()) return;
  // Only the player's own resizing is the placement to keep.
  if (!ownGeometry_ && windowState() == Qt::WindowNoState) {
    host_->SetWindowPosition(x(), y());
    host_->SetWindowSize(width(), height());
  }
  ReportState();
}

void QtClientCommonWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && !hasTitleRow_) ReportState();
}

void QtClientCommonWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!hasTitleRow_) ReportState();
}

// Minimised wins over maximised: a maximised window that is minimised reports "minimized" and
// leaves the launch flag as it was. The host is notified only when the state changes;
// reportedState_ starts as null, so the first call always notifies.
void QtClientCommonWindow::ReportState() {
  const char* state = "normal";
  if (isMinimized()) {
    state = "minimized";
  } else if (isMaximized()) {
    state = "maximized";
  }
  if (isMaximized() && !isMinimized()) {
    host_->SetLaunchMaximized(true);
  } else if (!isMinimized()) {
    host_->SetLaunchMaximized(false);
  }
  if (state != reportedState_) {
    reportedState_ = state;
    host_->NotifyClientWindowState(state);
  }
}

void QtClientCommonWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // A handler may ignore the event, and then the window stays open and the signal must not go out.
  if (event->isAccepted()) emit Closed();
}
