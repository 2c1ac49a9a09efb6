#pragma once
// The REST requests that fill the catalogue: branch information with its
// build trees, depot lists, entitlement identifiers and mappings, the
// product filter, the translation of the services' error replies and the
// retry schedule of failed chunk requests. Every request belongs to a task
// (the owner in its options); all of this runs on the scheduler thread,
// except the sends that wait, which run on their caller's.
//
// Result 50 means "call again on the next pass".

#include <cstdint>
#include <string_view>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "core/JsonBuffer.h"
#include "net/RequestManager.h"

namespace Rovanel {

class ProductManager;

// The reply buffers the builders reserve, and the bound of a build tree:
// the tree of a very large game passes the request layer's default.
constexpr size_t kLargeReplyReserve = 40960;
constexpr size_t kSmallReplyReserve = 20480;
constexpr uint64_t kBuildTreeReplyBound = 256ull << 20;

// Branch information: the branch reply, then the build trees of its build
// and on-deck build when asked. RequestBranchInfo starts it (1 for a zero id,
// 53 when the user is not entitled to the branch); UpdateBranchInfo is one
// step of it and, once the task has no request left, saves the install state
// and returns the save's code.
EProductErrorCode RequestBranchInfo(TaskHandle task, uint64_t product, uint64_t branch,
                                    POSTAndGETRequestCommonParams& options);
EProductErrorCode UpdateBranchInfo(TaskHandle task, uint64_t product, BranchSpecification& branch,
                                   POSTAndGETRequestCommonParams& options, std::vector<uint64_t>& pendingBuilds,
                                   bool fetchBuildTrees);
EProductErrorCode ContinueBranchInfo(TaskHandle task, uint64_t product, BranchSpecification& branch,
                                     POSTAndGETRequestCommonParams& options, std::vector<uint64_t>& pendingBuilds,
                                     bool fetchBuildTrees);
// The branch reply into the catalogue and into branch.
EProductErrorCode ParseBranchReply(TaskHandle task, uint64_t product, BranchSpecification& branch,
                                   POSTAndGETRequestCommonParams& options);

// A build-tree reply's document into the catalogue: the build's
// specification, then its depots and files, read off the locks and stored in
// one short step under BuildsLock and DepotsLock (and FilesLock) as writer,
// so that queries never wait for the reading. 11 for a tree the catalogue
// refuses (what came before the refused file is kept).
EProductErrorCode StoreBuildTreeReply(ProductManager& manager, const JsonValue& document, std::string_view raw,
                                      uint64_t product, uint64_t build, TaskHandle task);

// A service's error reply as a code: the first texts of "non_field_errors",
// "build", "name" or "description", else the raw text; the fallback when
// nothing matches. A code other than the fallback is recorded on the task.
EProductErrorCode ParseServerError(const JsonValue* document, std::string_view raw, EProductErrorCode fallback,
                                   TaskHandle task);

// A branch the service no longer knows (28). A branch with a build on disk
// (installed, downloading, or an on-deck build downloaded) stays, marked
// unavailable, with a Warning; one with nothing on disk is removed. Then the
// install state is saved; the result is 28 or the save's error.
EProductErrorCode ForgetMissingBranch(ProductManager& manager, TaskHandle task, uint64_t branch, uint64_t product);
// The same for a product: its branches with nothing on disk are removed, the
// others stay unavailable; the product goes only when none stays.
EProductErrorCode ForgetMissingProduct(ProductManager& manager, TaskHandle task, uint64_t product);
bool HasBuildOnDisk(const BranchSpecification& branch);

// The retry schedule of failed chunk and patch requests: the first retry at
// once, then after base * ln(attempts + 1) ms; after the attempt limit the
// request's own code (22 when it carries none) ends the download. Internal
// to the library: the defaults are the product's, tests shorten them (set
// before a transfer starts; read on the scheduler thread).
struct RetrySchedule {
  double baseMilliseconds = 1100.0;
  uint32_t attemptLimit = 100;
};
RetrySchedule& RequestRetrySchedule();
EProductErrorCode RetryFailedRequests(POSTAndGETRequestCommonParams& options, TaskHandle task);
// Starts, together, each run of the task's requests that are due.
EProductErrorCode StartDueRequests(POSTAndGETRequestCommonParams& options, TaskHandle task);
// Milliseconds of the performance counter, the clock of the due times.
double RequestClockMilliseconds();

}  // namespace Rovanel
