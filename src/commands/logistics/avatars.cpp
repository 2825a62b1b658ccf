/*
 * Keeps one picture file per roster member and derives the member's avatar_url from whether that
 * file exists. The id is checked before a path is made from it. An upload checks membership and
 * storage room and writes while holding the roster's store lock; reading a picture takes no lock
 * here and does not consult the roster.
 */
#include "commands/logistics/avatars.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/roster.hpp"
#include "platform/files.hpp"
#include "storage/attachment_quota.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

constexpr std::size_t kMaxMemberIdBytes = 128;
constexpr std::string_view kInvalidId = "Invalid roster member ID";

// Path separators are not in the set, and an id of ".." becomes the plain file name "...webp" once
// the suffix is added.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

using storage::avatars_dir;

}  // namespace

bool is_valid_roster_member_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMemberIdBytes) return false;
  return std::all_of(id.begin(), id.end(), is_id_char);
}

std::filesystem::path avatar_path(std::string_view valid_id) {
  return avatars_dir() / fmt::format("{}.webp", valid_id);
}

std::string avatar_url(std::string_view id) { return fmt::format("/api/roster/{}/avatar", id); }

void refresh_avatar_url(records::RosterMember& member) {
  // The id test comes first because avatar_path requires a valid id.
  if (is_valid_roster_member_id(member.id) && platform::file_status(avatar_path(member.id))) {
    member.avatar_url = avatar_url(member.id);
  } else {
    member.avatar_url.clear();
  }
}

Result<json::Value> upload_avatar(std::string_view member_id, const std::vector<std::uint8_t>& data) {
  if (!is_valid_roster_member_id(member_id)) return fail(std::string(kInvalidId));
  auto lock = storage::lock_store_file(roster_store_path());
  auto members = read_roster_store();
  if (!members) return fail(roster_unavailable_text(members.error()));
  const bool known = std::any_of(members->begin(), members->end(),
                                 [&](const records::RosterMember& m) { return m.id == member_id; });
  if (!known) return fail(fmt::format("Member {} not found", member_id));
  // The picture it replaces gives its room back.
  const auto replaced = platform::file_status(avatar_path(member_id));
  // Only the extra bytes count: 500 over an old 300 needs 200, 300 over an old 500 needs 0, and a
  // first picture of 500 needs 500. Comparing the sizes first keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t growth = replaced && data.size() > replaced->size ? data.size() - replaced->size : (replaced ? 0 : data.size());
  if (auto room = storage::check_attachment_room(growth); !room) return fail(std::move(room.error()));
  // A folder that cannot be made shows up as the write's failure just below.
  (void)platform::make_directories(avatars_dir());
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto written = storage::atomic_write(avatar_path(member_id), bytes); !written) {
    return fail(fmt::format("Failed to write avatar: {}", written.error()));
  }
  return json::Value(json::Object::from_members({{"avatar_url", avatar_url(member_id)}}));
}

Result<std::vector<std::uint8_t>> get_avatar(std::string_view member_id) {
  if (!is_valid_roster_member_id(member_id)) return fail(std::string(kInvalidId));
  const auto path = avatar_path(member_id);
  // Tells a missing picture from an unreadable one; a file removed between this test and the read
  // is reported as a read failure.
  if (!platform::file_status(path)) return fail("No avatar found");
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("Failed to read avatar: {}", bytes.error().text()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace kivo::commands
