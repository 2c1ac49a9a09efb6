// A stand-in for the browser on the DevTools pipe (fds 3 and 4), for the
// host's tests of what the real browser does only by mishap: it answers the
// host's start-up and one page target, and answers each Page.startScreencast
// by the next step of its plan (SCRIPTED_BROWSER_PLAN, comma-separated;
// "frame" once the plan has run out):
//   frame    accept and send one frame
//   refuse   fail the command, as the browser does while it swaps renderers
//   silent   accept and send nothing
//   garbage  accept and send a frame that is not base64, one that is no
//            PNG, one for a session that is not the page's, then a good one
//   backwards accept and send a light frame, then a dark one taken before
//            it (an older timestamp), as a loaded browser may deliver them
// Every command and acknowledgement it received goes, one line each, to the
// file SCRIPTED_BROWSER_LOG.

#include <unistd.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "browser/Base64.h"
#include "browser/Json.h"
#include "browser/Value.h"

namespace {

using compat::browser::DictionaryValue;
using compat::browser::ParseJson;
using compat::browser::Value;
using compat::browser::WriteJson;

// A 4x4 grey PNG (8-bit RGB, no filter), as the browser sends frames.
std::string GreyPng(uint8_t level = 0x80) {
  const uint32_t side = 4;
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < side; ++y) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < side * 3; ++x) raw.push_back(level);
  }
  uLongf packedSize = compressBound(raw.size());
  std::vector<uint8_t> packed(packedSize);
  compress(packed.data(), &packedSize, raw.data(), raw.size());
  packed.resize(packedSize);
  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&png](const char* type, const std::vector<uint8_t>& body) {
    std::string bytes(type, 4);
    bytes.append(body.begin(), body.end());
    auto be32 = [](std::string& out, uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    be32(png, static_cast<uint32_t>(body.size()));
    png += bytes;
    be32(png, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())));
  };
  std::vector<uint8_t> header = {0, 0, 0, side, 0, 0, 0, side, 8, 2, 0, 0, 0};
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return compat::browser::Base64Encode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
}

FILE* gLog = nullptr;

void Note(const std::string& line) {
  if (!gLog) return;
  fprintf(gLog, "%s\n", line.c_str());
  fflush(gLog);
}

void Write(const DictionaryValue& message) {
  std::string text = WriteJson(Value(message));
  text.push_back('\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(4, text.data() + done, text.size() - done);
    if (n <= 0) _exit(1);
    done += static_cast<size_t>(n);
  }
}

void Reply(int id, DictionaryValue result = {}) {
  DictionaryValue message;
  message.SetInt("id", id);
  message.SetDictionary("result", std::move(result));
  Write(message);
}

void Event(const std::string& method, DictionaryValue params, const std::string& session) {
  DictionaryValue message;
  message.SetString("method", method);
  message.SetDictionary("params", std::move(params));
  if (!session.empty()) message.SetString("sessionId", session);
  Write(message);
}

int gFrameNumber = 0;

void Frame(const std::string& session, const std::string& data, double timestamp = 0) {
  DictionaryValue params;
  params.SetString("data", data);
  params.SetInt("sessionId", ++gFrameNumber);
  DictionaryValue metadata;
  metadata.SetInt("deviceWidth", 1);
  metadata.SetInt("deviceHeight", 1);
  if (timestamp > 0) metadata.SetDouble("timestamp", timestamp);
  params.SetDictionary("metadata", std::move(metadata));
  Event("Page.screencastFrame", std::move(params), session);
}

std::vector<std::string> Plan() {
  std::vector<std::string> steps;
  const char* plan = getenv("SCRIPTED_BROWSER_PLAN");
  std::string text = plan ? plan : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    steps.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return steps;
}

void Handle(const DictionaryValue& message, std::vector<std::string>& plan) {
  const int id = message.GetInt("id");
  const std::string method = message.GetString("method");
  const std::string session = message.GetString("sessionId");
  const DictionaryValue* params = message.GetDictionary("params");
  if (method == "Page.screencastFrameAck") {
    Note("ack " + std::to_string(params ? params->GetInt("sessionId") : -1));
    return Reply(id);
  }
  Note(method);
  if (method == "Browser.close") _exit(0);
  if (method == "Target.getTargets") {
    DictionaryValue result;
    result.SetList("targetInfos", compat::browser::ListValue());
    return Reply(id, std::move(result));
  }
  if (method == "Target.createTarget") {
    DictionaryValue info;
    info.SetString("targetId", "page-1");
    info.SetString("type", "page");
    DictionaryValue attached;
    attached.SetString("sessionId", "session-1");
    attached.SetDictionary("targetInfo", std::move(info));
    attached.SetBool("waitingForDebugger", true);
    Event("Target.attachedToTarget", std::move(attached), "");
    DictionaryValue result;
    result.SetString("targetId", "page-1");
    return Reply(id, std::move(result));
  }
  if (method == "Page.startScreencast") {
    std::string step = "frame";
    if (!plan.empty()) {
      step = plan.front();
      plan.erase(plan.begin());
    }
    if (step == "refuse") {
      DictionaryValue error;
      error.SetInt("code", -32000);
      error.SetString("message", "Screencast is not available now");
      DictionaryValue answer;
      answer.SetInt("id", id);
      answer.SetDictionary("error", std::move(error));
      return Write(answer);
    }
    Reply(id);
    const std::string png = GreyPng();
    if (step == "garbage") {
      Frame(session, "not base64 at all!");
      Frame(session, compat::browser::Base64Encode(reinterpret_cast<const uint8_t*>("no png"), 6));
      Frame("session-of-nobody", png);
    }
    if (step == "backwards") {
      Frame(session, GreyPng(0xC0), 1000.5);
      Frame(session, GreyPng(0x40), 1000.25);
      return;
    }
    if (step != "silent") Frame(session, png);
    return;
  }
  Reply(id);
}

}  // namespace

int main() {
  if (const char* log = getenv("SCRIPTED_BROWSER_LOG")) gLog = fopen(log, "a");
  std::vector<std::string> plan = Plan();
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(3, chunk, sizeof(chunk));
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\0')) != std::string::npos) {
      auto parsed = ParseJson(std::string_view(buffer.data(), end));
      if (parsed.ok && parsed.value.GetDictionary()) Handle(*parsed.value.GetDictionary(), plan);
      buffer.erase(0, end + 1);
    }
  }
}
