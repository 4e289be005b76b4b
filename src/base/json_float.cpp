// Float texts: every form starts from the shortest round-trip digits that std::to_chars gives
// and lays them out by the rules of the form.
#include <charconv>
#include <cmath>
#include <string>

#include "base/json.h"

namespace zo::base::json {
namespace {

// Shortest decimal digits of |v|: v = 0.digits * 10^point, i.e. `point` is the position of the
// decimal point counted from the first digit ("15", point 1 is 1.5; "1", point -5 is 1e-6).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class F>
Decimal decompose(F v) {
  Decimal d;
  d.negative = std::signbit(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

// Fixed notation: digits with the point inserted, zeros padded; `min_frac` ensures ".0".
std::string fixed(const Decimal& d, bool min_frac) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
    if (min_frac) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// Exponent notation "d.ddde<exp>"; `plus` writes "+" on non-negative exponents and `min_exp_digits`
// pads the exponent with zeros.
std::string exponent(const Decimal& d, bool plus, int min_exp_digits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  int e = d.point - 1;
  if (e < 0) {
    out += '-';
  } else if (plus) {
    out += '+';
  }
  std::string digits = std::to_string(e < 0 ? -e : e);
  if (static_cast<int>(digits.size()) < min_exp_digits) {
    out.append(static_cast<size_t>(min_exp_digits) - digits.size(), '0');
  }
  out += digits;
  return out;
}

// The JSON writer's layout: fixed while -5 < point <= 16, exponent form beyond.
template <class F>
std::string format_json(F v) {
  if (!std::isfinite(v)) return "null";
  Decimal d = decompose(v);
  if (v == 0 || (d.point > -5 && d.point <= 16)) return fixed(d, true);
  return exponent(d, false, 1);
}

template <class F>
std::string non_finite(F v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

template <class F>
std::string format_debug(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  Decimal d = decompose(v);
  F a = std::fabs(v);
  if (v == 0 || (a >= F(1e-4) && a < F(1e16))) return fixed(d, true);
  return exponent(d, false, 1);
}

}  // namespace

std::string format_f64(double d) { return format_json(d); }
std::string format_f32(float f) { return format_json(f); }

std::string python_repr_f64(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Decimal d = decompose(v);
  if (v == 0 || (d.point > -4 && d.point <= 16)) return fixed(d, true);
  return exponent(d, true, 2);
}

std::string display_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return fixed(decompose(v), true);
}

std::string debug_f64(double d) { return format_debug(d); }
std::string debug_f32(float f) { return format_debug(f); }

}  // namespace zo::base::json
