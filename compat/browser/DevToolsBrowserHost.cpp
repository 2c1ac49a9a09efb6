// The browser host over Chromium's DevTools pipe.
//
// Each browser is a page target on a flat session. Its set-up, before the
// target runs: the bridge script for every new document plus its binding,
// request interception (Fetch) for every request, auto-attach for the
// out-of-process frames inside it, focus emulation, drag interception, the
// view size and the PNG screencast that feeds the paint callback.
//
// The host object only starts and stops a DevToolsCore, which does the work.

#include <memory>
#include <mutex>

#include "browser/BrowserHost.h"
#include "browser/DevToolsCore.h"

namespace compat::browser {

namespace {

class DevToolsBrowserHost final : public BrowserHost {
 public:
  ~DevToolsBrowserHost() override { Stop(); }

  bool Start(const HostSettings& settings, std::shared_ptr<HostHandler> handler, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (core_) {
      if (error) *error = "the host is already running";
      return false;
    }
    auto core = std::make_shared<DevToolsCore>(settings, std::move(handler));
    if (!core->Start(error)) return false;
    core_ = std::move(core);
    return true;
  }

  void Stop() override {
    std::shared_ptr<DevToolsCore> core;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (core_ && (core_->OnUi() || core_->OnIo())) {
        // The threads cannot join themselves; the host keeps running.
        core_->Log(ELogLevel::Error, "Stop called from the host's own thread; ignored");
        return;
      }
      core.swap(core_);
    }
    if (core) core->Stop();
  }

  bool IsRunning() const override {
    auto core = Core();
    return core && core->Running();
  }

  bool PostTask(EThreadId thread, std::function<void()> task) override {
    auto core = Core();
    return core && core->PostTask(thread, std::move(task));
  }

  bool CurrentlyOn(EThreadId thread) const override {
    auto core = Core();
    return core && (thread == EThreadId::UI ? core->OnUi() : core->OnIo());
  }

  bool CreateBrowser(const std::string& url, const BrowserSettings& settings,
                     std::shared_ptr<BrowserClient> client) override {
    auto core = Core();
    return core && core->CreateBrowser(url, settings, std::move(client));
  }

 private:
  std::shared_ptr<DevToolsCore> Core() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return core_;
  }
  mutable std::mutex mutex_;
  std::shared_ptr<DevToolsCore> core_;
};

}  // namespace

std::unique_ptr<BrowserHost> CreateDevToolsBrowserHost() { return std::make_unique<DevToolsBrowserHost>(); }

}  // namespace compat::browser
