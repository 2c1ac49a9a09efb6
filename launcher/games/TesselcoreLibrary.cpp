// The launcher's seam to the content library, as shipped: every member
// forwards to the library's entry points or to its product manager, and
// answers as the library does while the product manager does not exist.

#include <limits.h>

#include <cstring>
#include <mutex>

#include "Diagnostics.h"
#include "Platform.h"
#include "ProductManager.h"
#include "Tesselcore.h"
#include "games/LauncherServices.h"
#include "games/LibraryApi.h"
#include "games/OfflineMode.h"
#include "games/RVNManager.h"
#include "games/RecordText.h"
#include "games/Telemetry.h"

using namespace Rovanel;

namespace {

// Holds no data of its own. Members that need the product manager read its instance pointer once
// per call, so the null check and the use concern the same pointer; static library functions are
// called directly and do not need the manager. Members that start a task go through Start, which
// fixes what the handle holds afterwards.
class ShippedLibrary : public LibraryApi {
 public:
  void Initialize(uint64_t defaultProduct, const char* clientName, const char* clientVersion, AllocFunction allocate,
                  FreeFunction release, const char* sessionId) override {
    // The namespace has to be spelled out: inside the class the plain name finds this member, not
    // the library's function. The same holds for the other Rovanel:: calls here.
    Rovanel::Initialize(defaultProduct, clientName, clientVersion, allocate, release, sessionId);
  }
  void Shutdown() override { Rovanel::Shutdown(); }
  void GetVersionString(unsigned major, unsigned minor, unsigned patch, const char* suffix, char* out,
                        unsigned outSize) override {
    Rovanel::GetVersionString(major, minor, patch, suffix, out, outSize);
  }
  // The same condition the members below test for themselves. It says nothing about a signed-in
  // user or a connection, and it describes just the moment of the call.
  bool IsAvailable() override { return ProductManager::sInstance != nullptr; }
  bool TestHeartbeatConnection(bool userService) override {
    return Diagnostics::TestHeartbeatConnection(userService);
  }
  // The size in the parameter is not enforced by the language, since an array parameter is a
  // pointer; the caller has to provide 16 bytes.
  void PlatformGetUniqueMachineGUID(unsigned char out[16]) override { Rovanel::PlatformGetUniqueMachineGUID(out); }

  // A static call, so it can be made before the manager exists, unlike the two folder setters that
  // follow.
  void EnableFileHashConfig(bool enabled) override { ProductManager::EnableFileHashConfig(enabled); }
  void SetIntermediateProductDir(const char* folder) override {
    // Without a manager the folder is dropped and not remembered, and the caller is not told. It
    // has to be set once the manager exists.
    if (ProductManager* pm = ProductManager::sInstance) pm->SetIntermediateProductDir(folder);
  }

  // Follows the same rule as the setter above: a call made too early has no later effect.
  void SetProductConfigDirPath(const char* folder) override {
    if (ProductManager* pm = ProductManager::sInstance) pm->SetProductConfigDirPath(folder);
  }

  bool HashData(const unsigned char* data, unsigned size, char* out, unsigned outSize) override {
    // Works without a manager. The caller owns the output buffer and passes its size along with
    // it.
    return ProductManager::HashData(data, size, out, outSize);
  }
  bool HashDataWithFingerprint(const unsigned char* data, unsigned size, char* out, unsigned outSize) override {
    return ProductManager::HashDataWithFingerprint(data, size, out, outSize);
  }

  void GetCurrentUser(UserAccount& account) override {
    // The account is left as it was when there is no manager, so the caller should pass one that
    // already reads as empty.
    if (ProductManager* pm = ProductManager::sInstance) pm->GetCurrentUser(account);
  }
  const char* GetCurrentUserAccessToken() override {
    ProductManager* pm = ProductManager::sInstance;
    // Null when there is no manager. The pointer is passed on without a copy, so a caller that
    // needs the text for longer should copy it.
    return pm != nullptr ? pm->GetCurrentUserAccessToken() : nullptr;
  }
  bool LoadUserEntitlements(const char* accountId) override {
    ProductManager* pm = ProductManager::sInstance;
    // False covers both a missing manager and the library's own refusal; IsAvailable tells the two
    // apart.
    return pm != nullptr && pm->LoadUserEntitlements(accountId);
  }
  bool IsEntitledToProduct(uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    // A missing manager counts as not entitled, so an absent library does not unlock a product.
    return pm != nullptr && pm->IsEntitledToProduct(product);
  }
  unsigned GetUserProductsCount() override {
    ProductManager* pm = ProductManager::sInstance;
    // Zero without a manager, which looks the same as a user who has no products.
    return pm != nullptr ? pm->GetUserProductsCount() : 0;
  }
  // The caller supplies the array and its capacity, normally from the count above. Count and list
  // are separate calls that each look up the manager, so a good count does not promise that the
  // list call succeeds.
  bool GetUserProductsList(ProductSpecification* products, unsigned capacity) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetUserProductsList(products, capacity);
  }
  // Belongs with GetUserActiveBranchList. GetUserBranchCount further down goes with a different
  // list and should not be used to size this one.
  unsigned GetUserActiveBranchCount(uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr ? pm->GetUserActiveBranchCount(product) : 0;
  }
  bool GetUserActiveBranchList(BranchSpecification* branches, unsigned capacity, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetUserActiveBranchList(branches, capacity, product);
  }

  // Here the record to fill comes first and the id second; GetBranchSpecification takes them the
  // other way round.
  bool GetProductSpecification(ProductSpecification& product, uint64_t productId) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetProductSpecification(product, productId);
  }
  bool GetBranchSpecification(uint64_t branch, BranchSpecification& out) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetBranchSpecification(branch, out);
  }
  // As with the other record getters, false without a manager means the record was not written.
  bool GetInstaller(InstallerSpecification& installer, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetInstaller(installer, product);
  }
  unsigned GetInstalledBranchesCount(uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr ? pm->GetInstalledBranchesCount(product) : 0;
  }
  void DeleteDownloadedBranchFiles(uint64_t branch) override {
    // Does nothing without a manager, and the caller gets no sign of it.
    if (ProductManager* pm = ProductManager::sInstance) pm->DeleteDownloadedBranchFiles(branch);
  }

  float GetProgress(TaskHandle handle) override {
    ProductManager* pm = ProductManager::sInstance;
    // 0.0 without a manager looks like a task that has not advanced yet.
    return pm != nullptr ? pm->GetProgress(handle) : 0.0f;
  }
  uint64_t GetTotalSize(TaskHandle handle) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr ? pm->GetTotalSize(handle) : 0;
  }
  uint64_t GetAverageSpeed(TaskHandle handle) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr ? pm->GetAverageSpeed(handle) : 0;
  }
  uint64_t GetTimeRemaining(TaskHandle handle) override {
    ProductManager* pm = ProductManager::sInstance;
    // Zero is also the answer without a manager, so it is no proof that a task has finished.
    return pm != nullptr ? pm->GetTimeRemaining(handle) : 0;
  }
  // Combines the library's count and list calls into one answer. An empty result may mean no
  // manager, no configurations, a count out of bounds or a failed list call.
  std::vector<LaunchConfig> GetLaunchConfigs(uint64_t product, EDepotPlatform platform,
                                             EDepotArchitecture architecture, EDepotRegion region) override {
    ProductManager* pm = ProductManager::sInstance;
    if (pm == nullptr) return {};
    // The library takes the platform before the architecture, as this member does, and the product
    // last. The count is checked before any memory is sized by it: 1024 is still accepted, 1025
    // gives an empty list.
    unsigned count = pm->GetLaunchConfigCount(platform, architecture, region, product);
    // A product has a handful; the bound keeps a damaged catalogue from sizing the list.
    if (count == 0 || count > 1024) return {};
    // The slots start as null, so an entry the library leaves unfilled can be recognised below.
    std::vector<LaunchConfigSpecification*> records(count, nullptr);
    // A failed call discards the whole list, including any slots that were already filled.
    if (!pm->GetLaunchConfigList(records.data(), count, platform, architecture, region, product)) return {};
    std::vector<LaunchConfig> configs;
    for (LaunchConfigSpecification* record : records) {
      // Skipped entries make the result shorter than the count, so positions in it need not match
      // the library's.
      if (record == nullptr) continue;
      // A null name or description becomes an empty text, so callers need no null check of their
      // own.
      configs.push_back({record->id, record->name ? record->name : "", record->description ? record->description : ""});
    }
    return configs;
  }
  uint64_t GetBranchUncompressedSize(const DownloadBranchParams& params) override {
    ProductManager* pm = ProductManager::sInstance;
    // Zero stands for "not known" here when the manager is missing, so a caller checking disk
    // space should not read it as "nothing needed".
    return pm != nullptr ? pm->GetBranchUncompressedSize(params) : 0;
  }
  unsigned GetInstalledProductsCount() override {
    ProductManager* pm = ProductManager::sInstance;
    // Zero without a manager, the same as when nothing is installed.
    return pm != nullptr ? pm->GetInstalledProductsCount() : 0;
  }
  bool GetInstalledProductsList(ProductSpecification* products, unsigned capacity) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetInstalledProductsList(products, capacity);
  }
  // Lists installed branches and pairs with GetInstalledBranchesCount; the capacity should come
  // from that count for the same product.
  bool GetInstalledBranchesList(BranchSpecification* branches, unsigned capacity, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetInstalledBranchesList(branches, capacity, product);
  }
  // Pairs with GetUserBranchList below.
  unsigned GetUserBranchCount(uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr ? pm->GetUserBranchCount(product) : 0;
  }
  bool GetUserBranchList(BranchSpecification* branches, unsigned capacity, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetUserBranchList(branches, capacity, product);
  }
  // Branch first, then product. Both are plain 64-bit numbers, so swapping them would compile
  // without a complaint.
  bool IsEntitledToBranch(uint64_t branch, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->IsEntitledToBranch(branch, product);
  }

  // A refused start leaves the handle at "no task" here, whatever the
  // library did with it.
  EProductErrorCode AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                  TaskCallback callback, void* userData) override {
    // The lambda captures the same handle variable that Start receives, so Start clears it, the
    // library fills it, and Start can clear it again. Capturing by reference is fine because Start
    // runs the lambda before it returns.
    return Start(handle,
                 [&](ProductManager& pm) { return pm.AuthorizeUser(userName, password, handle, callback, userData); });
  }
  EProductErrorCode RefreshEntitlements(TaskHandle& handle, TaskCallback callback, void* userData) override {
    return Start(handle, [&](ProductManager& pm) { return pm.RefreshEntitlements(handle, callback, userData); });
  }
  EProductErrorCode GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData,
                                   uint64_t product) override {
    // The product moves to the end of the argument list, after the callback and its data, in both
    // this member and the library's.
    return Start(handle, [&](ProductManager& pm) { return pm.GetProductInfo(handle, callback, userData, product); });
  }
  EProductErrorCode GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees, TaskCallback callback,
                                  void* userData, uint64_t product) override {
    return Start(handle, [&](ProductManager& pm) {
      return pm.GetBranchInfo(branch, handle, loadBuildTrees, callback, userData, product);
    });
  }
  EProductErrorCode IsBranchLatest(uint64_t branch, EDepotArchitecture architecture, EDepotPlatform platform,
                                   EDepotLanguage language, EDepotRegion region, TaskHandle& handle,
                                   TaskCallback callback, void* userData, uint64_t product) override {
    // Architecture comes before platform here, unlike in the launch configuration calls. They are
    // different enumeration types, so a mix-up would not compile.
    return Start(handle, [&](ProductManager& pm) {
      return pm.IsBranchLatest(branch, architecture, platform, language, region, handle, callback, userData,
                               product);
    });
  }
  EProductErrorCode DownloadBranch(DownloadBranchParams& params, TaskCallback callback, void* userData,
                                   uint64_t product, bool preload) override {
    // The handle lives inside the parameters. Binding a reference to that field lets Start clear
    // it before the library sees the parameters, so a handle left from an earlier download is not
    // passed in, and the caller reads the result from the same field.
    TaskHandle& handle = params.task_handle;
    return Start(handle,
                 [&](ProductManager& pm) { return pm.DownloadBranch(params, callback, userData, product, preload); });
  }
  EProductErrorCode SwitchBranchDownload(DownloadBranchParams& params, uint64_t fromBranch, TaskCallback callback,
                                         void* userData, uint64_t product) override {
    // Same arrangement as in DownloadBranch: the field in the parameters is the handle Start works
    // on.
    TaskHandle& handle = params.task_handle;
    return Start(handle, [&](ProductManager& pm) {
      return pm.SwitchBranchDownload(params, fromBranch, callback, userData, product);
    });
  }
  EProductErrorCode InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                  uint64_t product) override {
    return Start(handle,
                 [&](ProductManager& pm) { return pm.InstallBranch(branch, handle, callback, userData, product); });
  }
  EProductErrorCode SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                        const char* installFolder, TaskCallback callback, void* userData,
                                        uint64_t product) override {
    // The target branch comes before the source branch. Both have the same type, so the compiler
    // would not notice if they were exchanged.
    return Start(handle, [&](ProductManager& pm) {
      return pm.SwitchBranchInstall(toBranch, fromBranch, handle, installFolder, callback, userData, product);
    });
  }
  EProductErrorCode VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                 uint64_t product) override {
    return Start(handle,
                 [&](ProductManager& pm) { return pm.VerifyBranch(branch, handle, callback, userData, product); });
  }
  EProductErrorCode UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                    uint64_t product) override {
    return Start(handle,
                 [&](ProductManager& pm) { return pm.UnInstallBranch(branch, handle, callback, userData, product); });
  }
  EProductErrorCode DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                 TaskCallback callback, void* userData) override {
    // The tests above use this member's scripted counterpart to obtain a task handle.
    return Start(handle,
                 [&](ProductManager& pm) { return pm.DownloadFile(url, targetFolder, handle, callback, userData); });
  }

  void Wait(TaskHandle handle) override {
    // Returns at once without a manager, so coming back from Wait does not by itself show that a
    // task succeeded or even ran.
    if (ProductManager* pm = ProductManager::sInstance) pm->Wait(handle);
  }
  unsigned GetTaskStage(TaskHandle handle) override {
    ProductManager* pm = ProductManager::sInstance;
    // The fallback is kNoTask, not the zero that the other numeric getters give, so a caller has
    // to compare with that value to notice a missing manager.
    return pm != nullptr ? pm->GetTaskStage(handle) : kNoTask;
  }
  void Pause(TaskHandle handle) override {
    // Pause, Resume and Abort return nothing, so a call without a manager passes unnoticed.
    if (ProductManager* pm = ProductManager::sInstance) pm->Pause(handle);
  }
  void Resume(TaskHandle handle) override {
    if (ProductManager* pm = ProductManager::sInstance) pm->Resume(handle);
  }
  void Abort(TaskHandle handle) override {
    if (ProductManager* pm = ProductManager::sInstance) pm->Abort(handle);
  }
  void GetTaskParams(TaskHandle handle, RVNTaskParams& params) override {
    // The parameters are not touched without a manager; a caller should initialise them before the
    // call or it reads whatever they held.
    if (ProductManager* pm = ProductManager::sInstance) pm->GetTaskParams(handle, params);
  }
  void GetHTTPResponse(TaskHandle handle, char* body, unsigned bodySize, char* headers,
                       unsigned headersSize) override {
    // Without a manager neither buffer is written, not even with a terminating zero, so the caller
    // should clear both before the call.
    if (ProductManager* pm = ProductManager::sInstance) pm->GetHTTPResponse(handle, body, bodySize, headers, headersSize);
  }

  EProductErrorCode AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle, TaskCallback callback,
                                                 void* userData) override {
    // The sign-in variants follow the same handle rule as AuthorizeUser: a code other than success
    // means there is no task to wait for.
    return Start(handle, [&](ProductManager& pm) {
      return pm.AuthorizeUserWithAccessToken(accessToken, handle, callback, userData);
    });
  }
  EProductErrorCode AuthorizeUserOnTheDevice(const char* userName, const char* password, const char* deviceCode,
                                             TaskHandle& handle, TaskCallback callback, void* userData) override {
    return Start(handle, [&](ProductManager& pm) {
      return pm.AuthorizeUserOnTheDevice(userName, password, deviceCode, handle, callback, userData);
    });
  }
  void LogoutCurrentUser() override {
    // Does nothing when there is no manager.
    if (ProductManager* pm = ProductManager::sInstance) pm->LogoutCurrentUser();
  }
  void SetEntitlementIDsForMappingFilter(const uint64_t* ids, unsigned count) override {
    // The ids are not kept here, so a filter given before the manager exists has to be given
    // again.
    if (ProductManager* pm = ProductManager::sInstance) pm->SetEntitlementIDsForMappingFilter(ids, count);
  }
  EProductErrorCode GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData) override {
    return Start(handle, [&](ProductManager& pm) { return pm.GetClientInfo(handle, callback, userData); });
  }
  EProductErrorCode RequestRVS(const char* endpoint, const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                               EHTTPRequestType type, TaskHandle& handle, TaskCallback callback, void* userData,
                               bool userServiceBase, uint64_t value, bool flag) override {
    // Pairs and count are forwarded as they are; nothing in this layer checks that the count
    // matches the array.
    return Start(handle, [&](ProductManager& pm) {
      return pm.RequestRVS(endpoint, pairs, pairCount, type, handle, callback, userData, userServiceBase, value,
                           flag);
    });
  }
  EProductErrorCode RegisterLog(const HTTPRequestNameValuePair* pairs, unsigned pairCount, TaskHandle& handle,
                                TaskCallback callback, void* userData, const char** texts,
                                unsigned textCount) override {
    // Telemetry events end up here. Without a manager the answer is
    // EProductErrorCode_InvalidTaskType and kNoTask, and nothing queues the event for later. The
    // handle and callback sit between the pairs and the log texts, so the two array and count
    // couples are not next to each other.
    return Start(handle, [&](ProductManager& pm) {
      return pm.RegisterLog(pairs, pairCount, handle, callback, userData, texts, textCount);
    });
  }
  // The text and information arrays, with their size arrays, share a single capacity, so all four
  // need at least that many entries.
  bool GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos, unsigned* infoSizes,
                        unsigned capacity) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetTaskErrorList(handle, texts, textSizes, infos, infoSizes, capacity);
  }

  unsigned GetLaunchConfigCount(EDepotPlatform platform, EDepotArchitecture architecture, EDepotRegion region,
                                uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    // The raw count, without the upper bound that GetLaunchConfigs applies; a caller that sizes
    // memory by it has to check it.
    return pm != nullptr ? pm->GetLaunchConfigCount(platform, architecture, region, product) : 0;
  }
  bool GetLaunchConfigList(LaunchConfigSpecification** configs, unsigned capacity, EDepotPlatform platform,
                           EDepotArchitecture architecture, EDepotRegion region, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    // Fills an array of pointers to records, not the records themselves. Null entries and null
    // texts are not filtered here as they are in GetLaunchConfigs.
    return pm != nullptr && pm->GetLaunchConfigList(configs, capacity, platform, architecture, region, product);
  }
  unsigned GetDependenciesCount(EDepotPlatform platform, EDepotArchitecture architecture, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr ? pm->GetDependenciesCount(platform, architecture, product) : 0;
  }
  // Takes no region, unlike the launch configuration calls; the capacity goes with
  // GetDependenciesCount for the same platform, architecture and product.
  bool GetDependenciesList(DependencySpecification* dependencies, unsigned capacity, EDepotPlatform platform,
                           EDepotArchitecture architecture, uint64_t product) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetDependenciesList(dependencies, capacity, platform, architecture, product);
  }
  // Unlike the other count getters this one reports through a reference. Without a manager the
  // count is not written, so the return value has to be tested before the count is read.
  bool GetDepotCount(uint64_t build, unsigned& count) override {
    ProductManager* pm = ProductManager::sInstance;
    return pm != nullptr && pm->GetDepotCount(build, count);
  }
  bool GetDepotList(uint64_t build, DepotSpecification* depots, unsigned capacity) override {
    ProductManager* pm = ProductManager::sInstance;
    // The capacity should be the count that GetDepotCount gave for the same build.
    return pm != nullptr && pm->GetDepotList(build, depots, capacity);
  }
  bool EnableBranchDownload(uint64_t branch, bool enable) override {
    ProductManager* pm = ProductManager::sInstance;
    // False without a manager means the setting was not applied.
    return pm != nullptr && pm->EnableBranchDownload(branch, enable);
  }
  void SetRequestedBandwidth(uint64_t bytesPerSecond) override {
    // The limit is not stored here; one set before the manager exists is lost.
    if (ProductManager* pm = ProductManager::sInstance) pm->SetRequestedBandwidth(bytesPerSecond);
  }
  void AllowInsecureConnections(bool allow) override {
    // Applies to the existing manager alone, so a call made before it exists changes nothing.
    if (ProductManager* pm = ProductManager::sInstance) pm->AllowInsecureConnections(allow);
  }

  // The text lookups in this group are static and answer without a manager. Their pointers are
  // passed on unchanged, so a null from the library would reach the caller.
  const char* GetErrorDescription(EProductErrorCode code) override { return ProductManager::GetErrorDescription(code); }
  const char* GetTaskTypeString(ERVNTaskType type) override { return ProductManager::GetTaskTypeString(type); }
  const char* GetDepotArchitectureString(EDepotArchitecture value) override {
    return ProductManager::GetDepotArchitectureString(value);
  }
  const char* GetDepotPlatformString(EDepotPlatform value) override {
    return ProductManager::GetDepotPlatformString(value);
  }
  const char* GetDepotRegionString(EDepotRegion value) override { return ProductManager::GetDepotRegionString(value); }
  // The destination size is a reference, so the library can change the caller's variable; a caller
  // that needs the original buffer size should keep its own copy.
  EProductErrorCode CompressData(const unsigned char* source, unsigned sourceSize, unsigned char* destination,
                                 unsigned& destinationSize) override {
    return ProductManager::CompressData(source, sourceSize, destination, destinationSize);
  }

  // The connection tests go to Diagnostics and do not look at the product manager, so they can be
  // used while it is missing.
  bool TestInternetConnection() override { return Diagnostics::TestInternetConnection(); }
  bool TestEndpointConnection() override { return Diagnostics::TestEndpointConnection(); }
  bool TestRVSConnection() override { return Diagnostics::TestRVSConnection(); }
  // Gives two answers through the references, one per kind of connection, in place of a return
  // value.
  void TestSecureConnection(bool& plain, bool& secure) override { Diagnostics::TestSecureConnection(plain, secure); }
  void GetServerCertificateInformation(char* issuer, unsigned issuerSize, char* subject, unsigned subjectSize,
                                       char* certificate, unsigned certificateSize) override {
    // Each buffer is followed by its own size. The three couples have identical types, so a size
    // put with the wrong buffer would compile and could allow a write past the end.
    Diagnostics::GetServerCertificateInformation(issuer, issuerSize, subject, subjectSize, certificate,
                                                 certificateSize);
  }

 private:
  // Runs one task-starting call and keeps one rule for all of them: the handle names a task
  // exactly when the call returned success. If the library writes 5 into the handle but answers
  // with an error, the caller still sees kNoTask.
  template <typename Starter>
  static EProductErrorCode Start(TaskHandle& handle, Starter start) {
    // Cleared first so that the early return below also leaves no stale handle from a previous
    // task.
    handle = kNoTask;
    ProductManager* pm = ProductManager::sInstance;
    // The library may use the same code for its own refusals; a caller that must know the
    // difference can ask IsAvailable.
    if (pm == nullptr) return EProductErrorCode_InvalidTaskType;
    EProductErrorCode code = start(*pm);
    // Without this reset a caller could wait on, or abort, a handle that belongs to no started
    // task.
    if (code != EProductErrorCode_Success) handle = kNoTask;
    return code;
  }
};

}  // namespace

// Built on the first call, which C++ makes safe between threads, and the same object afterwards.
// As the class holds no data, sharing it adds no state.
LibraryApi& TesselcoreLibrary() {
  static ShippedLibrary library;
  return library;
}

// Builds the process-wide set of services on first use and returns the same set afterwards. The
// block that fills it must not call this function again, even indirectly: std::call_once would
// wait for itself.
LauncherServices& LauncherProcessServices() {
  // Static because both the services and the telemetry object keep referring to it after this
  // function returns.
  static OfflineMode offline;
  static LauncherServices services;
  static std::once_flag once;
  // Simultaneous first callers wait here until the set is complete. If the block throws, the flag
  // stays unset and the next call tries again. The lambda needs no captures, since the variables
  // it uses have static storage.
  std::call_once(once, [] {
    services.library = &TesselcoreLibrary();
    services.offline = &offline;
    // The session event's account is the game manager's current user.
    static Telemetry telemetry(TesselcoreLibrary(), offline, [] {
      // Looked up at each call and not during setup, so a manager created later or a change of
      // user is picked up.
      RVNManager* manager = RVNManager::sInstance;
      // An empty id means nobody is signed in, and for that no session event is sent.
      if (manager == nullptr) return std::string();
      Rovanel::UserAccount user = manager->GetGameManager().GetCurrentUser();
      return FieldText(user.id);
    });
    // The telemetry object is static inside this block, so the sink's functions can still reach it
    // once the block has ended.
    services.telemetry = telemetry.Sink();
    // Filled with zeros, so the folder reads as an empty text if the call below writes nothing.
    char folder[PATH_MAX + 2] = {};
    PlatformGetExecutableDirectory(folder, sizeof(folder));
    services.programFolder = folder;
  });
  // Returned as a changeable reference: a caller that alters a member alters it for all users of
  // the set, and no lock guards it after the first filling.
  return services;
}
