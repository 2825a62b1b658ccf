// kivo-triage: the conductor's desktop program.
#include "app/desktop_app.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. The web engine's own library frees some objects with a sized delete
// of another size when a page is discarded, which the sanitizer would stop the program for
// at every window close; that one check is off here (the unit tests keep it).
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
// The web engine, the font library and the sanitizer runtime itself keep a few objects until
// the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libubsan.so\n"; }
#endif

int main(int argc, char** argv) { return kivo::app::program_entry(argc, argv); }
