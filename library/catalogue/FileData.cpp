/*
 * Keeps file entries as bounded path arrays and as a list in insertion order beside an index from
 * path to position, so a lookup needs no scan; Append and Remove have to change vector and index
 * together.
 */
#include <cstring>

#include "FileDepot.h"
#include "catalogue/FileDepotRecord.h"
#include "core/TextCopy.h"

namespace Rovanel {

std::string CutText(const char* text, size_t max) { return std::string(BoundedText(text, max)); }

FileData::FileData() : path{}, game_modifiable(false) {}

FileData::FileData(const char* text, bool gameModifiable) : path{}, game_modifiable(gameModifiable) {
  CopyTextBounded(path, BoundedText(text, sizeof path), TextOverflow::Cut);
}

FileData::FileData(const FileData& other) : path{}, game_modifiable(false) { *this = other; }

FileData& FileData::operator=(const FileData& other) {
  if (this == &other) return *this;
  // Up to the NUL, within the array, whatever the other array holds beyond.
  CopyTextBounded(path, other.path, TextOverflow::Cut);
  game_modifiable = other.game_modifiable;
  return *this;
}

ListedFile* FileList::Find(std::string_view path) {
  auto found = mIndex.find(path);
  return found != mIndex.end() ? &mFiles[found->second] : nullptr;
}

const ListedFile* FileList::Find(std::string_view path) const {
  auto found = mIndex.find(path);
  return found != mIndex.end() ? &mFiles[found->second] : nullptr;
}

bool FileList::Append(std::string_view path, bool gameModifiable) {
  if (mIndex.find(path) != mIndex.end()) return false;
  mFiles.push_back(ListedFile{std::string(path), gameModifiable});
  // When the index insert throws, the new entry is popped again, so vector and index still agree.
  try {
    mIndex.emplace(std::string(path), mFiles.size() - 1);
  } catch (...) {
    mFiles.pop_back();
    throw;
  }
  return true;
}

void FileList::Remove(std::string_view path) {
  auto found = mIndex.find(path);
  if (found == mIndex.end()) return;
  // Read before the erase, which invalidates the iterator.
  const size_t at = found->second;
  mIndex.erase(found);
  mFiles.erase(mFiles.begin() + static_cast<std::ptrdiff_t>(at));
  // Entries behind the erased one have moved down: removing position 1 of 0, 1, 2 leaves 0 alone
  // and turns 2 into 1.
  for (auto& entry : mIndex) {
    if (entry.second > at) --entry.second;
  }
}

void FileList::Clear() {
  mFiles.clear();
  mIndex.clear();
}

}  // namespace Rovanel
