// Synchronous one-off requests for the diagnostics: not in the request list, no task.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "files/ContentHash.h"
#include "net/NetworkSettings.h"
#include "net/RequestManager.h"

namespace Rovanel {
namespace {

// Its own easy handle, cleaned up here: probes run on any thread, so nothing of
// theirs goes back to the request manager.
struct OneOff {
  // The request is a member, so it is destroyed after the body of ~OneOff has run; by then the
  // easy pointer is null and HTTPRequest's own destructor has no easy handle to give to the
  // manager.
  HTTPRequest request;
  bool ok = false;
  // True needs both the wrapper and the easy handle; callers test ok before they touch
  // request.handle.
  OneOff() { ok = request.handle != nullptr && (request.handle->easy = curl_easy_init()) != nullptr; }
  ~OneOff() {
    if (request.handle == nullptr || request.handle->easy == nullptr) return;
    curl_easy_cleanup(request.handle->easy);
    request.handle->easy = nullptr;
  }
};

// Called after Setup. libcurl keeps the pointer to the header list without copying it, so the list
// must live until the transfer has ended.
void JsonHeaders(CurlRequestHandle& handle) {
  handle.AppendHeader("Accept: application/json");
  handle.AppendHeader("Content-Type: application/json");
  curl_easy_setopt(handle.easy, CURLOPT_HTTPHEADER, handle.headers);
}

void Plain(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
}

// Probes must end even against a server that stalls.
void Bounded(CURL* easy) {
  // Less than 1 byte per second for 30 seconds makes libcurl end the transfer with a timeout.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 30L);
}

// Gives the hex SHA-256 of the certificate's DER form, so line breaks in the PEM text do not
// change it. Text that does not parse gives an empty string.
std::string Sha256OfPem(const std::string& pem) {
  // The BIO reads the bytes of pem in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return {};
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the output, which is why OPENSSL_free releases it
  // below.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  X509_free(certificate);
  if (length <= 0) return {};
  uint8_t digest[kSHA256DigestSize];
  char text[kSHA256HexSize];
  bool ok = ComputeSHA256Digest(der, static_cast<size_t>(length), digest) &&
            SHA256DigestToHex(digest, text, sizeof(text));
  OPENSSL_free(der);
  return ok ? std::string(text) : std::string();
}

}  // namespace

// The transfer runs on the calling thread until it ends. The pinning argument is read only when
// verified is true, and empty pins set nothing here.
EProductErrorCode ProbeGet(const std::string& baseUrl, const char* relativePath, bool verified, bool pinning) {
  OneOff probe;
  if (!probe.ok) return RecordRestError(kNoTask, EProductErrorCode_HttpInitializationError, 0, __LINE__);
  CurlRequestHandle& handle = *probe.request.handle;
  POSTAndGETRequestCommonParams options;
  handle.Setup(baseUrl + relativePath, options);
  handle.AttachReply(probe.request);
  JsonHeaders(handle);
  Bounded(handle.easy);
  if (verified) {
    // libcurl copies the pin text, so this string may go out of scope before the transfer starts.
    std::string pins = GetPublicKeyPins();
    if (pinning && !pins.empty()) curl_easy_setopt(handle.easy, CURLOPT_PINNEDPUBLICKEY, pins.c_str());
  } else {
    Plain(handle.easy);
  }
  CURLcode code = curl_easy_perform(handle.easy);
  return MapTransferResult(handle, code, kNoTask);
}

EProductErrorCode PingAdminServer(bool verified, bool pinning) {
  return ProbeGet(GetAdminServerUrl(), "ping", verified, pinning);
}

EProductErrorCode PingBuildInfoServer() { return ProbeGet(GetBuildInfoServerUrl(), "ping", false, false); }

EProductErrorCode GetServicesVersion() { return ProbeGet(GetRVSServerUrl(), "status/services-version", false, false); }

// A failed transfer or a missing certificate also answers Success and leaves the three texts as
// they were, so a caller sees the difference by the texts and not by the code.
EProductErrorCode ProbeCertificate(std::string& issuer, std::string& subject, std::string& certificate) {
  std::string admin = GetAdminServerUrl();
  if (admin.empty()) return EProductErrorCode_InvalidInputParameter;
  OneOff probe;
  if (!probe.ok) return RecordRestError(kNoTask, EProductErrorCode_HttpInitializationError, 0, __LINE__);
  CurlRequestHandle& handle = *probe.request.handle;
  POSTAndGETRequestCommonParams options;
  handle.Setup(admin + "ping", options);
  handle.AttachReply(probe.request);
  // The point is to report whatever certificate is presented.
  curl_easy_setopt(handle.easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle.easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // Has libcurl collect the presented chain as "name:value" lines during the handshake; it must be
  // set before the transfer.
  curl_easy_setopt(handle.easy, CURLOPT_CERTINFO, 1L);
  JsonHeaders(handle);
  Bounded(handle.easy);
  if (curl_easy_perform(handle.easy) != CURLE_OK) return EProductErrorCode_Success;
  // The list belongs to the easy handle and goes away with it, so it is not freed here and the
  // texts are copied out.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(handle.easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1)
    return EProductErrorCode_Success;
  // Entry 0 is the server's own certificate; the entries after it are its issuers.
  for (curl_slist* line = info->certinfo[0]; line != nullptr; line = line->next) {
    std::string text = line->data;
    // rfind with position 0 is a prefix test. "Subject:" has 8 characters, so "Subject:CN=a" gives
    // "CN=a".
    if (text.rfind("Subject:", 0) == 0)
      subject = text.substr(8);
    else if (text.rfind("Issuer:", 0) == 0)
      issuer = text.substr(7);
    else if (text.rfind("Cert:", 0) == 0)
      certificate = Sha256OfPem(text.substr(5));
  }
  return EProductErrorCode_Success;
}

EProductErrorCode GetServerCertificateInfo(std::string& issuer, std::string& subject, std::string& certificate) {
  return ProbeCertificate(issuer, subject, certificate);
}

}  // namespace Rovanel
