/*
 * Keeps the latest pixels of the page, the pop-up and the drag image between the browser's thread
 * and the widget. A slot has at most one of its two pointers set: pixels while the buffer is the
 * record's own, adopted after the widget has taken it. Paint makes a new pending buffer when there
 * is none or the size changes, copies the dirty parts and asks for a repaint, all under the mutex.
 * The lookups used by the widgets take no lock themselves and rely on the caller's.
 */
#include "ViewBuffer.h"

#include <algorithm>
#include <cstring>

using compat::browser::EPaintElement;
using compat::browser::Rect;

namespace {

// Frames larger than this on a side are not the browser's (its views are far smaller).
constexpr int kMaxSide = 16384;

// Zero-filled, so parts not painted yet are transparent. A size of 0 still gives a non-null
// buffer.
PixelBuffer NewBuffer(int width, int height) {
  return PixelBuffer(new uint8_t[static_cast<size_t>(width) * static_cast<size_t>(height) * 4]());
}

// Copies the dirty rectangles row by row; each is clipped to the frame, so a
// rectangle reaching outside it cannot write past the buffer.
void CopyDirty(uint8_t* target, const uint8_t* source, const std::vector<Rect>& dirty, int width, int height) {
  if (target == nullptr || source == nullptr) return;
  for (const Rect& rect : dirty) {
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    // Summed in 64 bits, so a huge x plus width cannot overflow. In a frame 100 wide, x = -10 with
    // width 30 gives left 0 and right 20, that is 80 bytes a row.
    const long long right = std::min<long long>(width, static_cast<long long>(rect.x) + rect.width);
    const long long bottom = std::min<long long>(height, static_cast<long long>(rect.y) + rect.height);
    // A negative difference would turn into a huge size_t below. An empty height needs no such
    // check, as the row loop then does not run.
    if (right <= left) continue;
    const size_t rowBytes = static_cast<size_t>(right - left) * 4;
    for (long long row = top; row < bottom; ++row) {
      const size_t offset = (static_cast<size_t>(row) * width + left) * 4;
      std::memcpy(target + offset, source + offset, rowBytes);
    }
  }
}

}  // namespace

ViewBuffer::ViewBuffer(std::function<void()> repaint) : repaint_(std::move(repaint)) {}

ViewBuffer::Slot& ViewBuffer::SlotOf(EElement element) {
  return element == EElement::View ? view_ : element == EElement::Popup ? popup_ : drag_;
}

const ViewBuffer::Slot& ViewBuffer::SlotOf(EElement element) const {
  return element == EElement::View ? view_ : element == EElement::Popup ? popup_ : drag_;
}

void ViewBuffer::Paint(EPaintElement element, const std::vector<Rect>& dirty, const uint8_t* source, int width,
                       int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width = std::clamp(width, 0, kMaxSide);
  height = std::clamp(height, 0, kMaxSide);
  uint8_t* target = nullptr;
  if (element == EPaintElement::View) {
    if ((!view_.pixels && !view_.adopted) || width != viewWidth_ || height != viewHeight_) {
      viewWidth_ = width;
      viewHeight_ = height;
      view_.pixels = NewBuffer(width, height);
      // The widget's old copy has the old size, so it must not be written any more; the widget
      // finds the new buffer through HasPending.
      view_.adopted = nullptr;
    }
    target = view_.adopted != nullptr ? view_.adopted : view_.pixels.get();
  } else {
    // A pop-up frame that arrives after the pop-up was hidden is dropped, or it would bring a
    // buffer back.
    if (!popupVisible_) return;
    if ((!popup_.pixels && !popup_.adopted) || width != popupRect_.Width() || height != popupRect_.Height()) {
      // The frame sets the size and SetPopupPosition the place. Edges are inclusive: left 10 and
      // width 50 give right 59.
      popupRect_.right = popupRect_.left + width - 1;
      popupRect_.bottom = popupRect_.top + height - 1;
      popup_.pixels = NewBuffer(width, height);
      popup_.adopted = nullptr;
    }
    target = popup_.adopted != nullptr ? popup_.adopted : popup_.pixels.get();
  }
  CopyDirty(target, source, dirty, width, height);
  Repaint();
}

void ViewBuffer::ShowPopup(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  popupVisible_ = visible;
  if (!visible) {
    // Dropping both pointers makes the next pop-up start with a fresh buffer even at the same
    // size, as the rectangle is kept.
    popup_.pixels.reset();
    popup_.adopted = nullptr;
  }
  Repaint();
}

void ViewBuffer::SetPopupPosition(int x, int y) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int width = popupRect_.Width();
  const int height = popupRect_.Height();
  popupRect_ = {x, y, x + width - 1, y + height - 1};
}

// Takes the buffer over; it must hold width * height * 4 bytes, since the widgets read that many.
// Visibility is left as it is.
void ViewBuffer::SetDragImage(PixelBuffer pixels, int x, int y, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  drag_.pixels = std::move(pixels);
  drag_.adopted = nullptr;
  width = std::max(width, 0);
  height = std::max(height, 0);
  dragRect_ = {x, y, x + width - 1, y + height - 1};
  Repaint();
}

void ViewBuffer::ShowDragImage(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  dragVisible_ = visible;
  if (!visible) {
    drag_.pixels.reset();
    drag_.adopted = nullptr;
  }
  Repaint();
}

void ViewBuffer::MoveDragImage(int x, int y) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int width = dragRect_.Width();
  const int height = dragRect_.Height();
  dragRect_ = {x, y, x + width - 1, y + height - 1};
  Repaint();
}

void ViewBuffer::SetWidgetSize(int width, int height) {
  // Atomics instead of the mutex, so the browser's thread can ask for the view rectangle without
  // waiting for a paint.
  widgetWidth_.store(width);
  widgetHeight_.store(height);
}

Rect ViewBuffer::GetViewRect() const { return Rect{0, 0, widgetWidth_.load(), widgetHeight_.load()}; }

const uint8_t* ViewBuffer::Pixels(EElement element) const {
  const Slot& slot = SlotOf(element);
  return slot.pixels ? slot.pixels.get() : slot.adopted;
}

bool ViewBuffer::HasPending(EElement element) const { return SlotOf(element).pixels != nullptr; }

PixelBuffer ViewBuffer::Adopt(EElement element) {
  Slot& slot = SlotOf(element);
  if (!slot.pixels) return nullptr;
  // The address is taken before the move, which leaves pixels null and so ends the pending state.
  slot.adopted = slot.pixels.get();
  return std::move(slot.pixels);
}

void ViewBuffer::Forget(EElement element) { SlotOf(element).adopted = nullptr; }
