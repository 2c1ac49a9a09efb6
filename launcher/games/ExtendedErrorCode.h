#pragma once
// The launcher's extended error code: "2." followed by code, detail,
// component, source and line, joined by "."; the leading 2 marks launcher
// errors as 1 marks the library's. Building one also logs it.

#include <string>

std::string BuildLauncherExtendedErrorCode(int code, int detail, int component, int source, int line);

struct TelemetrySink;

// The common report of a launcher failure: the extended code is built (and
// logged), the message logged at warning level and sent as a telemetry error
// event with that code and up to two log texts.
void ReportLauncherFailure(const TelemetrySink& telemetry, const std::string& message, int code, int detail,
                           int component, int source, int line, const std::string& text1 = {},
                           const std::string& text2 = {});
