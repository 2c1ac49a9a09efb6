/*
 * Runs the main window around one replaceable view widget and tells the host when the window
 * becomes active, inactive or hidden. The view is watched by the base class's event filter, which
 * uses the title area set here to decide which presses grab the window. Each way of closing ends
 * in OnCloseButton, which hides the window.
 */
#include "QtClientMainWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "Localization.h"
#include "ShellWindowHost.h"

int QtClientMainWindow::sMinimumWidth = 800;
int QtClientMainWindow::sMinimumHeight = 600;

// Without a title row the request for buttons has no effect; the border of 4 is what the edge hit
// test works with.
QtClientMainWindow::QtClientMainWindow(ShellWindowHost* host) : QtClientCommonWindow(host, true, true, 4) {
  ResizeOwn(kDefaultWidth, kDefaultHeight);
  setMinimumSize(sMinimumWidth, sMinimumHeight);
  row_ = new QHBoxLayout();
  row_->setSpacing(0);
  row_->setContentsMargins(1, 1, 1, 1);
  ContentColumn()->addLayout(row_);
}

void QtClientMainWindow::SetContentWidget(QWidget* widget) {
  // Setting the same widget again must stop here, or it would be deleted below and then used.
  if (widget == content_) return;
  if (content_ != nullptr) {
    content_->removeEventFilter(this);
    row_->removeWidget(content_);
    delete content_;
    content_ = nullptr;
  }
  if (widget == nullptr) return;
  content_ = widget;
  widget->setParent(centralWidget());
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  policy.setHorizontalStretch(0);
  policy.setVerticalStretch(0);
  widget->setSizePolicy(policy);
  row_->addWidget(widget);
  widget->installEventFilter(this);
  // setParent hides a widget, so it has to be shown again.
  widget->show();
}

void QtClientMainWindow::SetTitleArea(int captionHeight, int buttonsWidth, int buttonsHeight) {
  captionHeight_ = captionHeight;
  buttonsWidth_ = buttonsWidth;
  buttonsHeight_ = buttonsHeight;
}

// winId() creates the native window if there is none yet.
WId QtClientMainWindow::BrowserWindowHandle() { return winId(); }

void QtClientMainWindow::OnCloseButton() {
  if (host_->GetDisplayCloseToTrayMessage()) {
    host_->ShowTrayMessage(QString::fromUtf8(Localization::GetString("rvn.notifications.stillRunning")));
    // Cleared and saved at once, so the notice does not come up at the next close.
    host_->SetDisplayCloseToTrayMessage(false);
    host_->SaveSettings();
  }
  hide();
}

bool QtClientMainWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate: host_->NotifyClientVisibility("active"); break;
    case QEvent::WindowDeactivate: host_->NotifyClientVisibility("background"); break;
    case QEvent::Hide: host_->NotifyClientVisibility("minimized"); break;
    default: break;
  }
  return QtClientCommonWindow::event(event);
}

// The minimum is lowered before FitToScreen, because resize() never goes below the minimum size.
void QtClientMainWindow::showEvent(QShowEvent* event) {
  if (QScreen* screen = this->screen()) {
    const QSize minimum =
        ShrinkMinimumToScreen(QSize(sMinimumWidth, sMinimumHeight), screen->availableGeometry());
    if (minimum.width() != sMinimumWidth) {
      sMinimumWidth = minimum.width();
      setMinimumWidth(sMinimumWidth);
    }
    if (minimum.height() != sMinimumHeight) {
      sMinimumHeight = minimum.height();
      setMinimumHeight(sMinimumHeight);
    }
  }
  FitToScreen(this, false);
  QtClientCommonWindow::showEvent(event);
}

void QtClientMainWindow::closeEvent(QCloseEvent* event) {
  // An ignored close leaves the window alive. The base handler is not called, so Closed is not
  // emitted.
  event->ignore();
  OnCloseButton();
}
