// The release archive's extraction as a program of its own, for farm-bench beside unzip -q of
// the same archive on the same disk: release_extract ZIP DIR (DIR existing and empty).
// It carries the installer's library and platform layer only, as kivo_setup does, so its
// start-up is that of the installer, not of kivo-probe.
#include <cstdio>
#include <string>

#include "installer/release_archive.hpp"
#include "platform/mode_files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kivo_bench_release_extract ZIP DIR\n", stderr);
    return 2;
  }
  auto bytes = kivo::platform::read_whole_file(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().text().c_str());
    return 1;
  }
  kivo::installer::InstallLog log;  // disabled: the figure is the extraction's
  auto size = kivo::installer::extract_release_archive(*bytes, argv[2], log);
  if (!size) {
    std::fprintf(stderr, "%s\n", size.error().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*size));
  return 0;
}
