// The library as a host sees it: only the shared library's exported interface.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataCache.h"
#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "RVNFile.h"
#include "Tesselcore.h"

namespace {

namespace fs = std::filesystem;

std::atomic<long> gAllocations{0};
// This thread's own: the library's threads, started by Initialize, allocate
// through the hooks whenever they please.
thread_local long tAllocations = 0;
std::atomic<long> gFrees{0};
std::atomic<bool> gFailAllocations{false};

// The host's own allocator, unlike the C library's: every block carries a
// header, so a block freed by the wrong side is caught at once.
constexpr size_t kHeader = 16;

void* HostAlloc(unsigned int size) {
  if (gFailAllocations.load()) return nullptr;
  ++gAllocations;
  ++tAllocations;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, "host-hooks-block", kHeader);
  return block + kHeader;
}

void HostFree(void* p) {
  if (p == nullptr) return;
  ++gFrees;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  if (std::memcmp(block, "host-hooks-block", kHeader) != 0) std::abort();  // not from HostAlloc
  std::free(block);
}

// The hooks are in place before the library allocates anything, as a host must do.
const bool gHooksInstalled = [] {
  Rovanel::InitializeLogging(nullptr, nullptr, &HostAlloc, &HostFree);
  return true;
}();

class TempFolder {
 public:
  TempFolder() : path_(fs::temp_directory_path() / ("quorin-boundary-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string() + "/"; }

 private:
  fs::path path_;
};

TEST(LibraryBoundary, LibraryAllocatesThroughTheHostsHooks) {
  ASSERT_TRUE(gHooksInstalled);
  Rovanel::Initialize(0, "Quorin Launcher", "1.17.1", nullptr, nullptr, nullptr);
  long afterStart = gAllocations.load();
  EXPECT_GT(afterStart, 0);  // the logger and the session record came from the hooks

  // The host's own allocation does not pass through the library's hooks.
  const long onThisThread = tAllocations;
  std::vector<std::string>* hostObject = new std::vector<std::string>(100, std::string(200, 'h'));
  EXPECT_EQ(tAllocations, onThisThread);
  delete hostObject;

  // Library work that grows strings and containers goes through them.
  Rovanel::Logger::SetInternalBufferSize(1 << 16);
  for (int i = 0; i < 20; ++i)
    Rovanel::Logger::Log("boundary", std::string(300, 'x').c_str(), Rovanel::Logger::Info);
  char out[1 << 16];
  EXPECT_TRUE(Rovanel::Logger::GetInstance()->GetOutput(out, sizeof(out)));
  EXPECT_GT(gAllocations.load(), afterStart);
  Rovanel::Logger::SetInternalBufferSize(0);

  Rovanel::Shutdown();
  EXPECT_GT(gFrees.load(), 0);
}

// Containers the host passes in are filled by code compiled into the host, so
// each side frees only what its own allocator made.
TEST(LibraryBoundary, HostContainersAreFilledWithTheHostsAllocator) {
  TempFolder dir;
  const std::string longName = "a-file-name-well-past-any-short-string-buffer.bin";
  std::ofstream(dir / longName) << "x";
  fs::create_directories(dir / "a-sub-folder-with-a-long-name");
  std::ofstream(dir / ("a-sub-folder-with-a-long-name/" + longName)) << "y";

  std::vector<std::string> files{std::string(100, 'h')};  // the host's own element
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Rovanel::PlatformGetAllFilesInDirectory(dir.Path().c_str(), files), 0);
  }
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[1], longName);
  EXPECT_EQ(files[2], "a-sub-folder-with-a-long-name/" + longName);

  std::string joined(100, 'h');
  ASSERT_EQ(Rovanel::RVNFile::JoinCheckedPath(dir.Path(), "data/" + longName, joined), 0);
  EXPECT_EQ(joined, dir.Path() + "data/" + longName);
  EXPECT_EQ(Rovanel::RVNFile::JoinCheckedPath(dir.Path(), "../" + longName, joined), 22);
  EXPECT_EQ(joined, dir.Path() + "data/" + longName);
}

// With every allocation of the library failing, exported functions report
// failures instead of throwing into the host.
TEST(LibraryBoundary, NoExceptionCrossesWhenTheHooksFail) {
  using namespace Rovanel;
  TempFolder dir;
  std::string file = dir / "some-file-with-a-long-enough-name.bin";
  std::ofstream(file) << "content";
  std::string folder = dir / "a-folder-with-a-long-enough-name";
  fs::create_directories(folder + "/inner-folder-with-a-long-name");
  RVNFile::DataCache pack((dir / "pack-with-a-long-enough-name.dch").c_str(), nullptr);
  unsigned char data[64] = {1, 2, 3};
  const char* names[] = {"name-of-a-packed-file-long-enough-to-allocate"};
  const unsigned char* datas[] = {data};
  unsigned sizes[] = {sizeof(data)};
  char out[64];
  std::vector<std::string> files;
  std::string joined = "before";
  ::setenv("QUORIN_BOUNDARY_VALUE", "a value long enough to need the heap for its copy", 1);

  // Refused outright, whatever the hooks do.
  EXPECT_NO_THROW(Logger::SetInternalBufferSize(0xFFFFFFFF));

  gFailAllocations = true;
  EXPECT_NO_THROW(Logger::Log("a line long enough to need the heap for itself", Logger::Info));
  EXPECT_NO_THROW(Logger::SetDefaultLogFilePath((dir / "a-log-file-with-a-long-name.log").c_str()));
  EXPECT_NO_THROW(Logger::SetInternalBufferSize(1 << 20));
  EXPECT_NO_THROW(Logger::GetDefaultLogFileName());
  EXPECT_EQ(PlatformGetAllFilesInDirectory(folder.c_str(), files), ENOMEM);
  EXPECT_NE(PlatformDeleteDirectory(folder.c_str(), true), 0);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_NO_THROW(PlatformExpandEnvironmentVariables("%QUORIN_BOUNDARY_VALUE%", out, sizeof(out)));
  EXPECT_NO_THROW(PlatformResolvePath("${QUORIN_BOUNDARY_VALUE}/and/more/of/a/path", out, sizeof(out)));
  EXPECT_NO_THROW(PlatformGetExecutableDirectory(out, sizeof(out)));
  EXPECT_NO_THROW(PlatformGetCurrentWorkingDirectory(out, sizeof(out)));
  EXPECT_NO_THROW(GetVersionString(1, 17, 1, "a suffix long enough to need the heap", out, sizeof(out)));
  EXPECT_NE(RVNFile::JoinCheckedPath(dir.Path(), "data/a-name-long-enough-to-allocate.pak", joined), 0);
  EXPECT_EQ(joined, "before");
  EXPECT_NE(RVNFile::WriteFileSafely(file.c_str(), data, sizeof(data)), 0);
  EXPECT_NE(RVNFile::FileDelete(file.c_str()), 0);
  EXPECT_NE(RVNFile::FileMove(file.c_str(), (folder + "/moved-file-with-a-long-name").c_str()), 0);
  EXPECT_NE(RVNFile::FileCopy(file.c_str(), (folder + "/copied-file-with-a-long-name").c_str()), 0);
  EXPECT_NO_THROW(ValidateFileName("a name with a question mark? long enough", true));
  EXPECT_NE(pack.AddFiles(1, names, datas, sizes, nullptr), EProductErrorCode_Success);
  EXPECT_NE(pack.Open(nullptr), EProductErrorCode_Success);
  EXPECT_NO_THROW(RVNFile::DataCache copy(pack));
  unsigned packedSize = sizeof(out);
  EXPECT_NE(ProductManager::CompressData(data, sizeof(data), reinterpret_cast<unsigned char*>(out), packedSize),
            EProductErrorCode_Success);
  gFailAllocations = false;

  EXPECT_TRUE(fs::exists(file));  // nothing was lost on the way
  Logger::SetDefaultLogFilePath("");
}

TEST(LibraryBoundary, AllocationOperatorsStayInsideTheLibrary) {
  Dl_info info{};
  void* library = dlopen("libTesselcore.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  // The library's own operator new is local: looking it up through the library
  // finds the C++ runtime's, never one inside the library.
  void* found = dlsym(library, "_Znwm");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(dladdr(found, &info), 0);
  EXPECT_EQ(std::string(info.dli_fname).find("Tesselcore"), std::string::npos) << info.dli_fname;
  // And the exported interface is there.
  EXPECT_NE(dlsym(library, "_ZN7Rovanel10InitializeEmPKcS1_PFPvjEPFvS2_ES1_"), nullptr);
  dlclose(library);
}

TEST(LibraryBoundary, LookupsWorkWithoutStarting) {
  EXPECT_STREQ(Rovanel::ProductManager::GetErrorDescription(Rovanel::EProductErrorCode_Aborted), "Aborted by user");
  char version[32];
  Rovanel::GetVersionString(1, 17, 1, nullptr, version, sizeof(version));
  EXPECT_STREQ(version, "1.17.1");
}

}  // namespace
