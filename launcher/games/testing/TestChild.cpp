// A small program that the tests start as a game or an installer:
//   TestChild <report file or -> <milliseconds to live> <exit code> [arguments...]
// It writes its working folder and each argument, one per line, to the report
// file, lives that long and exits with that code.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  if (argv[1][0] != '-' || argv[1][1] != '\0') {
    FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) return 101;
    char cwd[4096];
    std::fprintf(report, "%s\n", getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?");
    for (int i = 4; i < argc; ++i) std::fprintf(report, "%s\n", argv[i]);
    std::fclose(report);
  }
  usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  return std::atoi(argv[3]);
}
