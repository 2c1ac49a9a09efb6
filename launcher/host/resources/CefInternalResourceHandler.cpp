/*
 * Holds the bytes of one answer, either by address or in a vector of its own, behind a single
 * pointer, length and offset. They leave in pieces through ReadResponse, which releases them at
 * the end, or whole through TakeResponse, which leaves the handler empty. Asking for data when
 * there is none is reported with the current source number.
 */
#include "CefInternalResourceHandler.h"

#include <algorithm>
#include <cstring>

#include "ExtendedErrorCode.h"
#include "Logger.h"

using compat::browser::ResourceBody;
using compat::browser::ResourceResponse;

CefInternalResourceHandler::CefInternalResourceHandler(std::string mimeType, TelemetrySink telemetry)
    : mimeType_(std::move(mimeType)), telemetry_(std::move(telemetry)) {}

void CefInternalResourceHandler::SetData(int source, const unsigned char* bytes, uint32_t length) {
  ownedBytes_.clear();
  ownedBytes_.shrink_to_fit();
  data_ = bytes;
  length_ = bytes == nullptr ? 0 : length;
  offset_ = 0;
  owned_ = false;
  source_ = source;
}

void CefInternalResourceHandler::SetData(int source, std::vector<unsigned char> bytes) {
  ownedBytes_ = std::move(bytes);
  // Taken after the move, because the pointer must refer to the handler's own vector.
  data_ = ownedBytes_.data();
  length_ = static_cast<uint32_t>(ownedBytes_.size());
  offset_ = 0;
  owned_ = true;
  source_ = source;
}

void CefInternalResourceHandler::ReleaseData() {
  if (owned_) {
    ownedBytes_.clear();
    ownedBytes_.shrink_to_fit();
    data_ = nullptr;
    length_ = 0;
    offset_ = 0;
    owned_ = false;
  }
  source_ = 0;
}

CefInternalResourceHandler::Headers CefInternalResourceHandler::GetResponseHeaders() const {
  return {status_, statusText_, mimeType_, length_ == 0 ? -1 : static_cast<int64_t>(length_)};
}

bool CefInternalResourceHandler::ReadResponse(unsigned char* buffer, uint32_t wanted, uint32_t& read) {
  read = 0;
  if (data_ == nullptr) {
    ReportNoData();
    return false;
  }
  // With 10 bytes and wanted 4, three reads give 4, 4 and 2; the last one also releases the data
  // yet still returns true.
  const uint32_t n = std::min(wanted, length_ - offset_);
  if (n > 0 && buffer != nullptr) {
    std::memcpy(buffer, data_ + offset_, n);
    offset_ += n;
    read = n;
  }
  if (offset_ >= length_) ReleaseData();
  return read > 0;
}

ResourceResponse CefInternalResourceHandler::TakeResponse() {
  ResourceBody body;
  if (data_ == nullptr) {
    ReportNoData();
  } else if (owned_) {
    body = ResourceBody::FromBytes(std::vector<uint8_t>(std::move(ownedBytes_)));
  } else {
    body = ResourceBody::FromStatic(data_ + offset_, length_ - offset_);
  }
  owned_ = false;
  // The pointer referred to the vector just moved away, so it must not survive this call.
  data_ = nullptr;
  length_ = 0;
  offset_ = 0;
  source_ = 0;
  return ResourceResponse::Respond(mimeType_, std::move(body), status_, statusText_);
}

void CefInternalResourceHandler::ReportNoData() {
  const std::string code = BuildLauncherExtendedErrorCode(16, 0, source_, 3, 71);
  telemetry_.SendEvent("No data to read", code);
  Rovanel::Logger::Log("No data to read", Rovanel::Logger::Warning);
}
