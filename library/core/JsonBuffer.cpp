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
  if (grown != nullptr) LibFree(original);
  return grown;
}

int32_t ParseJsonBuffer(std::vector<char>& reply, JsonDocument& document) {
  size_t length = reply.size();
  reply.push_back('\0');
  for (size_t i = 0; i < length; ++i) {
    if (reply[i] == '{' || reply[i] == '[') {
      document.Parse(reply.data() + i);
      return static_cast<int32_t>(i) - 1;
    }
  }
  return static_cast<int32_t>(length);
}

}  // namespace Rovanel
