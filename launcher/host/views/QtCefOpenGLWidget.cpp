/*
 * Draws the browser's frames with OpenGL. paintGL holds the frame record's mutex while Refresh
 * takes over new buffers and uploads the layers to be shown, then lets go of it and draws the
 * page, the pop-up and the drag image in that order. The three share one quad and one shader
 * program and differ in texture and matrix. The browser's thread writes later frames into the
 * widget's copies through the record's pointers, so a copy may be freed only once the record no
 * longer points to it.
 */
#include "QtCefOpenGLWidget.h"

#include <QOpenGLContext>
#include <QOpenGLPixelTransferOptions>

namespace {

const char* const kVertexShader =
    "attribute highp vec3 vertex;\n"
    "attribute mediump vec2 texCoord;\n"
    "uniform highp mat4 matrix;\n"
    "varying mediump vec2 texc;\n"
    "void main(void)\n"
    "{\n"
    "    gl_Position = matrix * vec4(vertex, 1);\n"
    "    texc = texCoord;\n"
    "}\n";

// The BGRA bytes are uploaded as RGBA; the shader swaps them back.
const char* const kFragmentShader =
    "uniform sampler2D texture;\n"
    "varying mediump vec2 texc;\n"
    "void main(void)\n"
    "{\n"
    "    gl_FragColor = texture2D(texture, texc.st).bgra;\n"
    "}\n";

// (s, t, x, y, z) of the unit square, with the first pixel row at the top.
const float kVertices[] = {
    0, 1, 0, 0, 0,  //
    1, 1, 1, 0, 0,  //
    0, 0, 0, 1, 0,  //
    1, 0, 1, 1, 0,  //
};

// Needs a current context, since create() makes the GL object at once.
std::unique_ptr<QOpenGLTexture> NewTexture() {
  auto texture = std::make_unique<QOpenGLTexture>(QOpenGLTexture::Target2D);
  texture->create();
  texture->setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);
  return texture;
}

}  // namespace

// buffer_ must be built before input_, whose constructor already stores the widget's size in it;
// the order of the fields in the class decides this.
QtCefOpenGLWidget::QtCefOpenGLWidget(QWidget* parent, ViewInputSource input)
    : QOpenGLWidget(parent), buffer_(QueuedUpdate(this)), input_(this, &buffer_) {
  input_.SetSource(std::move(input));
  PrepareViewWidget(this);
}

// The handler drops the record first, so that no new paint is sent to it; only then are the copies
// and the GL objects released.
QtCefOpenGLWidget::~QtCefOpenGLWidget() {
  input_.UnregisterRenderTarget();
  {
    std::lock_guard<std::mutex> lock(buffer_.Mutex());
    for (auto [layer, element] : {std::pair{&view_, ViewBuffer::EElement::View},
                                  {&popup_, ViewBuffer::EElement::Popup},
                                  {&drag_, ViewBuffer::EElement::Drag}}) {
      // Forgotten before it is freed, and under the mutex: a paint writes through the adopted
      // pointer while holding the same lock.
      buffer_.Forget(element);
      layer->copy.reset();
    }
  }
  CleanUp();
  // The base class destroys the context after this object is gone.
  if (context() != nullptr)
    disconnect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &QtCefOpenGLWidget::CleanUp);
}

// Runs from the destructor and again whenever the context is about to go, so each step must bear
// repeating. GL objects can be freed only with their context current. The pixel copies stay, and a
// later initializeGL followed by a paint uploads them again.
void QtCefOpenGLWidget::CleanUp() {
  if (context() == nullptr) return;
  makeCurrent();
  view_.texture.reset();
  popup_.texture.reset();
  drag_.texture.reset();
  vertices_.destroy();
  program_.reset();
  doneCurrent();
}

void QtCefOpenGLWidget::initializeGL() {
  // Qt calls initializeGL again when the widget gets a new context, so the connection is made per
  // context; UniqueConnection keeps it single if the context is the same.
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &QtCefOpenGLWidget::CleanUp, Qt::UniqueConnection);
  initializeOpenGLFunctions();
#ifdef GL_POLYGON_SMOOTH_HINT
  if (!context()->isOpenGLES()) glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
#endif
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  view_.texture = NewTexture();
  popup_.texture = NewTexture();
  drag_.texture = NewTexture();

  program_ = std::make_unique<QOpenGLShaderProgram>();
  program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader);
  program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
  // Locations take effect at link time, so they are bound before link(); paintGL relies on 0 for
  // the position and 1 for the texture coordinates.
  program_->bindAttributeLocation("vertex", 0);
  program_->bindAttributeLocation("texCoord", 1);
  program_->link();
  program_->bind();

  vertices_.create();
  vertices_.setUsagePattern(QOpenGLBuffer::StaticDraw);
  vertices_.bind();
  vertices_.allocate(kVertices, sizeof(kVertices));

  // Maps the unit square to clip space: x becomes 2x - 1, so 0, 0.5 and 1 go to -1, 0 and 1.
  projection_.setToIdentity();
  projection_.translate(-1, -1);
  projection_.scale(2, 2);
}

bool QtCefOpenGLWidget::Refresh(Layer& layer, ViewBuffer::EElement element, int width, int height) {
  // A buffer the record made anew (a new size, a pop-up shown again, a new
  // drag image) is taken over even when its size is the old one, or the
  // frames written into it would never be drawn.
  if (buffer_.HasPending(element) || !layer.copy) {
    // Null when nothing is pending; the layer then keeps the copy and size it had.
    PixelBuffer adopted = buffer_.Adopt(element);
    if (adopted) {
      // The old copy is freed here. Adopt has already pointed the record at the new buffer, so no
      // frame can be written into the freed one.
      layer.copy = std::move(adopted);
      layer.width = width;
      layer.height = height;
    }
  }
  if (!layer.copy || layer.width <= 0 || layer.height <= 0 || !layer.texture) return false;
  QOpenGLTexture& texture = *layer.texture;
  // A QOpenGLTexture cannot change size once its storage is allocated, so a new size means a new
  // GL texture, whose filters must be set again.
  if (!texture.isStorageAllocated() || texture.width() != layer.width || texture.height() != layer.height) {
    texture.destroy();
    texture.create();
    texture.setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);
    texture.setSize(layer.width, layer.height);
    texture.setFormat(QOpenGLTexture::RGBA8_UNorm);
    texture.setMipLevels(1);
    texture.allocateStorage(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8);
  }
  QOpenGLPixelTransferOptions options;
  options.setAlignment(1);
  // Uploads the whole copy at every paint, as later frames change its bytes without any sign to
  // the widget. The caller's lock keeps the browser's thread from writing meanwhile.
  texture.setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, static_cast<const void*>(layer.copy.get()), &options);
  return true;
}

void QtCefOpenGLWidget::paintGL() {
  bool drawPopup = false;
  bool drawDrag = false;
  {
    std::lock_guard<std::mutex> lock(buffer_.Mutex());
    // Until the first page frame has come there is nothing to draw.
    if (!view_.copy && buffer_.Pixels(ViewBuffer::EElement::View) == nullptr) return;
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    const int viewWidth = buffer_.ViewWidth();
    const int viewHeight = buffer_.ViewHeight();
    Refresh(view_, ViewBuffer::EElement::View, viewWidth, viewHeight);

    // A placement within the view: the unit square moved to the rectangle.
    auto placement = [&](const ViewRect& rect) {
      QMatrix4x4 matrix = projection_;
      if (viewWidth <= 0 || viewHeight <= 0) return matrix;
      // GL's y axis points up while the rectangle counts from the top, so the quad starts at the
      // rectangle's lower edge. In a 200x100 view, a 100x40 rectangle at (50, 20) is moved to
      // (0.25, 0.4) and scaled by (0.5, 0.4).
      matrix.translate(static_cast<float>(rect.left) / viewWidth,
                       1.0f - static_cast<float>(rect.top + rect.Height()) / viewHeight);
      matrix.scale(static_cast<float>(rect.Width()) / viewWidth, static_cast<float>(rect.Height()) / viewHeight);
      return matrix;
    };
    struct Overlay {
      Layer& layer;
      ViewBuffer::EElement element;
      bool visible;
      const ViewRect& rect;
      QMatrix4x4& matrix;
      bool& draw;
    };
    Overlay overlays[] = {
        {popup_, ViewBuffer::EElement::Popup, buffer_.PopupVisible(), buffer_.PopupRect(), popupMatrix_, drawPopup},
        {drag_, ViewBuffer::EElement::Drag, buffer_.DragVisible(), buffer_.DragRect(), dragMatrix_, drawDrag},
    };
    for (Overlay& overlay : overlays) {
      if (overlay.visible && buffer_.Pixels(overlay.element) != nullptr) {
        overlay.draw = Refresh(overlay.layer, overlay.element, overlay.rect.Width(), overlay.rect.Height());
        overlay.matrix = placement(overlay.rect);
      } else {
        // Hidden, or shown without a frame yet: the stale copy goes, so an old pop-up cannot flash
        // up. Forget leaves a pending buffer alone, so a drag image set before it is shown
        // survives.
        buffer_.Forget(overlay.element);
        overlay.layer.copy.reset();
      }
    }
  }
  // From here on only textures and the widget's own fields are used, so the mutex is no longer
  // needed.
  if (!program_ || !view_.copy) return;

  vertices_.bind();
  program_->bind();
  program_->enableAttributeArray(0);
  program_->enableAttributeArray(1);
  // Each vertex is five floats, 20 bytes apart: s and t at byte 0, then x, y and z at byte 8.
  program_->setAttributeBuffer(0, GL_FLOAT, 2 * sizeof(float), 3, 5 * sizeof(float));
  program_->setAttributeBuffer(1, GL_FLOAT, 0, 2, 5 * sizeof(float));
  program_->setUniformValue("texture", 0);
  Draw(view_, projection_);
  if (drawPopup) Draw(popup_, popupMatrix_);
  if (drawDrag) Draw(drag_, dragMatrix_);
}

void QtCefOpenGLWidget::Draw(Layer& layer, const QMatrix4x4& matrix) {
  if (!layer.copy || !layer.texture || layer.width <= 0 || layer.height <= 0) return;
  program_->setUniformValue("matrix", matrix);
  glActiveTexture(GL_TEXTURE0);
  layer.texture->bind();
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}
