#pragma once
// What a boundary of the launcher caught is said in its log, in the category
// of the work that caught it, before the boundary answers with its error.

// "Stopped by an exception: <its text>" for the exception being handled;
// call it inside a catch. Never throws.
void LogCaught(const char* category) noexcept;
