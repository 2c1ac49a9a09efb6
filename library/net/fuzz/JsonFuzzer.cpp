// Hostile JSON: service replies and the local cache files all go through
// ParseJsonBuffer, and the version reply through its reader. Whatever the
// bytes, a document or a parse error, never a crash.
#include <cstdint>
#include <vector>

#include "core/JsonBuffer.h"
#include "net/RequestManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Rovanel;
  const char* text = reinterpret_cast<const char*>(data);
  {
    JsonDocument document;
    ParseJsonBuffer(text, size, document);
    if (document.IsObject())
      for (JsonValue::ConstMemberIterator m = document.MemberBegin(); m != document.MemberEnd(); ++m)
        (void)m->value.GetType();
  }
  {
    std::vector<char> reply(text, text + size);
    JsonDocument document;
    ParseJsonBuffer(reply, document);
  }
  bool supported = false;
  ParseServerVersionReply(text, size, supported);
  return 0;
}
