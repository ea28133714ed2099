/* Stand-ins for the PDF converter library, one behaviour per build: an
   entry that always fails with FAKE_RESULT, or a library without the entry. */
#ifdef FAKE_NO_ENTRY
__attribute__((visibility("default"))) int docraster_renamed(const char* tiffPath,
                                                             const char* pdfPath, int value) {
  (void)tiffPath;
  (void)pdfPath;
  (void)value;
  return 0;
}
#else
__attribute__((visibility("default"))) int docraster(const char* tiffPath, const char* pdfPath,
                                                     int value) {
  (void)tiffPath;
  (void)pdfPath;
  (void)value;
  return FAKE_RESULT;
}
#endif
