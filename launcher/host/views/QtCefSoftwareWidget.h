/*
 * Joins Qt's events to the browser: input, focus, visibility and size go to ViewWidgetInput, while
 * painting reads the frames from ViewBuffer. The mouse, wheel and key handlers do not call
 * QWidget's own, so the events stay accepted and do not travel on to the parent widget.
 */
#pragma once
// The view widget of software rendering: the browser's frames drawn with
// QPainter (the "-usesoftwarerendering" switch).

#include <QWidget>

#include "ViewBuffer.h"
#include "ViewWidgetInput.h"

class QtCefSoftwareWidget : public QWidget {
 public:
  explicit QtCefSoftwareWidget(QWidget* parent = nullptr, ViewInputSource input = {});
  ~QtCefSoftwareWidget() override;

  // The record lives inside the widget, so whoever paints into it must stop before the widget is
  // destroyed.
  ViewBuffer& Buffer() { return buffer_; }
  ViewWidgetInput& Input() { return input_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override { input_.MousePress(event); }
  void mouseReleaseEvent(QMouseEvent* event) override { input_.MouseRelease(event); }
  void mouseDoubleClickEvent(QMouseEvent* event) override { input_.MouseDoubleClick(event); }
  void mouseMoveEvent(QMouseEvent* event) override { input_.MouseMove(event); }
  void wheelEvent(QWheelEvent* event) override { input_.Wheel(event); }
  void keyPressEvent(QKeyEvent* event) override { input_.KeyPress(event); }
  void keyReleaseEvent(QKeyEvent* event) override { input_.KeyRelease(event); }
  void focusInEvent(QFocusEvent*) override { input_.FocusIn(); }
  void focusOutEvent(QFocusEvent*) override { input_.FocusOut(); }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    input_.Hidden(false);
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    input_.Hidden(true);
  }
  void leaveEvent(QEvent*) override { input_.Leave(); }
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Tab stays in the page.
  bool focusNextPrevChild(bool) override { return false; }

 private:
  // Declared before input_, which keeps a pointer to it: built first and destroyed last.
  ViewBuffer buffer_;
  ViewWidgetInput input_;
};
