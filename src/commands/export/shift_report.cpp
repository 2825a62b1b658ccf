/*
 * Builds the shift report in two halves: read_active_patients turns the listed patient files into
 * slim records, and render_shift_report groups those by ward, sorts them and writes one table per
 * ward. The halves are tied by row_fields: a member that ward_key, append_row or the triage sort
 * reads must also be copied there, or the page shows it as missing although the file holds it.
 * Grouping comes before sorting, and sorting before any row is written, because rows are appended
 * straight to the output in their final order.
 */
#include "commands/export/shift_report.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/export/export_fields.hpp"
#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "commands/record_order.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands::clinical {
namespace {

// The length is part of the type, so it changes with the rules: a ninth rule does not compile
// under 8, and a removed one leaves an empty view that prints as a blank line.
constexpr std::array<std::string_view, 8> kStyleRules = {
    "*{margin:0;padding:0;box-sizing:border-box}",
    "body{font-family:monospace;font-size:11px;padding:12px;color:#111}",
    "h1{font-size:16px;border-bottom:2px solid #111;padding-bottom:4px;margin-bottom:8px}",
    "h2{font-size:12px;background:#eee;padding:3px 6px;margin:8px 0 4px}",
    "table{width:100%;border-collapse:collapse;margin-bottom:8px}",
    "td,th{border:1px solid #999;padding:2px 4px;text-align:left;font-size:10px}",
    "th{background:#ddd}",
    "@media print{body{padding:0}}",
};

// Eight headings, and append_row writes its eight cells in this same order; a column added to one
// must be added to the other at the same place.
constexpr std::string_view kTableHead =
    "<table><tr><th>Name</th><th>Room</th><th>Pri</th><th>Status</th><th>HR/SBP/SpO2</th><th>Meds</th>"
    "<th>Allergies</th><th>Dietary</th></tr>";

// The key is both the heading and the identity of a group, so a ward stored as "Unassigned" shares
// its table with the patients that have none.
std::string ward_key(const json::Value& patient) {
  const std::string* ward = text_at(patient, "wardId");
  return ward ? *ward : std::string("Unassigned");
}

void append_row(const json::Value& patient, std::string& out) {
  const json::Value& triage = group_at(patient, "triage");
  const RecordedVitals vitals = latest_vitals(patient);
  const json::Value& diet = group_at(patient, "dietaryProfile");
  out += "<tr><td style=\"border-left:4px solid ";
  out += priority_colour(patient);
  out += "\">";
  append_escaped_xml(text_or(patient, "name", "?"), out);
  out += "</td><td>";
  append_escaped_xml(text_or(patient, "roomNumber", ""), out);
  out += "</td><td>";
  append_escaped_xml(text_or(triage, "priority", "--"), out);
  out += "</td><td>";
  append_escaped_xml(text_or(patient, "status", ""), out);
  out += "</td><td>";
  // The latest recorded readings; one never taken is a dash, not a 0 that reads as arrest.
  out += number_or_dash(vitals.hr);
  out += '/';
  out += number_or_dash(vitals.sbp);
  out += '/';
  out += number_or_dash(vitals.spo2);
  out += "</td><td>";
  // One flag serves both loops, so the separator also falls between the plan and the care log.
  // Planned drugs A, one without a name, C and D, with E logged as given, print as "A, C, E": D is
  // past the third place. The two sources are not compared, so a drug that is in both appears
  // twice.
  bool first = true;
  // Three places, taken before the filter: an element without a name uses one up.
  if (const json::Array* drugs = array_at(group_at(patient, "plan"), "drugs")) {
    for (std::size_t i = 0; i < drugs->size() && i < 3; ++i) {
      const std::string* name = text_at((*drugs)[i], "name");
      if (name == nullptr) continue;
      if (!first) out += ", ";
      append_escaped_xml(*name, out);
      first = false;
    }
  }
  // then what the care log recorded as given
  for (const std::string& given : logged_medications(patient)) {
    if (!first) out += ", ";
    append_escaped_xml(given, out);
    first = false;
  }
  out += "</td><td>";
  // Only a list that text_list_at does not find gives the dash; one that is there goes to
  // join_escaped even when it has no items.
  if (auto allergies = text_list_at(patient, "allergies")) {
    out += join_escaped(*allergies);
  } else {
    out += "\xE2\x80\x94";  // "—"
  }
  out += "</td><td>";
  append_escaped_xml(text_or(diet, "diet", "Regular"), out);
  out += " / ";
  append_escaped_xml(text_or(diet, "texture", "Regular"), out);
  if (auto food = text_list_at(diet, "foodAllergies")) {
    // The joined text is tested, not the list, so a list that yields no text does not leave the
    // label standing with nothing after it.
    const std::string joined = join_escaped(*food);
    if (!joined.empty()) out += " / Food allergies: " + joined;
  }
  if (flag_at(diet, "feedingAssistance")) out += " / Feeding assistance";
  out += "</td></tr>";
}

// The members a row and its ordering read, with their values as stored (the triage priority,
// the admission vitals, the first three drugs' names, the vitals and medication events with
// the members their readings use, the text items of the two lists, three more dietary
// fields), so a whole record with its notes is not kept while the others are read.
// Every reading of the slim value gives what it gives on the record.
json::Value row_fields(const json::Value& patient) {
  json::Object slim;
  // A member that is absent is not set at all, rather than set to null, so the fallbacks of the
  // readers ("?", "--", "Regular") work on the slim value as on the record.
  const auto keep = [](const json::Value& from, json::Object& into, std::string_view key) {
    if (const json::Value* value = member(from, key)) into.set(std::string(key), *value);
  };
  // Items that are not text are dropped, but the array itself is kept even when it ends up empty,
  // because append_row treats a missing list differently from an empty one.
  const auto keep_texts = [](const json::Value& from, json::Object& into, std::string_view key) {
    const json::Array* items = array_at(from, key);
    if (items == nullptr) return;
    json::Array texts;
    for (const json::Value& item : *items) {
      if (item.is_string()) texts.push_back(item);
    }
    into.set(std::string(key), std::move(texts));
  };
  for (std::string_view key : {"name", "roomNumber", "status", "wardId"}) keep(patient, slim, key);
  keep_texts(patient, slim, "allergies");
  // Each group is created only when the record has it as an object, so an absent group stays
  // absent in the slim value.
  if (const json::Value& triage = group_at(patient, "triage"); triage.is_object()) {
    json::Object part;
    keep(triage, part, "priority");
    slim.set("triage", std::move(part));
  }
  if (const json::Value& vitals = group_at(patient, "initialVitals"); vitals.is_object()) {
    json::Object part;
    for (std::string_view key : {"hr", "sbp", "spo2"}) keep(vitals, part, key);
    slim.set("initialVitals", std::move(part));
  }
  if (const json::Array* events = array_at(patient, "events")) {
    json::Array kept;
    for (const json::Value& event : *events) {
      // An event without a type reads as "" here, matches neither name and is dropped. The events
      // that stay keep their stored order.
      const std::string_view type = text_or(event, "type", "");
      if (type != "vitals" && type != "medication") continue;
      json::Object part;
      for (std::string_view key : {"type", "timestamp", "summary", "data"}) keep(event, part, key);
      kept.emplace_back(std::move(part));
    }
    slim.set("events", std::move(kept));
  }
  if (const json::Array* drugs = array_at(group_at(patient, "plan"), "drugs")) {
    json::Array first;
    // The limit has to follow the one in append_row: raising it there alone would still show three
    // drugs. A drug without a name becomes an empty object and keeps its place, so a nameless one
    // followed by A, B and C gives "A, B" in the row.
    for (std::size_t i = 0; i < drugs->size() && i < 3; ++i) {
      json::Object drug;
      keep((*drugs)[i], drug, "name");
      first.emplace_back(std::move(drug));
    }
    json::Object plan;
    plan.set("drugs", std::move(first));
    slim.set("plan", std::move(plan));
  }
  if (const json::Value& diet = group_at(patient, "dietaryProfile"); diet.is_object()) {
    json::Object part;
    for (std::string_view key : {"diet", "texture", "feedingAssistance"}) keep(diet, part, key);
    keep_texts(diet, part, "foodAllergies");
    slim.set("dietaryProfile", std::move(part));
  }
  return json::Value(std::move(slim));
}

}  // namespace

std::vector<json::Value> read_active_patients() {
  std::vector<json::Value> active;
  for (const auto& file : list_patient_files()) {
    auto document = storage::read_json_secure(file);
    if (!document) continue;
    // Only a status that says the patient has left removes the record; a record without a status
    // counts as active and is shown rather than lost.
    const std::string* status = text_at(*document, "status");
    if (status && has_left_ward(*status)) continue;
    active.push_back(row_fields(*document));
  }
  return active;
}

// The list is taken by value so that each record can be moved into its ward group instead of
// copied.
std::string render_shift_report(std::vector<json::Value> active, platform::SystemTime now) {
  const std::size_t count = active.size();
  std::vector<WardGroup> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (json::Value& patient : active) {
    // The key must be read before the record is moved away. The map holds positions in groups, not
    // pointers, because groups may reallocate as it grows. Wards B, A, B in listing order give B
    // position 0 and A position 1, and the third patient joins position 0.
    std::string key = ward_key(patient);
    auto [at, added] = group_of.try_emplace(key, groups.size());
    if (added) groups.emplace_back(std::move(key), std::vector<json::Value>{});
    groups[at->second].second.push_back(std::move(patient));
  }
  for (WardGroup& group : groups) sort_ward_patients_by_triage(group.second);
  // Reordering the groups makes the positions in group_of stale, so this comes after the last
  // lookup.
  sort_ward_groups_by_key(groups);

  std::string out;
  // An estimate that saves reallocations, not a limit: 10 patients reserve 6048 bytes, and longer
  // rows still grow the string.
  out.reserve(2048 + count * 400);
  out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Shift Report</title>\n<style>\n";
  for (std::string_view rule : kStyleRules) {
    out += "  ";
    out += rule;
    out += '\n';
  }
  out += "</style></head><body>\n<h1>SHIFT HANDOFF REPORT</h1>\n<p>Generated: ";
  out += display_stamp(now);
  fmt::format_to(std::back_inserter(out), " | Active Patients: {}</p>\n", count);
  // Without active patients there are no groups, and the page is its heading, a count of 0 and the
  // footer.
  for (const WardGroup& group : groups) {
    out += "<h2>";
    append_escaped_xml(group.first, out);
    fmt::format_to(std::back_inserter(out), " ({} patients)</h2>", group.second.size());
    out += kTableHead;
    for (const json::Value& patient : group.second) append_row(patient, out);
    out += "</table>";
  }
  out += "\n<hr><p style=\"text-align:center;font-size:9px;color:#666\">Zurir Iroz \xE2\x80\x94 Air-Gapped Triage System "
         "\xE2\x80\x94 CONFIDENTIAL</p>\n</body></html>";
  return out;
}

}  // namespace kivo::commands::clinical
