// The `json_schema` response-format subset: reading a request's response_format into a shared
// schema contract (refusing keywords outside the subset), and checking a generated JSON value
// against the schema. Object members are visited in ascending key order, which decides which
// of several errors is reported. Pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/openai/api_error.h"

namespace zo::server::openai {

struct JsonSchemaContract {
  std::optional<std::string> name;
  base::json::Value schema;
};

// Nothing unless response_format is an object whose trimmed "type" is "json_schema"; then the
// contract or a 400 refusal ("invalid_request", or "unsupported_json_schema" with the subset
// check's text).
base::Result<std::shared_ptr<const JsonSchemaContract>, ApiError> parse_json_schema_response_format(
    const std::optional<base::json::Value>& response_format);

// Error texts begin "schema{path}".
base::Result<void, std::string> validate_schema_supported(const base::json::Value& schema, const std::string& path);
base::Result<void, std::string> validate_type_name(std::string_view name, const std::string& path);
// Error texts begin "output{path}" ("/" for the root).
base::Result<void, std::string> validate_value_at(const base::json::Value& schema, const base::json::Value& value,
                                                  const std::string& path);
// Numbers compare as f64 (1 == 1.0); arrays pairwise; objects member-wise.
bool json_values_equal(const base::json::Value& a, const base::json::Value& b);
// Integers in decimal; floats in shortest form without exponent, whole values without ".0".
std::string display_number(const base::json::Value& value);

}  // namespace zo::server::openai
