#pragma once
// Connection tests for the launcher's connection monitor and its diagnostics
// report. Each is one synchronous probe; none keeps state.

#include "TesselcoreExport.h"

namespace Rovanel {
namespace Diagnostics {

// Whether the machine has a network route at all.
TESSELCORE_API bool TestInternetConnection();
// "ping" on the admin and the build-info servers, without TLS verification.
TESSELCORE_API bool TestEndpointConnection();
// "status/services-version" on the RVS server, without TLS verification.
TESSELCORE_API bool TestRVSConnection();
// plain: "ping" without verification; secure: with verification and pinning.
TESSELCORE_API void TestSecureConnection(bool& plain, bool& secure);
// False only when the service cannot be reached (21, 24, 25, 28 or 44).
TESSELCORE_API bool TestHeartbeatConnection(bool rvs);
// The admin server's certificate: issuer, subject and the SHA-256 of its DER
// form in hexadecimal. Null buffers are skipped; a text that does not fit
// leaves its buffer empty.
TESSELCORE_API void GetServerCertificateInformation(char* issuer, unsigned issuerSize, char* subject,
                                                    unsigned subjectSize, char* certificate,
                                                    unsigned certificateSize);

}  // namespace Diagnostics
}  // namespace Rovanel
