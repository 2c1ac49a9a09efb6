#pragma once
// Small path texts of the game management.

#include <string>

// QDir::cleanPath's rules with '/' separators: '\' becomes '/', repeated
// separators and "." parts go, ".." removes the part before it (a leading one
// stays in a relative path, goes at the root), no trailing '/' except the root.
std::string CleanPath(const std::string& path);

// The text after a link's last '/' (or '\\'), or the whole link when it has none.
std::string LastLinkSegment(const std::string& link, bool* hadSlash = nullptr);

// The path made absolute against the working folder, its separators as they are.
std::string AbsolutePath(const std::string& path);
// AbsolutePath with every '/' turned '\' (InstallFolder's one form).
std::string AbsoluteWindowsPath(const std::string& folder);

// The text as one URL query value or path segment: every byte but the
// unreserved ones (letters, digits, '-', '.', '_', '~') becomes %XX.
std::string PercentEncode(const std::string& text);
