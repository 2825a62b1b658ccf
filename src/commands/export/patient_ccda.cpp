/*
 * Builds the C-CDA XML text of one patient by preparing its variable pieces as strings and filling
 * them into a single template. render_patient_ccda() drives this: it fixes the time stamp, derives
 * the header values, has the collectors turn allergies, drugs and events into entries, and gets
 * the readable section texts from the helpers. The template inserts pieces as they are, so
 * escaping has to happen before that, once per text. Where it happens differs: allergies are
 * escaped before their collector runs, drugs and events inside theirs, and the assessment as a
 * whole at the end.
 */
#include "commands/export/patient_ccda.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/export/export_fields.hpp"

namespace kivo::commands::clinical {
namespace {

// Holds its own surrounding spaces, so callers add none. The bytes are the UTF-8 form of the dash,
// written as escapes.
constexpr std::string_view kDash = " \xE2\x80\x94 ";  // " — "

// value="..." for a timestamp's digits, or the null flavour when they are no timestamp.
std::string time_attribute(std::string_view digits) {
  // The result is a complete attribute, name included, so that a missing time can switch from
  // `value` to `nullFlavor`. The template must place it directly inside a tag, without quotes
  // around it.
  if (digits.empty()) return R"(nullFlavor="UNK")";
  // Fourteen digits reach down to the second; what follows is written as a fraction. Seventeen
  // digits thus become fourteen, a point and three. Shorter input, such as the eight digits of a
  // plain date, is written unchanged at its own precision.
  if (digits.size() > 14) return fmt::format(R"(value="{}.{}")", digits.substr(0, 14), digits.substr(14));
  return fmt::format(R"(value="{}")", digits);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// code="..." when the text is one code after the schema's white-space collapsing.
std::string code_attribute(std::string_view escaped) {
  while (!escaped.empty() && is_xml_space(escaped.front())) escaped.remove_prefix(1);
  while (!escaped.empty() && is_xml_space(escaped.back())) escaped.remove_suffix(1);
  // Blank text and text with inner white space cannot serve as a code and become the null flavour:
  // " en " gives code="en", while "en fr" gives nullFlavor="UNK". The argument must already be
  // escaped, since a raw quote would end the attribute early.
  bool one_code = !escaped.empty();
  for (char c : escaped) one_code = one_code && !is_xml_space(c);
  return one_code ? fmt::format(R"(code="{}")", escaped) : std::string(R"(nullFlavor="UNK")");
}

// Newlines go between entries and not after the last one, because the template supplies the line
// end. An empty list gives an empty string.
std::string joined_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  return out;
}

// The views point at string literals, so a Gender can be returned by value and outlive the record.
struct Gender {
  std::string_view code;
  std::string_view display;
};

Gender gender_of(const json::Value& record) {
  const std::string* sex = text_at(record, "sex");
  // The comparison is exact: "m", "Male", a missing field and a value of another type all take the
  // last result.
  if (sex && *sex == "M") return {"M", "Male"};
  if (sex && *sex == "F") return {"F", "Female"};
  return {"UN", "Undifferentiated"};
}

// `key` is the field name in `initialVitals`, `code` and `display` describe the observation, and
// `unit` is the unit code written into the XML. The unit is not the text readers see: temperature
// is "Cel" here and "°C" in vital_signs_line().
struct Vital {
  std::string_view key;
  std::string_view code;
  std::string_view display;
  std::string_view unit;
};

// The order here is the order of the components in the document. A new vital also needs a larger
// array size, and a place in vital_signs_line(), which lists its fields by hand.
constexpr std::array<Vital, 7> kVitals = {{
    {"hr", "8867-4", "Heart rate", "/min"},
    {"sbp", "8480-6", "Systolic blood pressure", "mm[Hg]"},
    {"rr", "9279-1", "Respiratory rate", "/min"},
    {"spo2", "2708-6", "Oxygen saturation", "%"},
    {"gcs", "9269-2", "Glasgow coma score", "{score}"},
    {"temp", "8310-5", "Body temperature", "Cel"},
    {"pain", "72514-3", "Pain severity", "{score}"},
}};

// Ready-made XML that replaces the collected entries when there is no allergy text. It has the
// structure of the entries from collect_ccda_problem_acts(), but holds a coded value where those
// carry free text. It starts without indentation because the template has already indented the
// spot where it lands.
constexpr std::string_view kNoKnownAllergyEntry = R"(<entry>
            <act classCode="ACT" moodCode="EVN">
              <templateId root="2.16.840.1.113883.10.20.22.4.30"/>
              <code code="48765-2" codeSystem="2.16.840.1.113883.6.1"/>
              <statusCode code="completed"/>
              <entryRelationship typeCode="SUBJ">
                <observation classCode="OBS" moodCode="EVN">
                  <templateId root="2.16.840.1.113883.10.20.22.4.7"/>
                  <code code="ASSERTION" codeSystem="2.16.840.1.113883.5.4"/>
                  <statusCode code="completed"/>
                  <value xsi:type="CD" code="160244002" codeSystem="2.16.840.1.113883.6.96" displayName="No known allergies"/>
                </observation>
              </entryRelationship>
            </act>
          </entry>)";

// Stands in for the medication entries when the plan has no `drugs` array. The statement itself
// sits in `originalText`, beside a code marked as not applicable.
constexpr std::string_view kNoMedicationEntry = R"(<entry>
            <substanceAdministration classCode="SBADM" moodCode="EVN">
              <templateId root="2.16.840.1.113883.10.20.22.4.16"/>
              <statusCode code="completed"/>
              <consumable>
                <manufacturedProduct classCode="MANU">
                  <templateId root="2.16.840.1.113883.10.20.22.4.23"/>
                  <manufacturedMaterial>
                    <code nullFlavor="NA">
                      <originalText>No medications prescribed</originalText>
                    </code>
                  </manufacturedMaterial>
                </manufacturedProduct>
              </consumable>
            </substanceAdministration>
          </entry>)";

// Returns one entry holding an observation per row of kVitals. `now` is the compact stamp made by
// the caller, so it equals the creation time in the document header.
std::string vital_signs_organizer(const json::Value& vitals, std::string_view now) {
  std::string out = fmt::format(R"(<entry>
            <organizer classCode="CLUSTER" moodCode="EVN">
              <templateId root="2.16.840.1.113883.10.20.22.4.26"/>
              <code code="46680-2" codeSystem="2.16.840.1.113883.6.1" displayName="Vital signs"/>
              <statusCode code="completed"/>
              <effectiveTime value="{}"/>
)",
                                now);
  for (const Vital& vital : kVitals) {
    // Unit and value are passed as arguments, which fmt does not scan for fields. The braces of
    // "{score}" therefore appear as they are; written into the format string they would be taken
    // for a named field.
    fmt::format_to(std::back_inserter(out), R"(              <component><observation classCode="OBS" moodCode="EVN">
                <templateId root="2.16.840.1.113883.10.20.22.4.27"/>
                <code code="{}" codeSystem="2.16.840.1.113883.6.1" displayName="{}"/>
                <statusCode code="completed"/>
                <value xsi:type="PQ" value="{}" unit="{}"/>
              </observation></component>
)",
                   vital.code, vital.display, format_number(number_at(vitals, vital.key)), vital.unit);
  }
  // No newline at the end: the template continues the line after the inserted block.
  out += R"(            </organizer>
          </entry>)";
  return out;
}

std::string vital_signs_line(const json::Value& vitals) {
  // The literal is split before "C" because a hex escape takes as many hex digits as follow.
  // Joined together, "\xB0C" would be read as one escape instead of the degree sign's second byte
  // and a letter. The result holds numbers and fixed text without markup characters, so it goes
  // into the XML unescaped.
  return fmt::format("HR: {} | SBP: {} | RR: {} | SpO2: {}% | GCS: {} | Temp: {}\xC2\xB0" "C | Pain: {}/10",
                     format_number(number_at(vitals, "hr")), format_number(number_at(vitals, "sbp")),
                     format_number(number_at(vitals, "rr")), format_number(number_at(vitals, "spo2")),
                     format_number(number_at(vitals, "gcs")), format_number(number_at(vitals, "temp")),
                     format_number(number_at(vitals, "pain")));
}

// Puts the free notes first and then one line per note entry, in stored order, as "[date] author —
// text". The record's texts are escaped piece by piece here, and the caller must not escape the
// result again.
std::string notes_text(const json::Value& record) {
  std::string out;
  if (const std::string* notes = text_at(record, "notes"); notes && !notes->empty()) append_escaped_xml(*notes, out);
  if (const json::Array* entries = array_at(record, "noteEntries")) {
    for (const json::Value& entry : *entries) {
      const std::string* date = text_at(entry, "date");
      // The timestamp is the fallback for a missing or mistyped `date`. An empty `date` string
      // still counts as present and leaves the brackets empty.
      if (date == nullptr) date = text_at(entry, "timestamp");
      out += "\n[";
      if (date) append_escaped_xml(*date, out);
      out += "] ";
      append_escaped_xml(text_or(entry, "author", ""), out);
      out += kDash;
      append_escaped_xml(text_or(entry, "text", ""), out);
    }
  }
  // The placeholder appears when the free notes are missing or empty and no note entry was added.
  // Any entry, even one without fields, writes its brackets and so prevents it.
  return out.empty() ? std::string("No notes.") : out;
}

// The leading newline lets callers append the result directly after the weight; without a
// pregnancy nothing is added, not even a blank line. Both results are literals, so the view does
// not depend on the record.
std::string_view pregnancy_line(const json::Value& record) {
  return flag_at(record, "pregnant") ? "\nPregnancy: YES" : "";
}

// Built as plain text, escaped once as a whole by the caller.
std::string assessment_text(const json::Value& record) {
  // A missing or mistyped `triage` gives a null value here, and the lookups below then fall back
  // to their placeholders.
  const json::Value& triage = group_at(record, "triage");
  std::string out = fmt::format(
      "Triage Priority: {} ({})\nHemorrhage Class: {}\nGCS Category: {}\nMechanism: {}\nWeight: {} kg{}",
      text_or(triage, "priority", "--"), text_or(triage, "priorityLabel", ""), text_or(triage, "hemoClass", "--"),
      text_or(triage, "gcsCat", "--"), text_or(record, "mechanism", "Unknown"), format_number(number_at(record, "weight")),
      pregnancy_line(record));
  const json::Value& plan = group_at(record, "plan");
  if (const json::Array* march = array_at(plan, "march")) {
    for (const json::Value& step : *march) {
      const auto actions = text_list_at(step, "actions");
      // Joined without escaping, because the caller escapes the finished text; join_escaped() here
      // would make "&" come out as "&amp;amp;". The test that follows looks at the joined text, so
      // a step whose one action is empty is left out just like a step without actions.
      const std::string joined = actions ? join_plain(*actions, "; ") : std::string();
      if (!joined.empty()) fmt::format_to(std::back_inserter(out), "\nMARCH{}{}: {}", kDash, text_or(step, "label", ""), joined);
    }
  }
  // Here a list of empty texts still counts: it has text items.
  for (auto [key, heading] : {std::pair<std::string_view, std::string_view>{"escalate", "\nEscalation: "},
                              {"recovery", "\nRecovery: "}}) {
    const auto items = text_list_at(plan, key);
    // An empty array or one without strings writes no heading. Two items "a" and "b" under
    // `escalate` give "Escalation: a; b" on a line of its own.
    if (items && !items->empty()) out += std::string(heading) + join_plain(*items, "; ");
  }
  if (const json::Value* findings = member(record, "findings")) {
    // Findings are gathered first and written afterwards, so the heading appears only if there is
    // something to follow it. The described findings come before the yes/no ones, in the order of
    // the two lists below, whatever their order in the record.
    std::vector<std::string> found;
    for (auto [key, label] : {std::pair<std::string_view, std::string_view>{"bleeding", "Bleeding: "},
                              {"airway", "Airway: "},
                              {"breathing", "Breathing: "}}) {
      // The label and text are joined into a new string, so the list owns its items and needs no
      // views into the record. Empty descriptions are skipped.
      if (const std::string* text = text_at(*findings, key); text && !text->empty()) found.push_back(std::string(label) + *text);
    }
    for (auto [key, line] : {std::pair<std::string_view, std::string_view>{"tensionPneumo", "Tension Pneumothorax: SUSPECTED"},
                             {"openChest", "Open Chest Wound: YES"},
                             {"suspectedSpinal", "Suspected Spinal Injury: YES"},
                             {"hypothermiaSigns", "Hypothermia Signs: YES"}}) {
      if (flag_at(*findings, key)) found.emplace_back(line);
    }
    if (!found.empty()) {
      out += "\nClinical Findings: ";
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0) out += "; ";
        out += found[i];
      }
    }
  }
  return out;
}

std::string encounter_text(std::string_view patient_id, const json::Value& record) {
  // The text opens with a newline and closes with a newline and ten spaces, which puts the closing
  // tag on its own line at the template's indentation. The pregnancy line brings its own newline
  // and follows the weight directly.
  return fmt::format("\nPatient ID: {}\nStatus: {}\nWard: {} / Bed: {}\nAdmitted: {}\nAge: {} {}\nWeight: {} kg{}\n          ",
                     patient_id, escape_xml(text_or(record, "status", "active")), escape_xml(text_or(record, "wardId", "")),
                     escape_xml(text_or(record, "roomNumber", "")), escape_xml(text_or(record, "admittedAt", "")),
                     format_number(number_at(record, "age")), escape_xml(text_or(record, "ageUnit", "years")),
                     format_number(number_at(record, "weight")), pregnancy_line(record));
}

}  // namespace

// Gives at most second precision. Fewer than eight digits do not make a full date and give an
// empty string, which time_attribute() turns into the null flavour: "08:30" has four digits and is
// dropped. Seventeen digits are cut to fourteen, so event times carry no fraction, unlike the
// admission time, which does not pass through here.
std::string ccda_event_digits(std::string_view timestamp) {
  std::string digits = ascii_digits(timestamp);
  if (digits.size() < 8) return {};
  if (digits.size() > 14) digits.resize(14);
  return digits;
}

// Expects texts that are already escaped and inserts them unchanged. The result has one entry per
// text, in the same order and with duplicates kept. An allergy is free text without a code, hence
// the null flavour on the value and the wording in `originalText`.
std::vector<std::string> collect_ccda_problem_acts(const std::vector<std::string>& allergies) {
  std::vector<std::string> entries;
  entries.reserve(allergies.size());
  for (const std::string& allergy : allergies) {
    entries.push_back(fmt::format(R"(<entry>
            <act classCode="ACT" moodCode="EVN">
              <templateId root="2.16.840.1.113883.10.20.22.4.30"/>
              <code code="48765-2" codeSystem="2.16.840.1.113883.6.1"/>
              <statusCode code="completed"/>
              <entryRelationship typeCode="SUBJ">
                <observation classCode="OBS" moodCode="EVN">
                  <templateId root="2.16.840.1.113883.10.20.22.4.7"/>
                  <code code="ASSERTION" codeSystem="2.16.840.1.113883.5.4"/>
                  <statusCode code="completed"/>
                  <value xsi:type="CD" nullFlavor="OTH">
                    <originalText>{}</originalText>
                  </value>
                </observation>
              </entryRelationship>
            </act>
          </entry>)",
                                  allergy));
  }
  return entries;
}

std::vector<std::string> collect_ccda_medications(const json::Array& drugs) {
  std::vector<std::string> entries;
  entries.reserve(drugs.size());
  for (const json::Value& drug : drugs) {
    // The arguments are positional and follow the order of the placeholders: dose, route, name,
    // regimen. Swapping two would still compile and put a text under the wrong element. A missing
    // name becomes "Unknown", while an empty name stays empty. An array element that is not an
    // object still gives an entry, filled with the defaults.
    entries.push_back(fmt::format(R"(<entry>
            <substanceAdministration classCode="SBADM" moodCode="EVN">
              <templateId root="2.16.840.1.113883.10.20.22.4.16"/>
              <text>{}</text>
              <statusCode code="active"/>
              <routeCode nullFlavor="OTH">
                <originalText>{}</originalText>
              </routeCode>
              <consumable>
                <manufacturedProduct classCode="MANU">
                  <templateId root="2.16.840.1.113883.10.20.22.4.23"/>
                  <manufacturedMaterial>
                    <code nullFlavor="OTH">
                      <originalText>{}</originalText>
                    </code>
                  </manufacturedMaterial>
                </manufacturedProduct>
              </consumable>
              <entryRelationship typeCode="SUBJ">
                <act classCode="ACT" moodCode="INT">
                  <code nullFlavor="NI"/>
                  <text>{}</text>
                </act>
              </entryRelationship>
            </substanceAdministration>
          </entry>)",
                                  escape_xml(text_or(drug, "dose", "")), escape_xml(text_or(drug, "route", "")),
                                  escape_xml(text_or(drug, "name", "Unknown")), escape_xml(text_or(drug, "regimen", ""))));
  }
  return entries;
}

// Keeps the stored order and takes events of all types; nothing is sorted or filtered here, unlike
// the care log replay behind the vitals and medication lists of the shared helpers.
std::vector<std::string> collect_ccda_events(const json::Array& events) {
  std::vector<std::string> entries;
  entries.reserve(events.size());
  for (const json::Value& event : events) {
    // The last placeholder stands inside the tag without a name or quotes, since time_attribute()
    // returns the whole attribute. An event without a usable timestamp keeps its entry and gets
    // the null flavour there.
    entries.push_back(fmt::format(R"(<entry>
            <act classCode="ACT" moodCode="EVN">
              <code nullFlavor="OTH">
                <originalText>{}</originalText>
              </code>
              <text>{}</text>
              <statusCode code="completed"/>
              <effectiveTime {}/>
            </act>
          </entry>)",
                                  escape_xml(text_or(event, "type", "")), escape_xml(text_or(event, "summary", "")),
                                  time_attribute(ccda_event_digits(text_or(event, "timestamp", "")))));
  }
  return entries;
}

std::string render_patient_ccda(std::string_view patient_id, const json::Value& record, platform::SystemTime now_at) {
  // The stamp is made once and reused for the document id, the creation and author times, the end
  // of the service period and the vital signs, so these agree. Separate clock readings could
  // differ within one document.
  const std::string now = compact_stamp(now_at);
  // The id changes with the patient and the second, so two exports of one patient within the same
  // second share it.
  const std::string document_id = fmt::format("KIVO-{}-{}", patient_id, now);

  const std::string_view name = text_or(record, "name", "Unknown");
  // The name is split at its first space: "A B C" gives the given name "A" and the family name "B
  // C".
  const std::size_t space = name.find(' ');
  const std::string given = escape_xml(name.substr(0, space));
  // A name without a space needs its own case. Adding 1 to npos wraps round to 0, so substr would
  // return the whole name and it would appear as the family name too.
  const std::string family = space == std::string_view::npos ? std::string() : escape_xml(name.substr(space + 1));
  const Gender gender = gender_of(record);
  // A missing language counts as "en", whereas an empty one reaches code_attribute() and becomes
  // the null flavour. The attribute is used twice, for the document and for the patient.
  const std::string language = code_attribute(escape_xml(text_or(record, "spokenLanguage", "en")));
  // The digits go in uncut, so milliseconds in the admission time survive as a fraction. Without
  // any digits the start of the service period gets the null flavour.
  const std::string admitted = time_attribute(ascii_digits(text_or(record, "admittedAt", "")));

  // Escaped once here and then used for both the readable section text and the structured entries,
  // which keeps the two in step.
  std::vector<std::string> allergy_texts;
  if (auto allergies = text_list_at(record, "allergies")) {
    for (std::string_view allergy : *allergies) allergy_texts.push_back(escape_xml(allergy));
  }
  std::string allergies_text;
  std::string allergy_entries;
  // A missing field, a value that is not an array and an array without strings all arrive here,
  // since each leaves the list empty.
  if (allergy_texts.empty()) {
    allergies_text = "No known allergies";
    allergy_entries = kNoKnownAllergyEntry;
  } else {
    // Joined by hand because the items are already escaped; join_escaped() would escape them a
    // second time.
    for (std::size_t i = 0; i < allergy_texts.size(); ++i) {
      if (i > 0) allergies_text += ", ";
      allergies_text += allergy_texts[i];
    }
    allergy_entries = joined_entries(collect_ccda_problem_acts(allergy_texts));
  }

  const json::Array* drugs = array_at(group_at(record, "plan"), "drugs");
  // The choice depends on the array being there, not on its length: an empty `drugs` array gives
  // no entry, and the ready-made one is used when the array is missing or mistyped.
  const std::string medication_entries =
      drugs ? joined_entries(collect_ccda_medications(*drugs)) : std::string(kNoMedicationEntry);
  const json::Array* events = array_at(record, "events");
  const std::string event_entries = events ? joined_entries(collect_ccda_events(*events)) : std::string();
  // Refers either into the record or to the shared null value from group_at(); both outlive this
  // call.
  const json::Value& vitals = group_at(record, "initialVitals");

  std::string out;
  // A starting capacity that spares early reallocations, not a limit: the string grows as needed.
  out.reserve(16 * 1024);
  // The XML declaration must be the first thing in the document, so the raw string opens with it
  // directly, without a line break. Names instead of positions let `now`, `language` and
  // `patient_id` appear several times. A literal brace added to this template must be doubled,
  // because fmt reads a single one as a field; braces inside the inserted texts are not read again
  // and need no such care.
  fmt::format_to(std::back_inserter(out), R"(<?xml version="1.0" encoding="UTF-8"?>
<?xml-stylesheet type="text/xsl" href="CDA.xsl"?>
<ClinicalDocument xmlns="urn:hl7-org:v3" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="urn:hl7-org:v3 CDA.xsd">

  <!-- ═══ C-CDA 2.1 Header ═══ -->
  <realmCode code="US"/>
  <typeId root="2.16.840.1.113883.1.3" extension="POCD_HD000040"/>
  <templateId root="2.16.840.1.113883.10.20.22.1.1"/> <!-- US General Header -->
  <templateId root="2.16.840.1.113883.10.20.22.1.2"/> <!-- CCD -->
  <id root="2.16.840.1.113883.19" extension="{document_id}"/>
  <code code="34133-9" codeSystem="2.16.840.1.113883.6.1" codeSystemName="LOINC"
    displayName="Summarization of Episode Note"/>
  <title>KIVO Field Triage — Patient Summary (C-CDA)</title>
  <effectiveTime value="{now}"/>
  <confidentialityCode code="N" codeSystem="2.16.840.1.113883.5.25"/>
  <languageCode {language}/>

  <!-- ─── Patient ─── -->
  <recordTarget>
    <patientRole>
      <id root="2.16.840.1.113883.19" extension="{patient_id}"/>
      <patient>
        <name><given>{given}</given><family>{family}</family></name>
        <administrativeGenderCode code="{gender_code}" codeSystem="2.16.840.1.113883.5.1"
          displayName="{gender_display}"/>
        <languageCommunication>
          <languageCode {language}/>
        </languageCommunication>
      </patient>
      <providerOrganization>
        <name>KIVO Field Triage System</name>
      </providerOrganization>
    </patientRole>
  </recordTarget>

  <!-- ─── Author (system-generated) ─── -->
  <author>
    <time value="{now}"/>
    <assignedAuthor>
      <id nullFlavor="NA"/>
      <assignedAuthoringDevice>
        <softwareName>KIVO — KIVO</softwareName>
      </assignedAuthoringDevice>
    </assignedAuthor>
  </author>

  <!-- ─── Informant (Next of Kin) ─── -->
  <informant>
    <relatedEntity classCode="PRS">
      <code code="NOK" codeSystem="2.16.840.1.113883.5.111" displayName="Next of Kin"/>
      <relatedPerson>
        <name>{next_of_kin}</name>
      </relatedPerson>
    </relatedEntity>
  </informant>

  <!-- ─── Custodian ─── -->
  <custodian>
    <assignedCustodian>
      <representedCustodianOrganization>
        <id nullFlavor="NA"/>
        <name>KIVO Field Triage System</name>
      </representedCustodianOrganization>
    </assignedCustodian>
  </custodian>

  <!-- ─── Encounter (admission context) ─── -->
  <documentationOf>
    <serviceEvent classCode="PCPR">
      <effectiveTime><low {admitted}/><high value="{now}"/></effectiveTime>
    </serviceEvent>
  </documentationOf>

  <!-- ═══ Structured Body ═══ -->
  <component>
    <structuredBody>
      <!-- §1: ALLERGIES (templateId 2.16.840.1.113883.10.20.22.2.6.1) -->
      <component>
        <section>
          <templateId root="2.16.840.1.113883.10.20.22.2.6.1"/>
          <code code="48765-2" codeSystem="2.16.840.1.113883.6.1" displayName="Allergies"/>
          <title>Allergies and Adverse Reactions</title>
          <text>{allergies_text}</text>
          {allergy_entries}
        </section>
      </component>
      <!-- §2: MEDICATIONS (templateId 2.16.840.1.113883.10.20.22.2.1.1) -->
      <component>
        <section>
          <templateId root="2.16.840.1.113883.10.20.22.2.1.1"/>
          <code code="10160-0" codeSystem="2.16.840.1.113883.6.1" displayName="Medications"/>
          <title>Medications</title>
          <text>See structured entries.</text>
          {medication_entries}
        </section>
      </component>
      <!-- §3: VITAL SIGNS (templateId 2.16.840.1.113883.10.20.22.2.4.1) -->
      <component>
        <section>
          <templateId root="2.16.840.1.113883.10.20.22.2.4.1"/>
          <code code="8716-3" codeSystem="2.16.840.1.113883.6.1" displayName="Vital Signs"/>
          <title>Vital Signs</title>
          <text>{vitals_line}</text>
          {vitals_organizer}
        </section>
      </component>
      <!-- §4: ASSESSMENT & PLAN (templateId 2.16.840.1.113883.10.20.22.2.9) -->
      <component>
        <section>
          <templateId root="2.16.840.1.113883.10.20.22.2.9"/>
          <code code="51847-2" codeSystem="2.16.840.1.113883.6.1" displayName="Assessment and Plan"/>
          <title>Assessment and Plan</title>
          <text>{assessment}</text>
        </section>
      </component>
      <!-- §5: PROCEDURES / EVENTS TIMELINE -->
      <component>
        <section>
          <templateId root="2.16.840.1.113883.10.20.22.2.7.1"/>
          <code code="47519-4" codeSystem="2.16.840.1.113883.6.1" displayName="Procedures"/>
          <title>Clinical Timeline</title>
          <text>See structured event entries.</text>
          {event_entries}
        </section>
      </component>
      <!-- §6: NOTES -->
      <component>
        <section>
          <code code="11488-4" codeSystem="2.16.840.1.113883.6.1" displayName="Consultation Note"/>
          <title>Clinical Notes</title>
          <text>{notes}</text>
        </section>
      </component>
      <!-- §7: ENCOUNTER CONTEXT -->
      <component>
        <section>
          <code code="46240-8" codeSystem="2.16.840.1.113883.6.1" displayName="Encounters"/>
          <title>Encounter Details</title>
          <text>{encounter}</text>
        </section>
      </component>
    </structuredBody>
  </component>
</ClinicalDocument>
)",
                 fmt::arg("document_id", document_id), fmt::arg("now", now), fmt::arg("language", language),
                 fmt::arg("patient_id", patient_id), fmt::arg("given", given), fmt::arg("family", family),
                 fmt::arg("gender_code", gender.code), fmt::arg("gender_display", gender.display),
                 fmt::arg("next_of_kin", escape_xml(text_or(record, "nextOfKin", ""))), fmt::arg("admitted", admitted),
                 fmt::arg("allergies_text", allergies_text), fmt::arg("allergy_entries", allergy_entries),
                 fmt::arg("medication_entries", medication_entries), fmt::arg("vitals_line", vital_signs_line(vitals)),
                 fmt::arg("vitals_organizer", vital_signs_organizer(vitals, now)),
                 fmt::arg("assessment", escape_xml(assessment_text(record))), fmt::arg("event_entries", event_entries),
                 fmt::arg("notes", notes_text(record)), fmt::arg("encounter", encounter_text(patient_id, record)));
  return out;
}

}  // namespace kivo::commands::clinical
