/*
 * Checks the path of a browser frame from ViewBuffer::Paint to the pixels a widget draws, and the
 * path of a Qt event from a widget to the client handler. Frame builds BGRA pixels and PaintWhole
 * hands them to a buffer; the result is read back with PixelAt or from a grabbed image. Input
 * tests replace the handler and its browser with recorders that write each noted call as a short
 * string, so a whole sequence is compared at once. Raw buffer state is read with the buffer's
 * mutex held, and the lock has to end before the next call that takes it. The OpenGL tests run
 * only where a context can be created.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QOpenGLContext>
#include <QTest>
#include <QVBoxLayout>
#include <QShowEvent>
#include <QWheelEvent>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "host/views/KeyCodes.h"
#include "host/views/QtCefOpenGLWidget.h"
#include "host/views/QtCefSoftwareWidget.h"
#include "host/views/ViewBuffer.h"

using compat::browser::EPaintElement;
using compat::browser::Rect;

namespace {

// A frame of one colour, BGRA.
std::vector<uint8_t> Frame(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
  // The cast comes first so that the multiplication is done in size_t, not int. Four bytes go to
  // each pixel: a 4 by 3 frame has 48 bytes.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = a;
  }
  return pixels;
}

// Marks the full frame as dirty with one rectangle. Tests of partial updates call Paint themselves
// with smaller rectangles.
void PaintWhole(ViewBuffer& buffer, EPaintElement element, const std::vector<uint8_t>& pixels, int width, int height) {
  buffer.Paint(element, {Rect{0, 0, width, height}}, pixels.data(), width, height);
}

// Takes the buffer's mutex itself, so a caller must not hold it already: std::mutex is not
// recursive. The width has to be that of the stored frame, since it serves as the row length, and
// the element must have pixels.
uint32_t PixelAt(const ViewBuffer& buffer, ViewBuffer::EElement element, int width, int x, int y) {
  std::lock_guard<std::mutex> lock(buffer.Mutex());
  // Rows follow each other without padding: in a frame 4 wide, pixel (1, 1) starts at byte (1 * 4
  // + 1) * 4 = 20.
  const uint8_t* p = buffer.Pixels(element) + (static_cast<size_t>(y) * width + x) * 4;
  // Blue lands in the lowest byte and alpha in the highest, so red, stored as 0, 0, 255, 255,
  // reads as 0xFFFF0000. Alpha is widened to unsigned before the shift because 255 << 24 does not
  // fit in a signed int.
  return static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Columns are checked as well as rows: the pixels left and right of the dirty rectangle, in the
// same row, must keep their old colour.
TEST(ViewBufferTest, PaintCopiesOnlyDirtyRowsAndFollowsTheSize) {
  int repaints = 0;
  ViewBuffer buffer([&] { ++repaints; });
  const auto red = Frame(4, 3, 0, 0, 255);
  const auto blue = Frame(4, 3, 255, 0, 0);
  PaintWhole(buffer, EPaintElement::View, red, 4, 3);
  // The rectangle is x, y, width, height, so it covers pixels 1 and 2 of row 1. The pointer still
  // refers to the start of the full 4 by 3 frame, not to a cropped piece.
  buffer.Paint(EPaintElement::View, {Rect{1, 1, 2, 1}}, blue.data(), 4, 3);
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 4, 0, 1), 0xFFFF0000u);  // untouched: red
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 4, 1, 1), 0xFF0000FFu);
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 4, 2, 1), 0xFF0000FFu);
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 4, 3, 1), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 4, 1, 2), 0xFFFF0000u);
  // Rectangles reaching outside the frame are clipped to it.
  buffer.Paint(EPaintElement::View, {Rect{-5, 2, 100, 100}, Rect{3, -1, 1000000, 1}}, blue.data(), 4, 3);
  // The first rectangle spans x from -5 up to 95 and starts at row 2, so clipping leaves the whole
  // of row 2. The second covers row -1 alone and must come out empty.
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 4, 0, 2), 0xFF0000FFu);
  // Three calls of Paint give three repaints: the last one had two rectangles and still asks once.
  EXPECT_EQ(repaints, 3);

  // A new size replaces the buffer: nothing of the old frame is kept.
  const auto wide = Frame(6, 2, 0, 255, 0);
  // The source is green throughout but only one pixel is declared dirty, which lets the checks
  // below tell copied pixels from fresh ones.
  buffer.Paint(EPaintElement::View, {Rect{0, 0, 1, 1}}, wide.data(), 6, 2);
  {
    // The block ends the lock before PixelAt locks the same mutex.
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    EXPECT_EQ(buffer.ViewWidth(), 6);
    EXPECT_EQ(buffer.ViewHeight(), 2);
  }
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 6, 0, 0), 0xFF00FF00u);
  // A pixel outside the dirty rectangle is zero, alpha included: neither the old frame nor the
  // undeclared part of the new one shows up in it.
  EXPECT_EQ(PixelAt(buffer, ViewBuffer::EElement::View, 6, 5, 1), 0u);
  // A frame of no size allocates nothing to copy into and does not fail.
  buffer.Paint(EPaintElement::View, {Rect{0, 0, 4, 4}}, nullptr, 0, 0);
}

// The popup and the drag image share two habits checked here: their rectangles name the last pixel
// inside, and hiding them drops their pixels.
TEST(ViewBufferTest, PopupAndDragImage) {
  int repaints = 0;
  ViewBuffer buffer([&] { ++repaints; });
  const auto list = Frame(3, 2, 10, 20, 30);
  // Hidden: the frame is ignored, without a repaint.
  PaintWhole(buffer, EPaintElement::Popup, list, 3, 2);
  EXPECT_EQ(repaints, 0);
  {
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    EXPECT_EQ(buffer.Pixels(ViewBuffer::EElement::Popup), nullptr);
  }
  buffer.ShowPopup(true);
  buffer.SetPopupPosition(7, 9);
  PaintWhole(buffer, EPaintElement::Popup, list, 3, 2);
  {
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    // The last two numbers are the inclusive right and bottom edges: 7 + 3 - 1 = 9 and 9 + 2 - 1 =
    // 10 for a list of 3 by 2.
    EXPECT_EQ(buffer.PopupRect(), (ViewRect{7, 9, 9, 10}));
    EXPECT_NE(buffer.Pixels(ViewBuffer::EElement::Popup), nullptr);
  }
  buffer.SetPopupPosition(1, 2);
  buffer.ShowPopup(false);
  {
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    // Position and size outlive the pixels. The move to (1, 2) keeps the 3 by 2 size, giving the
    // edges 1 + 3 - 1 = 3 and 2 + 2 - 1 = 3, even though the popup is hidden by now.
    EXPECT_EQ(buffer.PopupRect(), (ViewRect{1, 2, 3, 3}));
    EXPECT_EQ(buffer.Pixels(ViewBuffer::EElement::Popup), nullptr);
  }

  // The trailing parentheses zero the 16 bytes. Ownership goes to the buffer with the move in the
  // next call.
  PixelBuffer image(new uint8_t[2 * 2 * 4]());
  buffer.SetDragImage(std::move(image), 5, 6, 2, 2);
  buffer.ShowDragImage(true);
  buffer.MoveDragImage(20, 30);
  {
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    // The later move replaces the position (5, 6) given with the image; the size of 2 by 2 stays,
    // so the edges are 21 and 31.
    EXPECT_EQ(buffer.DragRect(), (ViewRect{20, 30, 21, 31}));
    EXPECT_TRUE(buffer.DragVisible());
  }
  buffer.ShowDragImage(false);
  std::lock_guard<std::mutex> lock(buffer.Mutex());
  EXPECT_EQ(buffer.Pixels(ViewBuffer::EElement::Drag), nullptr);
}

// After the widget took a buffer over, frames of the same size go into its
// copy; a new buffer is pending again until the widget takes it.
TEST(ViewBufferTest, AdoptedBuffersReceiveLaterFrames) {
  // Built without a repaint callback, so painting also has to work when nobody listens.
  ViewBuffer buffer;
  PaintWhole(buffer, EPaintElement::View, Frame(2, 2, 1, 1, 1), 2, 2);
  PixelBuffer copy;
  {
    std::lock_guard<std::mutex> lock(buffer.Mutex());
    // Adopt hands the memory to the caller while the buffer goes on writing to it through a plain
    // pointer. The adopted copy must therefore stay alive as long as frames of that size may
    // arrive.
    copy = buffer.Adopt(ViewBuffer::EElement::View);
    EXPECT_FALSE(buffer.HasPending(ViewBuffer::EElement::View));
    EXPECT_EQ(buffer.Pixels(ViewBuffer::EElement::View), copy.get());
  }
  PaintWhole(buffer, EPaintElement::View, Frame(2, 2, 9, 9, 9), 2, 2);
  // The second frame has the same size, so it was written straight into the adopted memory without
  // another Adopt.
  EXPECT_EQ(copy[0], 9);
  PaintWhole(buffer, EPaintElement::View, Frame(3, 2, 5, 5, 5), 3, 2);
  std::lock_guard<std::mutex> lock(buffer.Mutex());
  EXPECT_TRUE(buffer.HasPending(ViewBuffer::EElement::View));
  // The 3 by 2 frame went to a new pending buffer: the adopted one still holds 9, not 5.
  EXPECT_EQ(copy[0], 9);
}

// Letters and digits map to their own character codes, and both Enter keys share 13. A shifted
// symbol maps to the key that types it, so the exclamation mark gives '1', and an unknown key
// gives 0.
TEST(KeyCodesTest, QtKeysToWindowsCodes) {
  const struct {
    int qt;
    int windows;
  } kCases[] = {{Qt::Key_A, 'A'},       {Qt::Key_Z, 'Z'},     {Qt::Key_5, '5'},     {Qt::Key_Left, 37},
                {Qt::Key_Down, 40},     {Qt::Key_Return, 13}, {Qt::Key_Enter, 13},  {Qt::Key_Tab, 9},
                {Qt::Key_Escape, 27},   {Qt::Key_F1, 112},    {Qt::Key_F12, 123},   {Qt::Key_Delete, 46},
                {Qt::Key_Backspace, 8}, {Qt::Key_Space, 32},  {Qt::Key_Comma, 188}, {Qt::Key_Exclam, '1'},
                {Qt::Key_unknown, 0}};
  // The Qt key is added to the failure text, as the two compared codes alone would not tell which
  // row failed.
  for (const auto& c : kCases) EXPECT_EQ(WindowsKeyCode(c.qt), c.windows) << c.qt;
}

// Notes only resizing, visibility and focus, the calls that the widgets are expected to make on
// the browser directly. Mouse and key events sent here would leave no trace; those are expected at
// RecordingInput.
class RecordingBrowser : public compat::browser::Browser {
 public:
  int GetIdentifier() const override { return 1; }
  bool IsPopup() const override { return false; }
  std::string GetMainFrameUrl() const override { return "file:///index.html"; }
  void ExecuteJavaScript(const std::string&) override {}
  bool SendProcessMessage(compat::browser::ProcessMessagePtr) override { return false; }
  void LoadUrl(const std::string&) override {}
  void CloseBrowser(bool) override {}
  void WasResized() override { calls.push_back("resized"); }
  void WasHidden(bool hidden) override { calls.push_back(hidden ? "hidden" : "shown"); }
  void SendMouseClickEvent(const compat::browser::MouseEvent&, compat::browser::EMouseButton, bool, int) override {}
  void SendMouseMoveEvent(const compat::browser::MouseEvent&, bool) override {}
  void SendMouseWheelEvent(const compat::browser::MouseEvent&, int, int) override {}
  void SendKeyEvent(const compat::browser::KeyEvent&) override {}
  // The word "host" keeps this route apart from RecordingInput::SendFocus, which records plain
  // "focus" or "blur".
  void SendFocusEvent(bool focus) override { calls.push_back(focus ? "host focus" : "host blur"); }
  void SendCaptureLostEvent() override {}
  void DragTargetDragEnter(const compat::browser::DragData&, const compat::browser::MouseEvent&, uint32_t) override {}
  void DragTargetDragOver(const compat::browser::MouseEvent&, uint32_t) override {}
  void DragTargetDragLeave() override {}
  void DragTargetDrop(const compat::browser::MouseEvent&) override {}
  void DragSourceEndedAt(int, int, uint32_t) override {}
  void DragSourceSystemDragEnded() override {}
  std::vector<std::string> calls;
};

// Stands in for the client handler. A press of the left button at (10, 20) with Shift becomes
// "click 10,20 L down 1 m1"; a middle button shows neither L nor R.
class RecordingInput : public ViewInput {
 public:
  void SendMouseClick(int x, int y, bool left, bool right, bool released, int count, uint32_t m) override {
    Add("click " + Xy(x, y) + (left ? " L" : "") + (right ? " R" : "") + (released ? " up" : " down") + " " +
        std::to_string(count) + M(m));
  }
  void SendMouseMove(int x, int y, bool leaves, uint32_t m) override {
    Add("move " + Xy(x, y) + (leaves ? " leave" : "") + M(m));
  }
  void SendMouseWheel(int x, int y, int dx, int dy, uint32_t m) override {
    Add("wheel " + Xy(x, y) + " " + std::to_string(dx) + "," + std::to_string(dy) + M(m));
  }
  void SendKeyDown(int code, uint32_t m) override { Add("down " + std::to_string(code) + M(m)); }
  void SendKeyChar(int code, uint32_t m) override { Add("char " + std::to_string(code) + M(m)); }
  void SendKeyUp(int code, uint32_t m) override { Add("up " + std::to_string(code) + M(m)); }
  void SendFocus(bool focused) override { Add(focused ? "focus" : "blur"); }
  compat::browser::BrowserPtr GetMainBrowser() const override { return browser; }
  void SetRenderTarget(ViewBuffer* view) override { target = view; }
  // Clears the target only when it is the given one, so a widget that ends cannot remove the
  // registration of another.
  void ClearRenderTarget(ViewBuffer* view) override {
    if (target == view) target = nullptr;
  }

  void Add(const std::string& call) { calls.push_back(call); }
  static std::string Xy(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  // Shifts Qt's modifier bits down to small numbers: Shift, 0x02000000, becomes 1 and Control,
  // 0x04000000, becomes 2. No modifier adds no suffix.
  static std::string M(uint32_t m) { return m ? " m" + std::to_string(m >> 25) : ""; }

  std::vector<std::string> calls;
  std::shared_ptr<RecordingBrowser> browser;
  ViewBuffer* target = nullptr;
};

// An empty fixture, needed so that one test body can be instantiated for both widget classes.
template <typename Widget>
class ViewWidgetInputTest : public ::testing::Test {};
using WidgetTypes = ::testing::Types<QtCefSoftwareWidget, QtCefOpenGLWidget>;
TYPED_TEST_SUITE(ViewWidgetInputTest, WidgetTypes);

// Both widgets turn the same Qt events into the same calls.
TYPED_TEST(ViewWidgetInputTest, EventsBecomeHandlerCalls) {
  // Declared outside the inner block so that it outlives the widget, whose destructor must still
  // find it to clear the render target.
  auto input = std::make_shared<RecordingInput>();
  input->browser = std::make_shared<RecordingBrowser>();
  {
    TypeParam widget(nullptr, [input] { return input; });
    widget.resize(200, 100);
    widget.Input().RegisterRenderTarget();
    EXPECT_EQ(input->target, &widget.Buffer());
    EXPECT_TRUE(widget.hasMouseTracking());
    EXPECT_EQ(widget.focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(widget.contextMenuPolicy(), Qt::PreventContextMenu);
    // Drops whatever the set-up may have recorded, since the list below is compared in full and in
    // order.
    input->calls.clear();

    QTest::mousePress(&widget, Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 20));
    QTest::mouseRelease(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(11, 21));
    QTest::mouseDClick(&widget, Qt::RightButton, Qt::NoModifier, QPoint(3, 4));
    QTest::mousePress(&widget, Qt::MiddleButton, Qt::NoModifier, QPoint(5, 5));
    // Built by hand because QTest::mouseMove takes no modifiers.
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 40), Qt::NoButton, Qt::NoButton, Qt::ControlModifier);
    QApplication::sendEvent(&widget, &move);
    // The fractional position tests the conversion to whole pixels: 12.7 and 8.2 must arrive as 12
    // and 8, cut off rather than rounded.
    QWheelEvent wheel(QPointF(12.7, 8.2), QPointF(12.7, 8.2), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &wheel);
    QTest::keyPress(&widget, Qt::Key_Left);
    QTest::keyRelease(&widget, Qt::Key_Left);
    QTest::keyPress(&widget, Qt::Key_A, Qt::NoModifier);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&widget, &leave);

    // A release counts 0 clicks and a double click arrives as one press with count 2. An arrow key
    // has no text, so its character is 0, while A sends key code 65 and then character 97, the
    // small letter. A is not released above, hence no "up 65". Leaving is a move to (-1, -1) with
    // the leave flag.
    const std::vector<std::string> expected = {
        "click 10,20 L down 1 m1",
        "click 11,21 L up 0",
        "click 3,4 R down 2",
        "click 5,5 down 1",
        "move 30,40 m2",
        "wheel 12,8 0,-120",
        "down 37",
        "char 0",
        "up 37",
        "down 65",
        "char 97",
        "move -1,-1 leave",
    };
    EXPECT_EQ(input->calls, expected);

    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(&widget, &in);
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(&widget, &out);
    // The two directions take different routes: gaining focus goes straight to the browser, losing
    // it goes through the handler, so the browser records no "host blur".
    EXPECT_EQ(input->browser->calls, (std::vector<std::string>{"host focus"}));
    EXPECT_EQ(input->calls.back(), "blur");
    // Hidden with its window (minimised, to the tray) and shown again.
    QHideEvent hidden;
    QApplication::sendEvent(&widget, &hidden);
    QShowEvent shown;
    QApplication::sendEvent(&widget, &shown);
    EXPECT_EQ(input->browser->calls, (std::vector<std::string>{"host focus", "hidden", "shown"}));
    // The OpenGL widget hears of its size through resizeGL, which needs a
    // context; its test under a virtual X server covers it.
    if constexpr (std::is_same_v<TypeParam, QtCefSoftwareWidget>) {
      // Qt holds back the resize event of a widget that is not shown yet, so the event is also
      // sent by hand.
      widget.resize(300, 150);
      QResizeEvent resized(QSize(300, 150), QSize(200, 100));
      QApplication::sendEvent(&widget, &resized);
      EXPECT_EQ(input->browser->calls.back(), "resized");
      // This rectangle carries width and height, unlike the inclusive edges that PopupRect and
      // DragRect return.
      EXPECT_EQ(widget.Buffer().GetViewRect(), (Rect{0, 0, 300, 150}));
    }

    // Without a main browser, focus and resize reach nothing.
    input->browser.reset();
    input->calls.clear();
    QApplication::sendEvent(&widget, &in);
    QApplication::sendEvent(&widget, &out);
    // Losing focus is silent too, although its "blur" goes to the handler: without a browser the
    // widget does not make that call.
    EXPECT_TRUE(input->calls.empty());
  }
  // The widget's end clears its registration.
  EXPECT_EQ(input->target, nullptr);

  // Without a handler every event is dropped.
  TypeParam orphan(nullptr, [] { return std::shared_ptr<ViewInput>(); });
  // Nothing is compared here; the events only have to pass through a source that returns null
  // without a crash.
  QTest::mouseClick(&orphan, Qt::LeftButton);
  QTest::keyClick(&orphan, Qt::Key_B);
  QTest::mouseClick(&orphan, Qt::LeftButton);
}

// Tab inside the page goes to the page; the Qt focus stays on the view.
TEST(ViewWidgetFocusTest, TabStaysInThePage) {
  auto input = std::make_shared<RecordingInput>();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* view = new QtCefSoftwareWidget(&window, [input] { return input; });
  layout->addWidget(view);
  layout->addWidget(new QLineEdit(&window));
  window.show();
  // Qt gives keyboard focus only within an active window, so the window has to be on screen and
  // activated before the view can receive it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  view->setFocus();
  QApplication::processEvents();
  // Showing and focusing the window may have recorded calls of their own; only those of the Tab
  // key are compared.
  input->calls.clear();
  QTest::keyClick(view, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view);
  EXPECT_EQ(input->calls, (std::vector<std::string>{"down 9", "char 9", "up 9"}));
}

QColor ColourAt(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Stacks three solid colours and samples points inside and just outside each layer. The widget has
// no input source, so drawing must not depend on one.
TEST(SoftwareWidgetTest, DrawsViewPopupAndDragImage) {
  QtCefSoftwareWidget widget;
  widget.resize(40, 30);
  ViewBuffer& buffer = widget.Buffer();
  PaintWhole(buffer, EPaintElement::View, Frame(40, 30, 0, 0, 255), 40, 30);  // red
  buffer.ShowPopup(true);
  buffer.SetPopupPosition(5, 5);
  PaintWhole(buffer, EPaintElement::Popup, Frame(6, 4, 255, 0, 0), 6, 4);  // blue
  // Left uninitialised because the copy below fills all 36 bytes.
  PixelBuffer drag(new uint8_t[3 * 3 * 4]);
  const auto green = Frame(3, 3, 0, 255, 0);
  std::copy(green.begin(), green.end(), drag.get());
  buffer.SetDragImage(std::move(drag), 30, 20, 3, 3);
  buffer.ShowDragImage(true);

  // Grabbing renders the widget into an image without showing it, so no window or event loop is
  // needed.
  QImage image = widget.grab().toImage();
  EXPECT_EQ(ColourAt(image, 1, 1), QColor(255, 0, 0));
  EXPECT_EQ(ColourAt(image, 5, 5), QColor(0, 0, 255));
  // The 6 by 4 popup at (5, 5) covers x 5 to 10 and y 5 to 8. Point (10, 8) is thus its last pixel
  // and (11, 9) the first one diagonally outside.
  EXPECT_EQ(ColourAt(image, 10, 8), QColor(0, 0, 255));
  EXPECT_EQ(ColourAt(image, 11, 9), QColor(255, 0, 0));
  EXPECT_EQ(ColourAt(image, 31, 21), QColor(0, 255, 0));

  buffer.ShowPopup(false);
  buffer.ShowDragImage(false);
  image = widget.grab().toImage();
  // No new view frame was painted, so the red under both overlays has to come from the view pixels
  // kept since the first one.
  EXPECT_EQ(ColourAt(image, 6, 6), QColor(255, 0, 0));
  EXPECT_EQ(ColourAt(image, 31, 21), QColor(255, 0, 0));
}

// Frames written on another thread while the widget paints.
TEST(SoftwareWidgetTest, FramesFromAnotherThread) {
  // There are no expectations: the test passes when both threads finish without a crash. The
  // widget must outlive the thread, which writes to its buffer.
  QtCefSoftwareWidget widget;
  widget.resize(64, 64);
  std::atomic<bool> done{false};
  std::thread browser([&] {
    for (int i = 0; i < 200; ++i) {
      // Alternates between 32 and 64, so that each frame after the first has a new size and
      // replaces the buffer while the other thread may be drawing from it.
      const int side = 32 + (i % 2) * 32;
      PaintWhole(widget.Buffer(), EPaintElement::View, Frame(side, side, 0, static_cast<uint8_t>(i), 0), side, side);
      // Shows the popup on every third frame and hides it on the others, which changes that state
      // under the painter as well.
      widget.Buffer().ShowPopup(i % 3 == 0);
    }
    done = true;
  });
  while (!done) {
    widget.grab();
    QApplication::processEvents();
  }
  // The thread has to be joined before its object is destroyed, or std::terminate is called.
  browser.join();
  // Handles repaint requests still queued from the last frames while the widget is alive.
  QApplication::processEvents();
}

class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // Returning false lets the event go on to the widget, which still paints.
    return false;
  }
  int paints = 0;
};

// A frame written on the browser's thread makes the widget paint on its own.
TEST(SoftwareWidgetTest, AFrameFromAnotherThreadRepaintsTheWidget) {
  QtCefSoftwareWidget widget;
  widget.resize(32, 32);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  // Lets the paints caused by showing the window pass first, so that they are not taken for the
  // one the frame asks for.
  QApplication::processEvents();
  PaintCounter counter;
  widget.installEventFilter(&counter);
  std::thread browser([&] { PaintWhole(widget.Buffer(), EPaintElement::View, Frame(32, 32, 0, 0, 255), 32, 32); });
  browser.join();
  // The request waits in this thread's event queue and is delivered only while this wait runs the
  // event loop. It ends at the first paint, or fails after 5000 ms.
  EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 5000));
  widget.removeEventFilter(&counter);
}

class OpenGLWidgetTest : public ::testing::Test {
 protected:
  // Tries to create a context before each test. Without one the test is skipped, or fails when
  // QUORIN_REQUIRE_GL is set, so that a machine meant to cover OpenGL cannot pass by skipping.
  // Only the presence of the variable counts, not its value.
  void SetUp() override {
    QOpenGLContext probe;
    if (!probe.create()) {
      if (std::getenv("QUORIN_REQUIRE_GL")) FAIL() << "no OpenGL context";
      GTEST_SKIP() << "no OpenGL on this platform (run under xvfb)";
    }
  }
};

TEST_F(OpenGLWidgetTest, DrawsFramesAndTakesEveryNewBuffer) {
  auto input = std::make_shared<RecordingInput>();
  input->browser = std::make_shared<RecordingBrowser>();
  QtCefOpenGLWidget widget(nullptr, [input] { return input; });
  widget.resize(64, 48);
  widget.show();
  // The widget's OpenGL context is set up once it is shown, so frames are drawn only after that.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  ViewBuffer& buffer = widget.Buffer();
  PaintWhole(buffer, EPaintElement::View, Frame(64, 48, 0, 0, 255), 64, 48);
  QImage image = widget.grabFramebuffer();
  // The grabbed image is measured in device pixels, so this expects a display scale of 1.
  ASSERT_EQ(image.size(), QSize(64, 48));
  EXPECT_EQ(ColourAt(image, 2, 2), QColor(255, 0, 0));
  // A point near the opposite corner shows that the frame fills the widget.
  EXPECT_EQ(ColourAt(image, 62, 46), QColor(255, 0, 0));

  // Later frames of the same size land in the widget's copy; the first row is at the top.
  buffer.Paint(EPaintElement::View, {Rect{0, 0, 64, 1}}, Frame(64, 48, 0, 255, 0).data(), 64, 48);
  image = widget.grabFramebuffer();
  // OpenGL counts rows from the bottom, so a frame drawn without flipping would show the green row
  // at the other end.
  EXPECT_EQ(ColourAt(image, 10, 0), QColor(0, 255, 0));
  EXPECT_EQ(ColourAt(image, 10, 20), QColor(255, 0, 0));

  buffer.ShowPopup(true);
  buffer.SetPopupPosition(8, 8);
  PaintWhole(buffer, EPaintElement::Popup, Frame(16, 8, 255, 0, 0), 16, 8);  // blue
  image = widget.grabFramebuffer();
  // The 16 by 8 popup at (8, 8) covers x 8 to 23 and y 8 to 15, so (12, 10) is inside and (30, 20)
  // outside.
  EXPECT_EQ(ColourAt(image, 12, 10), QColor(0, 0, 255));
  EXPECT_EQ(ColourAt(image, 30, 20), QColor(255, 0, 0));

  // Hidden and shown again before the next paint: the new list must be drawn,
  // not the copy of the old one, though its size is the same.
  buffer.ShowPopup(false);
  buffer.ShowPopup(true);
  PaintWhole(buffer, EPaintElement::Popup, Frame(16, 8, 255, 255, 255), 16, 8);  // white
  image = widget.grabFramebuffer();
  EXPECT_EQ(ColourAt(image, 12, 10), QColor(255, 255, 255));
  buffer.ShowPopup(false);
  image = widget.grabFramebuffer();
  EXPECT_EQ(ColourAt(image, 12, 10), QColor(255, 0, 0));

  // A new size: a new buffer and a new texture.
  widget.resize(80, 60);
  // Lets Qt deliver the resize first; the view rectangle and the browser's "resized" call checked
  // below both follow from it.
  QApplication::processEvents();
  widget.grabFramebuffer();
  EXPECT_EQ(buffer.GetViewRect(), (Rect{0, 0, 80, 60}));
  EXPECT_EQ(input->browser->calls.back(), "resized");
  PaintWhole(buffer, EPaintElement::View, Frame(80, 60, 255, 255, 0), 80, 60);  // cyan
  image = widget.grabFramebuffer();
  ASSERT_EQ(image.size(), QSize(80, 60));
  // The point lies outside the old 64 by 48 area, so only a texture of the new size can colour it
  // cyan.
  EXPECT_EQ(ColourAt(image, 78, 58), QColor(0, 255, 255));
}

}  // namespace
