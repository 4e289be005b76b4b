// The json_schema response-format subset: the request's response_format read into a schema
// contract (the subset check included), and a model's answer checked against the schema as the
// non-streaming reply does, with the number display of its error texts.
//
// Input: the response_format JSON, a NUL byte, then the model output. When response_format
// gives no contract, the format value itself is checked as a bare schema.
#include "base/text.h"
#include "fuzz_target.h"
#include "server/openai/json_schema.h"

ZO_FUZZ_TARGET(json_schema) {
  namespace openai = zo::server::openai;
  namespace json = zo::base::json;
  const std::string_view text = zo::fuzz::as_text(data, size);
  const size_t cut = text.find('\0');
  auto format = json::parse(text.substr(0, cut));
  if (!format.ok()) return 0;

  const std::optional<json::Value> response_format(*format);
  auto contract = openai::parse_json_schema_response_format(response_format);
  auto bare = openai::validate_schema_supported(*format, "");
  if (!bare.ok()) ZO_FUZZ_EXPECT(json_schema, bare.error().starts_with("schema"));
  if (cut == std::string_view::npos) return 0;

  auto value = json::parse(zo::base::trim_unicode_white_space(text.substr(cut + 1)));
  if (!value.ok()) return 0;
  const json::Value& schema = contract.ok() && *contract ? (*contract)->schema : *format;
  auto checked = openai::validate_value_at(schema, *value, "");
  if (!checked.ok()) ZO_FUZZ_EXPECT(json_schema, checked.error().starts_with("output"));
  ZO_FUZZ_EXPECT(json_schema, openai::json_values_equal(*value, *value));
  if (value->is_number()) (void)openai::display_number(*value);
  return 0;
}
