#pragma once
// The depot's JSON form over the library's own documents, for the depots file
// reader and writer. The exported members of FileDepot call the same code.

#include "FileDepot.h"
#include "core/JsonBuffer.h"

namespace Rovanel {

// The format version written.
constexpr int kDepotFormatVersion = 6;
// The bytes per chunk that a read depot is held to.
constexpr uint64_t kMinBytesPerChunk = 0x100000;
constexpr uint64_t kMaxBytesPerChunk = 0x8000000;

// Adds the depot's members to object (made an object first when it is not one).
void WriteDepotJson(const FileDepot& depot, JsonValue& object, JsonPoolAllocator& allocator);
// Makes array an array of the depot's files as {"Name", "GameModifiable"}.
void WriteDepotFilesJson(const FileDepot& depot, JsonValue& array, JsonPoolAllocator& allocator);
// Appends one object per filter, in order (made an array first when it is not one).
void WriteDepotFiltersJson(const FileDepot& depot, JsonValue& array, JsonPoolAllocator& allocator);

// Each reader checks everything before it changes the depot: on a refusal it
// logs why, leaves the depot as it was and returns false.
bool ReadDepotJson(FileDepot& depot, const JsonValue& object);
// The member "Filters" of a depot object, as filter objects.
bool ReadDepotFiltersJson(FileDepot& depot, const JsonValue& object);
// "ignoredFiles" and "ignoredFilters" of a depots file's root; the depot's
// files root becomes filesRoot.
bool ReadIgnoredDepotJson(FileDepot& depot, const JsonValue& root, const char* filesRoot);

}  // namespace Rovanel
