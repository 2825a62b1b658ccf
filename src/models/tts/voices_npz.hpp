// The voices file: a zip archive of NumPy arrays, one per voice, each read as consecutive
// little-endian 32-bit floats after the array header (the header's own text is not read). The
// whole file is decoded into memory at once.
// Blocking (reads the file); any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace kivo::models::tts {

using VoiceMap = std::unordered_map<std::string, std::vector<float>>;

// The voice name of an entry: its name with every trailing ".npy" removed
// ("af_heart.npy.npy" gives "af_heart").
std::string voice_name_of(std::string_view entry_name);

// The floats of one entry: after the magic (93 "NUMPY"), two version bytes and the 16-bit
// little-endian header length H, from byte 10 + H on; 1 to 3 bytes left at the end are
// ignored. Errors: "NPY header exceeds file size"; "Not a valid .npy file" (10 bytes or fewer,
// or no magic).
Result<std::vector<float>> decode_npy(std::string_view bytes);

// Every voice of the archive, an entry whose name repeats an earlier one replacing it; an entry
// that does not decode is left out with the warning "Skipping voice '<name>': <reason>" (under
// the speech model's log target). Errors, which end the whole read: "Cannot open voices file: "
// + the system's text; "Cannot parse voices NPZ: ", "NPZ entry error: ", "NPZ read error: ",
// each + the archive reader's text.
Result<VoiceMap> read_voices_npz(const std::filesystem::path& path);

}  // namespace kivo::models::tts
