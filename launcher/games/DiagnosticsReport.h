#pragma once
// The diagnostics report for support cases: "QuorDiagnosticOutput.txt" in the
// user's desktop folder, gathering the output of the system's tools (through
// the command table), the hosts file, the log files and the state of every
// game, in 33 steps of a fixed order. One run at a time, on a worker thread of
// the application; it tells the page after each step and at the end, and can
// be cancelled (the report is then removed).
//
// The report is written beside its final name and moved into place when the
// run ends, so the desktop never holds a half-written or cancelled one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TelemetrySink.h"
#include "os/CommandTable.h"
#include "os/ToolProcess.h"

namespace Rovanel::RVNFile {
class ScopedFileHandle;
}

struct DiagnosticsSettings {
  // The launcher's folder: capture files, "logs/", the tree step.
  std::string launcherFolder;
  // Extends the registry keys; empty when none is set.
  std::string environmentLabel;
  // In order: services server, build-information server, content server,
  // web site, account server, modifications site.
  std::vector<std::string> hosts;
  std::string hostsFile = "/etc/hosts";
  compat::ToolLimits toolLimits;
  // The most one section may take from a file.
  uint64_t maxSectionBytes = 16ull * 1024 * 1024;
};

// Everything the report reaches outside itself; each can be replaced in tests.
struct DiagnosticsSources {
  compat::CommandTable commands = compat::CommandTable::Linux();
  TelemetrySink telemetry;
  std::function<void(int done, int total)> onProgress;  // CPP_DiagnosticTestProgress
  std::function<void(bool success)> onComplete;         // CPP_DiagnosticTestComplete
  // GameManager::GetGamesDiagnosticText; false when there is no game manager.
  std::function<bool(std::string& text)> gamesDiagnosticText;
  // A machine-wide DWORD through the registry settings helper, read access.
  std::function<bool(const std::string& key, const std::string& name, uint32_t& value)> readMachineDword;
  // The desktop folder (0, or the system's error number); XDG when empty.
  std::function<int(std::string& folder)> desktopFolder;
};

class DiagnosticsReport {
 public:
  static constexpr int kStepCount = 33;
  static constexpr const char* kOutputFileName = "QuorDiagnosticOutput.txt";

  DiagnosticsReport(DiagnosticsSettings settings, DiagnosticsSources sources);

  // The worker thread's body; refuses to start while a run is in progress.
  void Run();
  void Cancel() { cancel_ = true; }
  bool IsRunning() const { return running_.load(); }
  // 0, or 19 when the report could not be created; kept between runs.
  int GetError() const { return error_.load(); }
  std::string GetOutputPath() const;
  static const char* GetOutputFileName() { return kOutputFileName; }

  // The user's desktop folder: XDG_DESKTOP_DIR, else its line in
  // user-dirs.dirs, else $HOME/Desktop; it must exist. 0 or an error number.
  static int FindDesktopFolder(std::string& folder);
  // UTF-16 little-endian (without its byte-order mark) as UTF-8.
  static std::string Utf16ToUtf8(const unsigned char* data, size_t size);

 private:
  void Steps();
  bool Advance();
  void Write(const std::string& bytes);
  void WriteSection(const std::string& title, const std::string& content);
  void FailedStep(const std::string& title);
  std::string FolderFile(const std::string& name) const;
  int OpenCapture(const std::string& name);
  bool RunTool(compat::SystemTool tool, const std::vector<std::string>& args, int capture);
  bool WaitForTool();
  void AppendCapturedSection(int capture, const std::string& name, const std::string& title);
  bool ReadSectionFile(const std::string& path, bool capture, std::string& content);
  bool CapturedStep(compat::SystemTool tool, const std::vector<std::string>& args, const std::string& name,
                    const std::string& title);
  bool DisplayStep();
  bool AntiVirusStep();
  bool HostLoop(compat::SystemTool tool, const std::string& name, const std::string& title);

  DiagnosticsSettings settings_;
  DiagnosticsSources sources_;

  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<int> error_{0};
  mutable std::mutex pathMutex_;
  std::string outputPath_;
  int steps_ = 0;
  compat::ToolProcess current_;
  Rovanel::RVNFile::ScopedFileHandle* output_ = nullptr;
};
