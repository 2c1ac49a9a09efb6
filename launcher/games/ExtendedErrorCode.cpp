/*
 * Formats a failure's numbers into one dotted code and uses that same text for the log and the
 * telemetry event.
 */
#include "ExtendedErrorCode.h"

#include <cstdio>

#include "Logger.h"
#include "TelemetrySink.h"

std::string BuildLauncherExtendedErrorCode(int code, int detail, int component, int source, int line) {
  // The longest result needs 62 bytes: five numbers of up to 11 characters, five dots, the leading
  // digit and the end byte.
  char text[96];
  std::snprintf(text, sizeof(text), "2.%d.%d.%d.%d.%d", code, detail, component, source, line);
  Rovanel::Logger::Log("Extended Error", text, Rovanel::Logger::Warning);
  return text;
}

void ReportLauncherFailure(const TelemetrySink& telemetry, const std::string& message, int code, int detail,
                           int component, int source, int line, const std::string& text1, const std::string& text2) {
  std::string extended = BuildLauncherExtendedErrorCode(code, detail, component, source, line);
  Rovanel::Logger::Log(message.c_str(), Rovanel::Logger::Warning);
  telemetry.SendEvent(message, extended, text1, text2);
}
