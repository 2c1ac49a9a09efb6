// The product manager's singleton: its start with the library (request
// headers, folders, the install state) and its end (the install state saved).

#include "ProductManager.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "Logger.h"
#include "Platform.h"
#include "Tesselcore.h"
#include "core/Caught.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/Allocator.h"
#include "core/PlatformInternal.h"
#include "core/ProductLookups.h"
#include "files/LocalFileKeys.h"
#include "files/RVNFileInternal.h"
#include "net/RequestManager.h"
#include "tasks/RVNTaskManager.h"

namespace Rovanel {

ProductManager* ProductManager::sInstance = nullptr;

ProductManager* ProductManager::GetInstance() { return sInstance; }

namespace {

constexpr unsigned kFolderSize = 780;

// The folder given to SetStateFolder, read when the product manager is made.
std::mutex gStateFolderMutex;
std::string gStateFolder;

// False when none is set (or it does not fit).
bool CopyStateFolder(char* out, size_t size) {
  std::lock_guard<std::mutex> lock(gStateFolderMutex);
  if (gStateFolder.empty() || gStateFolder.size() + 1 > size) return false;
  std::memcpy(out, gStateFolder.c_str(), gStateFolder.size() + 1);
  return true;
}

// What the implementation needs of the running process: its folders, the
// file-hash cache and the request headers naming the application.
void PrepareImplementation(ProductManagerImpl& impl, const char* applicationName, const char* applicationVersion) {
  char folder[kFolderSize] = {};
  if (!CopyStateFolder(folder, sizeof(folder))) PlatformGetExecutableDirectory(folder, sizeof(folder));
  impl.SetConfigurationFolder(folder);

  unsigned char key[32], counterStart[32];
  BuiltInTableKey(key, counterStart);
  impl.WithFileHashCache([&](FileHashCache& cache) {
    cache.SetDirectory(folder);
    cache.SetKeys(key, counterStart);
    cache.Load();
    return 0;
  });

  char libraryVersion[64];
  GetVersionString(1, 17, 1, "", libraryVersion, sizeof(libraryVersion));
  const std::string platform = std::string("Win") + "/32";
  if (RequestManager* requests = GetRequestManager()) {
    std::vector<std::string> headers = requests->GetCommonHeaders();
    headers.push_back(std::string("x-rvn-app: ") + (applicationName != nullptr ? applicationName : ""));
    headers.push_back(std::string("x-rvn-app-ver: ") + (applicationVersion != nullptr ? applicationVersion : ""));
    headers.push_back(std::string("x-rvn-lib-ver: ") + libraryVersion);
    headers.push_back("x-rvn-platform: " + platform);
    requests->SetCommonHeaders(std::move(headers));
  }
  impl.Intermediate().Set(folder);
}

// Tasks submitted without a product work on the default one.
uint64_t DefaultProductOfTasks() {
  ProductManager* manager = ProductManager::GetInstance();
  return manager != nullptr ? manager->GetDefaultProductID() : 0;
}

}  // namespace

void SetStateFolder(const char* folder) try {
  std::string normalised = folder != nullptr ? folder : "";
  if (!normalised.empty() && normalised.back() != '/') normalised += '/';
  if (normalised.size() + 1 > kFolderSize) {
    Logger::Log("Set State Folder", "The folder does not fit in 780 bytes; the program's folder is used",
                Logger::Warning);
    normalised.clear();
  }
  std::lock_guard<std::mutex> lock(gStateFolderMutex);
  gStateFolder = std::move(normalised);
} catch (...) {
  Logger::Log("Set State Folder", "The state folder could not be set", Logger::Warning);
}

ProductManager::ProductManager(const char* applicationName, const char* applicationVersion)
    : mImpl(LibNew<ProductManagerImpl>()) {
  if (mImpl != nullptr) PrepareImplementation(*mImpl, applicationName, applicationVersion);
  FillTaskTypeNames();
}

ProductManager::~ProductManager() { LibDelete(mImpl); }

void ProductManager::Initialize(uint64_t defaultProduct, const char* applicationName,
                                const char* applicationVersion) try {
  if (sInstance == nullptr) {
    void* memory = LibAlloc(sizeof(ProductManager));
    if (memory == nullptr) {
      Logger::Log("Product Manager", "Unable to allocate the product manager", Logger::Critical);
      return;
    }
    ProductManager* created = nullptr;
    try {
      created = new (memory) ProductManager(applicationName, applicationVersion);
    } catch (...) {
      LibFree(memory);
      throw;
    }
    if (created->mImpl == nullptr) {
      created->~ProductManager();
      LibFree(memory);
      Logger::Log("Product Manager", "Unable to allocate the product manager", Logger::Critical);
      return;
    }
    sInstance = created;
  }
  sInstance->mImpl->SetDefaultProductId(defaultProduct);
  RVNTaskManager::SetDefaultProductHook(&DefaultProductOfTasks);
  sInstance->LoadConfigInfo();
} catch (...) {
  Logger::Log("Product Manager", "The product manager could not start", Logger::Critical);
}

void ProductManager::ShutDown() try {
  ProductManager* manager = sInstance;
  if (manager == nullptr) return;
  manager->SaveConfigInfo(kNoTask);
  RVNTaskManager::SetDefaultProductHook(nullptr);
  // Cleared first: nothing may reach the object while it is taken apart.
  sInstance = nullptr;
  manager->~ProductManager();
  LibFree(manager);
} catch (...) {
  Logger::Log("Product Manager", "The product manager did not stop cleanly", Logger::Critical);
}

void ProductManager::SetDefaultProductID(uint64_t product) {
  if (sInstance != nullptr) mImpl->SetDefaultProductId(product);
}

uint64_t ProductManager::GetDefaultProductID() { return sInstance != nullptr ? mImpl->DefaultProductId() : 0; }

void ProductManager::EnableServerLogging(bool enabled) {
  if (sInstance != nullptr) mImpl->SetServerLogging(enabled);
}

bool ProductManager::ServerLogEnabled() { return sInstance != nullptr && mImpl->ServerLogging(); }

// The pack is taken only when it is newer than the older single file; a
// pack that fails to load gives way to the older file too.
void ProductManager::LoadConfigInfo() try {
  if (sInstance == nullptr) return;
  const std::string folder = mImpl->ConfigurationFolder();
  const std::string pack = mImpl->InstallStatePack().GetDataCacheFileName();
  // A save killed between its two renames leaves the pack only as ".alt":
  // the file layer puts it back, or the start would forget every install.
  if (RVNFile::FileExists(pack.c_str())) {
    uint64_t olderTime = 0, packTime = 0;
    if (PlatformGetFileLastWriteTime((folder + "rvnprod.dat").c_str(), olderTime) != 0) olderTime = 0;
    if (PlatformGetFileLastWriteTime(pack.c_str(), packTime) != 0) packTime = 0;
    if (packTime > olderTime && mImpl->LoadConfigInfo() == EProductErrorCode_Success) return;
  }
  LoadOldConfigInfo();
} catch (...) {
  Logger::Log("Product Manager", "The install state could not be loaded", Logger::Warning);
}

void ProductManager::LoadOldConfigInfo() try {
  if (sInstance != nullptr) mImpl->LoadOldConfigInfo();
} catch (...) {
  Logger::Log("Product Manager", "The older install state could not be loaded", Logger::Warning);
}

EProductErrorCode ProductManager::SaveConfigInfo(TaskHandle task) try {
  if (sInstance == nullptr) return EProductErrorCode_InvalidTaskType;
  return mImpl->SaveConfigInfo(task);
} catch (const std::bad_alloc&) {
  return EProductErrorCode_OutOfMemory;
} catch (...) {
  LogCaught("Save Config Info");
  return EProductErrorCode_GenericFailure;
}

}  // namespace Rovanel
