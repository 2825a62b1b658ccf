// The test seam of the model packs, compiled only into kivo_distribution_seam (the tests and
// the benchmark link it; the program links kivo_distribution, which has none of this). No
// environment variable or file reaches it: only code that installs a ScopedPackSeam (the test
// build kivo-triage-packs installs one that it reads from its own environment).
//
// While a ScopedPackSeam lives: its catalogue replaces the built-in one (ids missing from it
// are unknown), its hosts are allowed beside the built-in list, curl trusts its CA file in
// place of the system store, its time limits replace the 30 s connect and 60 s silence
// limits, and its connect-to rules send chosen hosts to the test server. Install it before
// the download starts and end it after the download has returned.
#pragma once

#if KIVO_DISTRIBUTION_TEST_SEAM

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/distribution/pack_catalogue.hpp"

namespace kivo::distribution::testing {

struct PackSeam {
  std::map<std::string, PackSpec, std::less<>> catalogue;
  std::vector<std::string> extra_hosts;  // e.g. "localhost"
  std::string ca_file;                   // PEM file of the test CA; empty: the system store
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds idle_limit{60'000};
  // curl's CONNECT_TO rules, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": a URL's host is
  // reached at the test server while the request and the certificate check keep its name.
  std::vector<std::string> connect_to{};
};

class ScopedPackSeam {
 public:
  explicit ScopedPackSeam(PackSeam seam);
  ~ScopedPackSeam();
  ScopedPackSeam(const ScopedPackSeam&) = delete;
  ScopedPackSeam& operator=(const ScopedPackSeam&) = delete;

 private:
  const PackSeam* previous_;
  PackSeam seam_;
};

// The installed seam, or null. Read by the library itself.
const PackSeam* active_pack_seam();

// A catalogue entry for model files as they lie in `models_dir` (the tiny test models under
// the catalogued names): each named file at its size on disk, a missing one at size 0, the
// top-level entries in order of first appearance. The archive fields are left empty: meant
// for pack_installed, not for a download.
PackSpec installed_files_spec(const std::filesystem::path& models_dir, const std::vector<std::string>& relative_paths);

}  // namespace kivo::distribution::testing

#endif
