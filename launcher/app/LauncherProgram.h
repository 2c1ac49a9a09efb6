#pragma once
// QuorinLauncher's whole program: the entry with the Qt application object,
// the single-instance pieces, the link pipe and the page host. The program's
// main is this function; tests run it as it is, under a program of their own.

int QuorinLauncherMain(int argc, char** argv);
