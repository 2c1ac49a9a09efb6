#pragma once
// The library's product manager: the one object through which a host reaches
// the catalogue, the install state, the signed-in user's entitlements and the
// tasks. It exists between Initialize and Shutdown (sInstance, GetInstance);
// every member answers false, 0, null or nothing while it does not, unless its
// comment says otherwise. A product identifier of 0 stands for the default
// product. Lists are filled into the caller's arrays, never past the capacity
// given. Texts handed out are owned by the library: do not free or change them.
// Any thread may call the public members; callbacks come on the library's
// callback thread.

#include <cstdint>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "Tesselcore.h"
#include "TesselcoreExport.h"

namespace Rovanel {

// The library's own types, named by its private members only.
class Product;
class Branch;
struct ServerBuild;
struct ServerDepot;
struct ServerFile;
struct ServerFileDelta;
struct ServerEncryptionKey;
struct DestinationServer;
struct POSTAndGETRequestCommonParams;
class TaskTimer;
class ProductManagerImpl;

class TESSELCORE_API ProductManager {
 public:
  // ---- the singleton ----
  static ProductManager* sInstance;
  static ProductManager* GetInstance();

  // One object only: never copied.
  ProductManager(const ProductManager&) = delete;
  ProductManager& operator=(const ProductManager&) = delete;

  void SetDefaultProductID(uint64_t product);
  uint64_t GetDefaultProductID();
  // Stored and reported only.
  void EnableServerLogging(bool enabled);

  // ---- texts (static; no instance needed) ----
  static const char* GetErrorDescription(EProductErrorCode code);
  // Null until the product manager has been started once.
  static const char* GetTaskTypeString(ERVNTaskType type);
  static const char* GetDepotArchitectureString(EDepotArchitecture value);
  static const char* GetDepotPlatformString(EDepotPlatform value);
  // Null for values other than 0, 1 and 2.
  static const char* GetDepotRegionString(EDepotRegion value);

  // ---- entitlements of the signed-in user ----
  // The identifier as passed: 0 is not the default product here.
  bool IsEntitledToProduct(uint64_t product);
  bool IsEntitledToBranch(uint64_t branch, uint64_t product = 0);
  unsigned GetUserProductsCount();
  // Record i gets the id and name of entitled product i when the catalogue
  // holds it (else it is left as it was). False for a null array or a
  // capacity below the count.
  bool GetUserProductsList(ProductSpecification* products, unsigned capacity);
  unsigned GetUserBranchCount(uint64_t product = 0);
  bool GetUserBranchList(BranchSpecification* branches, unsigned capacity, uint64_t product = 0);
  // Entitled branches in the catalogue with an assigned build.
  unsigned GetUserActiveBranchCount(uint64_t product = 0);
  bool GetUserActiveBranchList(BranchSpecification* branches, unsigned capacity, uint64_t product = 0);

  // ---- installed content ----
  unsigned GetInstalledBranchesCount(uint64_t product = 0);
  bool GetInstalledBranchesList(BranchSpecification* branches, unsigned capacity, uint64_t product = 0);
  unsigned GetInstalledProductsCount();
  bool GetInstalledProductsList(ProductSpecification* products, unsigned capacity);

  // ---- products, branches, builds, depots and files ----
  bool GetProductSpecification(ProductSpecification& product, uint64_t productId = 0);
  bool GetBranchSpecification(uint64_t branch, BranchSpecification& out);
  // False (and error 16 logged) when the build has no depots.
  bool GetDepotCount(uint64_t build, unsigned& count);
  bool GetDepotList(uint64_t build, DepotSpecification* depots, unsigned capacity);
  bool GetDepotUncompressedSize(uint64_t depot, uint64_t& size);
  bool GetDepotCompressedSize(uint64_t depot, uint64_t& size);
  // Bytes on disk of the depots of the branch's assigned build that pass the
  // parameters' filters; 0 when unknown or not enabled for download.
  uint64_t GetBranchUncompressedSize(const DownloadBranchParams& params);
  bool GetFileCount(uint64_t depot, unsigned& count);
  bool GetFileList(FileSpecification* files, unsigned capacity, uint64_t depot);

  // ---- launch configurations, installer, dependencies ----
  unsigned GetLaunchConfigCount(EDepotPlatform platform, EDepotArchitecture architecture, EDepotRegion region,
                                uint64_t product = 0);
  // Fills pointers to the library's own records, valid until the product's
  // details are next replaced or the library stops.
  bool GetLaunchConfigList(LaunchConfigSpecification** configs, unsigned capacity, EDepotPlatform platform,
                           EDepotArchitecture architecture, EDepotRegion region, uint64_t product = 0);
  bool GetInstaller(InstallerSpecification& installer, uint64_t product = 0);
  unsigned GetDependenciesCount(EDepotPlatform platform, EDepotArchitecture architecture, uint64_t product = 0);
  bool GetDependenciesList(DependencySpecification* dependencies, unsigned capacity, EDepotPlatform platform,
                           EDepotArchitecture architecture, uint64_t product = 0);

  // ---- tasks ----
  // Each returns at once: 0 with the new task's handle written to the handle
  // out (before the task can end), 52 without the library (handle untouched),
  // 49 while the library stops (handle 0xFFFFFFFF). The result of the work
  // comes to the callback, which may be null.
  EProductErrorCode AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                  TaskCallback callback, void* userData);
  EProductErrorCode AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle, TaskCallback callback,
                                                 void* userData);
  EProductErrorCode AuthorizeUserOnTheDevice(const char* userName, const char* password, const char* deviceCode,
                                             TaskHandle& handle, TaskCallback callback, void* userData);
  EProductErrorCode RefreshEntitlements(TaskHandle& handle, TaskCallback callback, void* userData);
  EProductErrorCode GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData, uint64_t product = 0);
  EProductErrorCode GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees, TaskCallback callback,
                                  void* userData, uint64_t product = 0);
  EProductErrorCode GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData);
  // The answer is the result flag of GetTaskParams, inside the callback.
  EProductErrorCode IsBranchLatest(uint64_t branch, EDepotArchitecture architecture, EDepotPlatform platform,
                                   EDepotLanguage language, EDepotRegion region, TaskHandle& handle,
                                   TaskCallback callback, void* userData, uint64_t product = 0);
  // The handle goes to params.task_handle.
  EProductErrorCode DownloadBranch(DownloadBranchParams& params, TaskCallback callback, void* userData,
                                   uint64_t product = 0, bool preload = false);
  EProductErrorCode SwitchBranchDownload(DownloadBranchParams& params, uint64_t fromBranch, TaskCallback callback,
                                         void* userData, uint64_t product = 0);
  EProductErrorCode VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                 uint64_t product = 0);
  EProductErrorCode DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                 TaskCallback callback, void* userData);
  EProductErrorCode InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                  uint64_t product = 0);
  EProductErrorCode SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                        const char* installFolder, TaskCallback callback, void* userData,
                                        uint64_t product = 0);
  EProductErrorCode UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                    uint64_t product = 0);
  EProductErrorCode RegisterError(uint64_t errorCode, TaskHandle& handle, TaskCallback callback, void* userData);
  EProductErrorCode RegisterLog(const HTTPRequestNameValuePair* pairs, unsigned pairCount, TaskHandle& handle,
                                TaskCallback callback, void* userData, const char** texts, unsigned textCount);
  // userServiceBase chooses the base address of a GET; clientApiKey goes into
  // the "x-client-api-key: " header; noAccessToken leaves "x-access-token: 0" out.
  EProductErrorCode RequestRVS(const char* endpoint, const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                               EHTTPRequestType type, TaskHandle& handle, TaskCallback callback, void* userData,
                               bool userServiceBase, uint64_t clientApiKey, bool noAccessToken);

  // ---- following and steering a task ----
  // Blocks until the task's callback has run; at once for 0xFFFFFFFF or a task that is done.
  void Wait(TaskHandle handle);
  float GetProgress(TaskHandle handle);
  // 0xFFFFFFFF when the task is not running.
  unsigned GetTaskStage(TaskHandle handle);
  uint64_t GetProgressBytes(TaskHandle handle);
  uint64_t GetAverageSpeed(TaskHandle handle);
  uint64_t GetTotalSize(TaskHandle handle);
  uint64_t GetBytesRemaining(TaskHandle handle);
  uint64_t GetTimeRemaining(TaskHandle handle);
  void Pause(TaskHandle handle);
  void Resume(TaskHandle handle);
  // A task not started yet ends at once with 32.
  void Abort(TaskHandle handle);
  bool MoveTaskToTop(TaskHandle handle);
  // True only while queued; position 1 runs next.
  bool GetStatus(TaskHandle handle, bool& active, unsigned& position);
  // A snapshot of a live task, meant for use inside its callback.
  void GetTaskParams(TaskHandle handle, RVNTaskParams& params);
  // False when fewer slots are offered than the task has error pairs.
  bool GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos, unsigned* infoSizes,
                        unsigned capacity);
  // The task's two stored reply texts; a buffer too small for one gets none of it.
  void GetHTTPResponse(TaskHandle handle, char* first, unsigned firstSize, char* second, unsigned secondSize);
  // File identifier 0 afterwards: no file was copied.
  void GetCurrentFileSpec(FileSpecification& file, TaskHandle handle);

  // ---- settings ----
  // "\" becomes "/", a "/" is appended; the install state follows the folder.
  // A folder too long for the library's 780-byte field is refused.
  void SetProductConfigDirPath(const char* folder);
  // The download staging folder, normalised the same way.
  void SetIntermediateProductDir(const char* folder);
  // Bytes per second; 0 removes the cap.
  void SetRequestedBandwidth(uint64_t bytesPerSecond);
  // False turns public-key pinning off for requests set up afterwards.
  void AllowInsecureConnections(bool allow);
  void SetTCSUrl(const char* url);
  // The file-hash cache's process-wide switch (on at first).
  static void EnableFileHashConfig(bool enabled);
  // Sets the branch's download switch and saves the install state.
  bool EnableBranchDownload(uint64_t branch, bool enabled);
  void SetEntitlementIDsForMappingFilter(const uint64_t* ids, unsigned count);
  // Valid until the address is next changed.
  static const char* GetAdminServerUrl();
  static const char* GetRVSUrl();

  // ---- session and account ----
  // Saves and empties the entitlements; a signed-in user is signed out and
  // every task is aborted.
  void LogoutCurrentUser();
  void GetCurrentUser(UserAccount& account);
  // Null when nobody is signed in. The text stays readable after a sign-out
  // on another thread (it then reads empty).
  const char* GetCurrentUserAccessToken();
  const char* GetRVNLumoKey();
  // Made on the first call when there is none.
  const char* GetCurrentSessionID();
  // The given user's entitlements from the cache on disk, after the current
  // user's were saved and emptied.
  bool LoadUserEntitlements(const char* userId);
  // Deletes the staged downloads of the branch's assigned build.
  void DeleteDownloadedBranchFiles(uint64_t branch);

  // ---- data utilities (static) ----
  // SHA-256 as 64 upper-case hexadecimal digits and a NUL; out holds 65 or more.
  static bool HashData(const unsigned char* data, unsigned size, char* out, unsigned outSize);
  // The same over the data followed by the device fingerprint.
  static bool HashDataWithFingerprint(const unsigned char* data, unsigned size, char* out, unsigned outSize);
  // Whole-buffer zlib (level 5, memory level 8). size: in, the destination's
  // capacity; out, the length written, or needed when the result is 23.
  static EProductErrorCode CompressData(const unsigned char* source, unsigned sourceSize, unsigned char* destination,
                                        unsigned& destinationSize);
  // Inflates within the destination's capacity; a stream that does not end
  // inside the source and the capacity is 18. size: out, the length written.
  static EProductErrorCode DecompressData(const unsigned char* source, unsigned sourceSize,
                                          unsigned char* destination, unsigned& destinationSize);

  // ---- file deltas for a content-service tool ----
  // Blocks on the caller's thread and shares the request list with the
  // tasks: call it while no task of the library runs.
  EProductErrorCode InternalTCSProcessFileDiffContainer(uint64_t product, uint64_t headBuild,
                                                        const FileDiffContainerSpecification* container,
                                                        const char* storeFolder);

 private:
  // The library's own code reaches the members below: its start and stop,
  // the workers, and ProductManagerAccess for the routines beside them.
  friend void Initialize(uint64_t, const char*, const char*, AllocFunction, FreeFunction, const char*);
  friend void Shutdown();
  friend struct ProductManagerAccess;
  friend class AuthWorker;
  friend class RVSWorker;
  friend class ProductWorker;
  friend class DownloadWorker;
  friend class DownloadContext;

  ProductManager(const char* applicationName, const char* applicationVersion);
  ~ProductManager();

  // ---- lifecycle ----
  // Creates the singleton when absent, sets the default product, loads the
  // install state.
  static void Initialize(uint64_t defaultProduct, const char* applicationName, const char* applicationVersion);
  // Saves the install state and frees the singleton.
  static void ShutDown();
  bool ServerLogEnabled();
  void LoadConfigInfo();
  void LoadOldConfigInfo();
  EProductErrorCode SaveConfigInfo(TaskHandle task);

  // ---- catalogue records; the caller holds the matching catalogue lock
  // while it uses a pointer returned here ----
  Product* GetProduct(uint64_t product);
  Product* AddProduct(uint64_t product);
  void DeleteProduct(uint64_t product);
  Branch* GetBranch(uint64_t branch);
  Branch* AddBranch(const BranchSpecification& branch, bool replace);
  // Removes the branch, then saves the install state on the task.
  EProductErrorCode DeleteBranchData(uint64_t branch, uint64_t product, TaskHandle task);
  void ResetDownloadFilters(uint64_t branch);
  bool HasDiffAgainstBuild(uint64_t branch, uint64_t build);
  bool BranchUserHasEncryptionKeys(uint64_t branch);
  ServerBuild* GetBuild(uint64_t build);
  bool GetBuildSpecification(uint64_t build, BuildSpecification& out);
  ServerBuild* AddBuild(const BuildSpecification& build, const std::string& storageUrl, bool replace);
  void RemoveDeleteList(uint64_t build);
  ServerDepot* GetDepot(uint64_t depot);
  ServerDepot* GetDepotForFile(uint64_t file, uint64_t build);
  bool SetDepotBasePath(uint64_t depot, const std::string& path);
  ServerFile* GetFile(uint64_t file);
  bool GetFileSpec(FileSpecification& out, uint64_t file);
  bool GetDestinationServer(uint64_t product, uint64_t server, DestinationServer& out);
  void SetDependencyList(const std::vector<DependencySpecification>& list, bool replace);
  void SetDestinationServerList(const std::vector<DestinationServer>& list, bool replace);
  unsigned GetDepotCountForBuild(uint64_t build);
  EProductErrorCode InternalGetDepotCount(uint64_t build, unsigned& count, TaskHandle task);

  // ---- file deltas ----
  EProductErrorCode SetDiffList(const std::vector<uint64_t>& files, std::vector<ServerFileDelta>& deltas,
                                TaskHandle task);
  bool GetFileDiff(uint64_t file, ServerFileDelta* out);
  void RemoveFileDiff(uint64_t file);
  void DeleteBuildDiffs(uint64_t build);
  void DeleteDepotDiffs(uint64_t depot);

  // ---- entitlements and content keys ----
  void SetEntitlements(const std::vector<uint64_t>& ids);
  void AddEntitledBranch(uint64_t product, uint64_t branch);
  void AddEncryptionKey(uint64_t properties, const unsigned char key[32], const unsigned char counterStart[32]);
  ServerEncryptionKey GetEncryptionDataFromPropertiesID(uint64_t properties);
  ServerEncryptionKey GetEncryptionData(uint64_t depot);
  EProductErrorCode SaveEntitlementInfo(TaskHandle task);
  // The entitlement mappings, then a save of the cache.
  EProductErrorCode GetEntitlementDetails(TaskHandle task);

  // ---- files, digests and the file-hash cache ----
  // intermediate folder + depot + "/" + suffix into out when it fits with its NUL.
  void GetIntermediateDirectory(uint64_t depot, char* out, unsigned outSize, const char* suffix);
  EProductErrorCode GetChunksCount(uint64_t file, unsigned& count, TaskHandle task);
  EProductErrorCode GetFileHash(const std::string& path, char* out, unsigned outSize, TaskHandle task,
                                TaskTimer* timer);
  void GetChunkHash(const std::string& path, uint64_t lastWriteTime, uint32_t chunkIndex, const unsigned char* data,
                    uint32_t size, char* out, unsigned outSize, char* keyBuffer, unsigned keyBufferSize,
                    TaskTimer* timer);
  // 0 when equal, 59 when not, or the hashing error.
  EProductErrorCode CompareSHA(const std::string& path, const char* expected, TaskHandle task, TaskTimer* timer);
  EProductErrorCode CompareFileSHA(const std::string& path, const std::string& expected, TaskHandle task,
                                   TaskTimer* timer, bool hashWhenNotCached);
  // The same for the file open as fd, found at path.
  EProductErrorCode CompareOpenFileSHA(int fd, const std::string& path, const std::string& expected, TaskHandle task,
                                       TaskTimer* timer, bool hashWhenNotCached);
  void AddFileSha(const std::string& path, uint64_t size, const std::string& digest);
  void DeleteFileSha(const std::string& path);
  void DeleteFileSha(uint64_t depot, const char* baseFolder);
  EProductErrorCode SaveFileHashConfigInfo(TaskHandle task);

  // ---- catalogue requests (50: call again) ----
  EProductErrorCode InitEnumerateFileListForSetBuild(uint64_t product, uint64_t build,
                                                     POSTAndGETRequestCommonParams& options);
  EProductErrorCode VerifyEnumerateFileListForSetBuild(uint64_t product, uint64_t build,
                                                       POSTAndGETRequestCommonParams& options);
  EProductErrorCode InitEnumerateDepotListOfBranch(uint64_t product, uint64_t branch,
                                                   POSTAndGETRequestCommonParams& options);
  EProductErrorCode VerifyEnumerateDepotListOfBranch(uint64_t product, uint64_t branch,
                                                     POSTAndGETRequestCommonParams& options);
  // The same, driven to the end on the calling thread.
  EProductErrorCode InternalEnumerateFileListForSetBuild(uint64_t product, uint64_t build, TaskHandle task);
  EProductErrorCode InternalEnumerateDepotListOfBranch(uint64_t product, uint64_t branch, TaskHandle task);
  EProductErrorCode InternalGetEntitlements(TaskHandle task);
  EProductErrorCode InternalGetEntitlementMappings(TaskHandle task);

  ProductManagerImpl* mImpl;
};

}  // namespace Rovanel
