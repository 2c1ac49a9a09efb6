/*
 * Resizes blocks for RapidJSON over the allocator hooks, and parses JSON that may have other bytes
 * before it. The vector form adds a NUL and passes the length without it to the pointer form,
 * which does the work.
 */
#include "core/JsonBuffer.h"

#include <cstring>

namespace Rovanel {

void* JsonHookAllocator::Realloc(void* original, size_t originalSize, size_t newSize) {
  if (newSize == 0) {
    LibFree(original);
    return nullptr;
  }
  void* grown = LibAlloc(newSize);
  if (grown != nullptr && original != nullptr)
    std::memcpy(grown, original, originalSize < newSize ? originalSize : newSize);
  // The original is freed only once its bytes have a new home; when the allocation fails, the
  // caller still owns it.
  if (grown != nullptr) LibFree(original);
  return grown;
}

int32_t ParseJsonBuffer(const char* data, size_t size, JsonDocument& document) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '{' || data[i] == '[') {
      // A NUL inside the text ends it, as it does for the terminated form.
      const void* nul = std::memchr(data + i, '\0', size - i);
      size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
      document.Parse<rapidjson::kParseIterativeFlag>(data + i, end - i);
      // An opening brace at offset 0 gives -1, at offset 19 gives 18. A parse error shows only in
      // the document, not here.
      return static_cast<int32_t>(i) - 1;
    }
  }
  return static_cast<int32_t>(size);
}

int32_t ParseJsonBuffer(std::vector<char>& reply, JsonDocument& document) {
  size_t length = reply.size();
  reply.push_back('\0');
  return ParseJsonBuffer(reply.data(), length, document);
}

}  // namespace Rovanel
