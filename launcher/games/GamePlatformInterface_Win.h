#pragma once
// The platform layer of the game management on Linux:
// - processes start with posix_spawn and are held by pidfds;
// - the process lists are /proc scans, and process-creation events come from
//   a watcher thread that looks at /proc once a second;
// - elevation goes through a compat::Elevation (root: directly, else pkexec);
// - the folders are the XDG ones, shortcuts are desktop entries;
// - the helper pipe is a message pipe (seqpacket socket) in the user's
//   private runtime folder that accepts only this user or root as its peer.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "games/GamePlatformInterface.h"
#include "os/Elevation.h"
#include "os/MessagePipe.h"
#include "os/ProcessWatcher.h"

class GamePlatformInterface_Win : public GamePlatformInterface {
 public:
  // The helper's connection and each write wait this long.
  static constexpr int kHelperConnectTimeoutMs = 5000;
  // While an elevation prompt may be on screen the first connection waits
  // this long; the wait ends at once when the elevated process ends.
  static constexpr int kHelperPromptTimeoutMs = 120000;
  // A reply comes when the helper's work is done (an installer may take a
  // while), but never later than this.
  static constexpr int kHelperReplyTimeoutMs = 15 * 60 * 1000;
  // The most one write or one reply carries.
  static constexpr size_t kHelperPieceSize = 1024;

  // Null: the system's elevation.
  explicit GamePlatformInterface_Win(compat::Elevation* elevation = nullptr);
  ~GamePlatformInterface_Win() override;
  GamePlatformInterface_Win(const GamePlatformInterface_Win&) = delete;
  GamePlatformInterface_Win& operator=(const GamePlatformInterface_Win&) = delete;

  void OpenProcess(uint32_t processId) override;
  void OpenProcess(const ProcessPathEntry& process) override;
  bool IsProcessRunning() override;
  ProcessPathList EnumerateProcesses() override;
  ProcessPathList GetStartedProcessIds() override;
  uint32_t HashProcessPath(const std::string& path) override;
  bool StartProcessWatch() override;
  void StopProcessWatch() override;
  bool TerminateProcess() override;
  bool CreateProcess(const std::string& executable, const std::string& folder,
                     const std::vector<std::string>& arguments, std::string& commandLine) override;
  bool GetBinaryType(const std::string& executable, const std::string& folder) override;
  bool RunElevated(const std::string& file, const std::vector<std::string>& parameters) override;

  std::string GetDesktopFolder() override;
  std::string GetAppDataFolder(const std::string& environmentLabel) override;
  bool CreateShortcut(uint64_t productId, const std::string& folder, const std::string& name,
                      const std::string& iconPath, const std::string& environmentLabel) override;
  bool RemoveShortcut(uint64_t productId, const std::string& folder, const std::string& name,
                      const std::string& environmentLabel) override;
  bool CreateStartMenuFolder(uint64_t productId, const std::string& name, const std::string& iconPath,
                             const std::string& environmentLabel) override;
  bool RemoveStartMenuFolder(uint64_t productId, const std::string& name,
                             const std::string& environmentLabel) override;

  bool CreateHelperPipe(const std::string& environmentLabel) override;
  bool SendHelperCommand(const std::string& text) override;
  bool ReadHelperReply(std::string& reply) override;
  bool CloseHelperPipe() override;
  std::string GetHelperPipeName() override { return helperPipeName_; }

  // The tracked process's id (0 when none).
  uint32_t TrackedProcessId() const { return processId_; }
  // The launcher's own folder, ending with '/'; the executable's folder
  // unless a test sets another.
  const std::string& ProgramFolder() const { return programFolder_; }
  void SetProgramFolder(const std::string& folder);
  // Tests replace the waits with shorter ones.
  void SetHelperTimeouts(int connectMs, int replyMs);
  void SetWatchInterval(std::chrono::milliseconds interval) { watchInterval_ = interval; }

  // The path CreateProcess and GetBinaryType start: the executable under the
  // folder, the folder under the launcher's own unless absolute. "" for an
  // empty executable or one that would leave its folder.
  std::string ResolveExecutablePath(const std::string& executable, const std::string& folder) const;

 private:
  bool EnsureHelperConnected();

  // The tracked process.
  std::shared_ptr<compat::ProcessHandle> process_;
  uint32_t processId_ = 0;

  // The helper pipe.
  compat::Elevation* elevation_;
  compat::ProcessHandle elevated_;
  compat::MessagePipeServer helperServer_;
  std::unique_ptr<compat::MessagePipeConnection> helperConnection_;
  bool helperPipeOpen_ = false;
  bool helperEverConnected_ = false;
  std::string helperPipeName_;
  int connectTimeoutMs_ = kHelperConnectTimeoutMs;
  int replyTimeoutMs_ = kHelperReplyTimeoutMs;

  // The process watch.
  compat::ProcessWatcher watcher_;
  std::chrono::milliseconds watchInterval_{1000};

  std::string programFolder_;

  // Class-wide: the processes the watch reported, {id, start time}.
  static std::mutex startedMutex_;
  static std::vector<std::pair<uint32_t, uint64_t>> startedProcesses_;
};
