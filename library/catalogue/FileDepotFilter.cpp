/*
 * Implements a depot filter: a priority, a wildcard pattern and a list of files, held together in
 * mImpl. The constructor stores the pattern with '/' as separator; AppliesTo later tests a path
 * against it, by plain comparison when stars stand at the ends and through MatchPieces when one
 * stands inside. The file list is changed by the callers' adds and removes and plays no part in
 * matching. mImpl is null when its allocation failed, so the members that read it check first and
 * answer with an empty or false result.
 */
#include <cstring>
#include <new>
#include <string_view>

#include "FileDepot.h"
#include "catalogue/FileDepotRecord.h"
#include "core/Allocator.h"

namespace Rovanel {
namespace {

// Piece k of the pattern is searched from s; when found at p, the pieces after
// it must follow: the next from p + its length, each further one from where
// the piece before it was found. Pieces are not anchored and may overlap.
bool MatchPieces(const std::vector<std::string_view>& pieces, std::string_view path) {
  constexpr size_t kFailed = std::string_view::npos;
  size_t start = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    // Once a piece is missing, start stays at npos and the remaining rounds run out to the false
    // return.
    if (start == kFailed) continue;
    const size_t found = path.find(pieces[k], start);
    if (found == std::string_view::npos) {
      start = kFailed;
      continue;
    }
    bool all = true;
    size_t from = found + pieces[k].size();
    for (size_t j = k + 1; j < pieces.size(); ++j) {
      const size_t at = path.find(pieces[j], from);
      if (at == std::string_view::npos) {
        all = false;
        break;
      }
      from = at;
    }
    if (all) return true;
    // Restart at the find itself, not behind it, so that the next piece may overlap this one. With
    // pieces "ab", "b", "c" and path "abc": "ab" is at 0 but no "b" follows from 2, so start
    // becomes 0; then "b" is found at 1 and "c" at 2, and the path matches.
    start = found;
  }
  return false;
}

}  // namespace

FileDepotFilter::FileDepotFilter(uint64_t priority, const char* pattern) : mImpl(LibNew<FileDepotFilterImpl>()) {
  if (mImpl == nullptr) return;
  mImpl->priority = priority;
  if (pattern == nullptr) return;
  // Cuts an overlong pattern, so the terminator lands at index kMaxPatternLength at the latest.
  const size_t length = strnlen(pattern, kMaxPatternLength);
  for (size_t i = 0; i < length; ++i) mImpl->pattern[i] = pattern[i] == '\\' ? '/' : pattern[i];
  mImpl->pattern[length] = '\0';
}

FileDepotFilter::~FileDepotFilter() { LibDelete(mImpl); }

const char* FileDepotFilter::GetPattern() const { return mImpl != nullptr ? mImpl->pattern : ""; }

uint64_t FileDepotFilter::Priority() const { return mImpl != nullptr ? mImpl->priority : 0; }

void FileDepotFilter::Priority(uint64_t priority) {
  if (mImpl != nullptr) mImpl->priority = priority;
}

unsigned FileDepotFilter::GetNumFiles() const {
  return mImpl != nullptr ? static_cast<unsigned>(mImpl->files.Size()) : 0;
}

FileData FileDepotFilter::GetFile(unsigned i) const {
  if (mImpl == nullptr || i >= mImpl->files.Size()) return FileData();
  const ListedFile& file = mImpl->files.At(i);
  return FileData(file.path.c_str(), file.gameModifiable);
}

bool FileDepotFilter::GetFile(const char* path, FileData& out) const {
  if (mImpl == nullptr || path == nullptr) return false;
  const ListedFile* file = mImpl->files.Find(path);
  if (file == nullptr) return false;
  out = FileData(file->path.c_str(), file->gameModifiable);
  return true;
}

void FileDepotFilter::AddFile(const FileData& file) {
  if (mImpl == nullptr) return;
  Guarded([&] { mImpl->files.Append(CutText(file.path, kMaxFilePathLength), file.game_modifiable); });
}

void FileDepotFilter::AddFile(const char* path, bool gameModifiable) {
  if (mImpl == nullptr || path == nullptr) return;
  Guarded([&] {
    const std::string cut = CutText(path, kMaxFilePathLength);
    // Look up the cut text, since that is what Append stores; the full text of an overlong path
    // would miss its entry. A path already listed has its flag replaced.
    if (ListedFile* listed = mImpl->files.Find(cut)) {
      listed->gameModifiable = gameModifiable;
      return;
    }
    mImpl->files.Append(cut, gameModifiable);
  });
}

void FileDepotFilter::HandleGameModifiableFile(const char* path, bool gameModifiable) {
  if (mImpl == nullptr || path == nullptr) return;
  // Clearing the flag takes the file off the list instead of keeping it with false.
  if (!gameModifiable) {
    mImpl->files.Remove(path);
    return;
  }
  Guarded([&] { mImpl->files.Append(CutText(path, kMaxFilePathLength), true); });
}

void FileDepotFilter::RemoveFile(const char* path) {
  if (mImpl == nullptr || path == nullptr) return;
  mImpl->files.Remove(path);
}

bool FileDepotFilter::AppliesTo(const char* path) const {
  if (mImpl == nullptr || path == nullptr) return false;
  const std::string_view pattern(mImpl->pattern);
  const std::string_view text(path);
  if (pattern.empty()) return false;
  const bool starts = pattern.front() == '*';
  const bool ends = pattern.back() == '*';
  const std::string_view inner = pattern.size() > 2 ? pattern.substr(1, pattern.size() - 2) : std::string_view();
  if (inner.find('*') == std::string_view::npos) {
    if (pattern == "*") return true;
    if (starts && ends) return text.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
    if (starts) return text.ends_with(pattern.substr(1));
    if (ends) return text.starts_with(pattern.substr(0, pattern.size() - 1));
    return text == pattern;
  }
  // At most one piece per byte of the pattern, so this is bounded by 259.
  std::vector<std::string_view> pieces;
  bool matched = false;
  Guarded([&] {
    size_t from = 0;
    // Splits at the stars: "a*b*" gives "a" and "b", as a trailing star adds no piece. A leading
    // star gives an empty first piece, which is found at once.
    while (from < pattern.size()) {
      const size_t star = pattern.find('*', from);
      if (star == std::string_view::npos) {
        pieces.push_back(pattern.substr(from));
        break;
      }
      pieces.push_back(pattern.substr(from, star - from));
      from = star + 1;
    }
    matched = MatchPieces(pieces, text);
  });
  return matched;
}

// Numeric priority decides first and the pattern's bytes break ties. ApplyFilters in
// FileDepotJson.cpp sorts by the same rule, so change both together.
bool FileDepotFilter::operator<(const FileDepotFilter& other) const {
  if (Priority() != other.Priority()) return Priority() < other.Priority();
  return std::strcmp(GetPattern(), other.GetPattern()) < 0;
}

// The file lists are not compared: filters with equal priority and pattern are equal whatever they
// list.
bool FileDepotFilter::operator==(const FileDepotFilter& other) const {
  return Priority() == other.Priority() && std::strcmp(GetPattern(), other.GetPattern()) == 0;
}

}  // namespace Rovanel
