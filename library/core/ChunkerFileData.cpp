/*
 * Frees the buffer through the library's allocator only while owns_data is set; a borrowed buffer
 * stays with its owner.
 */
#include "ChunkerFileData.h"

#include "core/Allocator.h"

namespace Rovanel {

ChunkerFileData::ChunkerFileData()
    : data(nullptr), size(0), data_size(0), reserved(0), reserved_word(0), owns_data(false), last_write_time(0) {}

ChunkerFileData::~ChunkerFileData() { Release(); }

void ChunkerFileData::Release() {
  if (owns_data && data != nullptr) LibFree(data);
  if (owns_data) data = nullptr;
  owns_data = false;
  name.clear();
}

void ChunkerFileData::Reset() {
  Release();
  // Release leaves a borrowed pointer in place, so it is cleared here.
  data = nullptr;
  size = 0;
  data_size = 0;
  reserved = 0;
  reserved_word = 0;
  last_write_time = 0;
}

}  // namespace Rovanel
