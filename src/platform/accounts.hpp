// The accounts of the machine, as the installer needs them: who invoked it (the desktop user
// behind pkexec or sudo) and that account's name, ids, home and groups. Under "/" the system's
// account database answers (NSS); under a test root its etc/passwd and etc/group do, and the
// homes they name lie under that root.
// Any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

struct Account {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;                // primary group
  std::string name;
  std::filesystem::path home;           // under the test root when there is one
  std::string shell;                    // as the account database says
  std::vector<std::uint32_t> groups;    // supplementary groups, the primary one included
};

// A user or group id written as a plain decimal number that fits in 32 bits; none otherwise
// (signs, blanks, other digits, or more than ten digits).
std::optional<std::uint32_t> parse_account_id(std::string_view text);

// The session user who started the installer: PKEXEC_UID, else SUDO_UID (each only when it is
// a plain decimal number that fits), else the real user id of this process.
std::uint32_t invoking_user_id();

// The account with that id. ENOENT when there is none; EINVAL when KIVO_SETUP_ROOT is unusable;
// the read error of the test root's etc/passwd as it is.
Result<Account, OsError> find_account(std::uint32_t uid);

// The id of the group named `name`; ENOENT when there is none.
Result<std::uint32_t, OsError> find_group_id(std::string_view name);

}  // namespace kivo::platform
