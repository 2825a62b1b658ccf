// The role rights of field sessions, over the whole matrix of protected routes plus the
// methods and path forms no route has (HEAD, PATCH, a trailing slash, an empty path), and the
// patient binding.
#include "http/api/field_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::http::api {
namespace {

using records::CredentialKind;
using records::JoinClaims;

// Builds claims by hand, with no signing or verifying, so the rights are tested on their own. The
// default client id matters: the matrix row for DELETE /api/roster/dev-7 expects true for a
// responder only because this id is dev-7, and the dev-7x and dev- rows are near misses of it.
JoinClaims session(std::string role, std::optional<std::string> client_id = "dev-7",
                   std::optional<std::string> patient_id = std::nullopt) {
  // The members are filled by position. The two ids at the end are both optional strings, so
  // swapping them would still compile and would turn a device id into a patient binding.
  return JoinClaims{"Ana", std::move(role), 0, CredentialKind::session, std::move(client_id), std::move(patient_id)};
}

// One row gives the expected answer for five roles in three columns. For example, true, false,
// true on POST /inference/stop means the clinical roles and the patient may stop a generation, and
// the responder may not.
struct Right {
  const char* method;
  const char* path;
  // True in every row of the table, also for methods and paths no route has: these roles are not
  // narrowed here, and an unknown path or method is left for the router to refuse.
  bool clinical;  // medic, doctor and paramedic alike
  // Judged for client id dev-7. Every GET row is true except the two exact QR paths; other methods
  // need a rule of their own.
  bool responder;
  // Judged for a session bound to P-1. The binding opens no clinical route: GET /api/patients/P-1
  // is false even though it names the session's own patient.
  bool patient;
};

// One row per protected registration and method, with concrete ids; then the forms no route
// registers, which the rights must still decide the same way the router will match them.
const Right kRights[] = {
    {"GET", "/api/patients", true, true, false},
    {"POST", "/api/patients", true, true, false},
    {"GET", "/api/patients/P-1", true, true, false},
    {"PUT", "/api/patients/P-1", true, true, false},
    {"DELETE", "/api/patients/P-1", true, false, false},
    {"POST", "/api/patients/P-1/events", true, true, false},
    {"PUT", "/api/patients/P-1/status", true, true, false},
    {"GET", "/api/patients/P-1/pdf", true, true, false},
    {"GET", "/api/patients/P-1/export", true, true, false},
    {"GET", "/api/patients/P-1/ccda", true, true, false},
    {"GET", "/api/patients/P-1/attachments/x-ray.png", true, true, false},
    {"DELETE", "/api/patients/P-1/attachments/x-ray.png", true, false, false},
    {"GET", "/api/reports/shift", true, true, false},
    {"POST", "/api/translate", true, true, true},
    {"POST", "/api/translate/batch", true, true, true},
    {"GET", "/api/translate/status", true, true, true},
    {"GET", "/tts/health", true, true, true},
    {"GET", "/tts/voices", true, true, true},
    {"POST", "/tts/synthesize", true, true, true},
    {"POST", "/tts/synthesize-multi", true, true, true},
    {"GET", "/tts/queue-status", true, true, true},
    {"GET", "/stt/health", true, true, true},
    {"POST", "/stt/listen", true, true, true},
    {"GET", "/inference/health", true, true, true},
    {"GET", "/inference/models", true, true, false},
    {"POST", "/inference/stop", true, false, true},
    {"GET", "/api/distribution/status", true, true, false},
    {"GET", "/api/roster", true, true, false},
    {"POST", "/api/roster", true, true, false},
    {"PUT", "/api/roster/R-1", true, true, false},
    {"DELETE", "/api/roster/R-1", true, false, false},
    {"DELETE", "/api/roster/dev-7", true, true, false},  // the responder's own client id
    {"DELETE", "/api/roster/dev-7x", true, false, false},
    {"DELETE", "/api/roster/dev-", true, false, false},
    {"GET", "/api/roster/R-1/avatar", true, true, false},
    {"POST", "/api/roster/R-1/avatar", true, true, false},
    {"GET", "/api/tasks", true, true, false},
    {"POST", "/api/tasks", true, true, false},
    {"PUT", "/api/tasks/T-1", true, true, false},
    {"DELETE", "/api/tasks/T-1", true, false, false},
    {"POST", "/api/tasks/T-1/claim", true, true, false},
    {"GET", "/api/patient/me", true, true, true},
    {"GET", "/api/patient/tasks", true, true, true},
    {"POST", "/api/patient/tasks", true, false, true},
    {"PUT", "/api/patient/tasks/T-1", true, false, true},
    {"GET", "/api/inventory", true, true, false},
    {"POST", "/api/inventory", true, false, false},
    {"DELETE", "/api/inventory/I-1", true, false, false},
    {"POST", "/api/inventory/I-1/consume", true, true, false},
    {"POST", "/api/inventory/I-1/restock", true, false, false},
    {"GET", "/api/inventory/locations", true, true, false},
    {"POST", "/api/inventory/locations", true, false, false},
    {"PUT", "/api/inventory/locations/L-1", true, false, false},
    {"DELETE", "/api/inventory/locations/L-1", true, false, false},
    {"GET", "/api/inventory/activity", true, true, false},
    {"DELETE", "/api/inventory/activity", true, false, false},
    {"GET", "/api/wards", true, true, false},
    {"GET", "/api/ward/config", true, true, false},
    {"POST", "/api/ward/config", true, false, false},
    {"DELETE", "/api/ward/W-1", true, false, false},
    {"GET", "/api/sitemap", true, true, false},
    {"POST", "/api/sitemap", true, false, false},
    {"GET", "/api/mesh/status", true, true, false},
    {"GET", "/api/mesh/clients", true, true, false},
    {"GET", "/api/mesh/qr", true, false, false},
    {"GET", "/mesh/qr", true, false, false},
    {"GET", "/api/mesh/chat", true, true, false},
    {"POST", "/api/mesh/chat", true, true, false},
    {"DELETE", "/api/mesh/chat", true, false, false},
    {"POST", "/api/mesh/chat/upload", true, true, false},
    {"GET", "/api/mesh/chat/attachments/a.png", true, true, false},
    {"POST", "/api/mesh/chat/M-1/react", true, true, false},
    {"POST", "/api/mesh/announcement", true, false, false},
    {"POST", "/mesh/announcement", true, false, false},
    {"POST", "/api/mesh/emergency", true, true, false},
    {"POST", "/mesh/emergency", true, true, false},
    {"POST", "/api/mesh/alert", true, true, false},
    {"POST", "/mesh/alert", true, true, false},

    // Methods no route registers: only GET counts as reading.
    {"HEAD", "/api/patients", true, false, false},
    {"HEAD", "/api/patient/me", true, false, false},
    {"PATCH", "/api/tasks/T-1", true, false, false},
    {"OPTIONS", "/api/patients", true, false, false},
    {"POST", "/api/mesh/qr", true, false, false},
    // A trailing slash is another path.
    {"GET", "/api/patient/me/", true, true, false},
    {"POST", "/api/patients/", true, false, false},
    {"POST", "/api/tasks/", true, false, false},
    {"GET", "/api/mesh/qr/", true, true, false},
    // The raw path, never decoded or normalised: the rights and the router read the same text.
    {"GET", "/api/mesh/%71r", true, true, false},
    {"GET", "/api/patient/m%65", true, true, false},
    {"PUT", "/api/patient/tasks/../../patients/P-1", true, false, true},
    {"POST", "/api/patients/P-1/../../inventory/I-1/restock", true, false, false},
    // The suffix rules look at the end of the whole path.
    {"POST", "/api/patients/P-1/notes/events", true, true, false},
    {"POST", "/api/anything/avatar", true, true, false},
    {"POST", "/api/inventory/I-1/consume/", true, false, false},
    // An empty path reads "/".
    {"GET", "", true, true, false},
    {"POST", "", true, false, false},
};

// Each row is asked five times: once for each clinical role, once for the responder and once for
// the patient. A new protected route needs a row here, since nothing in this loop looks at the
// router's own list.
TEST(FieldRoleAllows, TheWholeMatrix) {
  for (const Right& right : kRights) {
    // All three words are held to the same column, so a right given to one of them and not to the
    // others fails here.
    for (const char* role : {"medic", "doctor", "paramedic"}) {
      // EXPECT keeps the loop going after a mismatch, so one run lists every wrong cell; the
      // message names the role, method and path because the line number is the same for all rows.
      EXPECT_EQ(field_role_allows(session(role), right.method, right.path), right.clinical)
          << role << " " << right.method << " " << right.path;
    }
    EXPECT_EQ(field_role_allows(session("responder"), right.method, right.path), right.responder)
        << "responder " << right.method << " " << right.path;
    // No client id is given, so a patient right that came to depend on one would show up as a
    // failure.
    EXPECT_EQ(field_role_allows(session("patient", std::nullopt, "P-1"), right.method, right.path), right.patient)
        << "patient " << right.method << " " << right.path;
  }
}

// The responder's one DELETE right: the text after /api/roster/ must equal the session's client
// id, whole and byte for byte.
TEST(FieldRoleAllows, ResponderDeletesOnlyItsOwnRosterEntry) {
  EXPECT_TRUE(field_role_allows(session("responder", "dev-7"), "DELETE", "/api/roster/dev-7"));
  // Ids differing only in case are different ids.
  EXPECT_FALSE(field_role_allows(session("responder", "DEV-7"), "DELETE", "/api/roster/dev-7"));
  EXPECT_FALSE(field_role_allows(session("responder", std::nullopt), "DELETE", "/api/roster/dev-7"));
  // The path leaves an empty id after the prefix. If a missing client id were read as an empty
  // string, the two would match and the delete would be allowed.
  EXPECT_FALSE(field_role_allows(session("responder", std::nullopt), "DELETE", "/api/roster/"));
  // The rest of the path is dev-7/avatar, not dev-7, so a prefix match is not enough.
  EXPECT_FALSE(field_role_allows(session("responder", "dev-7"), "DELETE", "/api/roster/dev-7/avatar"));
}

TEST(FieldRoleAllows, RolesCompareExactly) {
  // Only the five exact role words have rights of their own; any other text reads like the
  // rest (GET only). The verifier never lets such a role through.
  for (const char* role : {"Medic", "DOCTOR", " paramedic", "Patient", "Responder", ""}) {
    // The fallback differs from the role it resembles: "patient" is refused this path in the
    // matrix, while "Patient" may read it.
    EXPECT_TRUE(field_role_allows(session(role), "GET", "/api/patients")) << role;
    // The QR path stays closed to the fallback, as it does to the responder, although it is a GET.
    EXPECT_FALSE(field_role_allows(session(role), "GET", "/api/mesh/qr")) << role;
    EXPECT_FALSE(field_role_allows(session(role), "POST", "/api/patients")) << role;
    // The default session holds dev-7, so the id does match; the refusal shows that the own-entry
    // right belongs to the exact word "responder".
    EXPECT_FALSE(field_role_allows(session(role), "DELETE", "/api/roster/dev-7")) << role;
  }
  // Methods are case-sensitive words: "get" is not a read.
  EXPECT_TRUE(field_role_allows(session("medic"), "get", "/api/patients"));
  // The same call as the medic's above with the opposite answer: the medic's right does not depend
  // on the method, while the responder's reading right needs the exact word GET.
  EXPECT_FALSE(field_role_allows(session("responder"), "get", "/api/patients"));
}

// The binding check yields the patient id a handler may work on, or one of two errors: wrong role,
// or right role with no patient.
TEST(RequirePatientBinding, OnlyAPatientSessionWithItsPatient) {
  EXPECT_EQ(require_patient_binding(session("patient", std::nullopt, "P-1")).value(), "P-1");
  // The role is right here, so the error names the missing binding and not the role.
  EXPECT_EQ(require_patient_binding(session("patient", std::nullopt, std::nullopt)).error(),
            "Patient session is not bound to a patient");
  for (const char* role : {"medic", "doctor", "paramedic", "responder", "Patient"}) {
    // Each of these sessions carries P-1, so a patient id alone is not enough: the role decides
    // first, and it is compared exactly.
    EXPECT_EQ(require_patient_binding(session(role, "dev-7", "P-1")).error(), "Patient session required") << role;
  }
}

}  // namespace
}  // namespace kivo::http::api
