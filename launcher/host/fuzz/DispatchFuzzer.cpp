// Arbitrary argument lists for every page call, through the call table over
// the game manager and the scripted library: no call may crash or hang, and
// every call answered here carries the reply layout (a queued one finds its
// list unchanged).

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "browser/Json.h"
#include "games/testing/GameTestSupport.h"
#include "host/ClientHandler.h"

using compat::browser::DictionaryValue;
using compat::browser::EValueType;
using compat::browser::ListValue;
using compat::browser::Value;

namespace {

// A main browser that drops what it is sent, so that page scripts do not pile up.
class NullBrowser final : public compat::browser::Browser {
 public:
  int GetIdentifier() const override { return 1; }
  bool IsPopup() const override { return false; }
  std::string GetMainFrameUrl() const override { return "file:///index.html"; }
  void ExecuteJavaScript(const std::string&) override {}
  // Reports success although the message is dropped, so a caller that checks the result carries on
  // as if it had been delivered.
  bool SendProcessMessage(compat::browser::ProcessMessagePtr) override { return true; }
  void LoadUrl(const std::string&) override {}
  void CloseBrowser(bool) override {}
  void WasResized() override {}
  void WasHidden(bool) override {}
  void SendMouseClickEvent(const compat::browser::MouseEvent&, compat::browser::EMouseButton, bool, int) override {}
  void SendMouseMoveEvent(const compat::browser::MouseEvent&, bool) override {}
  void SendMouseWheelEvent(const compat::browser::MouseEvent&, int, int) override {}
  void SendKeyEvent(const compat::browser::KeyEvent&) override {}
  void SendFocusEvent(bool) override {}
  void SendCaptureLostEvent() override {}
  void DragTargetDragEnter(const compat::browser::DragData&, const compat::browser::MouseEvent&, uint32_t) override {}
  void DragTargetDragOver(const compat::browser::MouseEvent&, uint32_t) override {}
  void DragTargetDragLeave() override {}
  void DragTargetDrop(const compat::browser::MouseEvent&) override {}
  void DragSourceEndedAt(int, int, uint32_t) override {}
  void DragSourceSystemDragEnded() override {}
};

// Built once and shared by all inputs of a run, so state left by one input is seen by the next,
// and a failure may need the earlier inputs to come back.
struct World {
  World() {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char dir[] = "/tmp/host-dispatch-fuzz-XXXXXX";
    folder = mkdtemp(dir) ? dir : "/tmp";
    harness = std::make_unique<GameHarness>(folder);
    harness->library.SetEntitled(7, true);
    // Game 7 is entitled and installed, game 12 is neither, so calls meet both states.
    harness->AddGame(7, 71, GameObject::kInstalled, "Seven");
    harness->AddGame(12, 121, GameObject::kNone, "Twelve");
    harness->library.AddLaunchConfig(7, 1, "Play");
    harness->library.AddLaunchConfig(12, 1, "Play");
    harness->library.AddLaunchConfig(12, 2, "Safe", "mode");
    ClientHandler::Settings settings;
    // The client receives plain pointers into the harness, which therefore has to outlive it.
    settings.services = &harness->services;
    settings.games = &harness->Manager();
    settings.countryCodeReady = [] { return true; };
    settings.clearPendingLegalDocs = [] {};
    client = std::make_shared<ClientHandler>(settings);
    client->OnAfterCreated(std::make_shared<NullBrowser>());
  }
  // At the run's end the folder goes, the harness's files in it with it.
  ~World() {
    // The client goes first since it points into the harness, and the harness goes before its
    // folder is removed.
    client.reset();
    harness.reset();
    // The fallback folder is the system's shared one and must not be deleted.
    if (folder != "/tmp") {
      // With an error code a failed removal is ignored; the other form would throw out of a
      // destructor.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  std::string folder;
  std::unique_ptr<GameHarness> harness;
  std::shared_ptr<ClientHandler> client;
};

// Turns the input bytes into call arguments. Reading past the end yields zeros, so an input of any
// length is usable and the same bytes always give the same arguments.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <typename T>
  T Raw() {
    T value{};
    // Copies only what is left: with 3 bytes remaining and a 4-byte type, the last byte keeps its
    // initial 0. at_ never passes size_.
    size_t n = std::min(sizeof(T), size_ - std::min(at_, size_));
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  std::string Text() {
    // At most 23 bytes, taken as they are, so NULs and broken UTF-8 occur too.
    size_t length = Byte() % 24;
    std::string text;
    for (size_t i = 0; i < length && !Empty(); ++i) text += static_cast<char>(Byte());
    return text;
  }
  // Mostly digits, so that identifiers of the known games come up.
  std::string Digits() {
    switch (Byte() % 4) {
      case 0: return "7";
      case 1: return "12";
      case 2: return "18446744073709551615";
      default: return std::to_string(Raw<uint32_t>());
    }
  }
  Value Plain() {
    switch (Byte() % 6) {
      case 0: return Value();
      case 1: return Value(static_cast<bool>(Byte() & 1));
      case 2: return Value(static_cast<int32_t>(Raw<uint32_t>()));
      case 3: return Value(Raw<double>());
      case 4: return Value(Text());
      default: return Value(Digits());
    }
  }
  Value Any() {
    // Six of the eight kinds are plain values. Lists and dictionaries hold plain values only, so
    // nesting stops at one level and the reader cannot recurse.
    uint8_t kind = Byte() % 8;
    if (kind == 6) {
      ListValue list;
      for (size_t n = Byte() % 5, i = 0; i < n; ++i) list.Set(i, Plain());
      return Value(std::move(list));
    }
    if (kind == 7) {
      DictionaryValue dict;
      for (size_t n = Byte() % 4, i = 0; i < n; ++i) dict.Set(Text(), Plain());
      return Value(std::move(dict));
    }
    return Plain();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Calls abort directly, since an assert would vanish in a build with NDEBUG.
void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  Reader reader(data, size);
  int number = reader.Byte() % kClientExtensionCount;
  ListValue list;
  // Entry 0 is the request number, 0 to 65535, which the reply has to carry back unchanged.
  list.SetInt(0, static_cast<int32_t>(reader.Raw<uint16_t>()));
  // Up to nine arguments, often fewer than a call expects, so missing ones are covered as well.
  for (size_t i = 1; i < 10 && !reader.Empty(); ++i) list.Set(i, reader.Any());
  // Kept because the call writes its reply into the same list.
  const ListValue before = list;
  const ClientExtensionInfo& info = GetClientExtensionInfo(static_cast<ClientExtensionId>(number));
  if (world.client->ExecuteExtensionCall(number, list)) {
    Check(info.served != EServedOn::Queued);
    // Three entries are fixed: request number, code and message. A call with one result may thus
    // leave 3 or 4 entries.
    Check(list.GetSize() >= 3 && list.GetSize() <= 3u + info.resultCount);
    Check(list.Get(0) != nullptr && before.Get(0) != nullptr && *list.Get(0) == *before.Get(0));
    Check(list.GetType(1) == EValueType::Int && list.GetType(2) == EValueType::String);
    // Only the codes the table lists, or "not available" from a family not built yet.
    int code = list.GetInt(1);
    // The range is tested first because shifting by a negative count or by the full width of the
    // mask is undefined. Code 19, for example, looks at bit 19.
    bool listed = code > 0 && code < 64 && ((info.immediateErrors >> code) & 1u);
    bool unavailable = code == 45 && info.served == EServedOn::Sync && std::strcmp(info.family, "game") != 0;
    Check(code == 0 || listed || unavailable);
  } else {
    Check(info.served != EServedOn::Sync);
    // As text, since a NaN argument never equals itself.
    Check(compat::browser::WriteJson(Value(list)) == compat::browser::WriteJson(Value(before)));
  }
  return 0;
}
