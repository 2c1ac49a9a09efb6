// Both directions against Debian's xdelta3, an independent implementation.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os/TestFolder.h"
#include "vcdiff/Decoder.h"
#include "vcdiff/Encoder.h"
#include "vcdiff/TestData.h"

namespace vcdiff {
namespace {

namespace fs = std::filesystem;
using namespace vcdiff::testing;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Goes through the folders of PATH in order and gives the first entry of that name the process may
// execute, or an empty string when there is none. An empty PATH entry stands for the current
// folder, hence the ".".
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The ASSERT leaves only this function, not the test that called it: the test counts as failed but
// runs on.
void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
  ASSERT_TRUE(f.good()) << p;
}

// A file in memory that xdelta3 opens as /dev/fd/N: the large dictionaries
// would otherwise take hundreds of MiB of the disk for the test's run.
class MemoryFile {
 public:
  // A write may take fewer bytes than asked for, so the loop goes on from at. A failure closes the
  // descriptor and leaves -1, so callers look at ok() before they use path(). The flags are 0,
  // without MFD_CLOEXEC, because the xdelta3 started by std::system has to inherit the descriptor
  // for /dev/fd/N to name it there.
  explicit MemoryFile(const std::string& bytes) : fd_(memfd_create("xdelta-source", 0)) {
    for (size_t at = 0; fd_ >= 0 && at < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        break;
      }
      at += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same number a second time.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Good only while this object lives, as the name refers to the descriptor the destructor closes.
  fs::path path() const { return "/dev/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

struct Case {
  std::string name;
  std::string from;
  std::string to;
};

class XdeltaInteropTest : public ::testing::Test {
 protected:
  // The process number keeps test processes that run at once out of each other's folder, and
  // remove_all clears what an earlier process with the same number may have left. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    xdelta_ = FindOnPath("xdelta3");
    ASSERT_FALSE(xdelta_.empty()) << "xdelta3 is not on PATH (scripts/setup installs it)";
    dir_ = fs::path(::testing::TempDir()) / ("vcdiff-interop-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs xdelta3 with the arguments; the paths are ours and quoted.
  bool Xdelta(const std::string& args) {
    std::string cmd = Q(xdelta_);
    // -f lets xdelta3 overwrite an existing output, which the loops below need: they use the names
    // "delta" and "out" again for each case.
    cmd.append(" -q -f ").append(args).append(" 2>&1");
    return std::system(cmd.c_str()) == 0;
  }
  static std::string Q(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.string());
    quoted.push_back('\'');
    return quoted;
  }

  static std::vector<Case> Cases() {
    std::string text = Text(300000, 11);
    std::string bin = RandomBytes(1 << 20, 12);
    std::string big = RandomBytes(3 << 20, 13);
    return {
        {"empty", "", ""},
        {"one byte", "", "x"},
        {"empty target", text, ""},
        {"one byte each", "a", "b"},
        {"text with small edits", text, EditText(text, 14)},
        {"binary with inserted and deleted regions", bin, EditBinary(bin, 15)},
        {"no relation", bin.substr(0, 200000), RandomBytes(250000, 16)},
        {"larger than a window", big, EditBinary(big, 17)},
    };
  }

  std::string xdelta_;
  fs::path dir_;
};

TEST_F(XdeltaInteropTest, OurDecoderReadsXdeltaDeltas) {
  // -n: no checksum, -A: no application header; the last two runs keep them.
  const char* flags[] = {"-e -S none -A -n", "-e -S none -A -n -W 1048576", "-e -S none -A", "-e -S none"};
  std::mt19937 rng(18);
  for (const Case& c : Cases()) {
    for (const char* f : flags) {
      WriteFile(dir_ / "from", c.from);
      WriteFile(dir_ / "to", c.to);
      ASSERT_TRUE(Xdelta(std::string(f) + " -s " + Q(dir_ / "from") + " " + Q(dir_ / "to") + " " + Q(dir_ / "delta")))
          << c.name;
      std::string delta = compat::ReadAll(dir_ / "delta");
      // Streamed in uneven pieces, as a download delivers it.
      std::string out;
      Decoder d;
      // The callback appends to out by reference, so out is declared before d and outlives it.
      d.Start(Bytes(c.from), c.from.size(), [&](const uint8_t* p, size_t n) {
        out.append(reinterpret_cast<const char*>(p), n);
        return true;
      });
      bool ok = true;
      // Pieces are 1 to 70000 bytes long, the last one cut at the delta's end; the fixed seed
      // gives the same cuts on each run. A refused piece ends the loop and Finish is skipped.
      for (size_t at = 0; ok && at < delta.size();) {
        size_t n = std::min<size_t>(delta.size() - at, 1 + rng() % 70000);
        ok = d.Feed(Bytes(delta) + at, n);
        at += n;
      }
      ok = ok && d.Finish();
      EXPECT_TRUE(ok) << c.name << " [" << f << "]: " << d.Error();
      // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
      // mismatch, up to megabytes of random bytes.
      EXPECT_TRUE(out == c.to) << c.name << " [" << f << "]";
    }
  }
}

TEST_F(XdeltaInteropTest, XdeltaDecodesOurDeltas) {
  for (const Case& c : Cases()) {
    // Eight cases, two window sizes and the checksum off and on make 32 deltas; what names the
    // combination in a failure.
    for (uint64_t window : {kDefaultEncoderWindowSize, uint64_t{1} << 20}) {
      for (bool checksum : {false, true}) {
        Encoder::Options options;
        options.windowSize = window;
        options.checksum = checksum;
        const std::string what = c.name + " window " + std::to_string(window) + (checksum ? " with checksum" : "");
        std::string delta;
        ASSERT_TRUE(Encoder::EncodeAll(Bytes(c.from), c.from.size(), Bytes(c.to), c.to.size(), delta, options));
        WriteFile(dir_ / "from", c.from);
        WriteFile(dir_ / "delta", delta);
        ASSERT_TRUE(Xdelta("-d -s " + Q(dir_ / "from") + " " + Q(dir_ / "delta") + " " + Q(dir_ / "out"))) << what;
        EXPECT_TRUE(compat::ReadAll(dir_ / "out") == c.to) << what;
      }
    }
  }
}

TEST_F(XdeltaInteropTest, XdeltaRefusesOurChecksummedDeltaAgainstTheWrongDictionary) {
  std::string from = RandomBytes(1 << 20, 19);
  std::string to = EditBinary(from, 20);
  Encoder::Options options;
  options.checksum = true;
  std::string delta;
  ASSERT_TRUE(Encoder::EncodeAll(Bytes(from), from.size(), Bytes(to), to.size(), delta, options));
  WriteFile(dir_ / "delta", delta);
  WriteFile(dir_ / "from", from);
  // The right dictionary has to work first; otherwise the refusal below could have some other
  // cause.
  ASSERT_TRUE(Xdelta("-d -s " + Q(dir_ / "from") + " " + Q(dir_ / "delta") + " " + Q(dir_ / "out")));
  // Flips one bit of byte 524288 and keeps the size, so the dictionary's length gives nothing
  // away.
  from[from.size() / 2] ^= 0x20;
  WriteFile(dir_ / "from", from);
  EXPECT_FALSE(Xdelta("-d -s " + Q(dir_ / "from") + " " + Q(dir_ / "delta") + " " + Q(dir_ / "out")));
}

// Dictionaries on both sides of 16 MiB, where the encoder's index of the
// dictionary grows coarser, up to one larger than a delta block.
TEST_F(XdeltaInteropTest, LargeDictionariesRebuildTheTargetWithBothDecoders) {
  for (size_t mib : {16, 17, 64, 600}) {
    const std::string name = std::to_string(mib) + " MiB dictionary";
    std::string from = QuickRandomBytes(mib << 20, mib);
    std::string to = EditedExcerpts(from, 16, 512 << 10, mib + 1);
    std::string delta;
    ASSERT_TRUE(Encoder::EncodeAll(Bytes(from), from.size(), Bytes(to), to.size(), delta)) << name;
    std::string out, error;
    EXPECT_TRUE(Decoder::DecodeAll(Bytes(from), from.size(), Bytes(delta), delta.size(), out, &error)) << name << error;
    EXPECT_TRUE(out == to) << name;
    // An index too coarse for the dictionary misses the stretches between edits.
    EXPECT_LT(delta.size(), to.size() / 20) << name;

    MemoryFile source(from);
    ASSERT_TRUE(source.ok()) << name;
    // The memory file holds its own copy by now. Assigning a new string gives the dictionary's
    // memory back before xdelta3 runs, up to 600 MiB, where clear() may keep it.
    from = std::string();
    WriteFile(dir_ / "delta", delta);
    ASSERT_TRUE(Xdelta("-d -s " + Q(source.path()) + " " + Q(dir_ / "delta") + " " + Q(dir_ / "out"))) << name;
    EXPECT_TRUE(compat::ReadAll(dir_ / "out") == to) << name;
  }
}

}  // namespace
}  // namespace vcdiff
