/*
 * Table tests for reading a response_format, checking a schema against the supported subset, and
 * checking a value against a schema. Each row holds JSON text and the expected outcome as a
 * string, which the loop compares with the whole error text, so a reworded message or a changed
 * order of checks fails here. In the two schema checks an empty string stands for success. Rows
 * share no state, so they can be added or reordered freely.
 */
#include "server/openai/json_schema.h"
#include "server/openai/request_test_util.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

using base::json::Value;

// Error paths grow by a segment for each level entered: a bad type under property a is reported at
// schema/properties/a/type. A bad value of a known keyword has that keyword at the end of its
// path, as in schema/minItems. An unknown keyword is reported at the schema that holds it and
// named in the message instead.
TEST(JsonSchema, SubsetCheck) {
  struct Case {
    const char* schema;
    // Empty when the schema must be accepted.
    std::string want;
  };
  // Rows with two faults pin down which one is reported: properties b and a are both bad, and a is
  // expected although b is written first. Length and count limits need a number written as an
  // integer, so 2.0 and 1.0 are refused, while minimum takes 0.5. An empty required list is
  // accepted, but an empty enum or type array is not. The values of title, description and default
  // are not checked for type: description may be 1.
  const Case cases[] = {
      {"true", ""},
      {"false", "schema: the `false` schema is not supported; use additionalProperties or enum instead"},
      {"1", "schema: expected a schema object"},
      {R"({"type":"object","properties":{"a":{"type":"string","minLength":1}},"required":["a"],)"
       R"("additionalProperties":false,"title":"t","$schema":"x"})",
       ""},
      {R"({"type":"date"})",
       "schema/type: unsupported type date; supported types: object, array, string, boolean, null, number, integer"},
      {R"({"type":[]})", "schema/type: type array must not be empty"},
      {R"({"type":["string",1]})", "schema/type: every type-array entry must be a string"},
      {R"({"type":1})", "schema/type: expected a string or array of strings"},
      {R"({"properties":{"b":{"items":{"format":"x"}},"a":{"type":"x"}}})",
       "schema/properties/a/type: unsupported type x; supported types: object, array, string, boolean, null, "
       "number, integer"},
      {R"({"properties":{"b":{"items":{"format":"x"}}}})",
       "schema/properties/b/items: keyword format is not in the supported json_schema subset; supported keywords: "
       "type, properties, required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, "
       "exclusiveMaximum, minLength, maxLength, minItems, maxItems"},
      {R"({"required":[1]})", "schema/required: every entry must be a string property name"},
      {R"({"required":{}})", "schema/required: expected an array of strings"},
      {R"({"additionalProperties":{}})", "schema/additionalProperties: only boolean values are supported"},
      {R"({"enum":[]})", "schema/enum: expected a non-empty array"},
      {R"({"minimum":true})", "schema/minimum: expected a number (boolean draft-04 forms are not supported)"},
      {R"({"maxLength":2.0})", "schema/maxLength: expected a non-negative integer"},
      {R"({"minItems":-1})", "schema/minItems: expected a non-negative integer"},
      // Keys are visited in ascending order: "maxItems" before "type".
      {R"({"type":"x","maxItems":-1})", "schema/maxItems: expected a non-negative integer"},
      // "$" and capital letters sort before small letters.
      {R"({"type":"int","Format":"x"})",
       "schema: keyword Format is not in the supported json_schema subset; supported keywords: type, properties, "
       "required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, "
       "minLength, maxLength, minItems, maxItems"},
      {R"({"type":"int","$ref":"#"})",
       "schema: keyword $ref is not in the supported json_schema subset; supported keywords: type, properties, "
       "required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, "
       "minLength, maxLength, minItems, maxItems"},
      {R"({"type":"int"})",
       "schema/type: unsupported type int; supported types: object, array, string, boolean, null, number, integer"},
      {R"({"pattern":"^a"})",
       "schema: keyword pattern is not in the supported json_schema subset; supported keywords: type, properties, "
       "required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, "
       "minLength, maxLength, minItems, maxItems"},
      {R"({"properties":{"age":{"type":"integer","format":"int32"}}})",
       "schema/properties/age: keyword format is not in the supported json_schema subset; supported keywords: type, "
       "properties, required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, "
       "exclusiveMaximum, minLength, maxLength, minItems, maxItems"},
      // Composition keywords and the tuple form of "items" are outside the subset too.
      {R"({"anyOf":[{"type":"string"}]})",
       "schema: keyword anyOf is not in the supported json_schema subset; supported keywords: type, properties, "
       "required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, "
       "minLength, maxLength, minItems, maxItems"},
      {R"({"items":[{"type":"string"}]})", "schema/items: expected a schema object"},
      {R"({"type":["string","null"],"minimum":0.5,"required":[],"description":1,"default":{}})", ""},
      {R"({"minItems":1.0})", "schema/minItems: expected a non-negative integer"},
      {R"({"minLength":-1})", "schema/minLength: expected a non-negative integer"},
  };
  // EXPECT lets the remaining rows run after a failure, so the schema is printed to tell which row
  // failed.
  for (const auto& c : cases) {
    // The empty path makes the schema under test the root, which is why the texts begin with a
    // bare "schema".
    auto r = validate_schema_supported(json(c.schema), "");
    // error() is read only on failure; success becomes the empty string, so one comparison covers
    // both outcomes.
    EXPECT_EQ(r.ok() ? "" : r.error(), c.want) << c.schema;
  }
}

// In these paths an array element appears as an index, output[1], and a member after a slash,
// output/a/x. A missing or unexpected property is reported at the object concerned, with the
// property's name in the message rather than in the path.
TEST(JsonSchema, OutputCheck) {
  struct Case {
    const char* schema;
    const char* value;
    std::string want;
  };
  // Lengths count characters, not UTF-8 bytes: two é take 4 bytes yet fall short of minLength 3,
  // and three take 6 bytes yet pass maxLength 3. Type integer goes by value, so 2.0 passes and 2.5
  // fails. With only a declared, both z and b are unexpected, and b is reported because it sorts
  // first. The longest numbers sit at the ends of the unsigned and signed 64-bit ranges, where a
  // detour through f64 would lose the difference of one.
  const Case cases[] = {
      {"true", "1", ""},
      {R"({"type":"integer"})", "2.0", ""},
      {R"({"type":"integer"})", "2.5", "output/: value does not match type \"integer\""},
      {R"({"type":["string","null"]})", "1", "output/: value does not match type [\"string\",\"null\"]"},
      {R"({"const":1})", "1.0", ""},
      {R"({"const":{"a":[1]}})", R"({"a":[2]})", "output/: does not equal const"},
      {R"({"enum":["a","b"]})", R"("c")", "output/: is not one of enum"},
      {R"({"minimum":2})", "1.5", "output/: 1.5 is below minimum 2"},
      {R"({"maximum":2.0})", "3", "output/: 3 is above maximum 2"},
      {R"({"exclusiveMinimum":1})", "1", "output/: 1 is not above exclusiveMinimum 1"},
      {R"({"exclusiveMaximum":18446744073709551615})", "18446744073709551615",
       "output/: 18446744073709551615 is not below exclusiveMaximum 18446744073709551615"},
      {R"({"minLength":3})", R"("\u00e9\u00e9")", "output/: string is shorter than minLength 3"},
      {R"({"maxLength":1})", R"("ab")", "output/: string is longer than maxLength 1"},
      {R"({"minItems":2})", "[1]", "output/: array has fewer than minItems 2"},
      {R"({"items":{"type":"string"}})", R"(["a",1])", "output[1]: value does not match type \"string\""},
      {R"({"required":["b","a"]})", R"({"a":1})", "output/: missing required property b"},
      {R"({"properties":{"a":{"properties":{"x":{"type":"null"}}}}})", R"({"a":{"x":1}})",
       "output/a/x: value does not match type \"null\""},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"z":1,"a":1,"b":2})",
       "output/: unexpected additional property b"},
      {R"({"additionalProperties":false})", R"({"z":1,"a":2})", "output/: unexpected additional property a"},
      {R"({"required":["x","y"]})", "{}", "output/: missing required property x"},
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"a":"s","b":1})",
       "output/b: value does not match type \"string\""},
      {R"({"maximum":9.5})", "10", "output/: 10 is above maximum 9.5"},
      // Integers compare exactly, where floats would find these two equal.
      {R"({"maximum":18446744073709551614})", "18446744073709551615",
       "output/: 18446744073709551615 is above maximum 18446744073709551614"},
      {R"({"minimum":-9223372036854775807})", "-9223372036854775808",
       "output/: -9223372036854775808 is below minimum -9223372036854775807"},
      {R"({"maxLength":3})", R"("\u00e9\u00e9\u00e9")", ""},
      {R"({"type":"integer"})", "3", ""},
      {R"({"type":"integer"})", "3.5", "output/: value does not match type \"integer\""},
  };
  for (const auto& c : cases) {
    // The schema does not go through validate_schema_supported first, so these rows exercise the
    // value check alone.
    auto r = validate_value_at(json(c.schema), json(c.value), "");
    // The value is printed as well, because several rows share the same schema.
    EXPECT_EQ(r.ok() ? "" : r.error(), c.want) << c.schema << " " << c.value;
  }
  // The rows above expect the same form inside messages: a maximum written as 2.0 is shown as 2.
  EXPECT_EQ(display_number(json("2.0")), "2");
  EXPECT_EQ(display_number(json("0.5")), "0.5");
  EXPECT_EQ(display_number(json("-3")), "-3");
  // 1e20 is larger than an unsigned 64-bit integer can hold (about 1.8e19), so this value has to
  // be printed from a float, still with all its digits.
  EXPECT_EQ(display_number(json("1e20")), "100000000000000000000");
}

// Separates three outcomes: a response_format that does not ask for a schema, which is no error, a
// usable contract, and a refusal with its code.
TEST(JsonSchema, ResponseFormat) {
  struct Case {
    const char* rf;
    std::string want;  // "none", "contract", or the refusal "code: message"
  };
  // The type is trimmed but compared with case: " json_schema " is recognised and then refused for
  // its missing object, while "JSON_SCHEMA" counts as some other format. A missing schema field
  // and a null one also differ. The first is an invalid_request, the second reaches the subset
  // check and is refused there as not being a schema object.
  const Case cases[] = {
      {R"("json_schema")", "none"},
      {R"({"type":"json_object"})", "none"},
      {R"({"type":"JSON_SCHEMA","json_schema":{}})", "none"},
      {R"({"type":"json_schema","json_schema":{"schema":false}})",
       "unsupported_json_schema: schema: the `false` schema is not supported; use additionalProperties or enum "
       "instead"},
      {R"({"type":"json_schema","json_schema":{"schema":{"type":"string","pattern":"x"}}})",
       "unsupported_json_schema: schema: keyword pattern is not in the supported json_schema subset; supported "
       "keywords: type, properties, required, additionalProperties, items, enum, const, minimum, maximum, "
       "exclusiveMinimum, exclusiveMaximum, minLength, maxLength, minItems, maxItems"},
      {R"({"type":" json_schema "})",
       "invalid_request: response_format type json_schema requires a json_schema object with a schema field"},
      {R"({"type":"json_schema","json_schema":{"name":"x"}})",
       "invalid_request: response_format json_schema is missing the schema field"},
      {R"({"type":"json_schema","json_schema":{"schema":null}})",
       "unsupported_json_schema: schema: expected a schema object"},
      {R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}})", "contract"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_schema_response_format(json(c.rf));
    // A successful result may still hold a null pointer, so two tests are needed: ok() sets
    // refusals apart, then *r tells a contract from none.
    std::string got = !r.ok() ? r.error().code + ": " + r.error().message : (*r ? "contract" : "none");
    EXPECT_EQ(got, c.want) << c.rf;
  }
  // The schema {} has no keywords and is still enough for a contract.
  auto contract =
      parse_json_schema_response_format(json(R"({"type":"json_schema","json_schema":{"name":"n","schema":{}}})"));
  // ASSERT stops the test here because the next line dereferences both the result and the pointer.
  // ok() has to come first, since a failed result has no pointer to read.
  ASSERT_TRUE(contract.ok() && *contract);
  EXPECT_EQ((*contract)->name, "n");
  // A request without any response_format is not an error.
  EXPECT_TRUE(parse_json_schema_response_format(std::nullopt).ok());
}

}  // namespace
}  // namespace zo::server::openai
