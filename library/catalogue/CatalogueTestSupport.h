#pragma once
// Shared by the catalogue's tests: a catalogue with its own configuration
// folder and a fixed machine identity, and JSON built from text.

#include <gtest/gtest.h>

#include <string>

#include "os/MachineId.h"
#include "catalogue/ProductManagerImpl.h"
#include "core/JsonAccess.h"
#include "core/TestSupport.h"

namespace Rovanel::testing {

inline JsonDocument ParseJson(const std::string& text) {
  JsonDocument document;
  EXPECT_TRUE(ParseJsonText(text.data(), text.size(), document)) << text;
  return document;
}

inline void UseMachineId(const TempFolder& folder, const std::string& digits) {
  folder.Write("machine-id", digits + "\n");
  compat::SetMachineIdPathForTesting(folder / "machine-id");
}

// A fresh catalogue per test; the catalogue-wide locks are process globals.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseMachineId(mFolder, "00112233445566778899aabbccddeeff");
    mImpl = std::make_unique<ProductManagerImpl>();
    mImpl->SetConfigurationFolder(mFolder.Path());
  }
  void TearDown() override {
    mImpl.reset();
    compat::SetMachineIdPathForTesting("");
  }
  // A fresh catalogue over the same folder, as after a restart.
  void Restart() {
    mImpl = std::make_unique<ProductManagerImpl>();
    mImpl->SetConfigurationFolder(mFolder.Path());
  }

  BranchSpecification BranchSpec(uint64_t id, uint64_t product, uint64_t build = 0, uint64_t current = 0) {
    BranchSpecification spec;
    spec.id = id;
    spec.project = product;
    spec.build = build;
    spec.current_build_id = current;
    return spec;
  }
  ServerBuild* AddBuild(uint64_t id, uint64_t product) {
    BuildSpecification spec;
    spec.id = id;
    spec.product_id = product;
    return mImpl->AddBuild(spec, "", true);
  }
  ServerDepot* AddDepot(uint64_t id, ServerBuild* build) {
    DepotSpecification spec;
    spec.id = id;
    spec.build_id = build != nullptr ? build->specification.id : 0;
    return mImpl->AddOrUpdateDepot(spec, build);
  }
  ServerFile* AddFile(uint64_t depot, uint64_t id, const char* name = "a.bin") {
    return mImpl->AddOrUpdateFile(depot, id, std::string(56, 'A').c_str(), name, 10, 1, false, 8);
  }

  TempFolder mFolder;
  std::unique_ptr<ProductManagerImpl> mImpl;
};

}  // namespace Rovanel::testing
