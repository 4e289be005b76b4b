/*
 * Checks the manifest reader and writer against each other and against exact expected text:
 * layout, omitted members, error wording, error position and nesting depth. Most tests build their
 * input with minimal(), splice one extra member into it and pass it through read_manifest_ok; the
 * result is compared as a struct, as pretty text from write_ok, or as one member of the value form
 * from written_member. The error tests call the reader directly, because the helpers treat a
 * failed read as a test failure. The tests share only constant text and these helpers, so they can
 * run in any order.
 */
#include "core/manifest/manifest_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zo::core {
namespace {

// A document holding every key of the record, in the writer's order and layout.
constexpr const char* kFullDocument = R"({
  "schema_version": "zo.native_model.v1",
  "model_family": "gemma4",
  "tensor_format": "gguf",
  "source_quantization": {
    "format": "mlx-affine",
    "tensor_type_counts": {
      "BF16": 5,
      "U8": 2
    },
    "quantized_tensor_count": 3,
    "contains_quantized_tensors": true
  },
  "runtime_status": {
    "ready": false,
    "blockers": [
      "b1"
    ],
    "notes": [
      "converted",
      "tab\there \"quoted\""
    ]
  },
  "layer_count": 4,
  "hidden_size": 2048,
  "intermediate_size": 8192,
  "attention_head_count": 8,
  "attention_head_dim": 256,
  "kv_head_count": 4,
  "vocab_size": 262144,
  "tie_word_embeddings": true,
  "rope_theta": 1000000,
  "rope_theta_swa": 10000,
  "rope_scaling_type": "yarn",
  "rope_scaling_factor": 8.0,
  "rope_low_freq_factor": 1.0,
  "rope_high_freq_factor": 4.0,
  "rope_original_context_len": 8192,
  "rope_beta_fast": 32.0,
  "rope_beta_slow": 1.0,
  "no_rope_layer_interval": 4,
  "attn_temperature_floor": 8192,
  "attn_temperature_scale": 0.1,
  "intermediate_size_mlp": 16384,
  "query_pre_attn_scalar": 256,
  "attention_logit_softcap": 50,
  "attn_output_gate": true,
  "partial_rotary_factor": 0.25,
  "rms_norm_eps": 1e-6,
  "attention_value_from_key_layers": [
    3
  ],
  "attention_v_norm_no_scale_layers": [
    1,
    3
  ],
  "global_head_dim": 512,
  "global_kv_head_count": 1,
  "sliding_window_size": 512,
  "layer_types": [
    "sliding_attention",
    "sliding_attention",
    "sliding_attention",
    "full_attention"
  ],
  "kv_shared_source_layers": {
    "2": 0,
    "3": 1
  },
  "final_logit_softcapping": 30.0,
  "final_logits_scale": 0.5,
  "attention_scale_multiplier": 0.0625,
  "post_norm_eps": 0.00001,
  "hidden_states_scale": 45.254833,
  "moe_norm_topk_prob": true,
  "hidden_size_per_layer_input": 256,
  "vocab_size_per_layer_input": 262144,
  "linear_attention": {
    "full_attention_interval": 4,
    "num_value_heads": 32,
    "num_key_heads": 16,
    "key_head_dim": 128,
    "value_head_dim": 128,
    "conv_kernel_dim": 4
  },
  "mla_attention": {
    "q_lora_rank": 1536,
    "kv_lora_rank": 512,
    "qk_nope_head_dim": 128,
    "qk_rope_head_dim": 64,
    "value_head_dim": 128
  },
  "moe": {
    "expert_count": 128,
    "experts_per_token": 8,
    "expert_intermediate_size": 768,
    "layer_freq": 1,
    "first_dense_layers": 1,
    "shared_expert_count": 1,
    "sigmoid_routing": true,
    "routed_scaling_factor": 2.5,
    "n_group": 8,
    "topk_group": 4
  },
  "glm_router": {
    "first_dense_layer_count": 1,
    "routed_scaling_factor": 1.8,
    "n_group": 1,
    "topk_group": 1,
    "has_shared_experts": true
  },
  "deepseek_v4": {
    "attention": {
      "head_dim": 512,
      "qk_rope_head_dim": 64,
      "q_lora_rank": 1024,
      "o_lora_rank": 1024,
      "o_groups": 8,
      "index_topk": 512,
      "index_n_heads": 64,
      "index_head_dim": 128,
      "compress_rope_theta": 160000,
      "has_attn_sinks": true
    },
    "compress_ratios": [
      0,
      4,
      128,
      4
    ],
    "hc_mult": 4,
    "hc_sinkhorn_iters": 20,
    "hc_eps": 1e-6,
    "num_hash_layers": 3,
    "num_nextn_predict_layers": 1,
    "scoring_func": "sqrtsoftplus",
    "swiglu_limit": 10.0
  },
  "qwen4_exp": {
    "output_gate_type": "sigmoid",
    "ple_layer_ids": [
      1,
      3
    ],
    "ple_embed_dim": 256,
    "ple_conv_kernel_size": 4,
    "ngram_vocab_divisor": 2,
    "ngram_seed": 18446744073709551615,
    "ngram_size": 3,
    "ngram_vocab_size_base": 1000,
    "split_ngram_parts": 2,
    "heads_per_ngram": 4,
    "hc_count": 4,
    "hc_lowrank": 32,
    "indexer_budget": 2048,
    "indexer_head_dim": 128,
    "indexer_n_heads": 16,
    "indexer_kv_heads": 1,
    "indexer_compress_ratio": 4,
    "never_eval_ngram_at_load": false
  },
  "weight_sanitize": "hf_layer_norms_only",
  "think_start_token_id": 151667,
  "think_end_token_id": 151668,
  "diffusion": {
    "canvas_size": 256,
    "max_denoise_steps": 48,
    "self_conditioning": true,
    "entropy_bound": 0.1,
    "entropy_threshold": 0.02,
    "convergence_steps": 2,
    "temperature_start": 0.8,
    "temperature_end": 0.4,
    "convergence_check_interval": 1,
    "acceptance_rate_threshold": 0.075,
    "sampler": "entropy_bound",
    "confidence_threshold": 0.9
  },
  "dropped_tensors": {
    "count": 3,
    "media_role_hits": 2,
    "names_sample": [
      "vision_tower.x"
    ]
  },
  "kv_cache_quantization": {
    "layer_bits": [
      4,
      8,
      16,
      6
    ],
    "layer_group_sizes": [
      64,
      32,
      0,
      128
    ],
    "basis": "sensitivity"
  },
  "tensors": [
    {
      "name": "model.embed_tokens.weight",
      "role": "token_embedding",
      "dtype": "bf16",
      "shape": [
        262144,
        2048
      ],
      "file": "model.safetensors",
      "offset_bytes": 0,
      "length_bytes": 1073741824
    },
    {
      "name": "model.layers.0.self_attn.q_proj.weight",
      "role": "attention_q",
      "layer_index": 0,
      "dtype": "u32",
      "source_tensor_type": "Q4_K",
      "source_quantized": true,
      "quantization": {
        "mode": "affine",
        "group_size": 64,
        "bits": 4
      },
      "quantized_source": {
        "format": "gguf_q4_k",
        "file": "sub dir/model.gguf",
        "offset_bytes": 0,
        "length_bytes": 18446744073709551615
      },
      "shape": [
        2048,
        256
      ],
      "file": "model-00001-of-00002.safetensors",
      "offset_bytes": 1073741824,
      "length_bytes": 2097152
    }
  ]
})";

// The ten required keys, on one line so that error columns are easy to read.
std::string minimal(const std::string& extra = "", const std::string& tensors = "[]") {
  // The adjacent literals join at compile time, so each `+` has a std::string on one side. `extra`
  // lands directly before "tensors" and must be empty or end with ", ", or the document stops
  // being valid JSON. With no arguments the text is 241 characters long and "tensors" starts at
  // column 228. The expected columns further down depend on both numbers, so rewording this text,
  // even by a space, shifts them.
  return R"({"schema_version": "zo.native_model.v1", "model_family": "qwen3", )"
         R"("tensor_format": "safetensors", "layer_count": 2, "hidden_size": 64, )"
         R"("attention_head_count": 4, "attention_head_dim": 16, "kv_head_count": 2, )"
         R"("vocab_size": 100, )" +
         extra + R"("tensors": )" + tensors + "}";
}

// Reads text that is expected to be valid. A failure is recorded with the input and the reader's
// message, and a default manifest is returned so that the caller can carry on; the test is already
// marked as failed by then, even if later comparisons happen to match.
NativeModelManifest read_manifest_ok(const std::string& text) {
  auto m = read_native_model_manifest(text);
  EXPECT_TRUE(m.ok()) << text << "\n" << (m.ok() ? "" : m.error().to_string());
  return m.ok() ? *m : NativeModelManifest{};
}

// Returns an empty string when writing fails. Two failed writes would compare equal, so the
// expectation here is what makes such a test fail.
std::string write_ok(const NativeModelManifest& m) {
  auto text = write_native_model_manifest(m);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// The written text of one top-level key of a manifest read from `text`, compact, or "absent".
std::string written_member(const std::string& text, const std::string& key) {
  // Goes through the value form rather than the pretty text, so one member can be picked out and
  // printed without indentation. If the read fails, the default manifest is written instead and
  // the failure comes from read_manifest_ok.
  auto value = native_model_manifest_to_value(read_manifest_ok(text));
  if (!value.ok()) return "write failed";
  // A null pointer means the writer left the key out. That differs from a member holding JSON
  // null, which would come back as the text "null". The pointer refers into `value`, which has to
  // outlive it.
  const base::json::Value* member = value->find(key);
  return member ? base::json::write(*member) : "absent";
}

// The strongest guard on the format: every key has to survive reading and come back in the same
// place with the same spelling. A new field belongs in the fixture too, at its declared position
// and spelled as the writer prints it, for example 8.0 for a float that is whole, and 1e-6 but
// 0.00001 for small ones.
TEST(ManifestJson, FullDocumentRoundTripsByteForByte) {
  const NativeModelManifest m = read_manifest_ok(kFullDocument);
  EXPECT_EQ(write_ok(m), kFullDocument);
  // When the text comparison above fails, this one helps to tell a lost or changed value from a
  // mere change of layout.
  EXPECT_EQ(read_manifest_ok(write_ok(m)), m);

  // Spot checks of what was read.
  EXPECT_EQ(m.tensor_format, NativeTensorFormat::Gguf);
  // The `f` suffix matters: the double 1e-6 is a different number from the nearest 32-bit float,
  // and comparing with it would fail.
  EXPECT_EQ(m.rms_norm_eps, 1e-6f);
  // 2^64 - 1 has no exact double; it would round to 2^64. Getting it back unchanged shows that
  // large integers do not pass through floating point on the way.
  EXPECT_EQ(m.qwen4_exp.ngram_seed, std::numeric_limits<std::uint64_t>::max());
  // JSON keys are strings, so "3" in the text has to become the integer 3 before this lookup can
  // find it.
  EXPECT_EQ(m.kv_shared_source_layers.at(3), 1u);
  EXPECT_EQ(m.diffusion.sampler, NativeDiffusionSampler::EntropyBound);
  EXPECT_EQ(m.weight_sanitize, WeightSanitize::HfLayerNormsOnly);
  // Stops the test here if the count is wrong, because the lines below index into the vector.
  ASSERT_EQ(m.tensors.size(), 2u);
  EXPECT_EQ(m.tensors[1].role, NativeTensorRole::AttentionQ);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas of the initializer would otherwise split the macro's arguments.
  EXPECT_EQ(m.tensors[1].quantization, (NativeTensorQuantization{"affine", 64, 4}));
  EXPECT_EQ(m.tensors[1].quantized_source->file, "sub dir/model.gguf");
  EXPECT_EQ(m.runtime_status.notes[1], "tab\there \"quoted\"");
}

TEST(ManifestJson, MemberOrderOfTheInputDoesNotMatter) {
  // The same ten members as minimal(), in exactly the reverse order, so the required "tensors"
  // comes first and the schema version last.
  const std::string shuffled = R"({"tensors": [], "vocab_size": 100, "kv_head_count": 2, "attention_head_dim": 16,)"
                               R"( "attention_head_count": 4, "hidden_size": 64, "layer_count": 2,)"
                               R"( "tensor_format": "safetensors", "model_family": "qwen3",)"
                               R"( "schema_version": "zo.native_model.v1"})";
  // Comparing written text also shows that the output order comes from the record and not from the
  // order in which members were read.
  EXPECT_EQ(write_ok(read_manifest_ok(shuffled)), write_ok(read_manifest_ok(minimal())));
}

TEST(ManifestJson, MinimalDocumentDefaultsAndWriteBack) {
  const NativeModelManifest m = read_manifest_ok(minimal());
  // Only nine of the ten required values need thought here, and eight are assigned: tensor_format
  // is left alone because "safetensors" is also its default, and the tensor list is empty by
  // default. Changing a default in the record therefore breaks this comparison.
  NativeModelManifest expected;
  expected.schema_version = "zo.native_model.v1";
  expected.model_family = "qwen3";
  expected.layer_count = 2;
  expected.hidden_size = 64;
  expected.attention_head_count = 4;
  expected.attention_head_dim = 16;
  expected.kv_head_count = 2;
  expected.vocab_size = 100;
  EXPECT_EQ(m, expected);  // every other field at its default
  // Seventeen members come out of the ten that went in. The seven added ones are plain numbers and
  // booleans, which are written even at 0 or false; unset optionals, empty lists and empty blocks
  // leave no trace.
  EXPECT_EQ(write_ok(m), R"({
  "schema_version": "zo.native_model.v1",
  "model_family": "qwen3",
  "tensor_format": "safetensors",
  "layer_count": 2,
  "hidden_size": 64,
  "intermediate_size": 0,
  "attention_head_count": 4,
  "attention_head_dim": 16,
  "kv_head_count": 2,
  "vocab_size": 100,
  "tie_word_embeddings": false,
  "no_rope_layer_interval": 0,
  "intermediate_size_mlp": 0,
  "attn_output_gate": false,
  "moe_norm_topk_prob": false,
  "hidden_size_per_layer_input": 0,
  "tensors": []
})");
}

// Position alone decides which field a value belongs to, so inserting or reordering a field in the
// record shifts everything after it. Such a change has to be made in these lists and in the three
// expected counts as well.
TEST(ManifestJson, PositionalArrayForm) {
  // The 59 fields in order: optional ones null, the others at their defaults.
  std::vector<std::string> v = {R"("zo.native_model.v1")",
                                R"("qwen3")",
                                R"("safetensors")",
                                "null",
                                "[]",
                                "2",
                                "64",
                                "0",
                                "4",
                                "16",
                                "2",
                                "100",
                                "false"};
  // Continues with the fourteenth field, rope_theta. An absent optional is `null`, but a block
  // takes `[]`, an array that ends before its first field and so leaves all of them at their
  // defaults; `null` would be a type error there. The map is the exception among the empty
  // containers and is written `{}`. The final `[]` is the required tensor list.
  const char* rest[] = {"null",  "null", "null", "null", "null", "null",  "null", "null", "null", "0",
                        "null",  "null", "0",    "null", "null", "false", "null", "null", "[]",   "[]",
                        "null",  "null", "null", "[]",   "{}",   "null",  "null", "null", "null", "null",
                        "false", "0",    "null", "[]",   "[]",   "[]",    "[]",   "[]",   "[]",   "\"none\"",
                        "null",  "null", "[]",   "[]",   "null", "[]"};
  for (const char* r : rest) v.push_back(r);
  // 13 values from the first list and 46 from the second. A miscounted list stops here rather than
  // surfacing as a confusing type error at some later field.
  ASSERT_EQ(v.size(), 59u);
  std::string fixed = "[";
  // The separator goes before every element except the first, which gives ", " between elements.
  // The shortened form below searches for exactly this spacing.
  for (std::size_t i = 0; i < v.size(); ++i) fixed += (i ? ", " : "") + v[i];
  fixed += "]";
  // Both forms must give the same manifest, so every filler value above has to equal the default
  // that an omitted member would get.
  EXPECT_EQ(read_manifest_ok(fixed), read_manifest_ok(minimal()));

  // 58 elements: the required "tensors" is missing.
  const std::string short_form = fixed.substr(0, fixed.rfind(", []")) + "]";
  // The last ", []" in the text is the tensor list, so cutting there leaves 58 elements. Running
  // out of elements is only an error when a field still to come is required: the blocks given as
  // `[]` above are accepted.
  auto e = read_native_model_manifest(short_form);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "invalid length 58, expected struct NativeModelManifest with 59 elements");
  // Drops the closing bracket and appends a sixtieth element. Surplus elements are rejected,
  // unlike unknown members of an object, which are skipped.
  auto extra = read_native_model_manifest(fixed.substr(0, fixed.size() - 1) + ", 1]");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().message, "trailing characters");
}

// Inputs added to the minimal document, and the compact text of the key written back.
TEST(ManifestJson, WriteBackRules) {
  // `extra` must end with ", " to fit minimal(). `written` is compact JSON without spaces, or
  // "absent" when the key must not appear.
  struct Case {
    std::string extra;
    std::string key;
    std::string written;
  };
  // Some blocks are dropped even though a member was given: moe with only layer_freq or
  // sigmoid_routing, and qwen4_exp with only never_eval_ngram_at_load false. With expert_count or
  // hc_count set, the same booleans are written. A zero still counts as a value in an optional
  // member, so canvas_size 0 keeps the diffusion block. Map keys given twice keep the last value,
  // and integer keys sort by number: 5 comes before 10, where text order would reverse them.
  const Case cases[] = {
      {R"("rope_theta": 1000000, )", "rope_theta", "1000000"},
      {R"("rope_theta": null, )", "rope_theta", "absent"},
      {R"("rms_norm_eps": 0.000001, )", "rms_norm_eps", "1e-6"},
      {R"("rope_scaling_factor": 2, )", "rope_scaling_factor", "2.0"},
      {R"("source_quantization": null, )", "source_quantization", "absent"},
      {R"("source_quantization": {"format": "q4"}, )", "source_quantization",
       R"({"format":"q4","tensor_type_counts":{},"quantized_tensor_count":0,"contains_quantized_tensors":false})"},
      {R"("source_quantization": {"format": "q4", "tensor_type_counts": {"U8": 2, "BF16": 5}}, )",
       "source_quantization",
       R"({"format":"q4","tensor_type_counts":{"BF16":5,"U8":2},"quantized_tensor_count":0,"contains_quantized_tensors":false})"},
      {R"("source_quantization": {"format": "q4", "tensor_type_counts": {"U8": 2, "U8": 7}}, )", "source_quantization",
       R"({"format":"q4","tensor_type_counts":{"U8":7},"quantized_tensor_count":0,"contains_quantized_tensors":false})"},
      {R"("runtime_status": {}, )", "runtime_status", "absent"},
      {R"("runtime_status": {"ready": true}, )", "runtime_status", "absent"},
      {R"("runtime_status": {"ready": false}, )", "runtime_status", R"({"ready":false})"},
      {R"("runtime_status": [false], )", "runtime_status", R"({"ready":false})"},
      {R"("runtime_status": [], )", "runtime_status", "absent"},
      {R"("runtime_status": {"notes": ["converted"]}, )", "runtime_status", R"({"ready":true,"notes":["converted"]})"},
      {R"("runtime_status": {"blockers": ["x"]}, )", "runtime_status", R"({"ready":true,"blockers":["x"]})"},
      {R"("kv_shared_source_layers": {"21": 19, "20": 18}, )", "kv_shared_source_layers", R"({"20":18,"21":19})"},
      {R"("kv_shared_source_layers": {"5": 1, "5": 2, "10": 3}, )", "kv_shared_source_layers", R"({"5":2,"10":3})"},
      {R"("layer_types": [], )", "layer_types", "absent"},
      {R"("moe": {"layer_freq": 2}, )", "moe", "absent"},
      {R"("moe": {"sigmoid_routing": true}, )", "moe", "absent"},
      {R"("moe": {"expert_count": 8}, )", "moe", R"({"expert_count":8,"sigmoid_routing":false})"},
      {R"("moe": {"expert_count": 8, "routed_scaling_factor": 2}, )", "moe",
       R"({"expert_count":8,"sigmoid_routing":false,"routed_scaling_factor":2.0})"},
      {R"("glm_router": {"has_shared_experts": true}, )", "glm_router", R"({"has_shared_experts":true})"},
      {R"("glm_router": {"has_shared_experts": false}, )", "glm_router", "absent"},
      {R"("linear_attention": {"key_head_dim": null}, )", "linear_attention", "absent"},
      {R"("linear_attention": {"conv_kernel_dim": 4, "future": [1, 2]}, )", "linear_attention",
       R"({"conv_kernel_dim":4})"},
      {R"("mla_attention": [null, 512], )", "mla_attention", R"({"kv_lora_rank":512})"},
      {R"("weight_sanitize": "none", )", "weight_sanitize", "absent"},
      {R"("weight_sanitize": {"hf_to_mlx": null}, )", "weight_sanitize", R"("hf_to_mlx")"},
      {R"("deepseek_v4": {"attention": {"has_attn_sinks": true}}, )", "deepseek_v4",
       R"({"attention":{"has_attn_sinks":true}})"},
      {R"("deepseek_v4": {"compress_ratios": [0, 4]}, )", "deepseek_v4", R"({"compress_ratios":[0,4]})"},
      {R"("deepseek_v4": {"compress_ratios": []}, )", "deepseek_v4", "absent"},
      {R"("deepseek_v4": {"attention": {"future": 1}, "hc_eps": 1e-6}, )", "deepseek_v4", R"({"hc_eps":1e-6})"},
      {R"("qwen4_exp": {"ngram_seed": 18446744073709551615}, )", "qwen4_exp", R"({"ngram_seed":18446744073709551615})"},
      {R"("qwen4_exp": {"never_eval_ngram_at_load": false}, )", "qwen4_exp", "absent"},
      {R"("qwen4_exp": {"never_eval_ngram_at_load": false, "hc_count": 4}, )", "qwen4_exp",
       R"({"hc_count":4,"never_eval_ngram_at_load":false})"},
      {R"("qwen4_exp": {"never_eval_ngram_at_load": true, "hc_count": 4}, )", "qwen4_exp", R"({"hc_count":4})"},
      {R"("qwen4_exp": {"ple_layer_ids": []}, )", "qwen4_exp", "absent"},
      {R"("diffusion": {}, )", "diffusion", "absent"},
      {R"("diffusion": {"sampler": null}, )", "diffusion", "absent"},
      {R"("diffusion": {"canvas_size": 0}, )", "diffusion", R"({"canvas_size":0})"},
      {R"("diffusion": {"temperature_end": 0.5, "canvas": 3}, )", "diffusion", R"({"temperature_end":0.5})"},
      {R"("diffusion": {"sampler": {"confidence_threshold": null}}, )", "diffusion",
       R"({"sampler":"confidence_threshold"})"},
      {R"("dropped_tensors": {"count": 3}, )", "dropped_tensors", R"({"count":3,"media_role_hits":0})"},
      {R"("dropped_tensors": {"count": 0, "media_role_hits": 0, "names_sample": ["x"]}, )", "dropped_tensors",
       R"({"count":0,"media_role_hits":0,"names_sample":["x"]})"},
      {R"("dropped_tensors": {}, )", "dropped_tensors", "absent"},
      {R"("kv_cache_quantization": null, )", "kv_cache_quantization", "absent"},
      {R"("kv_cache_quantization": [[16, 16], [0, 0], "b"], )", "kv_cache_quantization",
       R"({"layer_bits":[16,16],"layer_group_sizes":[0,0],"basis":"b"})"},
      {R"("Hidden_Size": 5, "unknown": 1, "unknown": 2, )", "Hidden_Size", "absent"},
  };
  for (const Case& c : cases) {
    // The streamed input identifies the failing row, and the loop goes on to the remaining ones.
    EXPECT_EQ(written_member(minimal(c.extra), c.key), c.written) << c.extra;
  }
}

// JSON has no spelling for NaN or infinity, so such a value is lost in the round trip. It comes
// back as an unset optional, not as a number and not as a read error.
TEST(ManifestJson, NonFiniteFloatsAreWrittenAsNullAndReadBackAbsent) {
  NativeModelManifest m = read_manifest_ok(minimal());
  m.rms_norm_eps = std::numeric_limits<float>::quiet_NaN();
  // An infinite value still counts as held, so the block is written with a null inside. Reading
  // that null leaves the block with nothing set, which is why the first and second rewrite differ.
  m.deepseek_v4.hc_eps = std::numeric_limits<float>::infinity();
  const std::string text = write_ok(m);
  EXPECT_NE(text.find("\"rms_norm_eps\": null"), std::string::npos);
  EXPECT_NE(text.find("\"hc_eps\": null"), std::string::npos);
  const NativeModelManifest back = read_manifest_ok(text);
  EXPECT_FALSE(back.rms_norm_eps.has_value());
  EXPECT_TRUE(back.deepseek_v4.is_disabled());  // the block disappears on the next rewrite
  EXPECT_EQ(write_ok(back).find("deepseek_v4"), std::string::npos);
}

// The inputs cover a decimal spelling of 1e-6, a bare integer for a float field, and 0.1, which
// has no exact binary form. The reverse is not allowed: a u32 field refuses 1000000.0 even though
// its value is whole.
TEST(ManifestJson, FloatsReadToTheNearest32BitValue) {
  const NativeModelManifest m = read_manifest_ok(
      minimal(R"("rms_norm_eps": 0.000001, "rope_scaling_factor": 2, "partial_rotary_factor": 0.1, )"));
  EXPECT_EQ(m.rms_norm_eps, 1e-6f);
  EXPECT_EQ(m.rope_scaling_factor, 2.0f);
  EXPECT_EQ(m.partial_rotary_factor, 0.1f);
}

// Inputs added to the minimal document, the reader's message and the column of the error
// counted from the first character of the input (1-based).
TEST(ManifestJson, ReaderMessages) {
  // `message` leaves out both path and position. `column` counts from the start of `extra`, so a
  // row stays valid when the text before it changes length.
  struct Case {
    std::string extra;
    std::string message;
    std::size_t column;
  };
  // The column shows where the reader stood when it gave up. A wrong scalar is reported at its
  // last character: in `"rope_theta": 1000000.0` the number fills columns 15 to 23, hence 23. A
  // missing field is reported at the closing brace or bracket, a duplicate at the closing quote of
  // the repeated key, and surplus array elements at the first one too many. Keys already in
  // minimal() fail as duplicates before their value is looked at, so model_family 5 gives no type
  // error.
  const Case cases[] = {
      {R"("rope_theta": 1000000.0, )", "invalid type: floating point `1000000.0`, expected u32", 23},
      {R"("rope_theta": 1e6, )", "invalid type: floating point `1000000.0`, expected u32", 17},
      {R"("intermediate_size": -1, )", "invalid value: integer `-1`, expected u32", 23},
      {R"("intermediate_size": 4294967296, )", "invalid value: integer `4294967296`, expected u32", 31},
      {R"("vocab_size": 7, )", "duplicate field `vocab_size`", 12},
      {R"("source_quantization": {}, )", "missing field `format`", 25},
      {R"("source_quantization": [], )", "invalid length 0, expected struct NativeSourceQuantization with 4 elements",
       25},
      {R"("runtime_status": null, )", "invalid type: null, expected struct NativeRuntimeStatus", 22},
      {R"("runtime_status": {"ready": false, "notes": null}, )", "invalid type: null, expected a sequence", 48},
      {R"("tie_word_embeddings": null, )", "invalid type: null, expected a boolean", 27},
      {R"("model_family": 5, )", "duplicate field `model_family`", 14},
      {R"("layer_types": ["a", 1], )", "invalid type: integer `1`, expected a string", 22},
      {R"("linear_attention": null, )", "invalid type: null, expected struct NativeLinearAttentionConfig", 24},
      {R"("linear_attention": {"key_head_dim": 128.0}, )", "invalid type: floating point `128.0`, expected u32", 42},
      {R"("mla_attention": "x", )", "invalid type: string \"x\", expected struct NativeMlaAttentionConfig", 20},
      {R"("moe": 1, )", "invalid type: integer `1`, expected struct NativeMoeConfig", 8},
      {R"("glm_router": [null, null, null, null, false, 1], )", "trailing characters", 47},
      {R"("deepseek_v4": {"attention": null}, )", "invalid type: null, expected struct NativeDeepseekV4AttentionConfig",
       33},
      {R"("deepseek_v4": {"attention": {"compress_rope_theta": 160000.0}}, )",
       "invalid type: floating point `160000.0`, expected u32", 61},
      {R"("qwen4_exp": {"ple_layer_ids": null}, )", "invalid type: null, expected a sequence", 35},
      {R"("qwen4_exp": true, )", "invalid type: boolean `true`, expected struct NativeQwen4ExpConfig", 17},
      {R"("weight_sanitize": "hf", )",
       "unknown variant `hf`, expected one of `none`, `hf_to_mlx`, `hf_norm_only`, "
       "`hf_layer_norms_only`",
       23},
      {R"("weight_sanitize": null, )", "expected value", 20},
      {R"("weight_sanitize": 3, )", "expected value", 20},
      {R"("tensor_format": "SafeTensors", )", "duplicate field `tensor_format`", 15},
      {R"("diffusion": {"sampler": "Entropy_bound"}, )",
       "unknown variant `Entropy_bound`, expected `entropy_bound` or `confidence_threshold`", 40},
      {R"("diffusion": {"canvas_size": -1}, )", "invalid value: integer `-1`, expected u32", 31},
      {R"("diffusion": null, )", "invalid type: null, expected struct NativeDiffusionConfig", 17},
      {R"("dropped_tensors": {"count": null}, )", "invalid type: null, expected u64", 33},
      {R"("kv_cache_quantization": {"layer_bits": [], "layer_group_sizes": []}, )", "missing field `basis`", 68},
      {R"("kv_cache_quantization": [[], []], )",
       "invalid length 2, expected struct KvCacheQuantizationManifest with 3 elements", 33},
      {R"("kv_shared_source_layers": {"x": 1}, )", "invalid type: string \"x\", expected u32", 31},
      {R"("kv_shared_source_layers": {"4294967296": 1}, )", "invalid type: string \"4294967296\", expected u32", 40},
      {R"("attention_value_from_key_layers": null, )", "invalid type: null, expected a sequence", 39},
  };
  // The search includes the quotes, so it matches the key itself. The result is 227, and the first
  // character of `extra` is at column 228, or start + 1; the first row is therefore expected at
  // 227 + 23 = 250.
  const std::size_t start = minimal().find("\"tensors\"");  // characters before the input
  for (const Case& c : cases) {
    auto m = read_native_model_manifest(minimal(c.extra));
    // Leaves the whole test, not just this row, when an input is wrongly accepted, because there
    // is no error to inspect below.
    ASSERT_FALSE(m.ok()) << c.extra;
    EXPECT_EQ(m.error().message, c.message) << c.extra;
    EXPECT_EQ(m.error().line, 1u) << c.extra;
    EXPECT_EQ(m.error().column, start + c.column) << c.extra;
  }
}

TEST(ManifestJson, DocumentLevelMessages) {
  // These texts stand alone, and `message` is the full to_string() form with the position at the
  // end. No path comes first, since the fault lies with the document as a whole.
  struct Case {
    std::string text;
    std::string message;
  };
  // Empty input reports column 0, as no character was read. A byte order mark is not skipped and
  // fails as the first character. When several required fields are missing, the first in
  // declaration order is named, even if a later one is present. For the trailing text, minimal()
  // takes 241 columns and a space the next, so the stray brace is at 243.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"manifest\"",
       "invalid type: string \"manifest\", expected struct NativeModelManifest at line 1 column "
       "10"},
      {"{}", "missing field `schema_version` at line 1 column 2"},
      {"{\"tensors\": []}", "missing field `schema_version` at line 1 column 15"},
      {minimal() + " {}", "trailing characters at line 1 column 243"},
      {"{\n  \"schema_version\": \"zo.native_model.v1\",\n}", "trailing comma at line 3 column 1"},
  };
  for (const Case& c : cases) {
    auto m = read_native_model_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().to_string(), c.message) << c.text;
  }
  // A member that differs only in letter case is unknown, and the real key is then missing.
  std::string renamed = minimal();
  // 13 is the length of the key with its quotes. Including them keeps the match to this one key,
  // and the replacement has the same length.
  renamed.replace(renamed.find("\"hidden_size\""), 13, "\"Hidden_Size\"");
  auto m = read_native_model_manifest(renamed);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "missing field `hidden_size`");
  // Whitespace after the document is accepted, in contrast to the second value rejected in the
  // table above.
  EXPECT_TRUE(read_native_model_manifest(minimal() + " \n\t\r\n").ok());
}

// The one tensor is otherwise complete, so the spelling of its dtype is the only fault. Variant
// names are matched by exact case: `f16` is accepted and `F16` is not.
TEST(ManifestJson, ErrorTextNamesThePathOfTheValue) {
  const std::string text = minimal("", R"([{"name": "w", "role": "lm_head", "dtype": "F16", "shape": [1], )"
                                       R"("file": "f", "offset_bytes": 0, "length_bytes": 2}])");
  auto m = read_native_model_manifest(text);
  ASSERT_FALSE(m.ok());
  // List positions in the path count from 0. The path is kept apart from `message`, and
  // to_string() joins path, message and position. Column 286 is the closing quote of "F16".
  EXPECT_EQ(m.error().path, "tensors[0].dtype");
  EXPECT_EQ(m.error().to_string(),
            "tensors[0].dtype: unknown variant `F16`, expected one of `f16`, `bf16`, `f32`, `i8`, "
            "`i64`, `u8`, `u32`, `q4_km`, `q5_km`, `q6_km`, `q8_zero` at line 1 column 286");
  // Members of nested blocks are joined with a dot, without an index.
  auto nested = read_native_model_manifest(minimal(R"("moe": {"n_group": 1.5}, )"));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().path, "moe.n_group");
}

TEST(ManifestJson, DeepNestingIsRefused) {
  // The 200 nested arrays sit under a key the reader does not know. Skipping such a value still
  // counts its depth, so ignored content cannot drive the recursion arbitrarily deep. The brackets
  // are balanced, which leaves depth as the only reason to refuse the text.
  const std::string deep = minimal(R"("unknown": )" + std::string(200, '[') + std::string(200, ']') + ", ");
  auto m = read_native_model_manifest(deep);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace zo::core
