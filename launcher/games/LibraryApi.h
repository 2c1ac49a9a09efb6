#pragma once
// The launcher's one way into the content library: the entry points and the
// ProductManager members that the game management uses, with the library's
// own signatures. TesselcoreLibrary forwards each to the library; tests use a
// scripted double where they need timing the simulator cannot give.
//
// What the callers may rely on (and what they guard against):
// - queries answer false, 0 or null while the library is not started;
// - texts handed out may be null;
// - a task starter that refuses (52 before the start, 49 while stopping)
//   calls no callback and may leave the handle as it was, so callers set it
//   to kNoTask first and check the result;
// - an aborted task ends with 32, a task that never started too.

#include <cstdint>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "Tesselcore.h"

class LibraryApi {
 public:
  using EProductErrorCode = Rovanel::EProductErrorCode;
  using TaskHandle = Rovanel::TaskHandle;
  using TaskCallback = Rovanel::TaskCallback;

  virtual ~LibraryApi() = default;

  // ---- entry points ----
  virtual void Initialize(uint64_t defaultProduct, const char* clientName, const char* clientVersion,
                          Rovanel::AllocFunction allocate, Rovanel::FreeFunction release,
                          const char* sessionId) = 0;
  virtual void Shutdown() = 0;
  virtual void GetVersionString(unsigned major, unsigned minor, unsigned patch, const char* suffix, char* out,
                                unsigned outSize) = 0;
  // Whether the product manager exists (ProductManager::sInstance).
  virtual bool IsAvailable() = 0;
  virtual bool TestHeartbeatConnection(bool userService) = 0;
  virtual void PlatformGetUniqueMachineGUID(unsigned char out[16]) = 0;

  // ---- settings ----
  virtual void EnableFileHashConfig(bool enabled) = 0;
  virtual void SetIntermediateProductDir(const char* folder) = 0;
  virtual void SetProductConfigDirPath(const char* folder) = 0;

  // ---- digests ----
  virtual bool HashData(const unsigned char* data, unsigned size, char* out, unsigned outSize) = 0;
  virtual bool HashDataWithFingerprint(const unsigned char* data, unsigned size, char* out, unsigned outSize) = 0;

  // ---- account and entitlements ----
  virtual void GetCurrentUser(Rovanel::UserAccount& account) = 0;
  virtual const char* GetCurrentUserAccessToken() = 0;
  virtual bool LoadUserEntitlements(const char* accountId) = 0;
  virtual bool IsEntitledToProduct(uint64_t product) = 0;
  virtual unsigned GetUserProductsCount() = 0;
  virtual bool GetUserProductsList(Rovanel::ProductSpecification* products, unsigned capacity) = 0;
  virtual unsigned GetUserActiveBranchCount(uint64_t product) = 0;
  virtual bool GetUserActiveBranchList(Rovanel::BranchSpecification* branches, unsigned capacity,
                                       uint64_t product) = 0;

  // ---- catalogue ----
  virtual bool GetProductSpecification(Rovanel::ProductSpecification& product, uint64_t productId) = 0;
  virtual bool GetBranchSpecification(uint64_t branch, Rovanel::BranchSpecification& out) = 0;
  virtual bool GetInstaller(Rovanel::InstallerSpecification& installer, uint64_t product) = 0;
  virtual unsigned GetInstalledBranchesCount(uint64_t product) = 0;
  virtual void DeleteDownloadedBranchFiles(uint64_t branch) = 0;

  // ---- tasks ----
  virtual EProductErrorCode AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                          TaskCallback callback, void* userData) = 0;
  virtual EProductErrorCode RefreshEntitlements(TaskHandle& handle, TaskCallback callback, void* userData) = 0;
  virtual EProductErrorCode GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData,
                                           uint64_t product) = 0;
  virtual EProductErrorCode GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees,
                                          TaskCallback callback, void* userData, uint64_t product) = 0;
  virtual EProductErrorCode IsBranchLatest(uint64_t branch, Rovanel::EDepotArchitecture architecture,
                                           Rovanel::EDepotPlatform platform, Rovanel::EDepotLanguage language,
                                           Rovanel::EDepotRegion region, TaskHandle& handle, TaskCallback callback,
                                           void* userData, uint64_t product) = 0;
  virtual EProductErrorCode DownloadBranch(Rovanel::DownloadBranchParams& params, TaskCallback callback,
                                           void* userData, uint64_t product, bool preload) = 0;
  virtual EProductErrorCode SwitchBranchDownload(Rovanel::DownloadBranchParams& params, uint64_t fromBranch,
                                                 TaskCallback callback, void* userData, uint64_t product) = 0;
  virtual EProductErrorCode InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                          void* userData, uint64_t product) = 0;
  virtual EProductErrorCode SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                                const char* installFolder, TaskCallback callback, void* userData,
                                                uint64_t product) = 0;
  virtual EProductErrorCode VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                         void* userData, uint64_t product) = 0;
  virtual EProductErrorCode UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                            void* userData, uint64_t product) = 0;
  virtual EProductErrorCode DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                         TaskCallback callback, void* userData) = 0;

  // ---- following and steering a task ----
  virtual void Wait(TaskHandle handle) = 0;
  virtual unsigned GetTaskStage(TaskHandle handle) = 0;
  virtual void Pause(TaskHandle handle) = 0;
  virtual void Resume(TaskHandle handle) = 0;
  virtual void Abort(TaskHandle handle) = 0;
  virtual void GetTaskParams(TaskHandle handle, Rovanel::RVNTaskParams& params) = 0;
  virtual void GetHTTPResponse(TaskHandle handle, char* body, unsigned bodySize, char* headers,
                               unsigned headersSize) = 0;

  // ---- what the page reads and the page targets use ----
  // These answer as the library does while it is not started, so a double
  // that has no use for them need not define them.
  virtual float GetProgress(TaskHandle) { return 0.0f; }
  virtual uint64_t GetTotalSize(TaskHandle) { return 0; }
  virtual uint64_t GetAverageSpeed(TaskHandle) { return 0; }
  virtual uint64_t GetTimeRemaining(TaskHandle) { return 0; }
  // The library's launch configurations of a product for the platform,
  // architecture and region, in the library's order, as copies.
  struct LaunchConfig {
    uint64_t id = 0;
    std::string name;
    std::string description;
  };
  virtual std::vector<LaunchConfig> GetLaunchConfigs(uint64_t /*product*/, Rovanel::EDepotPlatform,
                                                     Rovanel::EDepotArchitecture, Rovanel::EDepotRegion) {
    return {};
  }
  virtual uint64_t GetBranchUncompressedSize(const Rovanel::DownloadBranchParams&) { return 0; }
  virtual unsigned GetInstalledProductsCount() { return 0; }
  virtual bool GetInstalledProductsList(Rovanel::ProductSpecification*, unsigned) { return false; }
  virtual bool GetInstalledBranchesList(Rovanel::BranchSpecification*, unsigned, uint64_t) { return false; }
  // Every branch the user is entitled to, active or not.
  virtual unsigned GetUserBranchCount(uint64_t /*product*/) { return 0; }
  virtual bool GetUserBranchList(Rovanel::BranchSpecification*, unsigned, uint64_t) { return false; }
  virtual bool IsEntitledToBranch(uint64_t /*branch*/, uint64_t /*product*/) { return false; }
};

// The library as the launcher ships it, over libTesselcore.so. Defined beside
// the forwarding code, which links only where the library's product manager is
// built.
LibraryApi& TesselcoreLibrary();
