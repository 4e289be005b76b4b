/*
 * Reads loosely typed request values by their JSON kind: both `tool_choice` tests trim and
 * lowercase strings before matching, and the enabling one falls back to the presence test for
 * other kinds.
 */
#include "server/openai/value_tests.h"

#include <algorithm>

#include "base/text.h"

namespace zo::server::openai {
namespace {

// When `as_f64` gives no value the number counts as not zero, hence as present; -0.0 compares
// equal to 0.0 and counts as absent.
bool number_is_zero(const base::json::Value& v) {
  auto f = v.as_f64();
  return f && *f == 0.0;
}

}  // namespace

bool openai_value_is_present(const base::json::Value& v) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return v.as_bool();
    case Kind::kNumber: return !number_is_zero(v);
    case Kind::kString: return !base::trim_unicode_white_space(v.as_string()).empty();
    case Kind::kArray:
    case Kind::kObject: return v.size() > 0;
  }
  return false;
}

bool openai_tool_choice_enables_tool_call(const base::json::Value& v) {
  if (!v.is_string()) return openai_value_is_present(v);
  std::string s = base::ascii_lowercase(base::trim_unicode_white_space(v.as_string()));
  return !s.empty() && s != "off" && s != "auto" && s != "none" && s != "false";
}

bool openai_tool_choice_disables_tools(const base::json::Value& v) {
  if (v.is_bool()) return !v.as_bool();
  // Null, numbers, arrays and objects never switch tools off, and neither does a blank string.
  if (!v.is_string()) return false;
  std::string s = base::ascii_lowercase(base::trim_unicode_white_space(v.as_string()));
  return s == "off" || s == "none" || s == "false" || s == "disabled";
}

std::vector<const base::json::Member*> sorted_members(const base::json::Value& value) {
  std::vector<const base::json::Member*> out;
  for (const auto& m : value.members()) {
    // Comparing addresses keeps just the member `find` settles on: {"b":1,"a":2,"b":3} gives a:2,
    // b:3. The pointers refer into `value`, which must outlive the result unchanged.
    if (value.find(m.first) == &m.second) out.push_back(&m);
  }
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace zo::server::openai
