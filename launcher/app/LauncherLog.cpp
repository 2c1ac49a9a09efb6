/*
 * Prepares the launcher's log file and passes Qt's messages to the logger. SetUpLogFile finds the
 * program's folder, and SetUpLogFileIn makes "logs" there, moves the last run's file aside and
 * only then gives the logger its new path. QtMessageHandler maps Qt's message types to log levels
 * and ends the process on a fatal one.
 */
#include "app/LauncherLog.h"

#include <QString>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>

#include "Logger.h"
#include "Platform.h"
#include "Tesselcore.h"

namespace launcher {

using Rovanel::Logger;

const char kVersionText[] = "1.17.1";
const char kPageRequestMarker[] = "RVNCEFRequest";

std::string VersionString() {
  char text[32];
  Rovanel::GetVersionString(kVersionMajor, kVersionMinor, kVersionPatch, "", text, sizeof text);
  return text;
}

void SetUpLogFileIn(const std::string& programFolder, const char* name) {
  const std::string folder = programFolder + "logs/";
  Rovanel::PlatformCreateDirectory(folder.c_str());
  const std::string current = std::string(name) + ".log";
  const std::string previous = std::string(name) + ".previous.log";
  // The rotation works inside the folder as it was opened, never through a
  // link in its place; the logger opens the file the same way.
  const int logs = open((programFolder + "logs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // If the folder cannot be opened, or is a link, the rotation is skipped but the log path is
  // still set.
  if (logs >= 0) {
    // The oldest file goes first, then the last run's file takes its name. On a first run neither
    // exists; both calls then fail, and their results are not looked at.
    unlinkat(logs, previous.c_str(), 0);
    renameat(logs, current.c_str(), logs, previous.c_str());
    close(logs);
  }
  Logger::SetDefaultLogFilePath((folder + current).c_str());
}

void SetUpLogFile(const char* name) {
  char folder[4096];
  Rovanel::PlatformGetExecutableDirectory(folder, sizeof folder);
  SetUpLogFileIn(folder, name);
}

void QtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const QByteArray local = text.toLocal8Bit();
  switch (type) {
    case QtDebugMsg:
      Logger::Log(local.constData(), Logger::Debug);
      break;
    case QtWarningMsg:
      Logger::Log(local.constData(), Logger::Warning);
      break;
    case QtCriticalMsg:
      Logger::Log(local.constData(), Logger::Critical);
      break;
    case QtInfoMsg:
      Logger::Log(local.constData(), Logger::Info);
      break;
    case QtFatalMsg:
      Logger::Log(local.constData(), Logger::Critical);
      // The text is logged first, as nothing after abort() runs.
      abort();
  }
}

}  // namespace launcher
