// Linked into the Qt test binaries. Qt 5's off-screen platform never frees
// its screen (the screen and its platform screen hold each other at exit);
// the leak check passes over that one leak, whose allocations are all made
// under the platform plugin. Full stacks are needed to see the plugin.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
