/*
 * Builds each link from the current base address, a path and percent-encoded query values, then
 * draws it as a QR code held in a data URL. For the patient links the id is validated before a
 * file path is made from it, and a credential is issued only once the patient's file has been
 * found. A drawing that fails does not fail the operation: the empty image text becomes null and
 * the link is still returned. In each answer the image is drawn before the link is moved into the
 * object.
 */
#include "mesh/qr_links.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "mesh/handoff_token.hpp"
#include "mesh/join_token.hpp"
#include "mesh/lan_address.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"
#include "text/base64.hpp"
#include "text/unicode_text.hpp"

namespace kivo::mesh {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::commands::qr";
// Light modules left on each side, the margin the QR standard asks for so that scanners can find
// the edge of the code.
constexpr int kQuietZone = 4;
// A lower bound only: modules are whole pixels, so the image usually comes out somewhat wider.
constexpr int kMinImagePixels = 220;

// The library allocates the code, so it has to go back through the library's own free function on
// every return path.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCode = std::unique_ptr<QRcode, QrFree>;

// Names the errno values the encoder leaves behind; anything else keeps its number so the log line
// still tells it apart.
std::string encoder_error_name(int error) {
  switch (error) {
    case ERANGE:
      return "data too long for a level-M code";
    case EINVAL:
      return "invalid input";
    case ENOMEM:
      return "out of memory";
    default:
      return fmt::format("encoder error {}", error);
  }
}

// The dark modules as one path, a rectangle per run of dark modules in a row.
std::string draw_svg(const QRcode& code) {
  const int side = code.width + 2 * kQuietZone;
  // Rounded up so the width never falls below the minimum: a 21-module code has side 29, (220 +
  // 28) / 29 gives 8 pixels a module, and the image is 232 pixels wide.
  const int module = std::max(1, (kMinImagePixels + side - 1) / side);
  const int pixels = side * module;
  std::string path;
  for (int y = 0; y < code.width; ++y) {
    // The library stores one byte per module, row after row without padding.
    const unsigned char* row = code.data + static_cast<std::ptrdiff_t>(y) * code.width;
    for (int x = 0; x < code.width;) {
      // Only the lowest bit tells dark from light; the higher bits carry the encoder's own marks
      // and must be masked off.
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < code.width && (row[x + run] & 1) != 0) ++run;
      // Right, down, back left, close. With 8-pixel modules, a run of 7 at the top left corner
      // gives "M32 32h56v8h-56z": 4 quiet modules make the 32, 7 modules the 56.
      fmt::format_to(std::back_inserter(path), "M{} {}h{}v{}h-{}z", (x + kQuietZone) * module,
                     (y + kQuietZone) * module, run * module, module, run * module);
      x += run;
    }
  }
  // The path holds only digits, spaces, minus signs and command letters, so it needs no XML
  // escaping. The crisp edges keep neighbouring rows from showing blurred seams.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"{1}\"/></svg>\n",
      pixels, path);
}

json::Value image_or_null(std::string data_url) {
  if (data_url.empty()) return json::Value(nullptr);
  return json::Value(std::move(data_url));
}

// The path goes before the query although it is the last argument. Only values are encoded, so
// keys must be plain literals: name "Ana B" and role "medic" give "?name=Ana%20B&role=medic".
std::string query_link(std::string base, std::initializer_list<std::pair<std::string_view, std::string_view>> query,
                       std::string_view path) {
  std::string link = std::move(base);
  link += path;
  char separator = '?';
  for (const auto& [key, value] : query) {
    link += separator;
    link += key;
    link += '=';
    link += percent_encode_query_value(value);
    separator = '&';
  }
  return link;
}

// Trimming only decides whether the value is blank; a value that is not blank comes back with its
// outer spaces intact.
std::string given_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (value && !text::trim_white_space(*value).empty()) return *value;
  return std::string(fallback);
}

}  // namespace

fs::path certificate_folder() {
  // setup::ssl_dir sits above this library (it links the mesh for the LAN address); this is
  // its rule without the folder creation, which a test holds equal to it.
  fs::path dir = storage::data_dir() / "ssl";
  // Only the exact text "1" turns to the development folder, and only if that folder or its parent
  // exists; otherwise the data directory's folder stands.
  if (platform::env_text("KIVO_DEV_SSL") == "1") {
    // The error code form does not throw when the working directory cannot be read; the relative
    // path then serves instead.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const fs::path dev = ec ? fs::path("../dev/ssl") : cwd / "../dev/ssl";
    if (platform::path_exists(dev) || platform::path_exists(dev.parent_path())) dir = dev;
  }
  return dir;
}

std::string frontend_base_url() {
  const std::string ip = local_lan_ip();
  // Presence decides, not the value, so KIVO_USE_SSL=0 also selects https. A value that is not
  // valid UTF-8 counts as absent and leaves the choice to the certificate.
  const platform::EnvVar use_ssl = platform::read_env("KIVO_USE_SSL");
  // Any entry named cert.pem counts, a dangling link too: the listener decides what it serves.
  const bool https = (use_ssl.present && use_ssl.valid_utf8) ||
                     platform::link_status(certificate_folder() / "cert.pem").has_value();
  const auto port = platform::env_text("KIVO_FRONTEND_PORT");
  return fmt::format("{}://{}:{}", https ? "https" : "http", ip, port ? *port : (https ? "7780" : "7778"));
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" in UTF-8 gives
// "%C3%A9". A space becomes "%20", not "+".
std::string percent_encode_query_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Explicit ranges keep the result independent of the C locale.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      // The cast keeps the number within 0 to 255 where char is signed, so two hex digits are
      // enough.
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string render_qr_svg(std::string_view text) {
  const std::string input(text);
  // Cleared so that a failure below cannot report an error left by an earlier call.
  errno = 0;
  // Case-sensitive with the 8-bit hint: the encoder picks numeric, alphanumeric and byte
  // segments itself and never folds letters to capitals. A C string stops at NUL, so a text
  // holding one goes in as bytes whole.
  QrCode code(input.find('\0') == std::string::npos
                  ? QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                  : QRcode_encodeData(static_cast<int>(input.size()),
                                      reinterpret_cast<const unsigned char*>(input.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    // Saved before the log call, whose own work may overwrite errno.
    const int error = errno;
    log::warn(kTarget, "QR generation failed for '{}': {}", text::cut_to_code_points(text, 60),
              encoder_error_name(error));
    return {};
  }
  return "data:image/svg+xml;base64," + text::base64_encode(draw_svg(*code));
}

json::Value mesh_qr(const std::optional<std::string>& name, const std::optional<std::string>& role) {
  const std::string base = frontend_base_url();
  const std::string chosen_name = given_or(name, "Volunteer");
  const std::string chosen_role = given_or(role, "responder");
  // Issued after the defaults are applied, so the credential and the link's query start from the
  // same name and role.
  const std::string join = issue_join_credential(chosen_name, chosen_role);
  std::string link = query_link(base, {{"name", chosen_name}, {"role", chosen_role}, {"join", join}}, "");
  json::Value image = image_or_null(render_qr_svg(link));
  return json::Value(json::Object::from_members({{"app_url", std::move(link)}, {"qr_image", std::move(image)}}));
}

Result<json::Value> patient_device_qr(const std::string& patient_id) {
  if (!commands::is_valid_patient_id(patient_id)) return fail("Invalid patient ID");
  const fs::path file = commands::patient_file_path(patient_id);
  if (!commands::patient_file_exists(file)) return fail("Patient not found");
  // A file that exists but cannot be read gives the same answer as a missing one.
  auto record = storage::read_json_secure(file);
  if (!record) return fail("Patient not found");

  // Stays in place when the record is not an object or its name is missing, not a string or blank.
  std::string patient_name = "Patient";
  if (const json::Object* object = record->as_object()) {
    if (const json::Value* stored = object->find("name"); stored != nullptr && stored->is_string()) {
      const std::string_view trimmed = text::trim_white_space(*stored->as_string());
      if (!trimmed.empty()) patient_name = std::string(trimmed);
    }
  }
  // Takes the trimmed name, the same text the link and the answer carry.
  auto credential = issue_patient_credential(patient_name, patient_id);
  if (!credential) return fail(credential.error());

  std::string link = query_link(frontend_base_url(),
                                {{"name", patient_name}, {"role", "patient"}, {"patient", patient_id},
                                 {"join", *credential}},
                                "/patient");
  json::Value image = image_or_null(render_qr_svg(link));
  return json::Value(json::Object::from_members({{"app_url", std::move(link)},
                                                 {"patient_id", patient_id},
                                                 {"patient_name", std::move(patient_name)},
                                                 {"qr_image", std::move(image)}}));
}

// Checks that the patient's file exists but does not read it, so the link depends on the id alone
// and not on the record's content.
Result<json::Value> discharge_qr(const std::string& patient_id, const std::optional<std::string>& language) {
  if (!commands::is_valid_patient_id(patient_id)) return fail("Invalid patient ID");
  // Only an absent language becomes "en"; an empty one goes into the link as it is.
  const std::string lang = language.value_or("en");
  if (!commands::patient_file_exists(commands::patient_file_path(patient_id))) return fail("Patient not found");
  auto credential = sign_handoff_credential(patient_id);
  if (!credential) return fail(credential.error());

  std::string link =
      query_link(frontend_base_url(), {{"id", patient_id}, {"lang", lang}, {"handoff", *credential}}, "/lookup");
  json::Value image = image_or_null(render_qr_svg(link));
  return json::Value(json::Object::from_members({{"qr_image", std::move(image)}, {"url", std::move(link)}}));
}

// Carries no query and no credential, so there is nothing to validate or issue.
json::Value public_lookup_qr() {
  std::string link = frontend_base_url() + "/lookup";
  json::Value image = image_or_null(render_qr_svg(link));
  return json::Value(json::Object::from_members({{"qr_image", std::move(image)}, {"url", std::move(link)}}));
}

}  // namespace kivo::mesh
