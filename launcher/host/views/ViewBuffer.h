#pragma once
// The frames the browser hands over for the view widget: the page, the
// pop-up (a select box's list and the like) and the drag image, each 32-bit
// BGRA with rows top to bottom. The browser's render handler writes them on
// the browser's UI thread; the widget reads them on the Qt thread. One mutex
// guards every field.
//
// An element's pixels are either pending in the record's own buffer, or, once
// the OpenGL widget has taken that buffer over as its copy, reached through
// the adopted pointer, so later frames are written straight into the copy.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "browser/BrowserHost.h"

struct ViewRect {
  int left = 0;
  int top = 0;
  int right = -1;  // inclusive
  int bottom = -1;
  int Width() const { return right - left + 1; }
  int Height() const { return bottom - top + 1; }
  friend bool operator==(const ViewRect&, const ViewRect&) = default;
};

using PixelBuffer = std::unique_ptr<uint8_t[]>;

class ViewBuffer {
 public:
  enum class EElement { View, Popup, Drag };

  // repaint asks the widget to paint again; it is called with the mutex held
  // and from any thread, so it must only queue the request.
  explicit ViewBuffer(std::function<void()> repaint = {});
  ViewBuffer(const ViewBuffer&) = delete;
  ViewBuffer& operator=(const ViewBuffer&) = delete;

  // The render handler's operations (browser UI thread).
  void Paint(compat::browser::EPaintElement element, const std::vector<compat::browser::Rect>& dirty,
             const uint8_t* source, int width, int height);
  void ShowPopup(bool visible);
  void SetPopupPosition(int x, int y);
  void SetDragImage(PixelBuffer pixels, int x, int y, int width, int height);
  void ShowDragImage(bool visible);
  void MoveDragImage(int x, int y);

  // The widget's size, kept here for the render handler's view rectangle,
  // which it asks for on the browser's thread.
  void SetWidgetSize(int width, int height);
  compat::browser::Rect GetViewRect() const;

  // For the widgets, with Mutex() held.
  std::mutex& Mutex() const { return mutex_; }
  int ViewWidth() const { return viewWidth_; }
  int ViewHeight() const { return viewHeight_; }
  const ViewRect& PopupRect() const { return popupRect_; }
  bool PopupVisible() const { return popupVisible_; }
  const ViewRect& DragRect() const { return dragRect_; }
  bool DragVisible() const { return dragVisible_; }
  // The element's current pixels: the pending buffer, else the adopted copy; null when none.
  const uint8_t* Pixels(EElement element) const;
  // Whether the record holds a buffer the widget has not taken over yet.
  bool HasPending(EElement element) const;
  // Hands the pending buffer over as the widget's copy; later frames of the
  // same size are written into it through the adopted pointer. The caller
  // keeps it until it drops it with Forget, or the record is gone.
  PixelBuffer Adopt(EElement element);
  // The widget no longer holds its copy of the element.
  void Forget(EElement element);

 private:
  struct Slot {
    PixelBuffer pixels;
    uint8_t* adopted = nullptr;
  };
  Slot& SlotOf(EElement element);
  const Slot& SlotOf(EElement element) const;
  void Repaint() {
    if (repaint_) repaint_();
  }

  Slot view_, popup_, drag_;
  mutable std::mutex mutex_;
  int viewWidth_ = 0;
  int viewHeight_ = 0;
  ViewRect popupRect_;
  bool popupVisible_ = false;
  ViewRect dragRect_;
  bool dragVisible_ = false;
  std::function<void()> repaint_;
  std::atomic<int> widgetWidth_{0};
  std::atomic<int> widgetHeight_{0};
};
