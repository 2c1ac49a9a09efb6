// The library as a host sees it: only the shared library's exported interface.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "Logger.h"
#include "Platform.h"
#include "ProductManager.h"
#include "Tesselcore.h"

namespace {

std::atomic<long> gAllocations{0};
std::atomic<long> gFrees{0};

void* CountingAlloc(unsigned int size) {
  ++gAllocations;
  return std::malloc(size);
}

void CountingFree(void* p) {
  if (p != nullptr) ++gFrees;
  std::free(p);
}

TEST(LibraryBoundary, LibraryAllocatesThroughTheHostsHooks) {
  Rovanel::Initialize(0, "Quorin Launcher", "1.17.1", &CountingAlloc, &CountingFree, nullptr);
  long afterStart = gAllocations.load();
  EXPECT_GT(afterStart, 0);  // the logger and the session record came from the hooks

  // The host's own allocation does not pass through the library's hooks.
  std::vector<std::string>* hostObject = new std::vector<std::string>(100, std::string(200, 'h'));
  EXPECT_EQ(gAllocations.load(), afterStart);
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
