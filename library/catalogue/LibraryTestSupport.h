/*
 * Starts the whole library for each test and takes it down again. SetUp prepares the folder, the
 * simulator and the environment, gives the derived test its turn in BeforeStart, and only then
 * initialises the library and points it at the simulator. TearDown undoes this in reverse, with
 * the simulator last. The catalogue helpers take the writer locks their ProductManagerImpl calls
 * expect and release them on return, so they must not be called with those locks held, and parents
 * come first: product before branch, build before depot.
 */
#pragma once
// Shared by the product manager's tests: the library started on a temporary
// configuration folder and a fixed machine identity, talking HTTPS to its own
// simulator, with helpers that fill the catalogue and read a task's errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Logger.h"
#include "ProductManager.h"
#include "Tesselcore.h"
#include "catalogue/CatalogueTestSupport.h"
#include "catalogue/ProductManagerAccess.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/PlatformInternal.h"
#include "core/TestSupport.h"
#include "net/NetworkSettings.h"
#include "net/SimulatorHarness.h"
#include "tasks/RVNTaskManager.h"
#include "tasks/TestTasks.h"
#include "tasks/UserSession.h"

namespace Rovanel::testing {

// The product given to Initialize, and the one ErrorTask prepares its task for.
constexpr uint64_t kDefaultProduct = 7;

// A text as a JSON string (the texts of the tests hold no control characters).
inline std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes get a backslash: a\b becomes "a\\b", quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class LibraryTest : public ::testing::Test {
 protected:
  // A catalogue description for the simulator (empty: none).
  virtual std::string Catalogue() const { return ""; }
  // Called before Initialize: files of the configuration folder, say.
  virtual void BeforeStart() {}

  void SetUp() override {
    UseMachineId(mFolder, "00112233445566778899aabbccddeeff");
    std::vector<std::string> args;
    const std::string catalogue = Catalogue();
    if (!catalogue.empty()) {
      mFolder.Write("catalogue.json", catalogue);
      args = {"--catalogue", mFolder / "catalogue.json"};
    }
    mSim = std::make_unique<Simulator>(args);
    // The final 1 overwrites what an earlier test left, whose simulator may have had another
    // address.
    setenv("QUORIN_SERVICES_ROOT", mSim->Url().c_str(), 1);
    setenv("QUORIN_BUILDINFO_ROOT", mSim->BuildInfoUrl().c_str(), 1);
    setenv("QUORIN_PUBLIC_KEY_PINS", mSim->Pin().c_str(), 1);
    setenv("QUORIN_CA_FILE", mSim->CaFile().c_str(), 1);
    // With no state folder set, the product manager uses the program's folder, so this places its
    // files in the temporary one.
    SetExecutableDirectoryForTesting(mFolder.Path());
    BeforeStart();
    // 4 MiB, set before Initialize so that DrainLog can also return the lines of the start.
    Logger::SetInternalBufferSize(4u << 20);
    Initialize(kDefaultProduct, "Quorin Launcher", "3.4.5", nullptr, nullptr, nullptr);
    SetAdminServerUrl(mSim->AdminUrl());
    SetRVSServerUrl(mSim->RvsUrl());
    SetBuildInfoServerUrl(mSim->BuildInfoUrl());
    SetExtraCAFile(mSim->CaFile());
    SetPublicKeyPins(mSim->Pin());
    SetPinningEnabled(true);
    // A failed assertion here skips the test body, which would dereference the instance through
    // Manager, but TearDown still runs.
    ASSERT_NE(ProductManager::sInstance, nullptr);
  }

  void TearDown() override {
    for (TaskHandle task : mTasks) {
      // The task manager may be missing if the start failed. Handles are released before Shutdown,
      // while it still exists.
      if (RVNTaskManager* tasks = RVNTaskManager::GetInstance()) tasks->ReleaseTaskHandle(task);
    }
    Shutdown();
    Logger::SetInternalBufferSize(0);
    SetExecutableDirectoryForTesting("");
    compat::SetMachineIdPathForTesting("");
    mSim.reset();
  }

  ProductManager& Manager() { return *ProductManager::sInstance; }
  ProductManagerImpl& Impl() { return *ProductManagerAccess::Impl(Manager()); }

  // A task that exists but never runs: errors are recorded on it.
  TaskHandle ErrorTask() {
    RVNTaskManager* tasks = RVNTaskManager::GetInstance();
    const TaskHandle handle = tasks->CreateTask<testing_tasks::CountingTask>();
    tasks->PrepareTask(handle, ERVNTaskType_GetBranchInfo, nullptr, nullptr, kDefaultProduct);
    // Remembered so that TearDown releases it; a test need not.
    mTasks.push_back(handle);
    return handle;
  }
  // The error texts recorded on the task, as "text|info" each.
  std::vector<std::string> Errors(TaskHandle task) { return testing_tasks::TaskErrorTexts(task); }

  // The log lines buffered since the last call.
  static std::string DrainLog() {
    std::string all;
    // Static to keep 64 KiB off the stack; the loop empties the log one bufferful at a time.
    static char buffer[1 << 16];
    Logger* logger = Logger::GetInstance();
    while (logger != nullptr && logger->GetOutput(buffer, sizeof buffer)) all += buffer;
    return all;
  }

  // ---- the catalogue ----
  Product* AddProduct(uint64_t id, const char* name = "") {
    // An existing product is returned rather than doubled, but its name is overwritten: a second
    // call without a name clears it.
    ScopedWriteLock lock(ProductsLock);
    Product* product = Impl().AddProduct(id);
    if (product != nullptr) std::snprintf(product->specification.name, sizeof product->specification.name, "%s", name);
    return product;
  }
  // Returns null unless the product was added first. An existing branch takes the new
  // specification.
  Branch* AddBranch(uint64_t id, uint64_t product, uint64_t build = 0, uint64_t current = 0) {
    BranchSpecification spec;
    spec.id = id;
    spec.project = product;
    spec.build = build;
    spec.current_build_id = current;
    ScopedWriteLock lock(ProductsLock);
    return Impl().AddBranch(spec, true);
  }
  ServerBuild* AddBuild(uint64_t id, uint64_t product) {
    BuildSpecification spec;
    spec.id = id;
    spec.product_id = product;
    ScopedWriteLock lock(BuildsLock);
    return Impl().AddBuild(spec, "", true);
  }
  ServerDepot* AddDepot(uint64_t id, ServerBuild* build, uint64_t sizeOnDisk = 0) {
    DepotSpecification spec;
    spec.id = id;
    // The build must not be null and its identifier must not be 0, or no depot is made.
    spec.build_id = build->specification.id;
    spec.size_on_disk = sizeOnDisk;
    ScopedWriteLock lock(DepotsLock);
    return Impl().AddOrUpdateDepot(spec, build);
  }
  ServerFile* AddFile(uint64_t depot, uint64_t id, const char* name = "a.bin", uint64_t size = 10) {
    // Both locks are needed because the file is entered in the depot's list as well as in the file
    // map.
    ScopedWriteLock depots(DepotsLock);
    ScopedWriteLock files(FilesLock);
    // One chunk, not modifiable, 8 bytes compressed. An unknown depot does not stop the file from
    // being added.
    return Impl().AddOrUpdateFile(depot, id, std::string(56, 'A').c_str(), name, size, 1, false, 8);
  }
  void Entitle(std::vector<uint64_t> products, std::unordered_map<uint64_t, std::vector<uint64_t>> branches) {
    Impl().Entitlements().SetEntitlementMappings(std::move(products), std::move(branches));
  }
  void SignIn(const char* id = "user-1", const char* token = "token-of-user-1") {
    UserAccount account;
    std::snprintf(account.id, sizeof account.id, "%s", id);
    UserSession::GetInstance()->SetAccount(account);
    UserSession::GetInstance()->SetSessionToken(token);
  }

  // Declared before the simulator and so destroyed after it, since the simulator was given a path
  // inside the folder.
  TempFolder mFolder;
  std::unique_ptr<Simulator> mSim;
  std::vector<TaskHandle> mTasks;
};

}  // namespace Rovanel::testing
