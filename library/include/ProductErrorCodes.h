#pragma once
// Result codes of the library and the kinds of its tasks.

#include <cstdint>

namespace Rovanel {

// The result of every operation and the status of every task. 0 is success;
// ProductManager::GetErrorDescription gives each code's text.
enum EProductErrorCode : int32_t {
  EProductErrorCode_Success = 0,
  EProductErrorCode_InvalidInputParameter = 1,
  EProductErrorCode_InvalidTCSURL = 2,
  EProductErrorCode_DescriptionTooLong = 3,
  EProductErrorCode_InvalidName = 4,
  EProductErrorCode_InvalidRequestForProduct = 5,
  EProductErrorCode_DepotNameExists = 6,
  EProductErrorCode_BranchAlreadyCreated = 7,
  EProductErrorCode_BranchNotFound = 8,
  EProductErrorCode_ProductContainsFile = 9,
  EProductErrorCode_Reserved10 = 10,
  EProductErrorCode_InvalidServerData = 11,
  EProductErrorCode_FileSpecificationNotFound = 12,
  EProductErrorCode_DepotSpecificationNotFound = 13,
  EProductErrorCode_FileAccessError = 14,
  EProductErrorCode_DownloadedFileExists = 15,
  EProductErrorCode_CacheError = 16,
  EProductErrorCode_UploadRequestError = 17,
  EProductErrorCode_ChunkDecodeError = 18,
  EProductErrorCode_GenericFailure = 19,
  EProductErrorCode_HttpInitializationError = 20,
  EProductErrorCode_TimedOut = 21,
  EProductErrorCode_DownloadFailed = 22,
  EProductErrorCode_OutOfMemory = 23,
  EProductErrorCode_ConnectionFailure = 24,
  EProductErrorCode_HostNotResolved = 25,
  EProductErrorCode_AuthorizationError = 26,
  EProductErrorCode_EncryptionError = 27,
  EProductErrorCode_ResourceNotFound = 28,
  EProductErrorCode_ClientTooOld = 29,
  EProductErrorCode_DeltaPatchError = 30,
  EProductErrorCode_FileSizeMismatch = 31,
  EProductErrorCode_Aborted = 32,
  EProductErrorCode_NoActiveBuild = 33,
  EProductErrorCode_BranchNotDownloaded = 34,
  EProductErrorCode_DepotBuildMismatch = 35,
  EProductErrorCode_CoreDepotsNotInstalled = 36,
  EProductErrorCode_UserNameInUse = 37,
  EProductErrorCode_UserCreationError = 38,
  EProductErrorCode_Reserved39 = 39,
  EProductErrorCode_BranchDownloadDisabled = 40,
  EProductErrorCode_Reserved41 = 41,
  EProductErrorCode_Reserved42 = 42,
  EProductErrorCode_Reserved43 = 43,
  EProductErrorCode_ServerInternalError = 44,
  EProductErrorCode_UnsupportedFeature = 45,
  EProductErrorCode_BadRequest = 46,
  EProductErrorCode_InvalidTaskHandle = 47,
  EProductErrorCode_TaskHandleOutOfRange = 48,
  EProductErrorCode_InvalidTask = 49,
  EProductErrorCode_Pending = 50,
  EProductErrorCode_WrongThread = 51,
  EProductErrorCode_InvalidTaskType = 52,
  EProductErrorCode_NotEntitled = 53,
  EProductErrorCode_RVSPendingVerification = 54,
  EProductErrorCode_DeviceNotAuthorized = 55,
  EProductErrorCode_LegalDocumentsPending = 56,
  EProductErrorCode_EmailNotVerified = 57,
  EProductErrorCode_ServerTooOld = 58,
  EProductErrorCode_HashMismatch = 59,
  // Not a code of the table: the status of a task that has no result yet.
  EProductErrorCode_NoResult = 60,
};

// The kind of a task; ProductManager::GetTaskTypeString gives its name.
enum ERVNTaskType : int32_t {
  ERVNTaskType_Invalid = 0,
  ERVNTaskType_AuthorizeUser = 1,
  ERVNTaskType_UploadBuild = 2,
  ERVNTaskType_DownloadBranch = 3,
  ERVNTaskType_InstallBranch = 4,
  ERVNTaskType_VerifyBranch = 5,
  ERVNTaskType_UninstallBranch = 6,
  ERVNTaskType_Reserved7 = 7,
  ERVNTaskType_Reserved8 = 8,
  ERVNTaskType_Reserved9 = 9,
  ERVNTaskType_RVSRequest = 10,
  ERVNTaskType_RegisterLog = 11,
  ERVNTaskType_Reserved12 = 12,
  ERVNTaskType_BranchLatestCheck = 13,
  ERVNTaskType_CreateBranch = 14,
  ERVNTaskType_DownloadFile = 15,
  ERVNTaskType_SetActiveBuildForBranch = 16,
  ERVNTaskType_GetProductInfo = 17,
  ERVNTaskType_RegisterError = 18,
  ERVNTaskType_RefreshEntitlements = 19,
  ERVNTaskType_AuthorizeUserWithAccessToken = 20,
  ERVNTaskType_GetBranchInfo = 21,
  ERVNTaskType_AuthorizeUserOnDevice = 22,
  ERVNTaskType_DeleteBranch = 23,
  ERVNTaskType_SwitchBranchDownload = 24,
  ERVNTaskType_SwitchBranchInstall = 25,
  ERVNTaskType_Reserved26 = 26,
  ERVNTaskType_GetClientInfo = 27,
  ERVNTaskType_Count = 28,
};

// A task handle is an index into the task manager's table.
typedef uint32_t TaskHandle;
constexpr TaskHandle kNoTask = 0xFFFFFFFFu;

// The completion callback: (task handle, result, user data), on the callback thread.
typedef void (*TaskCallback)(unsigned taskHandle, EProductErrorCode result, void* userData);

}  // namespace Rovanel
