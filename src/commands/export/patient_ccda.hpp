// The patient record as an HL7 CDA document with the C-CDA 2.1 continuity-of-care header: a
// fixed skeleton (header, patient, author, next of kin, custodian, admission, then seven
// sections: allergies, medications, vital signs, assessment and plan, timeline, notes,
// encounter) filled from the record, every record text escaped once, nothing translated.
// One clock reading fills every time slot and the document id, so two exports of a record in
// the same second are the same text.
//
// Where the fixed layout would break the CDA schema, the schema wins, since a document that
// fails it is wrong for every receiving system:
//   - the next-of-kin informant comes before the custodian (the schema's element order);
//   - a time that is no valid timestamp is written nullFlavor="UNK" (an admission or event
//     time without enough digits), and an admission time with more than 14 digits (an ISO
//     time with milliseconds) keeps all of them with a "." after the seconds;
//   - a timeline entry's status comes before its time, a medication's route before its
//     dose, and the dose text, which a quantity cannot hold, is the administration's text;
//   - the regimen act, which must have a code, has nullFlavor="NI" for it;
//   - a language that is no code (empty, or holding white space) is nullFlavor="UNK".
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"
#include "platform/clock.hpp"

namespace kivo::commands::clinical {

// One allergy entry per allergy text (already escaped).
std::vector<std::string> collect_ccda_problem_acts(const std::vector<std::string>& allergies);
// One medication entry per element of `plan`.`drugs`.
std::vector<std::string> collect_ccda_medications(const json::Array& drugs);
// One timeline entry per element of `events`.
std::vector<std::string> collect_ccda_events(const json::Array& events);

// The digits of an event time for its effectiveTime: none below 8 digits, else at most 14.
std::string ccda_event_digits(std::string_view timestamp);

// The document for the requested (valid) patient id, at `now`.
std::string render_patient_ccda(std::string_view patient_id, const json::Value& record, platform::SystemTime now);

}  // namespace kivo::commands::clinical
