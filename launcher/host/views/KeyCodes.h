#pragma once
// The browser takes Windows virtual-key codes; Qt on Linux gives its own key
// numbers (and X keysyms as native codes), so the view maps Qt's key to the
// Windows code. 0 for a key that has none.

int WindowsKeyCode(int qtKey);
