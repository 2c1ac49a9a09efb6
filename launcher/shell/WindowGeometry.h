#pragma once
// The frameless windows' geometry rules as pure functions, so that they can
// be checked without a screen: where a point of a window grabs it (move,
// resize by an edge, or left to the contents) and how a window is fitted
// into the available area of its screen.

#include <QRect>

// The hit-test codes of the windowing system.
enum EHitTest {
  HitTest_None = 0,
  HitTest_Caption = 2,
  HitTest_Left = 10,
  HitTest_Right = 11,
  HitTest_Top = 12,
  HitTest_TopLeft = 13,
  HitTest_TopRight = 14,
  HitTest_Bottom = 15,
  HitTest_BottomLeft = 16,
  HitTest_BottomRight = 17,
};

// A window in screen pixels; right and bottom are one past the last pixel.
struct ScreenRect {
  int left;
  int top;
  int right;
  int bottom;
};

// A window's own frame: sizes in device-independent pixels.
struct FrameMetrics {
  bool hasTitleRow;
  int borderWidth;
  int captionHeight;
  int buttonsWidth;
  int buttonsHeight;
};

// What the point (x, y) of the window grabs at the given screen scale.
EHitTest HitTestFrame(const FrameMetrics& frame, const ScreenRect& window, double scale, int x, int y);

// While a window is maximised only its caption moves it.
EHitTest HitTestMaximized(EHitTest code);

// True for the eight resizing edges and corners.
bool IsResizeEdge(EHitTest code);

// The window shrunk in proportion to fit the available area, and with move
// also moved inside it.
QRect FitRectToScreen(const QRect& window, const QRect& available, bool move);

// The main window's minimum size after a screen smaller than it was seen:
// each only ever decreases.
QSize ShrinkMinimumToScreen(const QSize& minimum, const QRect& available);
