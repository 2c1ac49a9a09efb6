/*
 * Turns the widget's Qt events into calls on the client handler or its main browser, and wakes the
 * widget when a frame has come. The handler is looked up anew for each event, and without one the
 * event is dropped. Frames go the other way: the record calls the function made by QueuedUpdate
 * from any thread, and an event counter carries the wake to the Qt thread, where update() is
 * called.
 */
#include "ViewWidgetInput.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QWheelEvent>

#include "KeyCodes.h"
#include "ViewBuffer.h"

namespace {
uint32_t Modifiers(const QInputEvent* event) { return static_cast<uint32_t>(event->modifiers()); }
}  // namespace

ViewWidgetInput::ViewWidgetInput(QWidget* widget, ViewBuffer* buffer) : buffer_(buffer) {
  // Stored at once, so the view rectangle has a size before the first resize event.
  buffer_->SetWidgetSize(widget->width(), widget->height());
}

ViewWidgetInput::~ViewWidgetInput() { UnregisterRenderTarget(); }

void ViewWidgetInput::UnregisterRenderTarget() {
  if (auto input = Input()) input->ClearRenderTarget(buffer_);
}

void ViewWidgetInput::RegisterRenderTarget() {
  if (auto input = Input()) input->SetRenderTarget(buffer_);
}

void ViewWidgetInput::Click(QMouseEvent* event, bool released, int clickCount) {
  auto input = Input();
  if (!input) return;
  // The middle button goes as a click of neither button, which the handler ignores.
  input->SendMouseClick(event->pos().x(), event->pos().y(), event->button() == Qt::LeftButton,
                        event->button() == Qt::RightButton, released, clickCount, Modifiers(event));
}

void ViewWidgetInput::MousePress(QMouseEvent* event) { Click(event, false, 1); }
void ViewWidgetInput::MouseRelease(QMouseEvent* event) { Click(event, true, 0); }
// Qt reports a double click as press, release, double click, release, so the click counts sent are
// 1, 0, 2, 0.
void ViewWidgetInput::MouseDoubleClick(QMouseEvent* event) { Click(event, false, 2); }

void ViewWidgetInput::MouseMove(QMouseEvent* event) {
  if (auto input = Input()) input->SendMouseMove(event->pos().x(), event->pos().y(), false, Modifiers(event));
}

void ViewWidgetInput::Wheel(QWheelEvent* event) {
  auto input = Input();
  if (!input) return;
  const QPointF at = event->position();
  // Qt's wheel deltas are in eighths of a degree, 120 for a usual notch, and are passed on
  // unscaled.
  input->SendMouseWheel(static_cast<int>(at.x()), static_cast<int>(at.y()), event->angleDelta().x(),
                        event->angleDelta().y(), Modifiers(event));
}

void ViewWidgetInput::KeyPress(QKeyEvent* event) {
  auto input = Input();
  if (!input) return;
  const uint32_t modifiers = Modifiers(event);
  input->SendKeyDown(WindowsKeyCode(event->key()), modifiers);
  const QString text = event->text();
  // Sent after each key down; a key without text, such as an arrow, gives 0. Otherwise it is the
  // first UTF-16 unit of the text, so Shift+A gives 65.
  input->SendKeyChar(text.isEmpty() ? 0 : text.at(0).unicode(), modifiers);
}

void ViewWidgetInput::KeyRelease(QKeyEvent* event) {
  if (auto input = Input()) input->SendKeyUp(WindowsKeyCode(event->key()), Modifiers(event));
}

void ViewWidgetInput::FocusIn() {
  auto input = Input();
  if (!input) return;
  if (auto browser = input->GetMainBrowser()) browser->SendFocusEvent(true);
}

void ViewWidgetInput::FocusOut() {
  auto input = Input();
  if (!input || !input->GetMainBrowser()) return;
  input->SendFocus(false);
}

void ViewWidgetInput::Hidden(bool hidden) {
  auto input = Input();
  if (!input) return;
  if (auto browser = input->GetMainBrowser()) browser->WasHidden(hidden);
}

void ViewWidgetInput::Leave() {
  // A leave event carries no position or modifiers, so a point outside the view and 0 stand for
  // them.
  if (auto input = Input()) input->SendMouseMove(-1, -1, true, 0);
}

void ViewWidgetInput::Resized(int width, int height) {
  // Stored first and even without a handler: the browser asks for the view rectangle after
  // WasResized, and one made later needs the size too.
  buffer_->SetWidgetSize(width, height);
  auto input = Input();
  if (!input) return;
  if (auto browser = input->GetMainBrowser()) browser->WasResized();
}

void PrepareViewWidget(QWidget* widget) {
  // Without tracking, Qt sends moves only while a button is held, and the page would see no
  // hovering.
  widget->setMouseTracking(true);
  widget->setFocusPolicy(Qt::ClickFocus);
  // Makes Qt deliver every right click as a mouse event instead of a context menu request.
  widget->setContextMenuPolicy(Qt::PreventContextMenu);
}

namespace {

// Wakes the widget's thread through an event counter: any number of frames
// between two paints cost one repaint, and nothing but the counter crosses
// the threads (the frames themselves are under the record's mutex).
class RepaintWake : public QSocketNotifier {
 public:
  RepaintWake(int fd, QWidget* widget) : QSocketNotifier(fd, QSocketNotifier::Read, widget), fd_(fd), widget_(widget) {}
  ~RepaintWake() override { close(fd_); }
  // Any thread.
  void Wake() {
    // An eventfd takes exactly eight bytes and adds them to its counter. The descriptor is
    // non-blocking, so the browser's thread, which holds the record's mutex here, never waits.
    const uint64_t one = 1;
    ssize_t written = write(fd_, &one, sizeof(one));
    (void)written;  // a full counter already wakes the widget
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != QEvent::SockAct) return QSocketNotifier::event(event);
    uint64_t count = 0;
    // One read returns the whole count and resets it, and the next fails and ends the loop: three
    // frames make one read and one update. Undrained, the descriptor would stay readable and wake
    // the thread again and again. Draining comes before update(), so a later frame raises a new
    // wake.
    while (read(fd_, &count, sizeof(count)) == sizeof(count)) {
    }
    widget_->update();
    return true;
  }

 private:
  int fd_;
  QWidget* widget_;
};

}  // namespace

std::function<void()> QueuedUpdate(QWidget* widget) {
  // Close-on-exec keeps the descriptor out of child processes.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without a counter, each frame queues its own update call on the widget's thread.
  if (fd < 0) return [widget] { QMetaObject::invokeMethod(widget, "update", Qt::QueuedConnection); };
  auto* wake = new RepaintWake(fd, widget);  // a child of the widget, gone with it
  // Holds a bare pointer, so it must not be called once the widget is gone.
  return [wake] { wake->Wake(); };
}
