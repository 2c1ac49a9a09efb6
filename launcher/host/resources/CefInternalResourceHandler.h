#pragma once
// One answer from data already in memory: a file built into the program
// (not owned, never copied) or a file read from a pack (owned). It lives for
// one request.

#include <cstdint>
#include <string>
#include <vector>

#include "TelemetrySink.h"
#include "browser/BrowserHost.h"

class CefInternalResourceHandler {
 public:
  CefInternalResourceHandler(std::string mimeType, TelemetrySink telemetry = {});
  CefInternalResourceHandler(const CefInternalResourceHandler&) = delete;
  CefInternalResourceHandler& operator=(const CefInternalResourceHandler&) = delete;

  // Data built into the program: held by address, never freed.
  void SetData(int source, const unsigned char* bytes, uint32_t length);
  // Data read from a pack: the handler owns it.
  void SetData(int source, std::vector<unsigned char> bytes);
  // Owned bytes are freed; bytes that are not owned stay attached, so a
  // further read copies nothing. The source number becomes 0 either way.
  void ReleaseData();

  struct Headers {
    int status;
    std::string statusText;
    std::string mimeType;
    int64_t length;  // -1: unknown (no data)
  };
  Headers GetResponseHeaders() const;
  // Copies what is left, up to wanted bytes; false at the end of the data.
  bool ReadResponse(unsigned char* buffer, uint32_t wanted, uint32_t& read);
  void Cancel() { ReleaseData(); }

  // The whole answer for the browser host, without a copy: the owned bytes
  // move into the response, built-in data is passed by address. The handler
  // is released afterwards.
  compat::browser::ResourceResponse TakeResponse();

  int Source() const { return source_; }
  bool HasData() const { return data_ != nullptr; }

 private:
  void ReportNoData();

  int status_ = 200;
  std::string statusText_ = "OK";
  std::string mimeType_;
  const unsigned char* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t offset_ = 0;
  bool owned_ = false;
  int source_ = 0;
  std::vector<unsigned char> ownedBytes_;
  TelemetrySink telemetry_;
};
