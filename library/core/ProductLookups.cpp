/*
 * Turns numeric codes into fixed English text for ProductManager: error descriptions, task type
 * names and depot filter names. Error texts come from a switch and depot names from constant
 * tables, so both work at any time. Task names take a second step: FillTaskTypeNames copies a
 * constant table into an array of atomics, and GetTaskTypeString reads that array, so the fill has
 * to run first. The returned pointers refer to static text that callers must not free. An unknown
 * error code still gives a text, while the name lookups answer null for a value outside their
 * range.
 */
#include "core/ProductLookups.h"

#include <atomic>

#include "ProductManager.h"

namespace Rovanel {
namespace {

// Marks a value that is known but has no text. Callers get a valid pointer to an empty string,
// which they can tell apart from null and from kUnknown.
const char kEmpty[] = "";
const char kUnknown[] = "Unknown Error";

// Each slot is atomic, so a lookup on one thread may overlap the fill on another: it sees either
// null or a complete pointer for that slot, never a torn one.
std::atomic<const char*> gTaskNames[ERVNTaskType_Count];

// A row's position is its task type value, so rows must not be reordered or dropped: "RVSRequest"
// is at 10 and "GetClientInfo" at 27. A missing row in the middle would shift every later name by
// one. Too many rows fail to compile, but too few leave null entries at the end without an error.
const char* const kTaskNames[ERVNTaskType_Count] = {
    "Invalid",
    "AuthorizeUser",
    "UploadBuild",
    "DownloadBranch",
    "InstallBranch",
    "VerifyBranch",
    "UninstallBranch",
    kEmpty,
    kEmpty,
    kEmpty,
    "RVSRequest",
    "RegisterLog",
    kEmpty,
    "BranchLatestCheck",
    "CreateBranch",
    "DownloadFile",
    "SetActiveBuildForBranch",
    "GetProductInfo",
    "RegisterError",
    "RefreshEntitlements",
    "AuthorizeUserWithAccessToken",
    "GetBranchInfo",
    "AuthorizeUserOnDevice",
    "DeleteBranch",
    "SwitchBranchDownload",
    "SwitchBranchInstall",
    nullptr,  // 26 has no row
    "GetClientInfo",
};

const char* const kArchitectureNames[] = {"Architecture_All", "Architecture_32bit", "Architecture_64bit"};
const char* const kPlatformNames[] = {"Platform_All", "Platform_Windows", "Platform_Mac"};
// Unlike the two tables above, this one has four rows, of which GetDepotRegionString hands out the
// first three.
const char* const kRegionNames[] = {"Region_All", "Region_NorthAmerica", "Region_Europe", "Region_MAX"};

}  // namespace

void FillTaskTypeNames() {
  // Running this again is harmless, since it stores the same pointers. Row 26 stores null, so that
  // type reads the same before and after the fill.
  for (int i = 0; i < ERVNTaskType_Count; ++i) gTaskNames[i].store(kTaskNames[i]);
}

const char* ProductManager::GetErrorDescription(EProductErrorCode code) {
  // The unsigned cast sends negative codes to the default branch: -1 becomes 4294967295, which
  // matches no case.
  switch (static_cast<uint32_t>(code)) {
    case 0: return "Success";
    case 1: return "Invalid input parameter";
    case 2: return "Invalid TCS URL";
    case 3: return "Ensure Description is below the Maximum length";
    case 4: return "Invalid Name";
    case 5: return "Request is not valid for the given ProductID";
    case 6: return "Build already contains a depot of same name ";
    // The blank at the end is part of the text, and the tests check for it.
    case 7: return "Branch has already been created.";
    case 8: return "Branch of given specification does not exist";
    case 9: return "Product already contains file";
    // Codes 10 and 39 are known codes without a text, so they return an empty string instead of
    // falling through to "Unknown Error".
    case 10: return kEmpty;
    case 11: return "Data from server is invalid";
    case 12: return "File Specification not found in local list";
    case 13: return "Depot Specification not found in local list";
    case 14: return "File Access Error";
    case 15: return "Download canceled. Downloaded File Exists";
    case 16: return "Error in Rovanel, related to cached products, builds etc.";
    case 17: return "Error in Request data during upload";
    case 18: return "Error in Decrypting or Decompressing file chunk";
    case 19: return "Generic Failure";
    case 20: return "Http Initialization Error";
    case 21: return "Timed Out";
    case 22: return "Download Failed";
    case 23: return "Out Of Memory";
    case 24: return "Connection Failure";
    case 25: return "HostName/URL not resolved";
    case 26: return "Authorization Error";
    case 27: return "Encryption Error";
    case 28: return "HTTP Resource Not Found";
    case 29: return "Client is running an older version. Server is not compatible with this version";
    case 30: return "Delta Patch Error";
    case 31: return "Expected File Size is different from the obtained File Size";
    case 32: return "Aborted by user";
    case 33: return "Branch does not have any active build";
    case 34: return "Branch has not been downloaded";
    case 35: return "Installed depots of a branch does not belong to same build ID as that of EXE/Core depots";
    case 36: return "EXE or CORE depots are not installed on disk";
    case 37: return "Username or Email ID is already under use";
    case 38: return "Unknown User ID creation error.";
    case 39: return kEmpty;
    // The numbering jumps from 40 to 44. Codes 41, 42 and 43 have no case and end in the default
    // branch.
    case 40: return "Branch Download Disabled. To Enable, Mark the branch for download.";
    case 44: return "An Internal Error Occurred on the Server.";
    case 45: return "Unsupported Feature.";
    case 46: return "Bad request sent to server.";
    case 47: return "Invalid Task Handle for Asynchronous Operation. Attempting to run a non active task.";
    case 48: return "Task Handle is Out Of Range in Tasks List";
    case 49: return "Invalid Task";
    case 50: return "Asynchronous task is still pending";
    case 51: return "Access from wrong thread";
    case 52: return "Invalid Task Type";
    case 53: return "User not Entitled to resource";
    case 54: return "Unhandled RVS Pending Verification";
    case 55: return "User logged in from a different device. Device needs to be authorized with OTP";
    case 56: return "User needs to accept legal documents in order to be successfully logged in";
    case 57: return "User need to verify Email in order to be successfully logged in";
    case 58: return "Current Server is running an old version. Client is not compatible with this version";
    case 59: return "Mismatch between the actual and expect data hash";
    default: return kUnknown;
  }
}

// Out-of-range kinds give null rather than a read past the table.
const char* ProductManager::GetTaskTypeString(ERVNTaskType type) {
  uint32_t index = static_cast<uint32_t>(type);
  // One unsigned comparison rejects both ends of the range: -1 wraps to 4294967295 and 28 equals
  // the count, so both give null. A null can also mean type 26 or a table not yet filled, so
  // callers must check before using the result as text.
  return index < ERVNTaskType_Count ? gTaskNames[index].load() : nullptr;
}

const char* ProductManager::GetDepotArchitectureString(EDepotArchitecture value) {
  uint32_t index = static_cast<uint32_t>(value);
  return index < 3 ? kArchitectureNames[index] : nullptr;
}

const char* ProductManager::GetDepotPlatformString(EDepotPlatform value) {
  uint32_t index = static_cast<uint32_t>(value);
  return index < 3 ? kPlatformNames[index] : nullptr;
}

const char* ProductManager::GetDepotRegionString(EDepotRegion value) {
  uint32_t index = static_cast<uint32_t>(value);
  // The limit is 3 although the table has four rows, so Region_MAX, whose value is 3, gives null
  // like any other value that is not a real region. Deriving the limit from the table size would
  // change that.
  return index < 3 ? kRegionNames[index] : nullptr;
}

}  // namespace Rovanel
