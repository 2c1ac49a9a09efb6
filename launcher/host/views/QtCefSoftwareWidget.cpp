/*
 * Paints the browser's frames with QPainter straight from the shared record. It never adopts a
 * buffer, so the frames stay in the record and are read under its mutex.
 */
#include "QtCefSoftwareWidget.h"

#include <QImage>
#include <QPainter>
#include <QResizeEvent>

namespace {

// Qt's 32-bit ARGB in memory is B, G, R, A: the browser's BGRA as it stands.
void DrawPixels(QPainter& painter, const uint8_t* pixels, int left, int top, int width, int height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  // The QImage only wraps the pixels without copying them, so the caller must hold the record's
  // mutex until the drawing is done.
  const QImage image(pixels, width, height, width * 4, QImage::Format_ARGB32);
  painter.drawImage(left, top, image);
}

}  // namespace

QtCefSoftwareWidget::QtCefSoftwareWidget(QWidget* parent, ViewInputSource input)
    : QWidget(parent), buffer_(QueuedUpdate(this)), input_(this, &buffer_) {
  input_.SetSource(std::move(input));
  PrepareViewWidget(this);
}

QtCefSoftwareWidget::~QtCefSoftwareWidget() { input_.UnregisterRenderTarget(); }

void QtCefSoftwareWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  std::lock_guard<std::mutex> lock(buffer_.Mutex());
  // The page is drawn unscaled from the top left corner, so after a resize the old frame keeps its
  // size until a new one comes.
  DrawPixels(painter, buffer_.Pixels(ViewBuffer::EElement::View), 0, 0, buffer_.ViewWidth(), buffer_.ViewHeight());
  if (buffer_.PopupVisible()) {
    const ViewRect& rect = buffer_.PopupRect();
    DrawPixels(painter, buffer_.Pixels(ViewBuffer::EElement::Popup), rect.left, rect.top, rect.Width(), rect.Height());
  }
  if (buffer_.DragVisible()) {
    const ViewRect& rect = buffer_.DragRect();
    DrawPixels(painter, buffer_.Pixels(ViewBuffer::EElement::Drag), rect.left, rect.top, rect.Width(), rect.Height());
  }
}

void QtCefSoftwareWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Passed on after the base class has handled the event.
  input_.Resized(event->size().width(), event->size().height());
}
