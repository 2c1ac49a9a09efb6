#pragma once
// A chunk or a whole file held in memory.

#include <cstdint>
#include <string>

#include "TesselcoreExport.h"

namespace Rovanel {

struct TESSELCORE_API ChunkerFileData {
  unsigned char* data;
  uint64_t size;
  // The length the codec reads; equal to size.
  uint64_t data_size;
  uint64_t reserved;
  uint32_t reserved_word;
  // The data came from the allocate hook and goes with the record.
  bool owns_data;
  std::string name;
  // FILETIME of the source file, 0 for chunks.
  uint64_t last_write_time;

  ChunkerFileData();
  ~ChunkerFileData();
  ChunkerFileData(const ChunkerFileData&) = delete;
  ChunkerFileData& operator=(const ChunkerFileData&) = delete;

  // Frees owned data and empties the name.
  void Release();
  // Frees owned data and returns every field to its first value.
  void Reset();
};

}  // namespace Rovanel
