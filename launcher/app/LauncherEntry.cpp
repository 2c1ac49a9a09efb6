// QuorinLauncher's main.

#include "app/LauncherProgram.h"

// The result of QuorinLauncherMain becomes the exit code of the process.
int main(int argc, char** argv) { return QuorinLauncherMain(argc, argv); }
