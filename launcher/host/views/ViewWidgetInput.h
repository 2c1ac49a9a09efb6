#pragma once
// The input and focus handling that both view widgets share: each Qt event
// becomes one call of the client handler, found anew for every event, so a
// widget outliving the handler forwards nothing.

#include <QWidget>

#include "ViewInput.h"

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

class ViewWidgetInput {
 public:
  ViewWidgetInput(QWidget* widget, ViewBuffer* buffer);
  // Clears the render-target registration of the buffer.
  ~ViewWidgetInput();

  void SetSource(ViewInputSource source) { source_ = std::move(source); }
  // Registers the widget's frame record as the client handler's render
  // target, and clears that registration again.
  void RegisterRenderTarget();
  void UnregisterRenderTarget();

  void MousePress(QMouseEvent* event);
  void MouseRelease(QMouseEvent* event);
  void MouseDoubleClick(QMouseEvent* event);
  void MouseMove(QMouseEvent* event);
  void Wheel(QWheelEvent* event);
  void KeyPress(QKeyEvent* event);
  void KeyRelease(QKeyEvent* event);
  void FocusIn();
  void FocusOut();
  // The widget was hidden or shown, its window minimised or restored too.
  void Hidden(bool hidden);
  void Leave();
  void Resized(int width, int height);

 private:
  std::shared_ptr<ViewInput> Input() const { return source_ ? source_() : nullptr; }
  void Click(QMouseEvent* event, bool released, int clickCount);

  ViewInputSource source_;
  ViewBuffer* buffer_;
};

// A repaint request that any thread may make while the widget lives: the
// widget's own thread repaints it.
std::function<void()> QueuedUpdate(QWidget* widget);

// The widgets' common set-up: tracking moves without a button, focus by
// click only, no context menu.
void PrepareViewWidget(QWidget* widget);
