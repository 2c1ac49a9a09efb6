#pragma once
// The page host of the normal run: the DevTools browser host, the client
// handler with the page's resource provider, and the view widget in the main
// window. It fills the application's PageHostHooks; everything it makes lives
// on the Qt thread's side until the shutdown hooks take it down again.

#include <memory>

#include "app/QtClientApplication.h"

class ViewInput;

// The hooks over the browser host of the program's own folder (its packs
// and "EULA" folder beside the program).
PageHostHooks MakeLauncherPageHost();

// What the view widgets reach the client handler through: one object for the
// whole run that forwards to the handler while it exists and does nothing
// after. Its render-target registration keeps a widget's frame record away
// from the browser's thread once it is cleared.
std::shared_ptr<ViewInput> LauncherViewInput();
