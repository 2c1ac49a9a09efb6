#pragma once
// The library's own way to the product manager's private members: the
// catalogue requests, the shared steps beside the workers, and the tests call
// them through these forwarders (the workers are friends themselves).

#include <utility>

#include "ProductManager.h"

namespace Rovanel {

struct ProductManagerAccess {
  static ProductManagerImpl* Impl(const ProductManager& manager) { return manager.mImpl; }
  // An object beside the singleton, for tests of what members do without
  // the library: they look at sInstance, not at the object.
  static ProductManager* Construct() { return new ProductManager("test", "0"); }
  static void Destroy(ProductManager* manager) { delete manager; }

#define ROVANEL_FORWARD(name)                                        \
  template <typename... A>                                           \
  static decltype(auto) name(ProductManager& manager, A&&... args) { \
    return manager.name(std::forward<A>(args)...);                   \
  }

  ROVANEL_FORWARD(ServerLogEnabled)
  ROVANEL_FORWARD(LoadConfigInfo)
  ROVANEL_FORWARD(LoadOldConfigInfo)
  ROVANEL_FORWARD(SaveConfigInfo)
  ROVANEL_FORWARD(GetProduct)
  ROVANEL_FORWARD(AddProduct)
  ROVANEL_FORWARD(DeleteProduct)
  ROVANEL_FORWARD(GetBranch)
  ROVANEL_FORWARD(AddBranch)
  ROVANEL_FORWARD(DeleteBranchData)
  ROVANEL_FORWARD(ResetDownloadFilters)
  ROVANEL_FORWARD(HasDiffAgainstBuild)
  ROVANEL_FORWARD(BranchUserHasEncryptionKeys)
  ROVANEL_FORWARD(GetBuild)
  ROVANEL_FORWARD(GetBuildSpecification)
  ROVANEL_FORWARD(AddBuild)
  ROVANEL_FORWARD(RemoveDeleteList)
  ROVANEL_FORWARD(GetDepot)
  ROVANEL_FORWARD(GetDepotForFile)
  ROVANEL_FORWARD(SetDepotBasePath)
  ROVANEL_FORWARD(GetFile)
  ROVANEL_FORWARD(GetFileSpec)
  ROVANEL_FORWARD(GetDestinationServer)
  ROVANEL_FORWARD(SetDependencyList)
  ROVANEL_FORWARD(SetDestinationServerList)
  ROVANEL_FORWARD(GetDepotCountForBuild)
  ROVANEL_FORWARD(InternalGetDepotCount)
  ROVANEL_FORWARD(SetDiffList)
  ROVANEL_FORWARD(GetFileDiff)
  ROVANEL_FORWARD(RemoveFileDiff)
  ROVANEL_FORWARD(DeleteBuildDiffs)
  ROVANEL_FORWARD(DeleteDepotDiffs)
  ROVANEL_FORWARD(SetEntitlements)
  ROVANEL_FORWARD(AddEntitledBranch)
  ROVANEL_FORWARD(AddEncryptionKey)
  ROVANEL_FORWARD(GetEncryptionDataFromPropertiesID)
  ROVANEL_FORWARD(GetEncryptionData)
  ROVANEL_FORWARD(SaveEntitlementInfo)
  ROVANEL_FORWARD(GetEntitlementDetails)
  ROVANEL_FORWARD(GetIntermediateDirectory)
  ROVANEL_FORWARD(GetChunksCount)
  ROVANEL_FORWARD(GetFileHash)
  ROVANEL_FORWARD(GetChunkHash)
  ROVANEL_FORWARD(CompareSHA)
  ROVANEL_FORWARD(CompareFileSHA)
  ROVANEL_FORWARD(AddFileSha)
  ROVANEL_FORWARD(DeleteFileSha)
  ROVANEL_FORWARD(SaveFileHashConfigInfo)
  ROVANEL_FORWARD(InitEnumerateFileListForSetBuild)
  ROVANEL_FORWARD(VerifyEnumerateFileListForSetBuild)
  ROVANEL_FORWARD(InitEnumerateDepotListOfBranch)
  ROVANEL_FORWARD(VerifyEnumerateDepotListOfBranch)
  ROVANEL_FORWARD(InternalEnumerateFileListForSetBuild)
  ROVANEL_FORWARD(InternalEnumerateDepotListOfBranch)
  ROVANEL_FORWARD(InternalGetEntitlements)
  ROVANEL_FORWARD(InternalGetEntitlementMappings)

#undef ROVANEL_FORWARD
};

}  // namespace Rovanel
