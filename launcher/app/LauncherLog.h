#pragma once
// The launcher's log files, Qt's own messages, and the texts and lists that
// several parts of the launcher share.

#include <QtGlobal>

#include <cstdint>
#include <string>

namespace launcher {

// "1.17.1": what the launcher reports as its version.
extern const char kVersionText[];
constexpr unsigned kVersionMajor = 1, kVersionMinor = 17, kVersionPatch = 1;
// The version as GetVersionString makes it.
std::string VersionString();

// Marker of a page request on the session thread's queue.
extern const char kPageRequestMarker[];

// "<program folder>logs/<name>.log" becomes the log's default file; the
// previous run's file is kept as "<name>.previous.log".
void SetUpLogFile(const char* name);
// The same below another folder (ends in '/'), for tests.
void SetUpLogFileIn(const std::string& programFolder, const char* name);

// Qt's messages go to the launcher's log.
void QtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);

}  // namespace launcher
