/*
 * Accepts or rejects a JSON schema against a fixed subset of keywords, then checks JSON values
 * against an accepted schema. A request's response format is parsed into a shared, read-only
 * contract, and the schema goes into that contract only after the recursive support check has
 * passed. The value check walks schema and value side by side. Both walks carry a path string that
 * grows with each step down, stop at the first failure and return it as text naming that path. No
 * state is kept between calls.
 */
#include "server/openai/json_schema.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "server/openai/value_tests.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// This is only the wording of the rejection message. The key comparisons in
// validate_schema_supported decide what is accepted, and they also let through title, description,
// $schema and default, so a new keyword has to be added in both places.
constexpr std::string_view kKeywords =
    "type, properties, required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, "
    "exclusiveMaximum, minLength, maxLength, minItems, maxItems";
constexpr std::string_view kTypes[] = {"object", "array", "string", "boolean", "null", "number", "integer"};

base::Result<void, std::string> fail(std::string text) { return base::err(std::move(text)); }

bool is_integer(const Value& v) { return v.is_number() && (v.is_u64() || v.is_i64()); }

// A non-negative integer written as an integer.
std::optional<uint64_t> non_negative_integer(const Value* v) {
  // Null is allowed so that the result of a find can be passed straight in. An absent keyword and
  // an unusable one both give nullopt, which the schema check reports as an error and the value
  // check treats as no limit.
  if (!v || !v->is_number() || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

bool matches_type(const Value& v, std::string_view t) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_bool();
  if (t == "string") return v.is_string();
  if (t == "array") return v.is_array();
  if (t == "object") return v.is_object();
  if (t == "number") return v.is_number();
  // The value decides here, not the spelling: 2.0 counts as an integer because truncation leaves
  // it unchanged, while 2.5 does not.
  if (t == "integer") {
    if (!v.is_number()) return false;
    if (is_integer(v)) return true;
    auto f = v.as_f64();
    return f && std::isfinite(*f) && std::trunc(*f) == *f;
  }
  return false;
}

// -1, 0, 1 for a < b, a == b, a > b; integers exactly, otherwise as f64.
int compare_numbers(const Value& a, const Value& b) {
  // Integers skip the f64 route because a double cannot hold each one above 2^53: 9007199254740993
  // would compare equal to 9007199254740992 and slip past a maximum.
  if (is_integer(a) && is_integer(b)) {
    // An integer that is not a u64 is taken as negative. Differing signs therefore settle the
    // order at once, and as_i64 is read only when both sides are negative.
    bool a_neg = !a.is_u64(), b_neg = !b.is_u64();
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    if (!a_neg) {
      uint64_t x = *a.as_u64(), y = *b.as_u64();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    int64_t x = *a.as_i64(), y = *b.as_i64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x = a.as_f64().value_or(NAN), y = b.as_f64().value_or(NAN);
  if (x < y) return -1;
  if (x > y) return 1;
  return x == y ? 0 : 2;  // 2: unordered (NaN), fails no bound
}

// Counts code points by skipping continuation bytes (10xxxxxx), so "é€" has length 2 although it
// takes 5 bytes. minLength and maxLength are measured in this unit.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The root has an empty path, which output messages show as "/". Nested paths already start with
// their own separator.
std::string shown(const std::string& path) { return path.empty() ? "/" : path; }

}  // namespace

std::string display_number(const Value& v) {
  if (!v.is_number()) return base::json::write(v);
  if (v.is_u64()) return std::to_string(*v.as_u64());
  if (v.is_i64()) return std::to_string(*v.as_i64());
  auto f = v.as_f64();
  if (!f) return v.number_text();
  // Shortest round-trip digits in fixed notation.
  char buf[512];
  // Fixed notation writes out all the zeros, so 1e21 takes 22 characters. The longest doubles need
  // well under 400, so the buffer always suffices and the error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof(buf), *f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Deep equality for const and enum. Numbers compare by value, so 1 equals 1.0 at any depth; arrays
// must agree in order, objects regardless of member order.
bool json_values_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return a.as_f64() == b.as_f64();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a.items()[i], b.items()[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    auto am = sorted_members(a), bm = sorted_members(b);
    // With equal counts, finding each member of one object in the other is enough, and no second
    // pass the other way is made.
    if (am.size() != bm.size()) return false;
    for (const auto* m : am) {
      const Value* other = b.find(m->first);
      if (!other || !json_values_equal(m->second, *other)) return false;
    }
    return true;
  }
  return a == b;
}

base::Result<void, std::string> validate_type_name(std::string_view name, const std::string& path) {
  for (std::string_view t : kTypes) {
    if (t == name) return {};
  }
  return fail("schema" + path + "/type: unsupported type " + std::string(name) +
              "; supported types: object, array, string, boolean, null, number, integer");
}

// An unknown keyword fails the whole schema instead of being skipped, so an accepted schema
// carries no constraint that validate_value_at would silently ignore. The path p is empty at the
// root and becomes, for example, "/properties/tags/items" further down.
base::Result<void, std::string> validate_schema_supported(const Value& s, const std::string& p) {
  if (s.is_bool()) {
    // A `true` schema accepts anything, which matches validate_value_at returning success for a
    // schema that is not an object.
    if (s.as_bool()) return {};
    return fail("schema" + p + ": the `false` schema is not supported; use additionalProperties or enum instead");
  }
  if (!s.is_object()) return fail("schema" + p + ": expected a schema object");
  for (const auto* m : sorted_members(s)) {
    const std::string& key = m->first;
    const Value& v = m->second;
    if (key == "type") {
      if (v.is_string()) {
        ZO_RETURN_IF_ERROR(validate_type_name(v.as_string(), p));
      } else if (v.is_array()) {
        // An empty list would match no value at all, so it is refused here; the same holds for an
        // empty enum below.
        if (v.size() == 0) return fail("schema" + p + "/type: type array must not be empty");
        for (const Value& t : v.items()) {
          if (!t.is_string()) return fail("schema" + p + "/type: every type-array entry must be a string");
          ZO_RETURN_IF_ERROR(validate_type_name(t.as_string(), p));
        }
      } else {
        return fail("schema" + p + "/type: expected a string or array of strings");
      }
    } else if (key == "properties") {
      if (!v.is_object()) return fail("schema" + p + "/properties: expected an object");
      for (const auto* prop : sorted_members(v)) {
        ZO_RETURN_IF_ERROR(validate_schema_supported(prop->second, p + "/properties/" + prop->first));
      }
    } else if (key == "required") {
      if (!v.is_array()) return fail("schema" + p + "/required: expected an array of strings");
      for (const Value& e : v.items()) {
        if (!e.is_string()) return fail("schema" + p + "/required: every entry must be a string property name");
      }
    } else if (key == "additionalProperties") {
      if (!v.is_bool()) return fail("schema" + p + "/additionalProperties: only boolean values are supported");
    } else if (key == "items") {
      ZO_RETURN_IF_ERROR(validate_schema_supported(v, p + "/items"));
    } else if (key == "enum") {
      if (!v.is_array() || v.size() == 0) return fail("schema" + p + "/enum: expected a non-empty array");
    } else if (key == "const" || key == "title" || key == "description" || key == "$schema" || key == "default") {
      // any value
    } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
      if (!v.is_number()) {
        return fail("schema" + p + "/" + key + ": expected a number (boolean draft-04 forms are not supported)");
      }
    } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
      if (!non_negative_integer(&v)) return fail("schema" + p + "/" + key + ": expected a non-negative integer");
    } else {
      return fail("schema" + p + ": keyword " + key +
                  " is not in the supported json_schema subset; supported keywords: " + std::string(kKeywords));
    }
  }
  return {};
}

// Keywords of an unexpected shape are skipped here, not reported, since reporting them is the
// schema check's job. Limits apply only to their own kind of value: minLength says nothing about a
// number unless type also excludes numbers.
base::Result<void, std::string> validate_value_at(const Value& s, const Value& v, const std::string& p) {
  if (!s.is_object()) return {};
  const std::string d = shown(p);
  if (const Value* type = s.find("type")) {
    bool ok = false;
    if (type->is_string()) {
      ok = matches_type(v, type->as_string());
    } else if (type->is_array()) {
      for (const Value& t : type->items()) ok = ok || (t.is_string() && matches_type(v, t.as_string()));
    }
    if (!ok) return fail("output" + d + ": value does not match type " + base::json::write(*type));
  }
  if (const Value* c = s.find("const"); c && !json_values_equal(*c, v))
    return fail("output" + d + ": does not equal const");
  if (const Value* e = s.find("enum"); e && e->is_array()) {
    bool found = false;
    for (const Value& item : e->items()) found = found || json_values_equal(item, v);
    if (!found) return fail("output" + d + ": is not one of enum");
  }
  if (v.is_number()) {
    struct Bound {
      const char* key;
      const char* words;
      bool (*fails)(int);
    };
    // Each test receives compare_numbers(value, bound). For value 5 and bound 5 the result is 0,
    // which passes minimum but fails exclusiveMinimum; the unordered result 2 matches none of the
    // tests.
    static const Bound kBounds[] = {
        {"minimum", " is below minimum ", [](int c) { return c == -1; }},
        {"maximum", " is above maximum ", [](int c) { return c == 1; }},
        {"exclusiveMinimum", " is not above exclusiveMinimum ", [](int c) { return c == -1 || c == 0; }},
        {"exclusiveMaximum", " is not below exclusiveMaximum ", [](int c) { return c == 1 || c == 0; }},
    };
    for (const Bound& b : kBounds) {
      const Value* bound = s.find(b.key);
      if (!bound || !bound->is_number()) continue;
      if (b.fails(compare_numbers(v, *bound))) {
        return fail("output" + d + ": " + display_number(v) + b.words + display_number(*bound));
      }
    }
  } else if (v.is_string()) {
    size_t len = utf8_length(v.as_string());
    // The optional is tested before its content, so a limit of 0 stays distinct from an absent
    // one.
    if (auto min = non_negative_integer(s.find("minLength")); min && len < *min) {
      return fail("output" + d + ": string is shorter than minLength " + std::to_string(*min));
    }
    if (auto max = non_negative_integer(s.find("maxLength")); max && len > *max) {
      return fail("output" + d + ": string is longer than maxLength " + std::to_string(*max));
    }
  } else if (v.is_array()) {
    size_t n = v.size();
    if (auto min = non_negative_integer(s.find("minItems")); min && n < *min) {
      return fail("output" + d + ": array has fewer than minItems " + std::to_string(*min));
    }
    if (auto max = non_negative_integer(s.find("maxItems")); max && n > *max) {
      return fail("output" + d + ": array has more than maxItems " + std::to_string(*max));
    }
    if (const Value* items = s.find("items")) {
      for (size_t i = 0; i < n; ++i) {
        // Elements extend the path by index, so the second entry of "tags" is reported as
        // "/tags[1]".
        ZO_RETURN_IF_ERROR(validate_value_at(*items, v.items()[i], p + "[" + std::to_string(i) + "]"));
      }
    }
  } else if (v.is_object()) {
    if (const Value* req = s.find("required"); req && req->is_array()) {
      for (const Value& name : req->items()) {
        if (name.is_string() && !v.find(name.as_string())) {
          return fail("output" + d + ": missing required property " + name.as_string());
        }
      }
    }
    const Value* props = s.find("properties");
    if (props && !props->is_object()) props = nullptr;
    if (props) {
      // Only members present in the value are checked. A listed property may be missing unless
      // required names it.
      for (const auto* m : sorted_members(*props)) {
        if (const Value* member = v.find(m->first)) {
          ZO_RETURN_IF_ERROR(validate_value_at(m->second, *member, p + "/" + m->first));
        }
      }
    }
    // Only an explicit false forbids extras. With properties listing just "a", the value
    // {"a":1,"b":2} fails on "b"; without a usable properties object, any member at all is
    // unexpected.
    if (const Value* extra = s.find("additionalProperties"); extra && extra->is_bool() && !extra->as_bool()) {
      for (const auto* m : sorted_members(v)) {
        if (!props || !props->find(m->first)) {
          return fail("output" + d + ": unexpected additional property " + m->first);
        }
      }
    }
  }
  return {};
}

// There are three outcomes: a null pointer with success means no schema was asked for, an error
// means the request is malformed or its schema unsupported, and otherwise a contract is returned.
// Callers must test the pointer as well as the result.
base::Result<std::shared_ptr<const JsonSchemaContract>, ApiError> parse_json_schema_response_format(
    const std::optional<Value>& rf) {
  if (!rf || !rf->is_object()) return std::shared_ptr<const JsonSchemaContract>();
  const Value* type = rf->find("type");
  // White space around the type is ignored, so " json_schema " still selects this format, while
  // any other type gives the null contract.
  if (!type || !type->is_string() || base::trim_unicode_white_space(type->as_string()) != "json_schema") {
    return std::shared_ptr<const JsonSchemaContract>();
  }
  const Value* js = rf->find("json_schema");
  if (!js || !js->is_object()) {
    return base::err(
        invalid_request("response_format type json_schema requires a json_schema object with a schema field"));
  }
  const Value* schema = js->find("schema");
  if (!schema) return base::err(invalid_request("response_format json_schema is missing the schema field"));
  auto supported = validate_schema_supported(*schema, "");
  if (!supported.ok()) return base::err(api_error(400, "unsupported_json_schema", supported.error()));
  auto contract = std::make_shared<JsonSchemaContract>();
  // The name is optional. A missing or non-string one is no error and leaves the field at its
  // default.
  if (const Value* name = js->find("name"); name && name->is_string()) contract->name = name->as_string();
  contract->schema = *schema;
  // The contract is filled in before it becomes const, so holders of the shared pointer can read
  // it but not change it through that pointer.
  return std::shared_ptr<const JsonSchemaContract>(std::move(contract));
}

}  // namespace zo::server::openai
