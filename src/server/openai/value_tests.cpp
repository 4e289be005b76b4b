#include "server/openai/value_tests.h"

#include <algorithm>

namespace zo::server::openai {
namespace {

// Length of the Unicode white-space character at the start (front) or end (!front) of s, or 0.
size_t space_len(std::string_view s, bool front) {
  if (s.empty()) return 0;
  auto ascii = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  if (front ? ascii(s.front()) : ascii(s.back())) return 1;
  static const std::string_view kSpaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  }
  return 0;
}

bool number_is_zero(const base::json::Value& v) {
  auto f = v.as_f64();
  return f && *f == 0.0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = space_len(s, true)) s.remove_prefix(n);
  while (size_t n = space_len(s, false)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool openai_value_is_present(const base::json::Value& v) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return v.as_bool();
    case Kind::kNumber:
      return !number_is_zero(v);
    case Kind::kString:
      return !trim_unicode(v.as_string()).empty();
    case Kind::kArray:
    case Kind::kObject:
      return v.size() > 0;
  }
  return false;
}

bool openai_tool_choice_enables_tool_call(const base::json::Value& v) {
  if (!v.is_string()) return openai_value_is_present(v);
  std::string s = ascii_lower(trim_unicode(v.as_string()));
  return !s.empty() && s != "off" && s != "auto" && s != "none" && s != "false";
}

bool openai_tool_choice_disables_tools(const base::json::Value& v) {
  if (v.is_bool()) return !v.as_bool();
  if (!v.is_string()) return false;
  std::string s = ascii_lower(trim_unicode(v.as_string()));
  return s == "off" || s == "none" || s == "false" || s == "disabled";
}

std::vector<const base::json::Member*> sorted_members(const base::json::Value& value) {
  std::vector<const base::json::Member*> out;
  for (const auto& m : value.members()) {
    if (value.find(m.first) == &m.second) out.push_back(&m);
  }
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace zo::server::openai
