#pragma once
// QuorinLauncher's whole program: the entry with the Qt application object,
// the single-instance pieces, the link pipe and the page host. The program's
// main is QuorinLauncherMain; tests run the same two steps under a program of
// their own.

// The pieces above the shell (the page host, the single-instance and link
// hooks), filled in before the entry runs.
void SetUpLauncherProgram();
// The entry over them; the process's exit code.
int RunLauncherProgram(int argc, char** argv);

int QuorinLauncherMain(int argc, char** argv);
