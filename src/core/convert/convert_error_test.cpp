/*
 * Pins the text that conversion errors show: each row of a table builds one error through its
 * factory function and compares message() word for word. The unsupported model type is checked by
 * the start of its message, up to the list of supported names, and debug_string() is pinned for
 * the strict-mode error.
 */
#include "core/convert/convert_error.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

TEST(ConvertError, MessagesOfEveryVariant) {
  struct Case {
    ConvertError error;
    std::string message;
  };
  // The literals of the read_file row convert to std::string, which picks the overload taking the
  // system error's text and not the std::error_code one. The unsupported_dtype row passes the
  // tensor name first, yet the message prints the dtype first.
  const Case cases[] = {
      {ConvertError::read_file("/m/a.safetensors", "failed to fill whole buffer"),
       "failed to read /m/a.safetensors: failed to fill whole buffer"},
      {ConvertError::parse_json("/m/config.json", "expected value at line 1 column 1"),
       "failed to parse /m/config.json: expected value at line 1 column 1"},
      {ConvertError::missing_config_field("qk_nope_head_dim + qk_rope_head_dim"),
       "missing config field: qk_nope_head_dim + qk_rope_head_dim"},
      {ConvertError::no_safetensors("/m"), "no safetensors files found in /m"},
      {ConvertError::invalid_safetensors_header("/m/x.safetensors", "header_size 0 is out of valid range"),
       "failed to parse safetensors header in /m/x.safetensors: header_size 0 is out of valid range"},
      {ConvertError::unsupported_dtype("model.norm.weight", "F8_E4M3"),
       "unsupported tensor dtype F8_E4M3 for tensor model.norm.weight"},
      {ConvertError::invalid_model_contract("gemma4",
                                            "layer_types must contain one entry per layer, got 1 for layer_count 2"),
       "invalid gemma4 conversion contract: layer_types must contain one entry per layer, got 1 for layer_count 2"},
      {ConvertError::generated_manifest_invalid("/m", "tensors must not be empty"),
       "generated manifest for /m failed loader validation and was not written: tensors must not be empty"},
      {ConvertError::dropped_tensors_strict(3, 1, "a.scales, vision.b"),
       "convert dropped 3 unrecognised tensor(s) (1 media-role); set ZO_CONVERT_STRICT_TENSORS=0 to allow, or map "
       "the tensors (sample: a.scales, vision.b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // An empty model type leaves nothing between "model type" and the semicolon.
  EXPECT_TRUE(
      ConvertError::unsupported_model_type("").message().starts_with("unsupported model type ; supported: qwen3,"));
  // The debug form gives the variant and its fields, then adds strict_env, which is fixed text and
  // not one of the three arguments.
  EXPECT_EQ(ConvertError::dropped_tensors_strict(3, 1, "a, b").debug_string(),
            "DroppedTensorsStrict { count: 3, media_role_hits: 1, sample: \"a, b\", strict_env: "
            "\"ZO_CONVERT_STRICT_TENSORS\" }");
}

}  // namespace
}  // namespace zo::core
