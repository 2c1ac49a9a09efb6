#pragma once
// JSON documents of the library; their memory comes from the allocator hooks.
// Every parse goes through ParseJsonBuffer: it parses iteratively, so nesting
// depth costs heap, not stack, and a hostile document cannot overflow the stack.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <rapidjson/document.h>

#include "core/Allocator.h"

namespace Rovanel {

class JsonHookAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size) { return size != 0 ? LibAlloc(size) : nullptr; }
  void* Realloc(void* original, size_t originalSize, size_t newSize);
  static void Free(void* pointer) { LibFree(pointer); }
  bool operator==(const JsonHookAllocator&) const { return true; }
  bool operator!=(const JsonHookAllocator&) const { return false; }
};

typedef rapidjson::MemoryPoolAllocator<JsonHookAllocator> JsonPoolAllocator;
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPoolAllocator, JsonHookAllocator> JsonDocument;
typedef rapidjson::GenericValue<rapidjson::UTF8<>, JsonPoolAllocator> JsonValue;

// Appends a NUL to the reply and parses it from its first '{' or '[' (bytes
// before it, such as a byte-order mark, are skipped). Returns that position
// minus one, or the reply's length when neither occurs (the document is then
// left untouched).
int32_t ParseJsonBuffer(std::vector<char>& reply, JsonDocument& document);

// The same parse of size bytes where they lie: nothing is appended or copied.
int32_t ParseJsonBuffer(const char* data, size_t size, JsonDocument& document);

}  // namespace Rovanel
