// kivo-triage: the conductor's desktop program. The same entry, with the model packs' test
// seam installed from the environment, is kivo-triage-packs (tests only).
#include <cstdio>
#include <cstdlib>

#include "app/desktop_app.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/heap_tuning.hpp"

#if KIVO_DISTRIBUTION_TEST_SEAM
#include <optional>

#include "app/pack_seam_environment.hpp"
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. The web engine's own library frees some objects with a sized delete
// of another size when a page is discarded, which the sanitizer would stop the program for
// at every window close; that one check is off here (the unit tests keep it). With the packs'
// test seam, two globals of one name are reported only when their sizes differ, as the seam's
// own options say (commands/distribution/seam_sanitizer_options.cpp).
#if KIVO_DISTRIBUTION_TEST_SEAM
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0:detect_odr_violation=1"; }
#else
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif
// The web engine, the font library, the speech model's runtime and the sanitizer runtime itself
// keep a few objects until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libonnxruntime.so\nleak:libubsan.so\n";
}
#endif

int main(int argc, char** argv) {
  kivo::platform::release_large_blocks_promptly();
  (void)kivo::platform::raise_descriptor_limit();
#if KIVO_DISTRIBUTION_TEST_SEAM
  // Lives until _Exit below, past every download the window asks for.
  std::optional<kivo::distribution::testing::ScopedPackSeam> pack_seam;
  {
    auto seam = kivo::app::pack_seam_from_environment();
    if (!seam) {
      std::fprintf(stderr, "kivo-triage-packs: %s\n", seam.error().c_str());
      return 2;
    }
    pack_seam.emplace(std::move(*seam));
  }
#endif
  const int code = kivo::app::program_entry(argc, argv);
  // The start-up, listener and hub threads are detached and may still be at work. Running the
  // static destructors and the libraries' exit handlers under them (the TLS library's clean-up,
  // the runtimes) would pull their state away mid-call, so the process ends here, once the exit
  // clean-up has run and every log line is out.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // the check that exit() would have run
#endif
  std::_Exit(code);
}
