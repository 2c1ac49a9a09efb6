#pragma once
// The page's own four files, carried in the program's read-only data. The
// build makes them from the page's build output (EmbedPage.cmake); a file is
// found by the MD5 digest of its normalised path.

#include <cstddef>
#include <cstdint>

inline constexpr size_t kEmbeddedFileCount = 4;

// The digests of "build.txt", "index.html", "scripts/application.min.js" and
// "styles/application.min.css", in that order, and where each file lies in
// the one block of data.
extern const unsigned char kEmbeddedDigests[kEmbeddedFileCount][16];
extern const uint32_t kEmbeddedOffsets[kEmbeddedFileCount];
extern const uint32_t kEmbeddedSizes[kEmbeddedFileCount];
const unsigned char* EmbeddedPageData();
