/*
 * Works out, without touching a window, which part of a frame a screen point hits and how a
 * rectangle or a minimum size fits a screen. Frame sizes are scaled to pixels before the hit test;
 * its code can then be narrowed for a maximised window or checked for a resize edge.
 */
#include "WindowGeometry.h"

#include <QSize>

#include <cmath>
#include <limits>

namespace {

// A stored size in screen pixels, truncated; a layout's "unbounded" stays
// unbounded at any scale.
int ToPixels(int size, double scale) {
  double pixels = std::trunc(static_cast<double>(size) * scale);
  // The cap also keeps the cast to int defined for huge values.
  if (pixels >= static_cast<double>(std::numeric_limits<int>::max() / 2)) return std::numeric_limits<int>::max() / 2;
  if (pixels <= 0) return 0;
  return static_cast<int>(pixels);
}

// The proportional shrink in single precision, as the frame has always done.
int Shrink(int size, int other, int otherAvailable) {
  float reduced = static_cast<float>(size) -
                  static_cast<float>(other - otherAvailable) * (static_cast<float>(size) / static_cast<float>(other));
  return static_cast<int>(reduced);
}

}  // namespace

EHitTest HitTestFrame(const FrameMetrics& frame, const ScreenRect& window, double scale, int x, int y) {
  const long long b = ToPixels(frame.borderWidth, scale);
  const long long th = ToPixels(frame.captionHeight, scale);
  const long long bw = ToPixels(frame.buttonsWidth, scale);
  const long long bh = ToPixels(frame.buttonsHeight, scale);
  const long long left = window.left, top = window.top, right = window.right, bottom = window.bottom;

  if (!frame.hasTitleRow) {
    bool onLeft = left <= x && x < left + b;
    bool onRight = right - b <= x && x < right;
    if (onRight) onLeft = false;  // the right edge wins on a narrow window
    // Bottom is tested before top, so it wins on a window lower than two borders.
    if (bottom - b <= y && y < bottom) {
      return onLeft ? HitTest_BottomLeft : onRight ? HitTest_BottomRight : HitTest_Bottom;
    }
    if (top <= y && y < top + b) {
      return onLeft ? HitTest_TopLeft : onRight ? HitTest_TopRight : HitTest_Top;
    }
    if (onLeft) return HitTest_Left;
    if (onRight) return HitTest_Right;
  }
  if (y < top + b || y >= top + b + th) return HitTest_None;
  // The button corner is no caption. With 50 by 25 on a 765-pixel width it covers x from 715 and y
  // up to and including 25.
  if (y <= top + bh && x >= right - bw) return HitTest_None;
  return HitTest_Caption;
}

EHitTest HitTestMaximized(EHitTest code) { return code == HitTest_Caption ? code : HitTest_None; }

// Relies on the edge codes lying in one run from HitTest_Left to HitTest_BottomRight.
bool IsResizeEdge(EHitTest code) { return code >= HitTest_Left && code <= HitTest_BottomRight; }

QRect FitRectToScreen(const QRect& window, const QRect& available, bool move) {
  int x = window.x(), y = window.y(), width = window.width(), height = window.height();
  if (width > available.width() && width > 0) {
    // The height must be worked out before the width changes: 1200 by 750 on a width of 800 gives
    // 750 - 400 * 0.625 = 500.
    height = Shrink(height, width, available.width());
    width = available.width();
  }
  if (height > available.height() && height > 0) {
    width = Shrink(width, height, available.height());
    height = available.height();
  }
  if (move) {
    const int availableRight = available.x() + available.width();
    const int availableBottom = available.y() + available.height();
    if (x < available.x()) x = available.x();
    // The shrink has made the width fit, so this cannot push x back past the left edge.
    if (x + width > availableRight) x = availableRight - width;
    if (y < available.y()) y = available.y();
    if (y + height > availableBottom) y = availableBottom - height;
  }
  return QRect(x, y, width, height);
}

QSize ShrinkMinimumToScreen(const QSize& minimum, const QRect& available) {
  return QSize(available.width() < minimum.width() ? available.width() : minimum.width(),
               available.height() < minimum.height() ? available.height() : minimum.height());
}
