/*
 * Runs real shell commands through ToolProcess and checks exit codes, argument passing, captured
 * output, deadlines and cancellation. The timing tests compare a short limit with a much longer
 * tool run, so a pass shows that the wait ended early. The last test checks how the command table
 * handles operands that look like options, and the parsing of a display report.
 */
#include "os/ToolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "os/CommandTable.h"
#include "os/DisplayReport.h"

namespace compat {
namespace {

using namespace std::chrono_literals;

// After -c and the script, sh takes the next word as $0. The "tool" entry fills that place, so the
// test's own arguments start at $1.
ToolCommand Shell(const std::string& script) { return FixedCommand({"/bin/sh", "-c", script, "tool"}); }

TEST(ToolProcessTest, ExitCodesOutputAndArgumentsAsGiven) {
  ToolLimits limits;
  std::string out;
  // Arguments arrive as they are, never through a shell's parsing.
  EXPECT_TRUE(RunToolForOutput(Shell("printf '%s|' \"$@\""), {"a b", "$(id)", ";x"}, limits, out));
  EXPECT_EQ(out, "a b|$(id)|;x|");
  // A non-zero status makes the call false, yet the text written before the exit is still
  // delivered.
  EXPECT_FALSE(RunToolForOutput(Shell("echo partial; exit 3"), {}, limits, out));
  EXPECT_EQ(out, "partial\n");

  ToolProcess process;
  // Three different causes of a failed start: a program not on PATH, a command with neither a
  // built-in nor an argument builder, and a working folder that does not exist.
  EXPECT_FALSE(process.Start(FixedCommand({"no-such-tool-anywhere"}), {}, -1, "", limits));
  EXPECT_FALSE(process.Start(ToolCommand(), {}, -1, "", limits));
  EXPECT_FALSE(process.Start(Shell("exit 0"), {}, -1, "/no/such/folder", limits));
  int code = -1;
  EXPECT_EQ(process.Wait(nullptr, code), ToolProcess::End::NotRunning);

  // A built-in follows the same rules as a child: its code 7 gives false and its text is kept.
  ToolCommand builtin;
  builtin.builtin = [](const std::vector<std::string>& args, int fd) {
    std::string text = args.at(0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return 7;
  };
  EXPECT_FALSE(RunToolForOutput(builtin, {"inside"}, limits, out));
  EXPECT_EQ(out, "inside");
}

TEST(ToolProcessTest, HangingToolIsKilledAtItsDeadlineAndOutputIsBounded) {
  ToolLimits limits;
  limits.timeout = 300ms;
  ToolProcess process;
  ASSERT_TRUE(process.Start(Shell("sleep 30"), {}, -1, "", limits));
  auto start = std::chrono::steady_clock::now();
  int code = 0;
  EXPECT_EQ(process.Wait(nullptr, code), ToolProcess::End::TimedOut);
  // The bound of 5 s lies well above the 300 ms limit and well below the 30 s sleep, so a slow
  // machine still passes but a missed deadline does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(process.Running());

  // A tool that writes without end is stopped by its file-size limit.
  limits.timeout = 20s;
  limits.maxOutputBytes = 4096;
  std::string out;
  EXPECT_FALSE(RunToolForOutput(Shell("yes"), {}, limits, out));
  EXPECT_LE(out.size(), 4096u);
}

TEST(ToolProcessTest, CancelStopsTheWaitWithinASliceAndLeavesTheToolRunning) {
  // mkstemp supplies an unused name. The file is removed again so that its return proves the tool
  // reached its touch command.
  char marker[] = "/tmp/tool-cancel-XXXXXX";
  int fd = ::mkstemp(marker);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(marker);
  ToolLimits limits;
  limits.timeout = 20s;
  ToolProcess process;
  ASSERT_TRUE(process.Start(Shell("sleep 0.5; touch \"$1\""), {marker}, -1, "", limits));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  int code = 0;
  EXPECT_EQ(process.Wait(&cancel, code), ToolProcess::End::Cancelled);
  // Cancel comes at about 50 ms and a slice adds at most 100 ms. The 400 ms bound stays below the
  // tool's 500 ms sleep, so waiting for its exit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  canceller.join();
  // The tool goes on to its end.
  for (int i = 0; i < 100 && ::access(marker, F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::access(marker, F_OK), 0);
  ::unlink(marker);
}

TEST(ToolProcessTest, LinuxTableRefusesOperandsThatReadAsOptions) {
  CommandTable table = CommandTable::Linux();
  const ToolCommand& ping = table.Get(SystemTool::Ping);
  ASSERT_TRUE(ping.Available());
  // An empty argument list is the refusal: Start returns false for it.
  EXPECT_TRUE(ping.argv({"-f"}).empty());
  EXPECT_TRUE(ping.argv({""}).empty());
  EXPECT_EQ(ping.argv({"example.test"}).back(), "example.test");
  // A folder name can be kept by prefixing "./", which stops it from reading as an option.
  EXPECT_EQ(table.Get(SystemTool::FolderTree).argv({"-odd"})[1], "./-odd");
  EXPECT_FALSE(table.Get(SystemTool::RegistryQuery).Available());
  EXPECT_EQ(DisplayReport::DeviceFromLspci("Slot:\t01:00.0\nClass:\tVGA\nVendor:\tNVIDIA Corporation\n"
                                           "Device:\tGM204 [GeForce GTX 970]\nSVendor:\tX\n"),
            "GM204 [GeForce GTX 970]");
}

}  // namespace
}  // namespace compat
