/*
 * Turns the request layer's synchronous probes into plain yes-or-no answers and into text copied
 * to buffers the caller owns. Most checks compare a probe's code with success, while the heartbeat
 * check fails only on a listed set of codes. Nothing is stored between calls, so the checks can
 * run in any order.
 */
#include "Diagnostics.h"

#include <cstring>
#include <string>

#include "net/RequestManager.h"
#include "core/TextCopy.h"
#include "os/NetworkState.h"

namespace Rovanel {
namespace Diagnostics {
namespace {

void CopyOut(const std::string& text, char* out, unsigned size) { CopyTextBounded(text, out, size); }

}  // namespace

bool TestInternetConnection() { return compat::HasNetworkConnection(); }

bool TestEndpointConnection() {
  // Both results are stored before they are combined, so the second probe runs even when the first
  // one fails.
  bool admin = PingAdminServer(false, false) == EProductErrorCode_Success;
  bool buildInfo = PingBuildInfoServer() == EProductErrorCode_Success;
  return admin && buildInfo;
}

bool TestRVSConnection() { return GetServicesVersion() == EProductErrorCode_Success; }

void TestSecureConnection(bool& plain, bool& secure) {
  plain = PingAdminServer(false, false) == EProductErrorCode_Success;
  secure = PingAdminServer(true, true) == EProductErrorCode_Success;
}

// Codes outside the list count as alive: an authorization error, for example, still means that a
// server answered.
bool TestHeartbeatConnection(bool rvs) {
  EProductErrorCode code = rvs ? GetServicesVersion() : PingBuildInfoServer();
  switch (code) {
    case EProductErrorCode_TimedOut:
    case EProductErrorCode_ConnectionFailure:
    case EProductErrorCode_HostNotResolved:
    case EProductErrorCode_ResourceNotFound:
    case EProductErrorCode_ServerInternalError:
      return false;
    default:
      return true;
  }
}

void GetServerCertificateInformation(char* issuer, unsigned issuerSize, char* subject, unsigned subjectSize,
                                     char* certificate, unsigned certificateSize) {
  std::string issuerText, subjectText, certificateText;
  GetServerCertificateInfo(issuerText, subjectText, certificateText);
  CopyOut(issuerText, issuer, issuerSize);
  CopyOut(subjectText, subject, subjectSize);
  CopyOut(certificateText, certificate, certificateSize);
}

}  // namespace Diagnostics
}  // namespace Rovanel
