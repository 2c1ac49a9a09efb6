#pragma once
// The default view widget: the browser's frames uploaded into OpenGL
// textures and drawn as three textured quads (page, pop-up, drag image). The
// widget takes each new frame buffer over as its own copy, into which later
// frames of the same size are written, so a frame is copied once.

#include <QMatrix4x4>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QOpenGLWidget>
#include <memory>

#include "ViewBuffer.h"
#include "ViewWidgetInput.h"

class QtCefOpenGLWidget : public QOpenGLWidget, protected QOpenGLFunctions {
 public:
  explicit QtCefOpenGLWidget(QWidget* parent = nullptr, ViewInputSource input = {});
  ~QtCefOpenGLWidget() override;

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
    QOpenGLWidget::showEvent(event);
    input_.Hidden(false);
  }
  void hideEvent(QHideEvent* event) override {
    QOpenGLWidget::hideEvent(event);
    input_.Hidden(true);
  }
  void leaveEvent(QEvent*) override { input_.Leave(); }
  bool focusNextPrevChild(bool) override { return false; }

  void initializeGL() override;
  void resizeGL(int width, int height) override { input_.Resized(width, height); }
  void paintGL() override;

 private:
  struct Layer {
    std::unique_ptr<QOpenGLTexture> texture;
    PixelBuffer copy;
    int width = 0;  // of the copy
    int height = 0;
  };
  // With the record's mutex held: takes a new buffer over and uploads the copy.
  bool Refresh(Layer& layer, ViewBuffer::EElement element, int width, int height);
  void Draw(Layer& layer, const QMatrix4x4& matrix);
  void CleanUp();

  ViewBuffer buffer_;
  QOpenGLBuffer vertices_{QOpenGLBuffer::VertexBuffer};
  std::unique_ptr<QOpenGLShaderProgram> program_;
  Layer view_, popup_, drag_;
  QMatrix4x4 projection_, popupMatrix_, dragMatrix_;
  ViewWidgetInput input_;
};
