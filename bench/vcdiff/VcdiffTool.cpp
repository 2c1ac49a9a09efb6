// Command-line front end of the codec for the benchmark script:
//   vcdiff_tool encode [--checksum] <dictionary> <target> <delta> [window bytes]
//   vcdiff_tool decode <dictionary> <delta> <target>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vcdiff/Decoder.h"
#include "vcdiff/Encoder.h"

namespace {

// Inputs are mapped, not read: like xdelta3, only what the delta uses is paged in.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // An empty file succeeds with data left null and size 0: mmap refuses a length of zero, so the
  // mapping is skipped. The mapping is not released here and lasts until the process ends.
  bool Open(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    size = ok ? static_cast<size_t>(st.st_size) : 0;
    if (ok && size) {
      void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      ok = p != MAP_FAILED;
      if (ok) data = static_cast<const uint8_t*>(p);
    }
    // A mapping stays valid after its descriptor is closed, so the descriptor is not needed past
    // this point.
    close(fd);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool checksum = argc > 2 && std::strcmp(argv[2], "--checksum") == 0;
  if (checksum) {
    // Drops the option by moving the mode one place up. "encode --checksum d t o" becomes "encode
    // d t o" from argv[1] on, so the positions below are the same with and without it.
    argv[2] = argv[1];
    ++argv;
    --argc;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s encode [--checksum]|decode dictionary input output [window]\n", argv[0]);
    return 2;
  }
  MappedFile dict;
  if (!dict.Open(argv[2])) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  FILE* out = std::fopen(argv[4], "wb");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  // A short write returns false, which is how a failed write gets from the output file back to the
  // codec.
  auto sink = [out](const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, out) == n; };
  bool ok = false;
  std::string error;
  if (std::strcmp(argv[1], "encode") == 0) {
    MappedFile target;
    if (!target.Open(argv[3])) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
    vcdiff::Encoder::Options options;
    if (argc > 5) options.windowSize = std::strtoull(argv[5], nullptr, 10);
    options.checksum = checksum;
    vcdiff::Encoder enc(options);
    // The chain stops at the first step that fails, so the error text read next belongs to that
    // step.
    ok = enc.Start(dict.data, dict.size, sink) && enc.Feed(target.data, target.size) && enc.Finish();
    error = enc.Error();
  } else if (std::strcmp(argv[1], "decode") == 0) {
    // The delta is streamed in 1 MiB pieces, as a download would deliver it.
    FILE* in = std::fopen(argv[3], "rb");
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
    vcdiff::Decoder::Limits limits;
    // Allows targets up to 2^40 bytes, which is 1 TiB.
    limits.maxTargetFileSize = uint64_t{1} << 40;
    vcdiff::Decoder dec(limits);
    dec.Start(dict.data, dict.size, sink);
    std::vector<uint8_t> piece(1 << 20);
    ok = true;
    size_t n;
    while (ok && (n = std::fread(piece.data(), 1, piece.size(), in)) > 0) ok = dec.Feed(piece.data(), n);
    std::fclose(in);
    // Finish runs only if every piece was accepted, so an earlier error is not followed by another
    // call.
    ok = ok && dec.Finish();
    error = dec.Error();
  }
  // Buffered output may reach the disk only on closing, so a full disk can first show here. A mode
  // that is neither encode nor decode also arrives with ok still false.
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", argv[1], error.c_str());
    return 1;
  }
  return 0;
}
