// Where the system keeps its files, and the small path helpers built on that.
//
// The resolvers read the environment at every call (nothing is cached), never fail and never
// touch the disk, except install_dir(), which asks for the running program's path. Linux
// mapping of the per-user base: LOCALAPPDATA when present (any value, even empty), else
// XDG_DATA_HOME when non-empty and absolute, else $HOME/.local/share when HOME is non-empty;
// only without any of those do the folders fall back to the installation folder.
// Every function here is stateless and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::storage {

namespace fs = std::filesystem;

// KIVO_DATA_DIR (present, UTF-8, non-empty; taken exactly as given), else
// <base>/Velmora Labs/KIVO/Fieldkit/data, else <install>/patients.
fs::path data_dir();
// KIVO_MODELS_DIR, else <base>/Velmora Labs/KIVO/models, else <install>/models.
fs::path models_dir();
// The folder holding the running program file, else /opt/kivo.
fs::path install_dir();
// <base>/KIVO/patients, or nothing without a per-user base. Read only by the migration.
std::optional<fs::path> legacy_account_dir();

// Creates the data directory and its folders attachments, avatars and threads (mode 0700).
// Every failure is ignored on purpose: later writes report their own errors.
void ensure_data_dirs();

// The thread file shared by two people, the same whichever order the names come in:
// <data>/threads/<smaller>--<larger>.json, names compared as bytes. Names come from remote
// devices, so a name that could leave the threads folder or is not a plain file-name part
// (empty, ".", "..", containing "/", "\", NUL or a control character U+0001-U+001F, or not
// UTF-8) is refused with an error holding "invalid". Every name Windows accepts in a file
// name keeps producing the same file name.
Result<fs::path> thread_file_path(std::string_view a, std::string_view b);

// <data>/<id>.json. The identifier is checked by the same rule as thread names, so a crafted
// identifier can never name a file outside the data directory.
Result<fs::path> secure_file_path(std::string_view id);

// Removes a file or a whole folder tree. A path whose metadata cannot be read (absent
// included) is success without doing anything; a failed removal gives the OS's text as it is.
Status remove_path_if_exists(const fs::path& path);

// True when the two paths have the same components (a trailing separator is ignored).
bool same_path(const fs::path& a, const fs::path& b);

}  // namespace kivo::storage
