// The one written form of floats, used by the JSON writers and by error texts that quote a
// float ("floating point `3.0`"): the shortest digits that read back as the same value,
// plain notation for magnitudes from 0.00001 up to below 10^16 with ".0" kept on whole
// values (80.0, 0.0, -0.0), exponent notation otherwise (1e16, 1.5e-7, 1e-6).
// NaN and the infinities have no JSON form and are written null.
#pragma once

#include <string>

namespace kivo::json {

std::string format_f64(double value);
void format_f64(double value, std::string& out);  // appends

// Same layout with the shortest digits of the 32-bit value (0.7f gives "0.7").
std::string format_f32(float value);
void format_f32(float value, std::string& out);  // appends

}  // namespace kivo::json
