// Compiled into every program that links the test seam. Where the libraries are shared (the
// test build), such a program loads the seam's copy of the model-pack code first and the
// program's own copy beside it, under the same names: the seam's stands in for it. The
// sanitizer is told to report two globals of one name only when their sizes differ, which a
// real clash of two different definitions shows. Weak: a program with options of its own
// (kivo-triage-packs) says the same in them.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "detect_odr_violation=1"; }
#endif
