// Drives the library's depots file writer and reader for depot_check.js, as a
// host program would (through the shared library's exported interface).
//   depot_tool write            description on stdin, depots file on stdout
//   depot_tool read FILE ROOT   depots file in, description on stdout
//   depot_tool object-write     one depot's description in, its JSON object out
//   depot_tool object-read FILE one depot's JSON object in, description out
// The object commands use the host's own RapidJSON documents.
// A description is one "key<TAB>value..." line per field; '%', tab, CR and LF
// in texts are written as %25, %09, %0D and %0A.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include "FileDepot.h"
#include "FileDepotFile.h"
#include "Logger.h"
#include "Tesselcore.h"

namespace {

using Rovanel::FileData;
using Rovanel::FileDepot;
using Rovanel::FileDepotFilter;

// Keeps a text inside one field of one line. The percent sign is escaped as well, so that a
// literal "%09" in a text becomes "%2509" and is not read back as a tab.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses Escape. A percent sign counts as an escape only when two more characters follow, so
// "5%" stays as it is.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at tabs first and unescapes each piece afterwards, so an escaped tab stays inside its
// field: a line holding file, a%09b and 1 gives three fields. The result has at least one element,
// and a trailing tab adds an empty one.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Text without leading digits, including the empty text of a missing field, gives 0.
uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }
int32_t Signed(const std::string& text) { return static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 10)); }

// Only the value is escaped; the keys passed in are fixed words without tabs or line ends.
void Print(std::ostream& out, const std::string& key, const std::string& value) {
  out << key << '\t' << Escape(value) << '\n';
}

// FileDepot and FileDepotFilter both offer GetFile but are handled as separate types here, so the
// caller passes the owner as a plain pointer with a function that casts it back. The two must
// match.
void PrintFiles(std::ostream& out, const char* key, unsigned count, FileData (*get)(const void*, unsigned),
                const void* owner) {
  for (unsigned i = 0; i < count; ++i) {
    FileData file = get(owner, i);
    out << key << '\t' << Escape(file.path) << '\t' << (file.game_modifiable ? 1 : 0) << '\n';
  }
}

// Writes the fields in a fixed order, with the same keys ParseDescription accepts, so that after a
// "depot" line the output can serve as input again. The caller prints that line.
void Describe(std::ostream& out, FileDepot& depot) {
  Print(out, "name", depot.Name());
  Print(out, "order", std::to_string(depot.DeploymentOrderIndex()));
  Print(out, "local", depot.LocalPath());
  Print(out, "deploy", depot.DeployPath());
  Print(out, "content", std::to_string(depot.ContentType()));
  Print(out, "compression", std::to_string(depot.CompressionType()));
  Print(out, "encryption", std::to_string(depot.EncryptionType()));
  // The language is printed and parsed as an unsigned 64-bit number, while the other enumerations
  // are parsed as signed 32-bit ones.
  Print(out, "language", std::to_string(static_cast<uint64_t>(depot.Language())));
  Print(out, "region", std::to_string(depot.Region()));
  Print(out, "platform", std::to_string(depot.Platform()));
  Print(out, "architecture", std::to_string(depot.Architecture()));
  Print(out, "chunk", std::to_string(depot.BytesPerChunk()));
  Print(out, "root", depot.FilesRoot());
  Print(out, "dlang", depot.DefaultLanguage() ? "1" : "0");
  Print(out, "dregion", depot.DefaultRegion() ? "1" : "0");
  PrintFiles(out, "file", depot.GetNumFiles(),
             [](const void* d, unsigned i) { return static_cast<const FileDepot*>(d)->GetFile(i); }, &depot);
  for (unsigned f = 0; f < depot.GetNumFilters(); ++f) {
    FileDepotFilter* filter = depot.Filter(f);
    // The filter's line has to come before its files, because ParseDescription adds each "ffile"
    // to the latest filter.
    out << "filter\t" << filter->Priority() << '\t' << Escape(filter->GetPattern()) << '\n';
    PrintFiles(out, "ffile", filter->GetNumFiles(),
               [](const void* d, unsigned i) { return static_cast<const FileDepotFilter*>(d)->GetFile(i); }, filter);
  }
}

// Depots from a description on stdin; ignored is set by an "ignored" line.
bool ParseDescription(std::vector<std::unique_ptr<FileDepot>>& depots, std::unique_ptr<FileDepot>& ignored) {
  // The depot and filter that following lines apply to. Depots are held through unique_ptr, so
  // current stays valid when the vector grows.
  FileDepot* current = nullptr;
  FileDepotFilter* filter = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = Fields(line);
    const std::string& key = f[0];
    auto arg = [&](size_t i) -> const std::string& {
      // A missing field reads as an empty text, hence 0 for a number and false for a flag. It is
      // static because a reference to it is returned.
      static const std::string none;
      return i < f.size() ? f[i] : none;
    };
    if (key == "depot") {
      depots.push_back(std::make_unique<FileDepot>());
      current = depots.back().get();
      // Without this, an "ffile" line under the new depot would go to a filter of the previous
      // one.
      filter = nullptr;
      continue;
    }
    if (key == "ignored") {
      // A second "ignored" line replaces the first depot with an empty one, so current must be
      // pointed at the new object.
      ignored = std::make_unique<FileDepot>();
      current = ignored.get();
      filter = nullptr;
      continue;
    }
    if (current == nullptr) {
      std::cerr << "field before any depot: " << line << '\n';
      return false;
    }
    if (key == "name") current->Name(arg(1).c_str());
    else if (key == "order") current->DeploymentOrderIndex(static_cast<unsigned>(Number(arg(1))));
    else if (key == "local") current->LocalPath(arg(1).c_str());
    else if (key == "deploy") current->DeployPath(arg(1).c_str());
    else if (key == "content") current->ContentType(static_cast<Rovanel::EDepotContent>(Signed(arg(1))));
    else if (key == "compression") current->CompressionType(static_cast<Rovanel::EDepotCompression>(Signed(arg(1))));
    else if (key == "encryption") current->EncryptionType(static_cast<Rovanel::EDepotEncryption>(Signed(arg(1))));
    else if (key == "language") current->Language(static_cast<Rovanel::EDepotLanguage>(Number(arg(1))));
    else if (key == "region") current->Region(static_cast<Rovanel::EDepotRegion>(Signed(arg(1))));
    else if (key == "platform") current->Platform(static_cast<Rovanel::EDepotPlatform>(Signed(arg(1))));
    else if (key == "architecture") current->Architecture(static_cast<Rovanel::EDepotArchitecture>(Signed(arg(1))));
    else if (key == "chunk") current->BytesPerChunk(Number(arg(1)));
    else if (key == "root") current->FilesRoot(arg(1).c_str());
    else if (key == "dlang") current->DefaultLanguage(arg(1) == "1");
    else if (key == "dregion") current->DefaultRegion(arg(1) == "1");
    else if (key == "file") current->AddFile(arg(1).c_str(), arg(2) == "1");
    else if (key == "filter") filter = current->AddFilter(Number(arg(1)), arg(2).c_str());
    else if (key == "ffile" && filter != nullptr) filter->AddFile(arg(1).c_str(), arg(2) == "1");
    else {
      // An "ffile" line before the current depot has a filter ends up here too, not just an
      // unknown key.
      std::cerr << "unknown line: " << line << '\n';
      return false;
    }
  }
  return true;
}

// Exit code 2 stands for a bad description and 1 for a writer that reported failure; what the
// writer produced is printed in both the successful and the failed case.
int Write() {
  std::vector<std::unique_ptr<FileDepot>> depots;
  std::unique_ptr<FileDepot> ignored;
  if (!ParseDescription(depots, ignored)) return 2;
  std::vector<FileDepot*> pointers;
  // The writer takes an array of plain pointers; the depots stay owned by the vector, which
  // outlives the call.
  for (auto& depot : depots) pointers.push_back(depot.get());
  // Into a stream of the host's own, grown by the host's allocator.
  std::ostringstream out;
  // The last argument is null when the description has no "ignored" line.
  const bool written = Rovanel::FileDepotFileWriter::WriteDepots(out, pointers.data(),
                                                                  static_cast<unsigned>(pointers.size()), ignored.get());
  std::cout << out.str();
  return written ? 0 : 1;
}

std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  value.Accept(writer);
  return text.GetString();
}

// The depot's object, its filter array and its first filter's object, one a line.
int WriteObject() {
  std::vector<std::unique_ptr<FileDepot>> depots;
  std::unique_ptr<FileDepot> ignored;
  // Exactly one depot is required; an "ignored" one is parsed but not printed.
  if (!ParseDescription(depots, ignored) || depots.size() != 1) return 2;
  rapidjson::Document document;
  document.SetObject();
  // The values come from the allocator of the document they are put in, so they live as long as it
  // does.
  if (!depots[0]->PopulateJsonValue(document, document.GetAllocator())) return 1;
  rapidjson::Document filters;
  filters.SetArray();
  depots[0]->PopulateFilterJsonValue(filters, filters.GetAllocator());
  // A fresh document is null, so a depot without filters still yields a third line, reading
  // "null".
  rapidjson::Document first;
  if (depots[0]->GetNumFilters() > 0) depots[0]->Filter(0)->PopulateToJson(first, first.GetAllocator());
  std::cout << Compact(document) << '\n' << Compact(filters) << '\n' << Compact(first) << '\n';
  return 0;
}

// A file that cannot be opened gives an empty text. ReadObject then stops at the parse error and
// returns 2.
std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A depot object read whole, and its "Filters" again into a second depot.
int ReadObject(const char* path) {
  rapidjson::Document document;
  const std::string text = ReadWhole(path);
  document.Parse(text.c_str(), text.size());
  if (document.HasParseError()) return 2;
  FileDepot depot;
  // Whether reading succeeded goes into the "result" line, not the exit code, so a depot that was
  // refused is still described as far as it was filled.
  const bool read = depot.PopulateFromJsonValue(document);
  FileDepot filtersOnly;
  const bool filtersRead = filtersOnly.PopulateFilterFromJsonValue(document);
  std::cout << "depot\n";
  Describe(std::cout, depot);
  std::cout << "depot\n";
  Describe(std::cout, filtersOnly);
  std::cout << "result\tobject\t" << (read ? 1 : 0) << "\nresult\tfilters\t" << (filtersRead ? 1 : 0) << '\n';
  return 0;
}

// Describes the depots and the ignored depot, then both results and the log lines. The exit code
// is 0 even when reading failed; the "result" lines tell.
int Read(const char* path, const char* root) {
  const std::string text = ReadWhole(path);
  // text is declared first and so outlives the reader, which is given a pointer into it.
  Rovanel::FileDepotFileReader reader(text.c_str());
  const unsigned count = reader.GetNumberOfDepots();
  std::vector<std::unique_ptr<FileDepot>> depots;
  std::vector<FileDepot*> pointers;
  // GetDepots is given no length, so the array must hold as many depots as the reader counted.
  for (unsigned i = 0; i < count; ++i) {
    depots.push_back(std::make_unique<FileDepot>());
    pointers.push_back(depots.back().get());
  }
  const bool depotsRead = reader.GetDepots(pointers.data());
  FileDepot ignored;
  const bool ignoredRead = reader.PopulateIgnoredFileDepot(&ignored, root);
  for (FileDepot* depot : pointers) {
    std::cout << "depot\n";
    Describe(std::cout, *depot);
  }
  std::cout << "ignored\n";
  Describe(std::cout, ignored);
  std::cout << "result\tdepots\t" << (depotsRead ? 1 : 0) << "\nresult\tignored\t" << (ignoredRead ? 1 : 0) << '\n';
  // The library's warnings, one line each, without the time stamp.
  std::string lines;
  char buffer[65536];
  // Takes the log in pieces until GetOutput returns false. The pieces are joined before splitting
  // into lines, so a line cut between two of them comes out whole.
  while (Rovanel::Logger::GetInstance() != nullptr && Rovanel::Logger::GetInstance()->GetOutput(buffer, sizeof buffer))
    lines += buffer;
  std::istringstream logged(lines);
  for (std::string line; std::getline(logged, line);) {
    // Drops what stands before the first brace, so that output does not change from run to run; a
    // line without a brace is printed whole.
    const size_t level = line.find('{');
    Print(std::cout, "log", level == std::string::npos ? line : line.substr(level));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Rovanel::InitializeLogging("depot_tool", "1", nullptr, nullptr);
  // Makes the logger keep its lines in memory, where Read collects them.
  Rovanel::Logger::SetInternalBufferSize(1 << 20);
  // Stays 2 when no command matches, the code also used for input that cannot be parsed.
  int result = 2;
  // The count is tested first, so argv[1] is not turned into a string when it is missing.
  if (argc == 2 && std::string(argv[1]) == "write") {
    result = Write();
  } else if (argc == 4 && std::string(argv[1]) == "read") {
    result = Read(argv[2], argv[3]);
  } else if (argc == 2 && std::string(argv[1]) == "object-write") {
    result = WriteObject();
  } else if (argc == 3 && std::string(argv[1]) == "object-read") {
    result = ReadObject(argv[2]);
  } else {
    std::cerr << "usage: depot_tool write | read FILE ROOT | object-write | object-read FILE\n";
  }
  // Comes after the command has returned: Read still needs the logger, and the depots are local to
  // the commands, so they are gone by now.
  Rovanel::ShutdownLogging();
  return result;
}
