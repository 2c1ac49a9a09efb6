/*
 * Stands in for a product library: set-up methods fill in-memory products, branches, users and
 * texts, and the LibraryApi methods answer from them. An asynchronous call is stored as a Task by
 * StartTask, and its handle is its index in tasks_. A task ends when the script calls Complete,
 * when Abort is called, or at once if AutoComplete covers its type; its code is queued and one
 * callback thread delivers it. State is shared under the non-recursive mutex_, and changed_ wakes
 * the waiters. Callbacks run with mutex_ released, but prepare functions run with it held and must
 * not call back into the object.
 */
#include "games/testing/ScriptedLibrary.h"

#include "ProductManager.h"

#include <openssl/evp.h>

#include <new>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace Rovanel;

namespace {

// Fills a fixed-size char array so that it is always terminated. At most N - 1 bytes are copied
// and the rest stays zero, so a 10-character text in an 8-byte field keeps its first 7 characters.
template <size_t N>
void Copy(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Hashes data followed by extra and writes the digest as upper-case hex. The 32 digest bytes need
// 64 digits and a terminator, hence the minimum of 65; with less room, null pointers or empty data
// it returns false and leaves out as it was.
bool Sha256Text(const unsigned char* data, unsigned size, const std::string& extra, char* out, unsigned outSize) {
  if (data == nullptr || size == 0 || out == nullptr || outSize < 65) return false;
  std::string input(reinterpret_cast<const char*>(data), size);
  input += extra;
  unsigned char digest[32];
  unsigned length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  // The size of 3 is two digits plus a terminator, which the next round overwrites. The last round
  // writes at offsets 62 to 64, so the final terminator is the 65th byte.
  for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02X", digest[i]);
  return true;
}

}  // namespace

// The thread is started in the body, when the members it uses are already constructed.
ScriptedLibrary::ScriptedLibrary() { callbackThread_ = std::thread([this] { CallbackThread(); }); }

// Lets the callback thread deliver what is still queued, then joins it. It must not run on the
// callback thread itself, since a thread cannot join itself.
ScriptedLibrary::~ScriptedLibrary() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  // The lock has to be released by now: the thread needs mutex_ to see stop_ and to empty the
  // queue.
  callbackThread_.join();
}

// ---- set-up ----

void ScriptedLibrary::AddProduct(uint64_t id, const std::string& name, uint64_t defaultBranch,
                                 const std::string& iconLink, bool requireLatest) {
  std::lock_guard<std::mutex> lock(mutex_);
  ProductSpecification product;
  product.id = id;
  Copy(product.name, name);
  Copy(product.icon_link, iconLink);
  product.default_branch = defaultBranch;
  product.require_latest = requireLatest;
  // Checked before the map entry is written, as the write would make the id look known. Adding a
  // known id replaces its record but keeps its place in the lists.
  if (!products_.count(id)) productOrder_.push_back(id);
  products_[id] = product;
  // A product starts out entitled, and adding it again restores an entitlement taken away by
  // SetEntitled.
  entitled_.insert(id);
}

// Registers a branch or replaces the one with the same id. A replacement is a fresh Branch, so
// changes made through SetBranchPreload or SetBranchActive are lost with the old one.
void ScriptedLibrary::AddBranch(uint64_t product, uint64_t id, uint32_t type, bool preload, bool downloadEnabled,
                                EDepotLanguage currentLanguage) {
  std::lock_guard<std::mutex> lock(mutex_);
  Branch branch;
  branch.record.id = id;
  branch.record.project = product;
  // The build id is derived, so a script can name it without asking: branch 12 gets build 120,
  // which is the key to pass to AddDepot for that branch.
  branch.record.build = id * 10;
  branch.record.branch_type = type;
  branch.record.preload = preload;
  branch.record.download_enabled = downloadEnabled;
  // With kLanguageNotSet the current set is left as constructed; otherwise it is filled for 32-bit
  // Windows in North America with the given language.
  if (currentLanguage != kLanguageNotSet) {
    branch.record.current.Set(Architecture_32bit, Platform_Windows, currentLanguage, Region_NorthAmerica);
  }
  // branchOrder_ fixes the order in which the list methods return branches, so a repeated id must
  // not be appended a second time.
  if (!branches_.count(id)) branchOrder_.push_back(id);
  branches_[id] = branch;
}

// Call AddBranch for the id first. The list methods walk branchOrder_, which this method does not
// extend.
void ScriptedLibrary::SetBranchPreload(uint64_t branch, bool preload) {
  std::lock_guard<std::mutex> lock(mutex_);
  branches_[branch].record.preload = preload;
}

// Entitlements are kept apart from products, so an id that was never added can be entitled too.
// IsEntitledToProduct then says yes, while the product lists leave it out because they walk
// productOrder_.
void ScriptedLibrary::SetEntitled(uint64_t product, bool entitled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entitled) {
    entitled_.insert(product);
  } else {
    entitled_.erase(product);
  }
}

void ScriptedLibrary::SetEulaLink(uint64_t product, const std::string& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  eulaLinks_[product] = link;
}

// Sets a number only. GetInstalledBranchesList turns it into branches by taking the first count of
// that product in the order they were added.
void ScriptedLibrary::SetInstalledBranches(uint64_t product, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  installed_[product] = count;
}

// Clears the account before filling it, so nothing of the previous user remains; texts too long
// for their field are cut by Copy.
void ScriptedLibrary::SetCurrentUser(const std::string& id, const std::string& name, const std::string& email,
                                     const std::string& avatar) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_.Reset();
  Copy(user_.id, id);
  Copy(user_.username, name);
  Copy(user_.email_address, email);
  Copy(user_.avatar, avatar);
}

// No value makes GetCurrentUserAccessToken return null, which differs from an empty token. Setting
// a token invalidates a pointer that method returned earlier.
void ScriptedLibrary::SetAccessToken(std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(token);
}

void ScriptedLibrary::SetHeartbeat(bool reachable) {
  std::lock_guard<std::mutex> lock(mutex_);
  reachable_ = reachable;
}

int ScriptedLibrary::HeartbeatCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heartbeats_;
}

void ScriptedLibrary::SetMachineId(const unsigned char id[16]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(machineId_, id, 16);
}

// While the code is not EProductErrorCode_Success, StartTask returns it and stores no task.
// Passing EProductErrorCode_Success lets starts through again.
void ScriptedLibrary::RefuseStarts(EProductErrorCode code) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_ = code;
}

// Applies to tasks of this type started afterwards; ones already waiting are not touched. A second
// call for the type replaces the first. prepare runs inside StartTask with mutex_ held, so it may
// change the Task it gets but must not call methods of this object.
void ScriptedLibrary::AutoComplete(ERVNTaskType type, EProductErrorCode code, std::function<void(Task&)> prepare) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoComplete_[type] = {code, std::move(prepare)};
}

// ---- following ----

std::vector<ScriptedLibrary::Task> ScriptedLibrary::Tasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_;
}

// Goes through Tasks() and takes no lock of its own, because mutex_ cannot be locked twice by one
// thread.
std::vector<ScriptedLibrary::Task> ScriptedLibrary::TasksOf(ERVNTaskType type) const {
  std::vector<Task> found;
  for (const Task& task : Tasks()) {
    if (task.type == type) found.push_back(task);
  }
  return found;
}

// Waits until the nth task of a type has been started, counting from zero, and returns its handle,
// or kNoTask on timeout. Tasks started before the call count as well, including finished ones, so
// there is no race between starting and waiting.
LibraryApi::TaskHandle ScriptedLibrary::WaitForTask(ERVNTaskType type, size_t nth,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  TaskHandle found = kNoTask;
  changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const Task& task : tasks_) {
      // The && keeps seen from growing on other types. With the types A, B, A and nth 1, the first
      // A compares 0, B is skipped, the second A compares 1 and handle 2 is found.
      if (task.type == type && seen++ == nth) {
        found = task.handle;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Ends a task from the script and returns once its callback has run. prepare goes first, so the
// callback already finds the results it puts in the Task. Do not call this from a callback: the
// wait is for the callback thread, which would then be waiting for itself.
void ScriptedLibrary::Complete(TaskHandle handle, EProductErrorCode code, const std::function<void(Task&)>& prepare) {
  if (prepare) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle < tasks_.size()) prepare(tasks_[handle]);
  }
  // Finish takes mutex_ itself, which is why the lock above ends with its block.
  Finish(handle, code, true);
}

void ScriptedLibrary::SetStage(TaskHandle handle, unsigned stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle < tasks_.size()) tasks_[handle].stage = stage;
}

// Holds the requests in call order, with repeats and unknown handles kept. Resumed and Aborted
// work the same way.
std::vector<LibraryApi::TaskHandle> ScriptedLibrary::Paused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paused_;
}

std::vector<LibraryApi::TaskHandle> ScriptedLibrary::Resumed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resumed_;
}

std::vector<LibraryApi::TaskHandle> ScriptedLibrary::Aborted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

std::vector<uint64_t> ScriptedLibrary::DeletedDownloads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

std::vector<std::string> ScriptedLibrary::EntitlementLoads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entitlementLoads_;
}

// Blocks until no completion is queued or being delivered. Tasks that nobody has finished yet do
// not hold it up. On the callback thread it would wait for its own callback to return.
void ScriptedLibrary::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    if (!completions_.empty()) return false;
    // The queue alone is not enough: an entry is removed before its callback runs, and during that
    // time the task is finishing but not done.
    return std::none_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.finishing && !t.done; });
  });
}

// Single entry point for starting a task. A refused start leaves handle untouched and stores
// nothing. Otherwise the task is appended, the handle is its index, and a matching AutoComplete
// entry queues the completion straight away.
EProductErrorCode ScriptedLibrary::StartTask(Task task, TaskHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refusal_ != EProductErrorCode_Success) return refusal_;
  task.handle = static_cast<TaskHandle>(tasks_.size());
  // Written while mutex_ is held. The callback thread needs the same mutex to pick up the
  // completion, so the caller's handle is set before the callback can run.
  handle = task.handle;
  tasks_.push_back(std::move(task));
  // task has been moved from, so the code below works on the stored element.
  Task& started = tasks_.back();
  auto automatic = autoComplete_.find(started.type);
  if (automatic != autoComplete_.end()) {
    // prepare comes before the completion is queued, so its results are in place when the callback
    // asks for them.
    if (automatic->second.second) automatic->second.second(started);
    started.finishing = true;
    completions_.emplace_back(started.handle, automatic->second.first);
  }
  changed_.notify_all();
  return EProductErrorCode_Success;
}

// Queues the completion of a task and, if wait is set, blocks until the callback has returned. An
// unknown handle or a task already finishing is ignored, so the first code wins: after Complete
// with success, an Abort does not change the result.
void ScriptedLibrary::Finish(TaskHandle handle, EProductErrorCode code, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (handle >= tasks_.size() || tasks_[handle].finishing) return;
  tasks_[handle].finishing = true;
  completions_.emplace_back(handle, code);
  changed_.notify_all();
  // The element is looked up again on each check, because tasks_ can grow and move its elements
  // while the wait has released the lock.
  if (wait) changed_.wait(lock, [&] { return tasks_[handle].done; });
}

// Delivers completions one at a time in the order they were queued. It leaves only when the queue
// is empty, so entries still there when stop_ is set are delivered first.
void ScriptedLibrary::CallbackThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !completions_.empty(); });
    if (completions_.empty()) return;
    auto [handle, code] = completions_.front();
    completions_.pop_front();
    // Callback and user data are copied out under the lock, since another thread may start a task
    // and move the elements of tasks_ once it is released.
    TaskCallback callback = tasks_[handle].callback;
    void* userData = tasks_[handle].userData;
    // The callback runs without the lock so that it can call back into the library, for instance
    // to read GetTaskParams or start the next task.
    lock.unlock();
    if (callback != nullptr) callback(handle, code, userData);
    lock.lock();
    // Set after the callback has returned, so Wait, Complete and Drain return only when its
    // effects are there.
    tasks_[handle].done = true;
    changed_.notify_all();
  }
}

// ---- LibraryApi ----

void ScriptedLibrary::Initialize(uint64_t, const char* clientName, const char* clientVersion, AllocFunction,
                                 FreeFunction, const char*) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++initializeCalls;
  initializedVersion = std::string(clientName) + " " + clientVersion;
}

void ScriptedLibrary::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++shutdownCalls;
}

// Builds major.minor.patch and adds a slash and the suffix if there is one: 1, 2, 3 and "beta"
// give "1.2.3/beta", while a null or empty suffix gives "1.2.3". A short buffer gets a cut but
// terminated text.
void ScriptedLibrary::GetVersionString(unsigned major, unsigned minor, unsigned patch, const char* suffix, char* out,
                                       unsigned outSize) {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (suffix != nullptr && *suffix != '\0') text += std::string("/") + suffix;
  std::snprintf(out, outSize, "%s", text.c_str());
}

bool ScriptedLibrary::IsAvailable() { return true; }

// Counts the probe whether or not the server is scripted as reachable, so HeartbeatCount shows
// failed attempts too.
bool ScriptedLibrary::TestHeartbeatConnection(bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++heartbeats_;
  changed_.notify_all();
  return reachable_;
}

// Copies 16 raw bytes with no terminator, exactly as SetMachineId stored them.
void ScriptedLibrary::PlatformGetUniqueMachineGUID(unsigned char out[16]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(out, machineId_, 16);
}

void ScriptedLibrary::EnableFileHashConfig(bool enabled) { fileHashConfig = enabled; }

void ScriptedLibrary::SetIntermediateProductDir(const char* folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  intermediateFolder = folder;
}

bool ScriptedLibrary::HashData(const unsigned char* data, unsigned size, char* out, unsigned outSize) {
  return Sha256Text(data, size, "", out, outSize);
}

// Appends a fixed text in place of anything read from the device, so the result differs in input
// from HashData yet is the same on any machine.
bool ScriptedLibrary::HashDataWithFingerprint(const unsigned char* data, unsigned size, char* out, unsigned outSize) {
  return Sha256Text(data, size, "device-fingerprint", out, outSize);
}

void ScriptedLibrary::GetCurrentUser(UserAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  account = user_;
}

// The pointer leads into token_ and stays valid until SetAccessToken or LogoutCurrentUser changes
// it; a caller that needs the text longer has to copy it.
const char* ScriptedLibrary::GetCurrentUserAccessToken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_ ? token_->c_str() : nullptr;
}

// Only notes the account id, with null kept as an empty text. Entitlements do not change here;
// they come from AddProduct and SetEntitled.
bool ScriptedLibrary::LoadUserEntitlements(const char* accountId) {
  std::lock_guard<std::mutex> lock(mutex_);
  entitlementLoads_.push_back(accountId != nullptr ? accountId : "");
  return true;
}

bool ScriptedLibrary::IsEntitledToProduct(uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entitled_.count(product) != 0;
}

// Counts by the same rule as GetUserProductsList, so the result is the capacity that list needs as
// long as nothing changes in between.
unsigned ScriptedLibrary::GetUserProductsCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned count = 0;
  for (uint64_t id : productOrder_) count += entitled_.count(id) ? 1 : 0;
  return count;
}

// Copies the entitled products in the order they were added. If there are more than capacity it
// returns false with the first ones already written: three products and room for two fill both
// places. A null array gives false even when there is nothing to copy.
bool ScriptedLibrary::GetUserProductsList(ProductSpecification* products, unsigned capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned i = 0;
  for (uint64_t id : productOrder_) {
    if (!entitled_.count(id)) continue;
    if (products == nullptr || i >= capacity) return false;
    products[i++] = products_[id];
  }
  return products != nullptr;
}

unsigned ScriptedLibrary::GetUserActiveBranchCount(uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned count = 0;
  for (uint64_t id : branchOrder_) count += branches_[id].record.project == product && branches_[id].active ? 1 : 0;
  return count;
}

// Returns the active branches of a product in the order they were added, without asking whether
// the user is entitled. When capacity runs out it returns false after filling the array.
bool ScriptedLibrary::GetUserActiveBranchList(BranchSpecification* branches, unsigned capacity, uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned i = 0;
  for (uint64_t id : branchOrder_) {
    if (branches_[id].record.project != product || !branches_[id].active) continue;
    if (i >= capacity) return false;
    branches[i++] = branches_[id].record;
  }
  return true;
}

bool ScriptedLibrary::GetProductSpecification(ProductSpecification& product, uint64_t productId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = products_.find(productId);
  if (it == products_.end()) return false;
  product = it->second;
  return true;
}

bool ScriptedLibrary::GetBranchSpecification(uint64_t branch, BranchSpecification& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = branches_.find(branch);
  if (it == branches_.end()) return false;
  out = it->second.record;
  return true;
}

// Fails for a product that was not added. The result is reset first, so a product without a
// scripted link or location gets a default record and not what the caller had in it.
bool ScriptedLibrary::GetInstaller(InstallerSpecification& installer, uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!products_.count(product)) return false;
  installer = InstallerSpecification();
  auto it = eulaLinks_.find(product);
  if (it != eulaLinks_.end()) Copy(installer.eula_link, it->second);
  if (auto location = installerLocations_.find(product); location != installerLocations_.end()) {
    Copy(installer.install_folder, location->second.first);
    Copy(installer.install_registry, location->second.second);
  }
  return true;
}

unsigned ScriptedLibrary::GetInstalledBranchesCount(uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = installed_.find(product);
  return it == installed_.end() ? 0 : it->second;
}

void ScriptedLibrary::DeleteDownloadedBranchFiles(uint64_t branch) {
  std::lock_guard<std::mutex> lock(mutex_);
  deleted_.push_back(branch);
}

// ---- sign-in, services, launching, texts, diagnostics ----

void ScriptedLibrary::AddLaunchRecord(uint64_t product, const LaunchRecord& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoredLaunchRecord& stored = launchRecords_.emplace_back();
  stored.product = product;
  stored.config = config;
  // Never destroyed: its texts are ours, not the library's to free.
  auto* record = new (stored.record) LaunchConfigSpecification();
  // The pointers must lead to the stored copy, since config belongs to the caller and may be gone
  // after the call. For the same reason the stored element must not move, nor its texts change,
  // once the pointers are set.
  LaunchRecord& kept = stored.config;
  record->id = kept.id;
  record->name = kept.name.data();
  record->description = kept.description.data();
  record->exe_path = kept.exePath.data();
  record->working_dir = kept.workingDir.data();
  record->launch_args = kept.launchArgs.data();
  // A missing registry text is passed on as null, which the receiver can tell from an empty one.
  record->registry = kept.registry ? kept.registry->data() : nullptr;
  record->platform = kept.platform;
  record->architecture = kept.architecture;
}

// The dependency is fixed to Windows and any architecture, so a query for another platform does
// not find it. Ids are not compared: adding one twice lists it twice.
void ScriptedLibrary::AddDependency(uint64_t product, uint64_t id, const std::string& name,
                                    const std::string& installerLink, const std::string& arguments) {
  std::lock_guard<std::mutex> lock(mutex_);
  DependencySpecification dependency;
  dependency.id = id;
  Copy(dependency.name, name);
  Copy(dependency.installer_link, installerLink);
  Copy(dependency.cmdline_args, arguments);
  dependency.platform = Platform_Windows;
  dependency.architecture = Architecture_All;
  dependencies_.emplace_back(product, dependency);
}

// The key is a build id, not a branch id. For a branch made by AddBranch it is ten times the
// branch id.
void ScriptedLibrary::AddDepot(uint64_t build, uint64_t depot, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  DepotSpecification record;
  record.id = depot;
  Copy(record.name, name);
  depots_[build].push_back(record);
}

void ScriptedLibrary::SetBranchSize(uint64_t branch, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  branchSizes_[branch] = size;
}

// Makes the methods that return descriptions and names of codes, task types, architectures,
// platforms and regions return null, so that callers can be tried without those texts.
void ScriptedLibrary::SetNullTexts(bool null) {
  std::lock_guard<std::mutex> lock(mutex_);
  nullTexts_ = null;
}

void ScriptedLibrary::SetDiagnostics(const Diagnostics& diagnostics) {
  std::lock_guard<std::mutex> lock(mutex_);
  diagnostics_ = diagnostics;
}

std::vector<uint64_t> ScriptedLibrary::MappingFilter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappingFilter_;
}

int ScriptedLibrary::LogoutCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logouts_;
}

std::vector<std::pair<uint64_t, bool>> ScriptedLibrary::BranchDownloadSwitches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return branchSwitches_;
}

std::vector<uint64_t> ScriptedLibrary::Bandwidths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bandwidths_;
}

std::vector<bool> ScriptedLibrary::InsecureSwitches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return insecure_;
}

// Keeps the token in the task's code field, with null as an empty text. Finishing the task signs
// nobody in: the script has to call SetCurrentUser and SetAccessToken itself, before Complete and
// not from its prepare function, which runs under the lock.
EProductErrorCode ScriptedLibrary::AuthorizeUserWithAccessToken(const char* accessToken, TaskHandle& handle,
                                                                TaskCallback callback, void* userData) {
  Task task;
  task.type = ERVNTaskType_AuthorizeUserWithAccessToken;
  task.code = accessToken != nullptr ? accessToken : "";
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::AuthorizeUserOnTheDevice(const char* userName, const char* password,
                                                            const char* deviceCode, TaskHandle& handle,
                                                            TaskCallback callback, void* userData) {
  Task task;
  task.type = ERVNTaskType_AuthorizeUserOnDevice;
  task.userName = userName != nullptr ? userName : "";
  task.password = password != nullptr ? password : "";
  task.code = deviceCode != nullptr ? deviceCode : "";
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// Clears user and token but leaves the entitlements as they are. A pointer from
// GetCurrentUserAccessToken is no longer valid afterwards.
void ScriptedLibrary::LogoutCurrentUser() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++logouts_;
  user_.Reset();
  token_.reset();
}

void ScriptedLibrary::SetEntitlementIDsForMappingFilter(const uint64_t* ids, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the earlier filter. With null ids the count is taken as zero, so the range is empty
  // and the filter is cleared.
  mappingFilter_.assign(ids, ids + (ids != nullptr ? count : 0));
}

EProductErrorCode ScriptedLibrary::GetClientInfo(TaskHandle& handle, TaskCallback callback, void* userData) {
  Task task;
  task.type = ERVNTaskType_GetClientInfo;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::RequestRVS(const char* endpoint, const HTTPRequestNameValuePair* pairs,
                                              unsigned pairCount, EHTTPRequestType type, TaskHandle& handle,
                                              TaskCallback callback, void* userData, bool userServiceBase,
                                              uint64_t value, bool flag) {
  Task task;
  task.type = ERVNTaskType_RVSRequest;
  task.url = endpoint != nullptr ? endpoint : "";
  for (unsigned i = 0; pairs != nullptr && i < pairCount; ++i) {
    // Null names and values are kept as the visible text "<null>", so a script can tell them from
    // empty ones.
    task.pairs.emplace_back(pairs[i].name != nullptr ? pairs[i].name : "<null>",
                            pairs[i].value != nullptr ? pairs[i].value : "<null>");
  }
  task.requestType = type;
  task.userServiceBase = userServiceBase;
  task.requestValue = value;
  task.requestFlag = flag;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// Records the pairs and texts as a task once they pass the check. A null among them returns the
// error before StartTask is reached, so no task is stored, handle keeps its value and a code set
// by RefuseStarts is not looked at.
EProductErrorCode ScriptedLibrary::RegisterLog(const HTTPRequestNameValuePair* pairs, unsigned pairCount,
                                               TaskHandle& handle, TaskCallback callback, void* userData,
                                               const char** texts, unsigned textCount) {
  Task task;
  task.type = ERVNTaskType_RegisterLog;
  // As the library does: every pair needs both texts, every text must be there.
  for (unsigned i = 0; pairs != nullptr && i < pairCount; ++i) {
    if (pairs[i].name == nullptr || pairs[i].value == nullptr) return EProductErrorCode_InvalidInputParameter;
    task.pairs.emplace_back(pairs[i].name, pairs[i].value);
  }
  for (unsigned i = 0; texts != nullptr && i < textCount; ++i) {
    if (texts[i] == nullptr) return EProductErrorCode_InvalidInputParameter;
    task.texts.emplace_back(texts[i]);
  }
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// Copies the errors of a task into parallel arrays, one text and one info buffer for each error.
// GetTaskParams gives the number needed in error_count. Too small a capacity fails before anything
// is written, while a text too long for its own buffer is cut and terminated.
bool ScriptedLibrary::GetTaskErrorList(TaskHandle handle, char** texts, unsigned* textSizes, char** infos,
                                       unsigned* infoSizes, unsigned capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle >= tasks_.size()) return false;
  const auto& errors = tasks_[handle].errors;
  if (capacity < errors.size()) return false;
  for (size_t i = 0; i < errors.size(); ++i) {
    std::snprintf(texts[i], textSizes[i], "%s", errors[i].first.c_str());
    std::snprintf(infos[i], infoSizes[i], "%s", errors[i].second.c_str());
  }
  return true;
}

namespace {

// The test is one-sided: a record for Platform_All meets any request, but a request for
// Platform_All is met only by such a record. A Windows record asked for with Platform_All does not
// pass. ArchitecturePasses follows the same rule.
bool PlatformPasses(EDepotPlatform have, EDepotPlatform want) { return have == want || have == Platform_All; }
bool ArchitecturePasses(EDepotArchitecture have, EDepotArchitecture want) {
  return have == want || have == Architecture_All;
}

}  // namespace

// The region is ignored. The filter has to stay equal to the one in GetLaunchConfigList, because
// the count is what tells a caller how large an array that method needs.
unsigned ScriptedLibrary::GetLaunchConfigCount(EDepotPlatform platform, EDepotArchitecture architecture,
                                               EDepotRegion, uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned count = 0;
  for (const StoredLaunchRecord& stored : launchRecords_) {
    if (stored.product == product && PlatformPasses(stored.config.platform, platform) &&
        ArchitecturePasses(stored.config.architecture, architecture)) {
      ++count;
    }
  }
  return count;
}

// Hands out pointers to the stored records, not copies, so the caller must neither free them nor
// change them. If capacity runs out the first pointers are already written when it returns false.
// A null array is accepted when nothing matches.
bool ScriptedLibrary::GetLaunchConfigList(LaunchConfigSpecification** configs, unsigned capacity,
                                          EDepotPlatform platform, EDepotArchitecture architecture, EDepotRegion,
                                          uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned i = 0;
  for (StoredLaunchRecord& stored : launchRecords_) {
    if (stored.product != product || !PlatformPasses(stored.config.platform, platform) ||
        !ArchitecturePasses(stored.config.architecture, architecture)) {
      continue;
    }
    if (configs == nullptr || i >= capacity) return false;
    // The struct was created by placement new in raw storage, so std::launder is needed to get a
    // valid pointer to it from the storage address.
    configs[i++] = std::launder(reinterpret_cast<LaunchConfigSpecification*>(stored.record));
  }
  return true;
}

unsigned ScriptedLibrary::GetDependenciesCount(EDepotPlatform platform, EDepotArchitecture architecture,
                                               uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned count = 0;
  for (const auto& [owner, dependency] : dependencies_) {
    if (owner == product && PlatformPasses(dependency.platform, platform) &&
        ArchitecturePasses(dependency.architecture, architecture)) {
      ++count;
    }
  }
  return count;
}

// Uses the filter of GetDependenciesCount but returns copies, which stay valid whatever happens to
// the library's own list.
bool ScriptedLibrary::GetDependenciesList(DependencySpecification* dependencies, unsigned capacity,
                                          EDepotPlatform platform, EDepotArchitecture architecture,
                                          uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned i = 0;
  for (const auto& [owner, dependency] : dependencies_) {
    if (owner != product || !PlatformPasses(dependency.platform, platform) ||
        !ArchitecturePasses(dependency.architecture, architecture)) {
      continue;
    }
    if (dependencies == nullptr || i >= capacity) return false;
    dependencies[i++] = dependency;
  }
  return true;
}

// A build without depots gives false and leaves count as it was, so the caller must not read count
// without checking the result.
bool ScriptedLibrary::GetDepotCount(uint64_t build, unsigned& count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = depots_.find(build);
  if (it == depots_.end() || it->second.empty()) return false;
  count = static_cast<unsigned>(it->second.size());
  return true;
}

// Works as all or nothing: capacity is compared with the full number first, so three depots and
// room for two write nothing.
bool ScriptedLibrary::GetDepotList(uint64_t build, DepotSpecification* depots, unsigned capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = depots_.find(build);
  if (it == depots_.end() || depots == nullptr || capacity < it->second.size()) return false;
  for (size_t i = 0; i < it->second.size(); ++i) depots[i] = it->second[i];
  return true;
}

// Only branch_id of the parameters matters. A branch without a scripted size reports 0.
uint64_t ScriptedLibrary::GetBranchUncompressedSize(const DownloadBranchParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = branchSizes_.find(params.branch_id);
  return it == branchSizes_.end() ? 0 : it->second;
}

// Records the switch and reports success. The branch's own download_enabled stays as AddBranch set
// it.
bool ScriptedLibrary::EnableBranchDownload(uint64_t branch, bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  branchSwitches_.emplace_back(branch, enable);
  return true;
}

void ScriptedLibrary::SetRequestedBandwidth(uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  bandwidths_.push_back(bytesPerSecond);
}

void ScriptedLibrary::AllowInsecureConnections(bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  insecure_.push_back(allow);
}

const char* ScriptedLibrary::GetErrorDescription(EProductErrorCode code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return nullTexts_ ? nullptr : ProductManager::GetErrorDescription(code);
}

// Returns made-up names such as "TaskType3". The static table lives until the program ends and is
// not changed after it is built, so the pointers stay valid. Types outside 0 to ERVNTaskType_Count
// - 1 give null.
const char* ScriptedLibrary::GetTaskTypeString(ERVNTaskType type) {
  // The library's own table exists only once it has started; ours always.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (int i = 0; i < ERVNTaskType_Count; ++i) list.push_back("TaskType" + std::to_string(i));
    return list;
  }();
  std::lock_guard<std::mutex> lock(mutex_);
  if (nullTexts_ || type < 0 || type >= ERVNTaskType_Count) return nullptr;
  return names[static_cast<size_t>(type)].c_str();
}

const char* ScriptedLibrary::GetDepotArchitectureString(EDepotArchitecture value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return nullTexts_ ? nullptr : ProductManager::GetDepotArchitectureString(value);
}

const char* ScriptedLibrary::GetDepotPlatformString(EDepotPlatform value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return nullTexts_ ? nullptr : ProductManager::GetDepotPlatformString(value);
}

const char* ScriptedLibrary::GetDepotRegionString(EDepotRegion value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return nullTexts_ ? nullptr : ProductManager::GetDepotRegionString(value);
}

// Passes straight through to ProductManager, so the compression is real. It touches no member and
// therefore takes no lock.
EProductErrorCode ScriptedLibrary::CompressData(const unsigned char* source, unsigned sourceSize,
                                                unsigned char* destination, unsigned& destinationSize) {
  return ProductManager::CompressData(source, sourceSize, destination, destinationSize);
}

bool ScriptedLibrary::TestInternetConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return diagnostics_.internet;
}

bool ScriptedLibrary::TestEndpointConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return diagnostics_.endpoint;
}

bool ScriptedLibrary::TestRVSConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return diagnostics_.rvs;
}

void ScriptedLibrary::TestSecureConnection(bool& plain, bool& secure) {
  std::lock_guard<std::mutex> lock(mutex_);
  plain = diagnostics_.plain;
  secure = diagnostics_.secure;
}

void ScriptedLibrary::GetServerCertificateInformation(char* issuer, unsigned issuerSize, char* subject,
                                                      unsigned subjectSize, char* certificate,
                                                      unsigned certificateSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  // As the library: a text that does not fit leaves its buffer as it was.
  auto fill = [](char* out, unsigned size, const std::string& text) {
    // The size must exceed the text length to leave room for the terminator: a text of 5
    // characters needs a buffer of at least 6 bytes.
    if (out != nullptr && size > text.size()) std::memcpy(out, text.c_str(), text.size() + 1);
  };
  fill(issuer, issuerSize, diagnostics_.issuer);
  fill(subject, subjectSize, diagnostics_.subject);
  fill(certificate, certificateSize, diagnostics_.certificate);
}

// Shows the pattern of the starting methods: put the arguments in a Task, with null texts kept as
// empty ones, and hand it to StartTask. The script can read them later through Tasks or TasksOf.
EProductErrorCode ScriptedLibrary::AuthorizeUser(const char* userName, const char* password, TaskHandle& handle,
                                                 TaskCallback callback, void* userData) {
  Task task;
  task.type = ERVNTaskType_AuthorizeUser;
  task.userName = userName != nullptr ? userName : "";
  task.password = password != nullptr ? password : "";
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::RefreshEntitlements(TaskHandle& handle, TaskCallback callback, void* userData) {
  Task task;
  task.type = ERVNTaskType_RefreshEntitlements;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::GetProductInfo(TaskHandle& handle, TaskCallback callback, void* userData,
                                                  uint64_t product) {
  Task task;
  task.type = ERVNTaskType_GetProductInfo;
  task.product = product;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::GetBranchInfo(uint64_t branch, TaskHandle& handle, bool loadBuildTrees,
                                                 TaskCallback callback, void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_GetBranchInfo;
  task.product = product;
  task.branch = branch;
  task.loadBuildTrees = loadBuildTrees;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// Architecture, platform, language and region are not recorded. The answer is the task's latest
// value, which a prepare function can set and GetTaskParams returns as flag.
EProductErrorCode ScriptedLibrary::IsBranchLatest(uint64_t branch, EDepotArchitecture, EDepotPlatform,
                                                  EDepotLanguage, EDepotRegion, TaskHandle& handle,
                                                  TaskCallback callback, void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_BranchLatestCheck;
  task.product = product;
  task.branch = branch;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// The handle is returned through params.task_handle. The copy in task.params is taken before
// StartTask writes it, so it still has the value the caller passed in.
EProductErrorCode ScriptedLibrary::DownloadBranch(DownloadBranchParams& params, TaskCallback callback,
                                                  void* userData, uint64_t product, bool preload) {
  Task task;
  task.type = ERVNTaskType_DownloadBranch;
  task.product = product;
  task.branch = params.branch_id;
  task.params = params;
  task.installFolder = params.install_path != nullptr ? params.install_path : "";
  task.preload = preload;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), params.task_handle);
}

// branch is the one to switch to, taken from the parameters, and fromBranch the one being left. As
// in DownloadBranch, the handle goes back through params.
EProductErrorCode ScriptedLibrary::SwitchBranchDownload(DownloadBranchParams& params, uint64_t fromBranch,
                                                        TaskCallback callback, void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_SwitchBranchDownload;
  task.product = product;
  task.branch = params.branch_id;
  task.fromBranch = fromBranch;
  task.params = params;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), params.task_handle);
}

// Even a successful completion leaves the installed count alone. A script that wants the branch to
// appear as installed calls SetInstalledBranches as well, and UnInstallBranch needs the same in
// reverse.
EProductErrorCode ScriptedLibrary::InstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                 void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_InstallBranch;
  task.product = product;
  task.branch = branch;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::SwitchBranchInstall(uint64_t toBranch, uint64_t fromBranch, TaskHandle& handle,
                                                       const char* installFolder, TaskCallback callback,
                                                       void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_SwitchBranchInstall;
  task.product = product;
  task.branch = toBranch;
  task.fromBranch = fromBranch;
  // Only whether a folder was given is kept, not its text.
  task.hasTarget = installFolder != nullptr;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::VerifyBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_VerifyBranch;
  task.product = product;
  task.branch = branch;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

EProductErrorCode ScriptedLibrary::UnInstallBranch(uint64_t branch, TaskHandle& handle, TaskCallback callback,
                                                   void* userData, uint64_t product) {
  Task task;
  task.type = ERVNTaskType_UninstallBranch;
  task.product = product;
  task.branch = branch;
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// Fetches nothing. hasTarget is kept beside target because a null folder and an empty one would
// otherwise look the same.
EProductErrorCode ScriptedLibrary::DownloadFile(const char* url, const char* targetFolder, TaskHandle& handle,
                                                TaskCallback callback, void* userData) {
  Task task;
  task.type = ERVNTaskType_DownloadFile;
  task.url = url != nullptr ? url : "";
  task.hasTarget = targetFolder != nullptr;
  task.target = targetFolder != nullptr ? targetFolder : "";
  task.callback = callback;
  task.userData = userData;
  return StartTask(std::move(task), handle);
}

// Returns once the task's callback has run, or at once for an unknown handle. Some other thread
// has to finish the task unless it is already finishing, and the callback thread must not call
// this for a task that is not done.
void ScriptedLibrary::Wait(TaskHandle handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (handle >= tasks_.size()) return;
  changed_.wait(lock, [&] { return tasks_[handle].done; });
}

// kNoTask doubles as the answer for a task that is done or unknown. During its callback a task is
// not done yet and still reports the stage from SetStage.
unsigned ScriptedLibrary::GetTaskStage(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle < tasks_.size() && !tasks_[handle].done ? tasks_[handle].stage : kNoTask;
}

// Only records the request, as Resume does. The task's stage does not change, so a script that
// wants the pause to show calls SetStage.
void ScriptedLibrary::Pause(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_.push_back(handle);
}

void ScriptedLibrary::Resume(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  resumed_.push_back(handle);
}

// Records the request, marks the task and queues EProductErrorCode_Aborted. A task already
// finishing is still marked as aborted but keeps its first code.
void ScriptedLibrary::Abort(TaskHandle handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_.push_back(handle);
    if (handle < tasks_.size()) tasks_[handle].aborted = true;
  }
  // Does not wait for the callback, so Abort can also be called from a callback, where waiting
  // would block the thread that has to deliver it.
  Finish(handle, EProductErrorCode_Aborted, false);
}

// Copies the results of a task, usually put there by a prepare function, into the library's
// struct. An unknown handle leaves params untouched.
void ScriptedLibrary::GetTaskParams(TaskHandle handle, RVNTaskParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle >= tasks_.size()) return;
  const Task& task = tasks_[handle];
  params.product_id = task.product;
  params.branch_id = task.branch;
  params.task_type = static_cast<uint32_t>(task.type);
  params.value_c = task.build;
  params.value_d = task.depot;
  // The sizes leave out the terminator, while GetHTTPResponse needs room for it: a body of 10
  // bytes is reported as 10 and wants a buffer of 11.
  params.first_reply_size = static_cast<uint32_t>(task.body.size());
  params.second_reply_size = static_cast<uint32_t>(task.headers.size());
  params.error_count = static_cast<uint32_t>(task.errors.size());
  Copy(params.error_text, task.errorText);
  params.flag = task.latest;
}

// Body and headers are handled separately, so one can be delivered while the other is skipped. A
// null or too small buffer is left as it was, without an error.
void ScriptedLibrary::GetHTTPResponse(TaskHandle handle, char* body, unsigned bodySize, char* headers,
                                      unsigned headersSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle >= tasks_.size()) return;
  const std::string& text = tasks_[handle].body;
  if (body != nullptr && bodySize > text.size()) {
    // Copied by length, so zero bytes inside a body survive; the terminator is added separately.
    std::memcpy(body, text.data(), text.size());
    body[text.size()] = '\0';
  }
  const std::string& head = tasks_[handle].headers;
  if (headers != nullptr && headersSize > head.size()) {
    std::memcpy(headers, head.data(), head.size());
    headers[head.size()] = '\0';
  }
}

// Stored by handle without checking that the task exists, so figures can be set ahead of the
// start. The four getters below return 0 for a handle without figures.
void ScriptedLibrary::SetFigures(TaskHandle handle, Figures figures) {
  std::lock_guard<std::mutex> lock(mutex_);
  figures_[handle] = figures;
}

// Feeds GetLaunchConfigs only. GetLaunchConfigCount and GetLaunchConfigList read the separate
// records from AddLaunchRecord.
void ScriptedLibrary::AddLaunchConfig(uint64_t product, uint64_t id, const std::string& name,
                                      const std::string& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  launchConfigs_[product].push_back({id, name, description});
}

float ScriptedLibrary::GetProgress(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = figures_.find(handle);
  return it == figures_.end() ? 0.0f : it->second.progress;
}

uint64_t ScriptedLibrary::GetTotalSize(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = figures_.find(handle);
  return it == figures_.end() ? 0 : it->second.totalSize;
}

uint64_t ScriptedLibrary::GetAverageSpeed(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = figures_.find(handle);
  return it == figures_.end() ? 0 : it->second.speed;
}

uint64_t ScriptedLibrary::GetTimeRemaining(TaskHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = figures_.find(handle);
  return it == figures_.end() ? 0 : it->second.timeRemaining;
}

// Returns copies of what AddLaunchConfig stored for the product; platform, architecture and region
// do not filter here.
std::vector<LibraryApi::LaunchConfig> ScriptedLibrary::GetLaunchConfigs(uint64_t product, Rovanel::EDepotPlatform,
                                                                      Rovanel::EDepotArchitecture,
                                                                      Rovanel::EDepotRegion) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = launchConfigs_.find(product);
  return it == launchConfigs_.end() ? std::vector<LaunchConfig>{} : it->second;
}

// Counts products that were added and have an installed count above 0. A count set for an id that
// was never added is not seen, as the walk goes over productOrder_.
unsigned ScriptedLibrary::GetInstalledProductsCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned count = 0;
  for (uint64_t id : productOrder_) count += installed_.count(id) && installed_[id] > 0 ? 1 : 0;
  return count;
}

bool ScriptedLibrary::GetInstalledProductsList(Rovanel::ProductSpecification* products, unsigned capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned i = 0;
  for (uint64_t id : productOrder_) {
    if (!installed_.count(id) || installed_[id] == 0) continue;
    if (i >= capacity) return false;
    products[i++] = products_[id];
  }
  return true;
}

// Returns the first installed branches of a product, as many as SetInstalledBranches asked for.
// With branches 11, 12 and 13 and a count of 2, it gives 11 and 12. If the product has fewer
// branches than the count, it returns those it has and still succeeds.
bool ScriptedLibrary::GetInstalledBranchesList(Rovanel::BranchSpecification* branches, unsigned capacity,
                                               uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned wanted = installed_.count(product) ? installed_[product] : 0;
  unsigned i = 0;
  for (uint64_t id : branchOrder_) {
    // Tested before capacity, so an array exactly as large as the count succeeds even if the
    // product has more branches.
    if (i >= wanted) break;
    if (branches_[id].record.project != product) continue;
    if (i >= capacity) return false;
    branches[i++] = branches_[id].record;
  }
  return true;
}

// Needs an earlier AddBranch for the same reason as SetBranchPreload. An inactive branch drops out
// of the active count and list but stays in GetUserBranchList.
void ScriptedLibrary::SetBranchActive(uint64_t branch, bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  branches_[branch].active = active;
}

void ScriptedLibrary::SetInstallerLocation(uint64_t product, const std::string& folder, const std::string& registry) {
  std::lock_guard<std::mutex> lock(mutex_);
  installerLocations_[product] = {folder, registry};
}

// Counts the active and inactive branches of a product; entitlement is not considered.
unsigned ScriptedLibrary::GetUserBranchCount(uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned count = 0;
  for (uint64_t id : branchOrder_) count += branches_[id].record.project == product ? 1 : 0;
  return count;
}

bool ScriptedLibrary::GetUserBranchList(Rovanel::BranchSpecification* branches, unsigned capacity, uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned i = 0;
  for (uint64_t id : branchOrder_) {
    if (branches_[id].record.project != product) continue;
    if (i >= capacity) return false;
    branches[i++] = branches_[id].record;
  }
  return true;
}

// Three things must hold: the branch is known, it belongs to the given product, and that product
// is entitled. There is no entitlement per branch, and a known branch asked for under the wrong
// product gives false.
bool ScriptedLibrary::IsEntitledToBranch(uint64_t branch, uint64_t product) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = branches_.find(branch);
  return it != branches_.end() && it->second.record.project == product && entitled_.count(product) != 0;
}
