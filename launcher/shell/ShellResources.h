#pragma once
// The launcher's window images under ":/images/" live in this static library;
// the program registers them once before it builds a window.
void InitShellResources();
