#pragma once
// An image button of the launcher's own title rows: a normal, a hover and a
// pressed image, shown as the mouse comes, presses, releases and goes.

#include <QPushButton>
#include <QString>

class QtClientButton : public QPushButton {
  Q_OBJECT

 public:
  QtClientButton(QWidget* parent, const QString& normalImage, const QString& hoverImage,
                 const QString& pressedImage);

  void SetImages(const QString& normalImage, const QString& hoverImage, const QString& pressedImage);
  // The path of the image shown now.
  const QString& CurrentImage() const { return current_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Show(const QString& image);

  QString normal_;
  QString hover_;
  QString pressed_;
  QString current_;
};
