// The pack seam of kivo-triage-packs, the test build of the desktop program that the window's
// end-to-end suite downloads model packs with. Compiled only into that program (with
// kivo_distribution_seam); kivo-triage has neither this file nor the seam.
//
// Read from the environment, once, before anything else starts:
//   KIVO_TEST_PACK_CATALOGUE   a JSON file: {"<pack>": {"archive_sha256", "archive_size",
//                              "files": [{"path", "size"}], "entries": ["<top-level entry>"]}}
//   KIVO_TEST_PACK_CA_FILE     the PEM file of the CA curl trusts in place of the system store
//   KIVO_TEST_PACK_HOSTS       hosts allowed beside the built-in list, ","-separated
//   KIVO_TEST_PACK_CONNECT_TO  curl connect-to rules, ","-separated
// An unset variable leaves that part of the seam as it is by default (an unset catalogue keeps
// the built-in one).
#pragma once

#include <string>

#include "commands/distribution/test_seam.hpp"
#include "platform/result.hpp"

namespace kivo::app {

// Error: the variable's name and why its value cannot be used.
Result<distribution::testing::PackSeam> pack_seam_from_environment();

}  // namespace kivo::app
