/*
 * Swaps the icon as the mouse acts: the press, release, enter and leave handlers let QPushButton
 * do its work first and then pass one of three stored paths to Show.
 */
#include "QtClientButton.h"

#include <QIcon>
#include <QResizeEvent>

QtClientButton::QtClientButton(QWidget* parent, const QString& normalImage, const QString& hoverImage,
                               const QString& pressedImage)
    : QPushButton(parent) {
  SetImages(normalImage, hoverImage, pressedImage);
}

// Goes back to the normal image even under the mouse; a new hover image waits for the next enter.
void QtClientButton::SetImages(const QString& normalImage, const QString& hoverImage, const QString& pressedImage) {
  normal_ = normalImage;
  hover_ = hoverImage;
  pressed_ = pressedImage;
  Show(normal_);
}

void QtClientButton::Show(const QString& image) {
  current_ = image;
  setIcon(QIcon(image));
}

void QtClientButton::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  Show(pressed_);
}

void QtClientButton::mouseReleaseEvent(QMouseEvent* event) {
  // clicked is emitted inside this call, so connected slots run before the image changes back.
  QPushButton::mouseReleaseEvent(event);
  Show(normal_);
}

void QtClientButton::enterEvent(QEvent* event) {
  QPushButton::enterEvent(event);
  Show(hover_);
}

void QtClientButton::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  Show(normal_);
}

void QtClientButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  // The image fills the button.
  setIconSize(event->size());
}
