// The shift handoff report: one printable English HTML page of every active patient (status
// neither "discharged" nor "transferred", compared exactly), grouped by ward (the `wardId`
// text as stored, "Unassigned" without one), the wards in byte order of their keys and the
// most urgent patient first within each, patients of one priority in the order the data
// directory listed their files. Built from the patient files alone; a file that cannot be
// read, decrypted or parsed is left out without a word, and so is a missing data directory.
// Reads every patient file once per call; keeps nothing. Any thread.
#pragma once

#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "platform/clock.hpp"

namespace kivo::commands::clinical {

// The active patients among the readable patient files, in listing order, each cut down to the
// members the report reads (every reading of them gives what it gives on the whole record).
std::vector<json::Value> read_active_patients();

// The page for these active patients (in listing order) at `now`.
std::string render_shift_report(std::vector<json::Value> active, platform::SystemTime now);

}  // namespace kivo::commands::clinical
