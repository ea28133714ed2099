/* Tells the fake speech adapters whether the process is ending. It is
   loaded once and never unloaded, so its exit handler runs only when the
   process exits, and always before the libraries still loaded are torn
   down: an adapter that is torn down while this says "exiting" was never
   unloaded by its program. */
#include <stdlib.h>

static int g_exiting;

static void MarkExiting(void) { g_exiting = 1; }

__attribute__((constructor)) static void RegisterMark(void) { atexit(MarkExiting); }

int FakeTtsExiting(void) { return g_exiting; }
