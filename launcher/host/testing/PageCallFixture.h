#pragma once
// The page calls over the call table, the game manager on the scripted
// library and an application whose hooks record what reaches them. Its
// state files and registry live in the test's own folder.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "browser/Json.h"
#include "games/TestFolder.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientHandler.h"
#include "host/PageApplication.h"
#include "os/RegistryStore.h"

class PageCallFixture : public ::testing::Test {
 protected:
  PageCallFixture() : harness_(folder_.Path()) {
    compat::SetRegistryRoot(folder_ / "registry");
    ClientHandler::Settings settings;
    settings.services = &harness_.services;
    settings.games = &harness_.Manager();
    settings.application = &application_;
    settings.countryCodeReady = [this] { return ready_.load(); };
    settings.queueRequest = [this](const ExtensionRequest& request) { queued_.push_back(request.message->GetName()); };
    client_ = std::make_shared<ClientHandler>(settings);
  }
  ~PageCallFixture() override { compat::SetRegistryRoot(""); }

  // The call with request number 5 and the arguments of a JSON list; the
  // reply as JSON, or "queued".
  std::string Call(const std::string& name, const std::string& arguments = "[]") {
    auto parsed = compat::browser::ParseJson(arguments);
    EXPECT_TRUE(parsed.ok) << arguments;
    compat::browser::ListValue list;
    list.SetInt(0, 5);
    if (const compat::browser::ListValue* args = parsed.value.GetList()) {
      for (size_t i = 0; i < args->GetSize(); ++i) list.Set(i + 1, *args->Get(i));
    }
    int number = FindClientExtensionId(name);
    EXPECT_GE(number, 0) << name;
    if (!client_->ExecuteExtensionCall(number, list)) return "queued";
    return compat::browser::WriteJson(compat::browser::Value(list));
  }

  // A hook that only records its name.
  std::function<void()> Record(const std::string& name) {
    return [this, name] { hooks_.push_back(name); };
  }

  TestFolder folder_;
  GameHarness harness_;
  PageApplication application_;
  std::shared_ptr<ClientHandler> client_;
  std::atomic<bool> ready_{true};
  std::vector<std::string> queued_;
  std::vector<std::string> hooks_;
};
