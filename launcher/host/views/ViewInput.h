#pragma once
// What the view widgets need of the browser's client handler: the input
// forwarding (Qt keyboard modifiers passed unmapped; the handler maps them
// and adds the held buttons), the main browser for focus and resize, and the
// render-target registration of the widget's frame record. The client
// handler implements it; the widgets call it on the Qt thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "browser/BrowserHost.h"

class ViewBuffer;

class ViewInput {
 public:
  virtual ~ViewInput() = default;

  virtual void SendMouseClick(int x, int y, bool left, bool right, bool released, int clickCount,
                              uint32_t qtModifiers) = 0;
  virtual void SendMouseMove(int x, int y, bool leaves, uint32_t qtModifiers) = 0;
  virtual void SendMouseWheel(int x, int y, int deltaX, int deltaY, uint32_t qtModifiers) = 0;
  virtual void SendKeyDown(int windowsKeyCode, uint32_t qtModifiers) = 0;
  virtual void SendKeyChar(int character, uint32_t qtModifiers) = 0;
  virtual void SendKeyUp(int windowsKeyCode, uint32_t qtModifiers) = 0;
  virtual void SendFocus(bool focused) = 0;
  // Empty until the first browser exists and after it has gone.
  virtual compat::browser::BrowserPtr GetMainBrowser() const = 0;

  // The frame record that paints go to; null clears it. ClearRenderTarget
  // clears it only while it is that record.
  virtual void SetRenderTarget(ViewBuffer* view) = 0;
  virtual void ClearRenderTarget(ViewBuffer* view) = 0;
};

// How a widget finds the client handler at the moment of an event: empty
// while none exists (before it is made, after it is released).
using ViewInputSource = std::function<std::shared_ptr<ViewInput>()>;
