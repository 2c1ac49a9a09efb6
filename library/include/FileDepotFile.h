#pragma once
// A depots file: every depot of a product as its author prepares it, and the
// files and filters to be ignored. UTF-8 JSON, an object with "depots",
// "ignoredFiles" and "ignoredFilters"; the older form is a bare array of depots.

#include <ostream>

#include "FileDepot.h"
#include "TesselcoreExport.h"

namespace Rovanel {

struct FileDepotFileReaderImpl;

class TESSELCORE_API FileDepotFileReader {
 public:
  // Parses the file's text (NUL-terminated, not a path). Text that does not
  // parse, or an object without "depots", gives a reader without depots.
  explicit FileDepotFileReader(const char* json);
  ~FileDepotFileReader();
  FileDepotFileReader(const FileDepotFileReader&) = delete;
  FileDepotFileReader& operator=(const FileDepotFileReader&) = delete;

  unsigned GetNumberOfDepots() const;
  // Fills depots[i] from the i-th depot object, for every i below
  // GetNumberOfDepots(). False when a depot was refused (it is left as it was;
  // the others are filled) or an entry of the array is null.
  bool GetDepots(FileDepot** depots) const;
  // Sets the depot's files root and adds the ignored files and filters. False,
  // and the depot left as it was, when they are refused.
  bool PopulateIgnoredFileDepot(FileDepot* depot, const char* root) const;

 private:
  FileDepotFileReaderImpl* mImpl;
};

class TESSELCORE_API FileDepotFileWriter {
 public:
  // Writes the depots, in order, and the ignored depot's files and filters when
  // it is given, as pretty-printed JSON. False, with nothing written, when the
  // array or one of its first count entries is null.
  static bool WriteDepots(std::ostream& out, FileDepot** depots, unsigned count, FileDepot* ignored);
};

}  // namespace Rovanel
