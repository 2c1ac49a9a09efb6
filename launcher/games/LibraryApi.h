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

  // ---- sign-in, service requests and telemetry ----
  virtual EProductErrorCode AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle,
                                                         TaskCallback callback, void* userData) = 0;
  virtual EProductErrorCode AuthorizeUserOnTheDevice(const char* userName, const char* password,
                                                     const char* deviceCode, TaskHandle& handle,
                                                     TaskCallback callback, void* userData) = 0;
  virtual void LogoutCurrentUser() = 0;
  virtual void SetEntitlementIDsForMappingFilter(const uint64_t* ids, unsigned count) = 0;
  virtual EProductErrorCode GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData) = 0;
  virtual EProductErrorCode RequestRVS(const char* endpoint, const Rovanel::HTTPRequestNameValuePair* pairs,
                                       unsigned pairCount, Rovanel::EHTTPRequestType type, TaskHandle& handle,
                                       TaskCallback callback, void* userData, bool userServiceBase,
                                       uint64_t value, bool flag) = 0;
  virtual EProductErrorCode RegisterLog(const Rovanel::HTTPRequestNameValuePair* pairs, unsigned pairCount,
                                        TaskHandle& handle, TaskCallback callback, void* userData,
                                        const char** texts, unsigned textCount) = 0;
  virtual bool GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos,
                                unsigned* infoSizes, unsigned capacity) = 0;

  // ---- launching, dependencies, depots and sizes ----
  virtual unsigned GetLaunchConfigCount(Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                                        Rovanel::EDepotRegion region, uint64_t product) = 0;
  // The library's own records; valid until the product's details are replaced.
  virtual bool GetLaunchConfigList(Rovanel::LaunchConfigSpecification** configs, unsigned capacity,
                                   Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                                   Rovanel::EDepotRegion region, uint64_t product) = 0;
  virtual unsigned GetDependenciesCount(Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                                        uint64_t product) = 0;
  virtual bool GetDependenciesList(Rovanel::DependencySpecification* dependencies, unsigned capacity,
                                   Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                                   uint64_t product) = 0;
  virtual bool GetDepotCount(uint64_t build, unsigned& count) = 0;
  virtual bool GetDepotList(uint64_t build, Rovanel::DepotSpecification* depots, unsigned capacity) = 0;
  virtual uint64_t GetBranchUncompressedSize(const Rovanel::DownloadBranchParams& params) = 0;
  virtual bool EnableBranchDownload(uint64_t branch, bool enable) = 0;
  virtual void SetRequestedBandwidth(uint64_t bytesPerSecond) = 0;
  virtual void AllowInsecureConnections(bool allow) = 0;

  // ---- texts and data (any of the texts may be null) ----
  virtual const char* GetErrorDescription(EProductErrorCode code) = 0;
  virtual const char* GetTaskTypeString(Rovanel::ERVNTaskType type) = 0;
  virtual const char* GetDepotArchitectureString(Rovanel::EDepotArchitecture value) = 0;
  virtual const char* GetDepotPlatformString(Rovanel::EDepotPlatform value) = 0;
  virtual const char* GetDepotRegionString(Rovanel::EDepotRegion value) = 0;
  virtual EProductErrorCode CompressData(const unsigned char* source, unsigned sourceSize,
                                         unsigned char* destination, unsigned& destinationSize) = 0;

  // ---- connection diagnostics ----
  virtual bool TestInternetConnection() = 0;
  virtual bool TestEndpointConnection() = 0;
  virtual bool TestRVSConnection() = 0;
  virtual void TestSecureConnection(bool& plain, bool& secure) = 0;
  virtual void GetServerCertificateInformation(char* issuer, unsigned issuerSize, char* subject, unsigned subjectSize,
                                               char* certificate, unsigned certificateSize) = 0;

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
