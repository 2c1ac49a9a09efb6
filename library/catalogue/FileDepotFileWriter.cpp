/*
 * Builds the whole depots document in memory, formats it into a buffer and then writes it to the
 * stream in one go. The pointers are checked before that, so a null depot or an exception while
 * building leaves the stream untouched.
 */
#include <rapidjson/prettywriter.h>

#include "FileDepotFile.h"
#include "core/Caught.h"
#include "catalogue/FileDepotJson.h"
#include "core/JsonAccess.h"

namespace Rovanel {

bool FileDepotFileWriter::WriteDepots(std::ostream& out, FileDepot** depots, unsigned count, FileDepot* ignored) {
  // A null array is accepted when count is 0, which gives an empty "depots" list.
  if (count > 0 && depots == nullptr) return false;
  for (unsigned i = 0; i < count; ++i) {
    if (depots[i] == nullptr) return false;
  }
  try {
    JsonDocument document;
    document.SetObject();
    // The values built below take memory from this document's pool and must not outlive it.
    JsonPoolAllocator& allocator = document.GetAllocator();
    JsonValue list(rapidjson::kArrayType);
    for (unsigned i = 0; i < count; ++i) {
      JsonValue object(rapidjson::kObjectType);
      WriteDepotJson(*depots[i], object, allocator);
      // PushBack moves the value and leaves object null, hence a fresh one in each pass.
      list.PushBack(object, allocator);
    }
    document.AddMember("depots", list, allocator);
    // Without an ignored depot both keys are left out, not written as empty lists.
    if (ignored != nullptr) {
      JsonValue files;
      WriteDepotFilesJson(*ignored, files, allocator);
      document.AddMember("ignoredFiles", files, allocator);
      JsonValue filters(rapidjson::kArrayType);
      WriteDepotFiltersJson(*ignored, filters, allocator);
      document.AddMember("ignoredFilters", filters, allocator);
    }
    // Four spaces per level, one member or element per line.
    JsonStringBuffer buffer;
    rapidjson::PrettyWriter<JsonStringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonHookAllocator> writer(buffer);
    writer.SetIndent(' ', 4);
    document.Accept(writer);
    out.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
    return true;
  } catch (...) {
    LogCaught("Write Depots");
    return false;
  }
}

}  // namespace Rovanel
