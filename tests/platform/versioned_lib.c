/* A shared library with a version resource; the tests load it and ask for
   its version and its file name. */
int kivo_versioned_lib_marker(void) { return 7; }
