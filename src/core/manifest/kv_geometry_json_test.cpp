// Reading the KV geometry view from manifest text and from the JSON value form.

#include <gtest/gtest.h>

#include "core/manifest/manifest_json.h"

namespace zo::core {
namespace {

// The view binds only its own keys, so the text "moe" and the dtype "whatever" are never checked
// against the types the full manifest would demand. The second tensor also lacks a shape, which is
// left as an empty list.
TEST(KvGeometryJson, ReadsTheViewAndSkipsEverythingElse) {
  const std::string text = R"({
  "schema_version": "zo.native_model.v1",
  "model_family": "gemma4",
  "layer_count": 2,
  "attention_head_dim": 128,
  "kv_head_count": 8,
  "global_head_dim": 384,
  "layer_types": ["sliding_attention", "full_attention"],
  "moe": "not read here",
  "tensors": [
    {"name": "k", "role": "attention_k", "layer_index": 1, "dtype": "whatever",
     "shape": [768, 2048]},
    {"role": "lm_head", "layer_index": null}
  ]
})";
  auto g = read_manifest_kv_geometry(text);
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  EXPECT_EQ(g->model_family, "gemma4");
  ASSERT_EQ(g->tensors.size(), 2u);
  EXPECT_EQ(g->tensors[0].role, "attention_k");
  EXPECT_EQ(g->tensors[0].layer_index, 1u);
  // For an optional field a written null reads the same as a missing key.
  EXPECT_FALSE(g->tensors[1].layer_index.has_value());
  // Layer 0 is sliding: 4 * 8 * 128 = 4096 bytes a token. Layer 1 is global: its tensor gives 768
  // / 384 = 2 heads, so 4 * 2 * 384 = 3072. Together 7,168,000 bytes for 1000 tokens.
  EXPECT_EQ(estimated_kv_pool_bytes(*g, 1000), 4096u * 1000 + 4u * 2 * 384 * 1000);
}

TEST(KvGeometryJson, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the last character read: 45 is the closing brace, 83 the
  // final letter of null. The empty array reports length 1, not 0, because model_family may be
  // left out and layer_count, the second element, is the first one required. A null diffusion
  // block is an error, since the field is a record and not an optional.
  const Case cases[] = {
      {R"({"layer_count": 2, "attention_head_dim": 128})", "missing field `kv_head_count` at line 1 column 45"},
      {R"({"layer_count": 2, "attention_head_dim": 128, "kv_head_count": 8, "tensors": [1]})",
       "tensors[0]: invalid type: integer `1`, expected struct ManifestKvTensorGeometry at line 1 "
       "column 79"},
      {R"([])",
       "invalid length 1, expected struct ManifestKvGeometry with 12 elements at line 1 "
       "column 2"},
      {R"(7)", "invalid type: integer `7`, expected struct ManifestKvGeometry at line 1 column 1"},
      {R"({"layer_count": 2, "attention_head_dim": 128, "kv_head_count": 8, "diffusion": null})",
       "diffusion: invalid type: null, expected struct NativeDiffusionConfig at line 1 column 83"},
  };
  for (const Case& c : cases) {
    auto g = read_manifest_kv_geometry(c.text);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_EQ(g.error().to_string(), c.message) << c.text;
  }
}

// Follows one manifest from text to record to value form to view, so the policy that starts from a
// value sees the same geometry as the text reader.
TEST(KvGeometryJson, ValueFormOfAParsedManifest) {
  const std::string text = R"({"schema_version": "zo.native_model.v1", "model_family": "qwen3_next", )"
                           R"("tensor_format": "safetensors", "layer_count": 8, "hidden_size": 64, )"
                           R"("attention_head_count": 4, "attention_head_dim": 128, "kv_head_count": 8, )"
                           R"("vocab_size": 100, "kv_shared_source_layers": {"7": 3}, )"
                           R"("linear_attention": {"num_value_heads": 32}, "diffusion": {}, "tensors": []})";
  auto manifest = read_native_model_manifest(text);
  ASSERT_TRUE(manifest.ok());
  auto value = native_model_manifest_to_value(*manifest);
  ASSERT_TRUE(value.ok());
  auto g = manifest_kv_geometry_from_value(*value);
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  // Compares whole blocks, so the fields the text left out must also come back with the defaults
  // the record had.
  EXPECT_EQ(g->linear_attention, manifest->linear_attention);
  EXPECT_EQ(g->kv_shared_source_layers, manifest->kv_shared_source_layers);
  // Layers 3 and 7 carry KV; 7 is shared.
  EXPECT_EQ(estimated_kv_pool_bytes(*g, 10), 10u * 4 * 8 * 128);

  // The blocks read back from the value form equal the parsed record's.
  auto linear = linear_attention_from_value(*value->find("linear_attention"));
  ASSERT_TRUE(linear.ok());
  EXPECT_EQ(*linear, manifest->linear_attention);

  // Errors of the value form carry no position.
  base::json::Value bad = base::json::Value::object();
  bad.set("layer_count", base::json::Value(2));
  // Two required fields are missing here; the one declared first is the one reported.
  auto e = manifest_kv_geometry_from_value(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "missing field `attention_head_dim`");
  auto mla = mla_attention_from_value(base::json::Value("x"));
  ASSERT_FALSE(mla.ok());
  EXPECT_EQ(mla.error().to_string(), "invalid type: string \"x\", expected struct NativeMlaAttentionConfig");
  // An empty array is the positional form with everything left off, which this block allows
  // because all its fields have defaults.
  auto diffusion = diffusion_from_value(base::json::Value::array());
  ASSERT_TRUE(diffusion.ok());
  EXPECT_TRUE(diffusion->is_disabled());
}

TEST(KvGeometryJson, ValueFormKeepsTheTextsOmissions) {
  const std::string text = R"({"schema_version": "zo.native_model.v1", "model_family": "qwen3", )"
                           R"("tensor_format": "safetensors", "layer_count": 2, "hidden_size": 64, )"
                           R"("attention_head_count": 4, "attention_head_dim": 16, "kv_head_count": 2, )"
                           R"("vocab_size": 100, "moe": {"layer_freq": 1}, "qwen4_exp": {}, "tensors": []})";
  auto manifest = read_native_model_manifest(text);
  ASSERT_TRUE(manifest.ok());
  auto value = native_model_manifest_to_value(*manifest);
  ASSERT_TRUE(value.ok());
  // The text names moe and qwen4_exp, yet both must be left out: the record does not remember
  // which keys were written, so omission can depend only on the values held.
  for (const char* key : {"moe", "qwen4_exp", "deepseek_v4", "diffusion", "runtime_status", "source_quantization",
                          "weight_sanitize", "dropped_tensors"}) {
    EXPECT_EQ(value->find(key), nullptr) << key;
  }
  // Kept even when empty, because the manifest reader requires this key and the value form would
  // otherwise not read back.
  EXPECT_NE(value->find("tensors"), nullptr);
}

}  // namespace
}  // namespace zo::core
