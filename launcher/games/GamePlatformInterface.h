#pragma once
// The operating-system layer of the launcher's game management: starting and
// watching game processes, noticing a game started outside the launcher,
// elevation, the per-user folders, shortcuts and the helper program's pipe.
// GamePlatformInterface_Win is the implementation (named for the interface it
// stands in for; it maps every operation to Linux).
//
// Differences from the Windows form that callers see:
// - process lists carry, with each {path hash, id}, the program's full path
//   and an open handle on the process, taken when the list was made, so that
//   a hash match is confirmed by the whole path and the process adopted is
//   the one that was listed, even when its id has been reused since;
// - arguments travel as a list, each one passed to the program as it is.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/Process.h"

// One process of a path hash list.
struct ProcessPathEntry {
  uint32_t pathHash = 0;
  uint32_t processId = 0;
  std::string imagePath;                          // the program file, as the system names it
  std::shared_ptr<compat::ProcessHandle> handle;  // held from the listing on
};
// Sorted ascending by path hash.
using ProcessPathList = std::vector<ProcessPathEntry>;

class GamePlatformInterface {
 public:
  virtual ~GamePlatformInterface() = default;

  // Processes (the tracked one is the game's).
  virtual void OpenProcess(uint32_t processId) = 0;
  // Adopts a listed process through the handle the list holds.
  virtual void OpenProcess(const ProcessPathEntry& process) = 0;
  virtual bool IsProcessRunning() = 0;
  virtual ProcessPathList EnumerateProcesses() = 0;
  virtual ProcessPathList GetStartedProcessIds() = 0;
  virtual uint32_t HashProcessPath(const std::string& path) = 0;
  virtual bool StartProcessWatch() = 0;
  virtual void StopProcessWatch() = 0;
  virtual bool TerminateProcess() = 0;
  virtual bool CreateProcess(const std::string& executable, const std::string& folder,
                             const std::vector<std::string>& arguments, std::string& commandLine) = 0;
  virtual bool GetBinaryType(const std::string& executable, const std::string& folder) = 0;
  virtual bool RunElevated(const std::string& file, const std::vector<std::string>& parameters) = 0;

  // Folders and shortcuts.
  virtual std::string GetDesktopFolder() = 0;
  virtual std::string GetAppDataFolder(const std::string& environmentLabel) = 0;
  virtual bool CreateShortcut(uint64_t productId, const std::string& folder, const std::string& name,
                              const std::string& iconPath, const std::string& environmentLabel) = 0;
  // The product id names the file when the name has nothing usable in it.
  virtual bool RemoveShortcut(uint64_t productId, const std::string& folder, const std::string& name,
                              const std::string& environmentLabel) = 0;
  virtual bool CreateStartMenuFolder(uint64_t productId, const std::string& name, const std::string& iconPath,
                                     const std::string& environmentLabel) = 0;
  virtual bool RemoveStartMenuFolder(uint64_t productId, const std::string& name,
                                     const std::string& environmentLabel) = 0;

  // The helper program's pipe.
  virtual bool CreateHelperPipe(const std::string& environmentLabel) = 0;
  virtual bool SendHelperCommand(const std::string& text) = 0;
  virtual bool ReadHelperReply(std::string& reply) = 0;
  virtual bool CloseHelperPipe() = 0;
  virtual std::string GetHelperPipeName() { return {}; }
};

// The first listed process whose path hash is that of path and whose program
// file is path itself (after both are made absolute and resolved); null when
// none is. The hash narrows the search; the path decides.
const ProcessPathEntry* FindProcessByPath(const ProcessPathList& list, const std::string& path);

// 32-bit FNV-1a of the path lower-cased with '/' made '\', as the path hash
// lists use.
uint32_t HashLauncherProcessPath(const std::string& path);
