// Any address the browser may ask for: the provider answers without crashing,
// and never serves the file that lies beside its local folder.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/resources/CefInternalResourceManager.h"

namespace {
const char kFolder[] = "/tmp/quorin-fuzz-folder";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<CefInternalResourceManager> provider = [] {
    mkdir(kFolder, 0700);
    mkdir((std::string(kFolder) + "/a").c_str(), 0700);
    for (const char* name : {"/a/inside.txt", "/outside.txt"}) {
      if (FILE* file = std::fopen((std::string(kFolder) + name).c_str(), "wb")) {
        std::fputs(name[1] == 'a' ? "inside" : "outside", file);
        std::fclose(file);
      }
    }
    CefInternalResourceManager::Hooks hooks;
    hooks.localFolders = {std::string(kFolder) + "/a"};
    return CefInternalResourceManager::Create(kFolder, hooks);
  }();
  compat::browser::ResourceRequest request;
  request.url.assign(reinterpret_cast<const char*>(data), size);
  request.method = "GET";
  const auto response = provider->GetResourceResponse(request);
  if (response.body.size() == 7 && std::string(reinterpret_cast<const char*>(response.body.data()), 7) == "outside") {
    std::abort();  // a file outside the local folder was served
  }
  return 0;
}
