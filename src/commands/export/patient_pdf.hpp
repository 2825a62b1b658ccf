// The patient record as a PDF 1.4 file written byte by byte: the record becomes text lines,
// the lines are cut every 90 bytes (never inside a UTF-8 character), 55 cut lines make a US
// Letter page of 9-point Courier (a standard font, not embedded), and the objects go out in a
// fixed order with an exact cross-reference table, so every reader opens the file without
// repairing it. Field values are written as stored: no HTML escaping, no re-encoding.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"
#include "platform/clock.hpp"

namespace kivo::commands::clinical {

inline constexpr std::size_t kPdfLineBytes = 90;
inline constexpr std::size_t kPdfLinesPerPage = 55;

// The record's text lines, `stamp` shown as the generation time.
std::vector<std::string> pdf_text_lines(const json::Value& record, std::string_view stamp);

// Each line in pieces of at most 90 bytes; an empty line stays one empty line. A piece that
// would end inside a multi-byte character ends before it instead.
std::vector<std::string> wrap_pdf_lines(const std::vector<std::string>& lines);

// A backslash doubled, then "(" and ")" preceded by one; nothing else changes.
std::string escape_pdf_string(std::string_view line);

// The whole file for the wrapped lines.
std::string write_pdf(const std::vector<std::string>& wrapped);

// pdf_text_lines, wrap_pdf_lines and write_pdf with the display stamp of `now`.
std::string render_patient_pdf(const json::Value& record, platform::SystemTime now);

}  // namespace kivo::commands::clinical
