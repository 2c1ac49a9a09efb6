/*
 * Keeps a scripted catalogue, an account and a list of tasks behind the LibraryApi interface, and
 * lets a test decide when each task ends. The test fills the catalogue first, the code under test
 * then starts tasks through the overridden calls, and the test picks up a handle with WaitForTask
 * and ends that task with Complete. Completions pass through a queue to one callback thread, so
 * callbacks come from a thread other than the test's. The test and the callback thread share the
 * tasks and the queue, with one mutex and one condition variable between them.
 */
#pragma once
// A scripted stand-in for the content library, for tests that need timing the
// simulator cannot give: a small catalogue set up by the test, and tasks that
// end when the test says so, on a callback thread of their own as the
// library's do. An aborted task ends with 32 by itself.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "games/LibraryApi.h"

class ScriptedLibrary : public LibraryApi {
 public:
  // One started task as the library remembers it: what was asked for, where it stands and what it
  // will answer. Its texts are std::string, so they own their characters. The lists returned by
  // Tasks and TasksOf hold copies, so changing one of those does not alter the running task; the
  // prepare functions take a Task& for that purpose.
  struct Task {
    TaskHandle handle = Rovanel::kNoTask;
    Rovanel::ERVNTaskType type = Rovanel::ERVNTaskType_Invalid;
    uint64_t product = 0;
    uint64_t branch = 0;
    uint64_t fromBranch = 0;
    bool loadBuildTrees = false;
    bool preload = false;
    std::string url;
    std::string target;
    std::string installFolder;
    bool hasTarget = false;
    Rovanel::DownloadBranchParams params;
    TaskCallback callback = nullptr;
    // Passed through as a bare pointer that the task does not own. Whatever it points to must live
    // until the callback has run, which can be long after the start call returned.
    void* userData = nullptr;
    bool aborted = false;
    // A task that has been given its end is not over until the callback thread has dealt with it,
    // so the steps of ending have flags of their own besides aborted.
    bool finishing = false;
    bool done = false;
    // Begins at kNoTask, the same constant that stands for no handle, until a stage is set. The
    // field is a plain unsigned, so a test can give it whatever number GetTaskStage should report.
    unsigned stage = Rovanel::kNoTask;
    // What GetTaskParams and GetHTTPResponse give.
    bool latest = true;
    std::string errorText;
    std::string body;
    std::string headers;
    // Sign-in texts, the service request's and the telemetry event's.
    std::string userName, password, code;
    Rovanel::EHTTPRequestType requestType = Rovanel::HTTPRequestType_POST;
    bool userServiceBase = false;
    uint64_t requestValue = 0;
    bool requestFlag = false;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> texts;
    // (extended code, information) entries, and the build and depot of GetTaskParams.
    std::vector<std::pair<std::string, std::string>> errors;
    uint64_t build = 0;
    uint64_t depot = 0;
  };

  // The test's own description of a launch configuration, in owning strings. StoredLaunchRecord
  // keeps one of these beside the library's record, so that the pointers in that record have
  // something lasting to point to.
  struct LaunchRecord {
    uint64_t id = 0;
    std::string name, description, exePath, workingDir, launchArgs;
    // Absent registry text: null in the record.
    std::optional<std::string> registry;
    Rovanel::EDepotPlatform platform = Rovanel::Platform_Windows;
    Rovanel::EDepotArchitecture architecture = Rovanel::Architecture_All;
  };

  ScriptedLibrary();
  ~ScriptedLibrary() override;

  // ---- the catalogue and the account ----
  void AddProduct(uint64_t id, const std::string& name, uint64_t defaultBranch = 0, const std::string& iconLink = "",
                  bool requireLatest = false);
  // type: 1 main, 2 and 3 optional content.
  void AddBranch(uint64_t product, uint64_t id, uint32_t type = 1, bool preload = false, bool downloadEnabled = true,
                 Rovanel::EDepotLanguage currentLanguage = Rovanel::kLanguageNotSet);
  // Changes a branch already in the catalogue, so a test can move it from preload to released
  // between two steps without building a new library.
  void SetBranchPreload(uint64_t branch, bool preload);
  void SetEntitled(uint64_t product, bool entitled);
  void SetEulaLink(uint64_t product, const std::string& link);
  void SetInstalledBranches(uint64_t product, unsigned count);
  // An entitled branch without an assigned build: not in the active lists.
  void SetBranchActive(uint64_t branch, bool active);
  // The installer's "install_folder" and "install_registry" texts.
  void SetInstallerLocation(uint64_t product, const std::string& folder, const std::string& registry);
  // The user's branches: every branch of the product; entitled to one when
  // entitled to its product.
  unsigned GetUserBranchCount(uint64_t product) override;
  bool GetUserBranchList(Rovanel::BranchSpecification* branches, unsigned capacity, uint64_t product) override;
  bool IsEntitledToBranch(uint64_t branch, uint64_t product) override;
  void SetCurrentUser(const std::string& id, const std::string& name, const std::string& email = "",
                      const std::string& avatar = "");
  // An empty optional and an empty string are different states here: the first means there is no
  // token at all, the second a token with no characters.
  void SetAccessToken(std::optional<std::string> token);
  void SetHeartbeat(bool reachable);
  int HeartbeatCount() const;
  // The 16 in the parameter is not enforced, since an array parameter is a pointer to the
  // compiler. The caller must supply at least 16 readable bytes.
  void SetMachineId(const unsigned char id[16]);
  void AddLaunchRecord(uint64_t product, const LaunchRecord& config);
  void AddDependency(uint64_t product, uint64_t id, const std::string& name, const std::string& installerLink,
                     const std::string& arguments);
  void AddDepot(uint64_t build, uint64_t depot, const std::string& name);
  void SetBranchSize(uint64_t branch, uint64_t size);
  // Every text of the library answers null (as a library that does not know a value).
  void SetNullTexts(bool null);
  // Answers for the connection tests and the certificate query. Everything is reachable by
  // default, so a test changes just the field it is about; SetDiagnostics takes the whole set, and
  // fields left alone carry these defaults.
  struct Diagnostics {
    bool internet = true, endpoint = true, rvs = true, plain = true, secure = true;
    std::string issuer, subject, certificate;
  };
  void SetDiagnostics(const Diagnostics& diagnostics);
  std::vector<uint64_t> MappingFilter() const;
  int LogoutCount() const;
  std::vector<std::pair<uint64_t, bool>> BranchDownloadSwitches() const;
  std::vector<uint64_t> Bandwidths() const;
  std::vector<bool> InsecureSwitches() const;
  // Starts answer this code (0: accepted) from now on.
  void RefuseStarts(EProductErrorCode code);
  // Tasks of this type end with the code as soon as they start.
  void AutoComplete(Rovanel::ERVNTaskType type, EProductErrorCode code,
                    std::function<void(Task&)> prepare = nullptr);

  // ---- following the tasks ----
  std::vector<Task> Tasks() const;
  std::vector<Task> TasksOf(Rovanel::ERVNTaskType type) const;
  // The handle of the nth task of the type, once it has started (kNoTask on
  // time-out).
  TaskHandle WaitForTask(Rovanel::ERVNTaskType type, size_t nth = 0,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the task on the callback thread and returns once its callback has.
  void Complete(TaskHandle handle, EProductErrorCode code, const std::function<void(Task&)>& prepare = nullptr);
  void SetStage(TaskHandle handle, unsigned stage);
  std::vector<TaskHandle> Paused() const;
  std::vector<TaskHandle> Resumed() const;
  std::vector<TaskHandle> Aborted() const;
  std::vector<uint64_t> DeletedDownloads() const;
  std::vector<std::string> EntitlementLoads() const;
  // Waits until every task ended so far has had its callback.
  void Drain();

  // ---- what the page reads ----
  struct Figures {
    float progress = 0.0f;
    uint64_t totalSize = 0;
    uint64_t speed = 0;
    uint64_t timeRemaining = 0;
  };
  void SetFigures(TaskHandle handle, Figures figures);
  void AddLaunchConfig(uint64_t product, uint64_t id, const std::string& name, const std::string& description = "");

  // ---- LibraryApi ----
  void Initialize(uint64_t defaultProduct, const char* clientName, const char* clientVersion,
                  Rovanel::AllocFunction allocate, Rovanel::FreeFunction release, const char* sessionId) override;
  void Shutdown() override;
  void GetVersionString(unsigned major, unsigned minor, unsigned patch, const char* suffix, char* out,
                        unsigned outSize) override;
  bool IsAvailable() override;
  bool TestHeartbeatConnection(bool userService) override;
  void PlatformGetUniqueMachineGUID(unsigned char out[16]) override;
  void EnableFileHashConfig(bool enabled) override;
  void SetIntermediateProductDir(const char* folder) override;
  // The path is dropped: nothing in this class records it, so a test cannot check it here.
  void SetProductConfigDirPath(const char*) override {}
  bool HashData(const unsigned char* data, unsigned size, char* out, unsigned outSize) override;
  bool HashDataWithFingerprint(const unsigned char* data, unsigned size, char* out, unsigned outSize) override;
  void GetCurrentUser(Rovanel::UserAccount& account) override;
  const char* GetCurrentUserAccessToken() override;
  // Answers at once with a bool and has no handle or callback, whereas RefreshEntitlements starts
  // a task. EntitlementLoads is the way to see these calls, as they do not need an entry among the
  // tasks.
  bool LoadUserEntitlements(const char* accountId) override;
  bool IsEntitledToProduct(uint64_t product) override;
  unsigned GetUserProductsCount() override;
  bool GetUserProductsList(Rovanel::ProductSpecification* products, unsigned capacity) override;
  // The count and the list are two separate calls. The caller sizes its array from the first and
  // passes that size as capacity to the second, so the catalogue should not change in between.
  unsigned GetUserActiveBranchCount(uint64_t product) override;
  bool GetUserActiveBranchList(Rovanel::BranchSpecification* branches, unsigned capacity, uint64_t product) override;
  bool GetProductSpecification(Rovanel::ProductSpecification& product, uint64_t productId) override;
  bool GetBranchSpecification(uint64_t branch, Rovanel::BranchSpecification& out) override;
  bool GetInstaller(Rovanel::InstallerSpecification& installer, uint64_t product) override;
  unsigned GetInstalledBranchesCount(uint64_t product) override;
  void DeleteDownloadedBranchFiles(uint64_t branch) override;
  // The returned code tells only whether the start was accepted; the outcome of the work comes
  // later through the callback. This holds for the other calls here that take a TaskCallback too.
  EProductErrorCode AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                  TaskCallback callback, void* userData) override;
  EProductErrorCode RefreshEntitlements(TaskHandle& handle, TaskCallback callback, void* userData) override;
  EProductErrorCode GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData,
                                   uint64_t product) override;
  EProductErrorCode GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees, TaskCallback callback,
                                  void* userData, uint64_t product) override;
  EProductErrorCode IsBranchLatest(uint64_t branch, Rovanel::EDepotArchitecture architecture,
                                   Rovanel::EDepotPlatform platform, Rovanel::EDepotLanguage language,
                                   Rovanel::EDepotRegion region, TaskHandle& handle, TaskCallback callback,
                                   void* userData, uint64_t product) override;
  // There is no TaskHandle& here, unlike in most of the other starts. The parameters are taken by
  // non-const reference and are the only argument that can carry something back to the caller.
  // SwitchBranchDownload has the same form.
  EProductErrorCode DownloadBranch(Rovanel::DownloadBranchParams& params, TaskCallback callback, void* userData,
                                   uint64_t product, bool preload) override;
  EProductErrorCode SwitchBranchDownload(Rovanel::DownloadBranchParams& params, uint64_t fromBranch,
                                         TaskCallback callback, void* userData, uint64_t product) override;
  EProductErrorCode InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                  uint64_t product) override;
  // The destination comes first and the present branch second. Both are uint64_t, so exchanging
  // them compiles without a word and reverses the switch.
  EProductErrorCode SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                        const char* installFolder, TaskCallback callback, void* userData,
                                        uint64_t product) override;
  EProductErrorCode VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                 uint64_t product) override;
  EProductErrorCode UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback, void* userData,
                                    uint64_t product) override;
  EProductErrorCode DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                 TaskCallback callback, void* userData) override;
  void Wait(TaskHandle handle) override;
  unsigned GetTaskStage(TaskHandle handle) override;
  void Pause(TaskHandle handle) override;
  void Resume(TaskHandle handle) override;
  void Abort(TaskHandle handle) override;
  EProductErrorCode AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle, TaskCallback callback,
                                                 void* userData) override;
  EProductErrorCode AuthorizeUserOnTheDevice(const char* userName, const char* password, const char* deviceCode,
                                             TaskHandle& handle, TaskCallback callback, void* userData) override;
  void LogoutCurrentUser() override;
  void SetEntitlementIDsForMappingFilter(const uint64_t* ids, unsigned count) override;
  EProductErrorCode GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData) override;
  EProductErrorCode RequestRVS(const char* endpoint, const Rovanel::HTTPRequestNameValuePair* pairs,
                               unsigned pairCount, Rovanel::EHTTPRequestType type, TaskHandle& handle,
                               TaskCallback callback, void* userData, bool userServiceBase, uint64_t value,
                               bool flag) override;
  EProductErrorCode RegisterLog(const Rovanel::HTTPRequestNameValuePair* pairs, unsigned pairCount, TaskHandle& handle,
                                TaskCallback callback, void* userData, const char** texts,
                                unsigned textCount) override;
  bool GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos, unsigned* infoSizes,
                        unsigned capacity) override;
  unsigned GetLaunchConfigCount(Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                                Rovanel::EDepotRegion region, uint64_t product) override;
  // Fills an array of pointers, not of records. The records stay with the library and must keep
  // their addresses after the call, which is why they are stored as described at
  // StoredLaunchRecord.
  bool GetLaunchConfigList(Rovanel::LaunchConfigSpecification** configs, unsigned capacity,
                           Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                           Rovanel::EDepotRegion region, uint64_t product) override;
  unsigned GetDependenciesCount(Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                                uint64_t product) override;
  bool GetDependenciesList(Rovanel::DependencySpecification* dependencies, unsigned capacity,
                           Rovanel::EDepotPlatform platform, Rovanel::EDepotArchitecture architecture,
                           uint64_t product) override;
  // The bool and the count are separate answers, so a build with no depots can be told from a
  // query that failed.
  bool GetDepotCount(uint64_t build, unsigned& count) override;
  bool GetDepotList(uint64_t build, Rovanel::DepotSpecification* depots, unsigned capacity) override;
  uint64_t GetBranchUncompressedSize(const Rovanel::DownloadBranchParams& params) override;
  bool EnableBranchDownload(uint64_t branch, bool enable) override;
  void SetRequestedBandwidth(uint64_t bytesPerSecond) override;
  void AllowInsecureConnections(bool allow) override;
  const char* GetErrorDescription(EProductErrorCode code) override;
  const char* GetTaskTypeString(Rovanel::ERVNTaskType type) override;
  const char* GetDepotArchitectureString(Rovanel::EDepotArchitecture value) override;
  const char* GetDepotPlatformString(Rovanel::EDepotPlatform value) override;
  const char* GetDepotRegionString(Rovanel::EDepotRegion value) override;
  EProductErrorCode CompressData(const unsigned char* source, unsigned sourceSize, unsigned char* destination,
                                 unsigned& destinationSize) override;
  bool TestInternetConnection() override;
  bool TestEndpointConnection() override;
  bool TestRVSConnection() override;
  void TestSecureConnection(bool& plain, bool& secure) override;
  void GetServerCertificateInformation(char* issuer, unsigned issuerSize, char* subject, unsigned subjectSize,
                                       char* certificate, unsigned certificateSize) override;
  void GetTaskParams(TaskHandle handle, Rovanel::RVNTaskParams& params) override;
  void GetHTTPResponse(TaskHandle handle, char* body, unsigned bodySize, char* headers,
                       unsigned headersSize) override;
  float GetProgress(TaskHandle handle) override;
  uint64_t GetTotalSize(TaskHandle handle) override;
  uint64_t GetAverageSpeed(TaskHandle handle) override;
  uint64_t GetTimeRemaining(TaskHandle handle) override;
  // The products with installed branches (SetInstalledBranches), in the
  // order they were added, and their first branches as the installed ones.
  unsigned GetInstalledProductsCount() override;
  bool GetInstalledProductsList(Rovanel::ProductSpecification* products, unsigned capacity) override;
  bool GetInstalledBranchesList(Rovanel::BranchSpecification* branches, unsigned capacity, uint64_t product) override;
  std::vector<LaunchConfig> GetLaunchConfigs(uint64_t product, Rovanel::EDepotPlatform platform,
                                             Rovanel::EDepotArchitecture architecture,
                                             Rovanel::EDepotRegion region) override;

  // Plain public fields that a test reads directly, without taking the mutex. Read them when the
  // calls that change them have returned, not while another thread may be inside one.
  int initializeCalls = 0;
  int shutdownCalls = 0;
  std::string initializedVersion;
  std::string intermediateFolder;
  bool fileHashConfig = false;

 private:
  // Adds what the library's own record has no place for. Keeping the flag outside the record lets
  // a branch go inactive without altering what its specification says.
  struct Branch {
    Rovanel::BranchSpecification record;
    bool active = true;
  };
  // Takes the task by value, so a start call can fill one in and give it away. The handle goes out
  // by reference because the return value is needed for acceptance or refusal.
  EProductErrorCode StartTask(Task task, TaskHandle& handle);
  // With wait set, the caller is held until the callback has returned, as Complete promises; that
  // must not happen on the callback thread itself.
  void Finish(TaskHandle handle, EProductErrorCode code, bool wait);
  void CallbackThread();

  // Mutable so that the const queries can lock it. A std::mutex cannot be locked twice by one
  // thread, so code that holds it must not call a public method that locks, and a callback that
  // asks the library something needs it released. It also makes the class impossible to copy.
  mutable std::mutex mutex_;
  // The one condition variable for all waits in the class. A waiter can be woken by a change meant
  // for another, so each has to test its own condition again, and a change has to wake them all.
  std::condition_variable changed_;
  std::map<uint64_t, Rovanel::ProductSpecification> products_;
  // The map sorts by id, so the order of adding is kept here. After adding 30 and then 10, the map
  // runs 10, 30 while this holds 30, 10. branchOrder_ does the same for branches.
  std::vector<uint64_t> productOrder_;
  std::map<uint64_t, Branch> branches_;
  std::vector<uint64_t> branchOrder_;
  std::set<uint64_t> entitled_;
  std::map<uint64_t, std::string> eulaLinks_;
  std::map<uint64_t, unsigned> installed_;
  std::map<uint64_t, std::pair<std::string, std::string>> installerLocations_;
  Rovanel::UserAccount user_;
  std::optional<std::string> token_;
  bool reachable_ = true;
  int heartbeats_ = 0;
  // A fixed default, so that a test which sets no machine id gets the same one on every run.
  unsigned char machineId_[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // Success means that starts are accepted, which is the state until RefuseStarts is called.
  EProductErrorCode refusal_ = Rovanel::EProductErrorCode_Success;
  std::map<int, std::pair<EProductErrorCode, std::function<void(Task&)>>> autoComplete_;

  std::map<TaskHandle, Figures> figures_;
  std::map<uint64_t, std::vector<LaunchConfig>> launchConfigs_;
  // Growing a vector can move its elements, so a Task& or pointer must not be kept across a point
  // where another task may start. The queue and the lists below therefore hold handles.
  std::vector<Task> tasks_;
  std::deque<std::pair<TaskHandle, EProductErrorCode>> completions_;
  std::vector<TaskHandle> paused_, resumed_, aborted_;
  std::vector<uint64_t> deleted_;
  std::vector<std::string> entitlementLoads_;
  // Launch configurations: their texts live here, the records in fixed places
  // (the library hands out pointers to its own records).
  struct StoredLaunchRecord {
    uint64_t product = 0;
    LaunchRecord config;
    // Raw bytes with the size and alignment of the library's record. No constructor or destructor
    // runs for it by itself, so a record has to be created in this space before it is handed out.
    alignas(Rovanel::LaunchConfigSpecification) unsigned char record[sizeof(Rovanel::LaunchConfigSpecification)];
  };
  std::deque<StoredLaunchRecord> launchRecords_;
  std::vector<std::pair<uint64_t, Rovanel::DependencySpecification>> dependencies_;
  std::map<uint64_t, std::vector<Rovanel::DepotSpecification>> depots_;
  std::map<uint64_t, uint64_t> branchSizes_;
  bool nullTexts_ = false;
  Diagnostics diagnostics_;
  std::vector<uint64_t> mappingFilter_;
  int logouts_ = 0;
  std::vector<std::pair<uint64_t, bool>> branchSwitches_;
  std::vector<uint64_t> bandwidths_;
  std::vector<bool> insecure_;
  // Tells the callback thread to leave its loop. It has to be set under the mutex and followed by
  // a wake-up, or a thread about to sleep could miss it.
  bool stop_ = false;
  // Declared last, so the members it uses are constructed before it and destroyed after it. It
  // must be joined before its own destruction, because destroying a joinable std::thread ends the
  // program.
  std::thread callbackThread_;
};
