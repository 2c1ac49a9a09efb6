#include "app/LauncherLog.h"

#include <QString>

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
  const std::string current = folder + name + ".log";
  const std::string previous = folder + name + ".previous.log";
  Rovanel::PlatformDeleteFile(previous.c_str());
  Rovanel::PlatformRenameFile(current.c_str(), previous.c_str());
  Logger::SetDefaultLogFilePath(current.c_str());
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
      abort();
  }
}

}  // namespace launcher
