#include "json/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kivo::json {

namespace {

// to_chars gives the shortest round-trip digits but not our layout, so only its digits and
// exponent are kept ("1.2345e+17" -> "12345", 17) and the layout is done here.
template <typename F>
void format_float(F value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char sci[48];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  // p is at 'e'; the exponent is signed and has at least two digits.
  ++p;
  bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  // value = 0.d1..dn x 10^k
  int k = exp + 1;
  if (k > -5 && k <= 16) {
    if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (k < n) {
      out.append(digits, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits + k, static_cast<std::size_t>(n - k));
    } else {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  char exp_text[8];
  auto er = std::to_chars(exp_text, exp_text + sizeof exp_text, k - 1);
  out.append(exp_text, static_cast<std::size_t>(er.ptr - exp_text));
}

}  // namespace

void format_f64(double value, std::string& out) { format_float(value, out); }

void format_f32(float value, std::string& out) { format_float(value, out); }

std::string format_f64(double value) {
  std::string out;
  format_float(value, out);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  format_float(value, out);
  return out;
}

}  // namespace kivo::json
