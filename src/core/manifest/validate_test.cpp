/*
 * Builds model manifests in memory, runs validate_message on them against a temporary directory,
 * and compares the text it returns, "ok" or one exact refusal, with an expected string. Tables of
 * mutations start each case from a fresh base_manifest(), while the longer tests keep changing one
 * manifest and its directory step by step, so their statements depend on order. Since a call
 * yields one message, the expected strings pin which rule speaks first as well as its wording. The
 * expected numbers follow from the base geometry: 2 layers, hidden size 64, 4 heads of width 16, 2
 * KV heads, vocabulary 100 and intermediate size 128.
 */
#include "core/manifest/validate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "base/check.h"
#include "core/manifest/validate_test_util.h"

namespace zo::core {
namespace {

using namespace validate_testing;  // NOLINT(google-build-using-namespace): test fixtures

// GoogleTest builds a new fixture for each test, so files written by one test do not reach
// another. Within a test the directory is shared, and a file written by one step is still there
// for the next.
class ValidateTest : public ::testing::Test {
 protected:
  // The name has to match the file that the base tensors refer to, and the size bounds their byte
  // ranges.
  void SetUp() override { dir_.sparse("model.safetensors", kFileSize); }
  TempDir dir_;
};

// Guards against rules that are too strict: each manifest here uses optional features at the edge
// of what is allowed and must still pass.
TEST_F(ValidateTest, BaseManifestAndItsValidVariantsPass) {
  EXPECT_EQ(validate_message(dir_.path(), base_manifest()), "ok");

  // The output head may be absent just because the embeddings are tied. The "lm_head" case further
  // down erases the same tensor without the flag and is refused.
  NativeModelManifest tied = base_manifest();
  erase(tied, "head");
  tied.tie_word_embeddings = true;
  EXPECT_EQ(validate_message(dir_.path(), tied), "ok");

  // Packed quantised projections, a value-from-key layer, a fused gate/up, q/k norms.
  NativeModelManifest rich = base_manifest();
  // Layer 0 becomes packed while layer 1 keeps plain matrices, so quantised and unquantised layers
  // may be mixed. A packed matrix stores its columns in 32-bit words: 64 columns at 4 bits give 64
  // * 4 / 32 = 8.
  quantize(named(rich, "l0.q"));
  quantize(named(rich, "l0.gate"));
  quantize(named(rich, "l0.up"));
  quantize(named(rich, "l0.down"));
  // Dropping attention_v and listing the layer belong together. Without the list entry the layer
  // lacks a required role, and a listed layer that still has attention_v is refused too.
  erase(rich, "l1.v");
  rich.attention_value_from_key_layers = {1};
  // The fused tensor replaces both matrices, so the separate gate must go and the rows double: 2 *
  // 128 = 256. The length is 256 rows * 64 columns * 2 bytes = 32768.
  erase(rich, "l1.gate");
  named(rich, "l1.up").role = R::FfnGateUpPacked;
  named(rich, "l1.up").shape = {256, 64};
  named(rich, "l1.up").length_bytes = 256 * 64 * 2;
  // The norms run over a single head, hence length 16, the head width, and not the hidden size.
  rich.tensors.push_back(tensor("l1.q_norm", R::AttentionQNorm, 1, {16}));
  rich.tensors.push_back(tensor("l1.k_norm", R::AttentionKNorm, 1, {16}));
  rich.tensors.push_back(tensor("extra", R::Other, std::nullopt, {}));
  // The rotary width is the factor times the head width: 0.25 * 16 = 4, which is even and
  // positive. The "rotary odd" case uses 0.1, where 1.6 is cut to 1 and refused.
  rich.partial_rotary_factor = 0.25f;
  // The smallest positive float must still count as greater than zero, so the rule may not use a
  // tolerance.
  rich.rms_norm_eps = std::numeric_limits<float>::denorm_min();
  // Layer 0 has 16 bits, meaning full precision, so its group size of 0 is not looked at. Layer 1
  // has 4 bits and needs one of the listed sizes, here 64.
  rich.kv_cache_quantization = KvCacheQuantizationManifest{{16, 4}, {0, 64}, "per_layer"};
  rich.layer_types = {"sliding_attention", "full_attention"};
  rich.rope_theta = 10000;
  // Offset plus length equals the file length exactly. The end of a range is exclusive, so this
  // must pass, and a check written with >= would refuse it.
  named(rich, "embed").offset_bytes = kFileSize - named(rich, "embed").length_bytes;  // ending at the file's end
  EXPECT_EQ(validate_message(dir_.path(), rich), "ok");
}

// One table row for each refusal. Where a rule sits behind others, the mutation also sets the
// fields that those others need, so that the intended message is the one reached.
TEST_F(ValidateTest, EachRuleReportsItsMessage) {
  // Messages about files print the full path, so their expected text has to be put together at run
  // time from the temporary directory.
  const std::string root = dir_.path().string();
  // A 100-byte file keeps the numbers in the range messages small, and the directory stands in for
  // a path that exists but is not a regular file.
  dir_.sparse("small.bin", 100);
  fs::create_directory(dir_.path() / "sub");
  // The returned lambda outlives this call, so it holds its own copy of the path. Taking a
  // std::string keeps an embedded NUL, which a plain C string would cut off. Two paths used with
  // it are telling: sub/../model.safetensors is refused although it would resolve inside the root,
  // while a component that merely begins with two dots before a NUL gets past that check and fails
  // at file lookup.
  const auto set_file = [](const char* name, std::string file) {
    return [name, file](NativeModelManifest& m) { named(m, name).file = file; };
  };
  // Each row holds a label, a change to the manifest and the exact expected text. The label is
  // printed when a row fails.
  const std::vector<Mutation> cases = {
      // Document.
      {"schema", [](auto& m) { m.schema_version = "zo.native_model.v2"; },
       "schema_version must be zo.native_model.v1, got zo.native_model.v2"},
      {"blank family", [](auto& m) { m.model_family = "   "; }, "model_family must not be empty"},
      // No-break and ideographic spaces are white space too.
      {"unicode blank family", [](auto& m) { m.model_family = "\u00a0\u3000\n"; }, "model_family must not be empty"},
      {"deraz ariz pack rule", [](auto& m) { m.model_family = "qwen4_exp"; },
       "Qwen 3.8 ZOQ requires MXFP4/MXFP8 decoder projections; standalone affine packs are retired"},
      {"blocker", [](auto& m) { m.runtime_status.blockers = {"needs \"x\""}; },
       R"(native model manifest is not runtime ready: ready=true blockers=["needs \"x\""])"},
      {"not ready", [](auto& m) { m.runtime_status.ready = false; },
       "native model manifest is not runtime ready: ready=false blockers=[]"},
      {"geometry", [](auto& m) { m.kv_head_count = 0; },
       "layer_count, hidden_size, attention_head_count, attention_head_dim, kv_head_count, and "
       "vocab_size must be greater than zero"},
      {"no tensors", [](auto& m) { m.tensors.clear(); }, "tensors must not be empty"},
      // KV cache quantisation and layer lists.
      {"kv bits length",
       [](auto& m) {
         // Just the bit list is short here. The group list has its two entries, so the message can
         // name one list without doubt.
         m.kv_cache_quantization = {{4}, {32, 32}, ""};
       },
       "kv_cache_quantization.layer_bits length 1 must equal layer_count 2"},
      {"kv groups length",
       [](auto& m) {
         m.kv_cache_quantization = {{4, 4}, {32}, ""};
       },
       "kv_cache_quantization.layer_group_sizes length 1 must equal layer_count 2"},
      {"kv bits",
       [](auto& m) {
         // The first entry is valid, which shows that the scan goes on past it and that the index
         // in the message is zero-based.
         m.kv_cache_quantization = {{4, 5}, {32, 32}, ""};
       },
       "kv_cache_quantization.layer_bits[1] must be one of 4, 6, 8, 16 (16 = full precision), "
       "got 5"},
      {"kv group",
       [](auto& m) {
         // 16 is a legal bit width but not a legal group size. The same kind of value would pass
         // unread if the layer had 16 bits.
         m.kv_cache_quantization = {{4, 4}, {16, 32}, ""};
       },
       "kv_cache_quantization.layer_group_sizes[0] must be one of 32, 64, 128 when bits < 16, "
       "got 16"},
      {"value-from-key index", [](auto& m) { m.attention_value_from_key_layers = {2}; },
       "attention_value_from_key_layers contains out-of-range layer index 2 (layer_count=2)"},
      {"v-norm index",
       [](auto& m) {
         // A valid index comes first, so the message must name the entry at fault, 7, and not the
         // head of the list.
         m.attention_v_norm_no_scale_layers = {0, 7};
       },
       "attention_v_norm_no_scale_layers contains out-of-range layer index 7 (layer_count=2)"},
      // Interleaved attention metadata.
      {"rope_theta_swa", [](auto& m) { m.rope_theta_swa = 0; }, "rope_theta_swa must be > 0, got 0"},
      {"global_head_dim", [](auto& m) { m.global_head_dim = 0; }, "global_head_dim must be > 0"},
      {"global kv heads",
       [](auto& m) {
         // The head width is set so that the rule demanding it is satisfied first. Then 4 heads
         // over 3 KV heads leave a remainder of 1.
         m.global_head_dim = 32;
         m.global_kv_head_count = 3;
       },
       "attention_head_count 4 must be divisible by global_kv_head_count 3"},
      {"global kv without dim", [](auto& m) { m.global_kv_head_count = 2; },
       "global_kv_head_count requires global_head_dim"},
      {"sliding window", [](auto& m) { m.sliding_window_size = 0; }, "sliding_window_size must be > 0"},
      {"layer_types length", [](auto& m) { m.layer_types = {"full_attention"}; },
       "layer_types must contain one entry per layer, got 1 for layer_count 2"},
      {"layer_types entry",
       [](auto& m) {
         m.layer_types = {"full_attention", "mamba"};
       },
       "layer_types[1] must be sliding_attention or full_attention, got \"mamba\""},
      {"kv shared range",
       [](auto& m) {
         // Layer 1 exists but source 2 does not, as the valid indices are 0 and 1. The range is
         // judged before the order of the two layers.
         m.kv_shared_source_layers = {{1, 2}};
       },
       "kv_shared_source_layers contains out-of-range mapping 1 -> 2 (layer_count=2)"},
      {"kv shared self",
       [](auto& m) {
         // Both indices are in range, so this gets to the ordering rule. A source must come
         // strictly before its user, which rules out self-reference and cycles.
         m.kv_shared_source_layers = {{1, 1}};
       },
       "kv_shared_source_layers layer 1 must reference an earlier source layer, got 1"},
      {"kv shared types",
       [](auto& m) {
         // The mapping 1 -> 0 is valid by itself. Just the differing attention types make it fail,
         // and without layer_types the same mapping goes on to the structural checks, as in "kv
         // shared with k".
         m.layer_types = {"full_attention", "sliding_attention"};
         m.kv_shared_source_layers = {{1, 0}};
       },
       "kv_shared_source_layers layer 1 type \"sliding_attention\" cannot reuse source 0 type "
       "\"full_attention\""},
      // Scalars.
      {"rope_theta", [](auto& m) { m.rope_theta = 0; }, "rope_theta must be > 0, got 0"},
      {"softcap", [](auto& m) { m.attention_logit_softcap = 0; }, "attention_logit_softcap must be > 0, got 0"},
      {"rotary range", [](auto& m) { m.partial_rotary_factor = 1.5f; },
       "partial_rotary_factor must be in (0.0, 1.0], got 1.5"},
      {"rotary NaN", [](auto& m) { m.partial_rotary_factor = std::nanf(""); },
       "partial_rotary_factor must be in (0.0, 1.0], got NaN"},
      {"rotary odd", [](auto& m) { m.partial_rotary_factor = 0.1f; },
       "partial_rotary_factor 0.1 yields rotary_dim 1 which must be even and > 0"},
      {"eps", [](auto& m) { m.rms_norm_eps = -0.0f; }, "rms_norm_eps must be finite and > 0, got -0"},
      {"post eps", [](auto& m) { m.post_norm_eps = INFINITY; }, "post_norm_eps must be finite and > 0, got inf"},
      {"final scale", [](auto& m) { m.final_logits_scale = -2.5f; },
       "final_logits_scale must be finite and > 0, got -2.5"},
      // Feature blocks.
      {"linear interval", [](auto& m) { m.linear_attention.num_value_heads = 32; },
       "linear_attention.full_attention_interval is required when its feature is enabled"},
      {"linear zero interval", [](auto& m) { m.linear_attention.full_attention_interval = 0; },
       "linear_attention.full_attention_interval must be > 0"},
      {"linear heads",
       [](auto& m) {
         // With this family the interval may stay unset, which the base family does not allow. The
         // head rule is then reached, and 6 value heads over 4 key heads leave 2.
         m.model_family = "qwen3_next";
         m.linear_attention = {std::nullopt, 6, 4, 16, 16, 4};
       },
       "linear_attention.num_value_heads 6 must be divisible by linear_attention.num_key_heads 4"},
      {"mla missing", [](auto& m) { m.mla_attention.q_lora_rank = 8; },
       "mla_attention.kv_lora_rank is required when its feature is enabled"},
      {"mla dims",
       [](auto& m) {
         // The sum, 8000000000, does not fit in 32 bits. The message prints the two operands
         // apart, so it stays right whatever width the sum is computed in.
         m.mla_attention = {8, 8, 4000000000u, 4000000000u, 8};
       },
       "mla_attention qk_nope_head_dim + qk_rope_head_dim must equal attention_head_dim 16, got "
       "4000000000 + 4000000000"},
      {"moe top-k",
       [](auto& m) {
         // All three fields are set to non-zero values, which leaves the comparison 8 <= 4 as the
         // one thing to fail.
         m.moe.expert_count = 4;
         m.moe.experts_per_token = 8;
         m.moe.expert_intermediate_size = 32;
       },
       "moe.experts_per_token 8 must be <= moe.expert_count 4"},
      {"moe zero", [](auto& m) { m.moe.expert_count = 0; }, "moe.expert_count must be > 0"},
      {"glm first dense", [](auto& m) { m.glm_router.n_group = 2; },
       "glm_router.first_dense_layer_count must be configured"},
      {"glm shared only", [](auto& m) { m.glm_router.has_shared_experts = true; },
       "glm_router.first_dense_layer_count must be configured"},
      {"glm dense count", [](auto& m) { m.glm_router.first_dense_layer_count = 3; },
       "glm_router.first_dense_layer_count must be <= layer_count 2, got 3"},
      {"glm scaling",
       [](auto& m) {
         // The dense layer count is a precondition of the whole block, as the two cases with
         // first_dense_layer_count missing show. It must be set, and be at most 2, before the
         // scaling factor is judged.
         m.glm_router.first_dense_layer_count = 1;
         m.glm_router.routed_scaling_factor = 0.0f;
       },
       "glm_router.routed_scaling_factor must be finite and > 0, got 0"},
      {"glm groups",
       [](auto& m) {
         // The groups are 2 and the chosen groups 3, so more would be picked than exist. The
         // scaling factor 2.5 is valid and does not get in the way.
         m.glm_router = {1, 2.5f, 2, 3, false};
       },
       "glm_router.topk_group 3 must be <= glm_router.n_group 2"},
      {"glm experts",
       [](auto& m) {
         // This rule spans two blocks, so both must be valid alone: 1 chosen group of 4, and 2
         // experts per token of 6. Then 6 experts over 4 groups leave 2.
         m.glm_router = {1, 2.5f, 4, 1, false};
         m.moe.expert_count = 6;
         m.moe.experts_per_token = 2;
         m.moe.expert_intermediate_size = 32;
       },
       "moe.expert_count must divide evenly across glm_router.n_group 4"},
      // Tensor entries.
      {"blank name", [](auto& m) { named(m, "l0.q").name = " \t"; }, "tensor name must not be empty"},
      {"unicode blank name", [](auto& m) { named(m, "l0.q").name = "\u2003\u0085"; }, "tensor name must not be empty"},
      {"duplicate", [](auto& m) { named(m, "l0.k").name = "l0.q"; }, "duplicate tensor name l0.q"},
      {"zero dim",
       [](auto& m) {
         named(m, "l0.q").shape = {64, 0};
       },
       "tensor l0.q must have only positive dimensions"},
      {"empty shape", [](auto& m) { named(m, "l0.q").shape = {}; }, "tensor l0.q must have only positive dimensions"},
      {"zero length", [](auto& m) { named(m, "l0.q").length_bytes = 0; },
       "tensor l0.q must have positive length_bytes"},
      {"absolute", set_file("l0.q", "/etc/passwd"), "tensor l0.q file path must be relative"},
      {"escape", set_file("l0.q", "sub/../model.safetensors"), "tensor l0.q file path must not escape root_dir"},
      {"missing file", set_file("l0.q", "./absent.bin"),
       "tensor l0.q references missing file " + root +
           "/./absent.bin: No such file or "
           "directory (os error 2)"},
      {"nul in path", set_file("l0.q", std::string("..\0x", 4)),
       "tensor l0.q references missing file " + root + "/" + std::string("..\0x", 4) +
           ": Invalid argument (os error 22)"},
      {"directory", set_file("l0.q", "sub"), "tensor l0.q path " + root + "/sub is not a file"},
      {"overflow",
       [](auto& m) {
         // UINT64_MAX + 1 wraps to 0, an end that would lie within any file. The overflow
         // therefore has to be caught before the end is compared with the file length.
         named(m, "l0.q").offset_bytes = UINT64_MAX;
         named(m, "l0.q").length_bytes = 1;
       },
       "tensor l0.q byte range overflowed"},
      {"beyond end",
       [](auto& m) {
         // The length of 100 fits the file by itself, and the offset of 1 moves the end to 101.
         // Checking the length without the offset would miss this.
         named(m, "l0.q").file = "small.bin";
         named(m, "l0.q").offset_bytes = 1;
         named(m, "l0.q").length_bytes = 100;
       },
       "tensor l0.q byte range [1, 101) exceeds file length 100"},
      {"source without flag",
       [](auto& m) {
         // The source range [0, 10) is valid in small.bin, so the missing source_quantized flag is
         // the reason for the refusal.
         named(m, "l0.q").quantized_source = {"gguf", "small.bin", 0, 10};
       },
       "tensor l0.q declares quantized_source but source_quantized is false"},
      {"source length",
       [](auto& m) {
         quantize(named(m, "l0.q"));
         named(m, "l0.q").quantized_source = {"gguf", "small.bin", 0, 0};
       },
       "tensor l0.q quantized_source must have positive length_bytes"},
      {"source range",
       [](auto& m) {
         // The tensor's own range is untouched. The source has a separate range check against its
         // own file: 90 + 20 = 110, past 100.
         quantize(named(m, "l0.q"));
         named(m, "l0.q").quantized_source = {"gguf", "small.bin", 90, 20};
       },
       "tensor l0.q quantized_source byte range [90, 110) exceeds file length 100"},
      {"source escape",
       [](auto& m) {
         // The path rules for a tensor's file apply to its source as well. The file need not
         // exist, because the path is refused before it is looked up.
         quantize(named(m, "l0.q"));
         named(m, "l0.q").quantized_source = {"gguf", "../x", 0, 1};
       },
       "tensor l0.q quantized_source file path must not escape root_dir"},
      {"gguf in safetensors", [](auto& m) { named(m, "l0.q").dtype = NativeTensorDataType::Q4Km; },
       "tensor l0.q uses GGUF block dtype Q4Km but tensor_format is Safetensors, expected gguf"},
      {"gguf unquantised",
       [](auto& m) {
         // The format must be switched first, or the GGUF element type would be refused for not
         // matching the container, as in the case above.
         m.tensor_format = NativeTensorFormat::Gguf;
         named(m, "l0.q").dtype = NativeTensorDataType::Q8Zero;
       },
       "tensor l0.q uses GGUF block dtype Q8Zero but source_quantized is false"},
      {"u32 plain", [](auto& m) { named(m, "l0.q").dtype = NativeTensorDataType::U32; },
       "tensor l0.q uses dtype u32 but source_quantized is false"},
      {"quantised float", [](auto& m) { named(m, "l0.q").source_quantized = true; },
       "tensor l0.q is source_quantized but dtype is Bf16, expected u32 or a supported GGUF "
       "block dtype"},
      {"descriptor unquantised",
       [](auto& m) {
         named(m, "l0.q").quantization = NativeTensorQuantization{"affine", 64, 4};
       },
       "tensor l0.q declares quantization but source_quantized is false"},
      {"group zero",
       [](auto& m) {
         // quantize() has to come first because it fills the optional descriptor, and writing
         // through an empty optional is undefined behaviour.
         quantize(named(m, "l0.q"));
         named(m, "l0.q").quantization->group_size = 0;
       },
       "tensor l0.q quantization group_size must be > 0"},
      {"mxfp4 group",
       [](auto& m) {
         // The width of 4 bits is right and the group size is not. MXFP4 takes exactly 32, though
         // 64 is a group size found in affine descriptors.
         quantize(named(m, "l0.q"), 4, "mxfp4");
         named(m, "l0.q").quantization->group_size = 64;
       },
       "tensor l0.q MXFP4 quantization requires group_size 32 and bits 4"},
      // Any non-zero affine group size passes here; the weight loader refuses what it cannot hold.
      {"affine group above int32",
       [](auto& m) {
         quantize(named(m, "l0.q"));
         named(m, "l0.q").quantization->group_size = 4294967295u;
       },
       "ok"},
      {"affine group 2^31",
       [](auto& m) {
         // 2^31 is the first value that no longer fits a signed 32-bit integer, so a narrowing
         // conversion in the check would turn it negative.
         quantize(named(m, "l0.q"), 8);
         named(m, "l0.q").quantization->group_size = 2147483648u;
       },
       "ok"},
      {"mxfp8 huge group",
       [](auto& m) {
         // The same number passes for affine mode. Here the mode fixes the group size at 32, so
         // the refusal comes from the mode and not from the size of the number.
         quantize(named(m, "l0.q"), 8, "mxfp8");
         named(m, "l0.q").quantization->group_size = 4294967295u;
       },
       "tensor l0.q MXFP8 quantization requires group_size 32 and bits 8"},
      {"2-bit gate", [](auto& m) { quantize(named(m, "l0.q"), 2); },
       "tensor l0.q quantization bits 2 requires experimental gate (set "
       "ZO_ENGINE_2BIT_EXPERIMENTAL=1)"},
      {"3-bit gate", [](auto& m) { quantize(named(m, "l0.q"), 3); },
       "tensor l0.q quantization bits 3 requires experimental gate (set "
       "ZO_ENGINE_3BIT_EXPERIMENTAL=1)"},
      {"7 bits", [](auto& m) { quantize(named(m, "l0.q"), 7); },
       "tensor l0.q quantization bits must be one of [4, 5, 6, 8], got 7"},
      {"nvfp4", [](auto& m) { quantize(named(m, "l0.q"), 4, "nvfp4"); },
       "tensor l0.q quantization mode nvfp4 is unsupported"},
      // Role placement.
      {"no layer index", [](auto& m) { named(m, "l0.q").layer_index.reset(); }, "tensor l0.q requires layer_index"},
      {"layer index range", [](auto& m) { named(m, "l0.q").layer_index = 2; },
       "tensor l0.q layer_index 2 exceeds layer_count 2"},
      {"global with layer", [](auto& m) { named(m, "norm").layer_index = 0; },
       "tensor norm must not declare layer_index"},
      // Global roles and layer structure.
      {"lm_head", [](auto& m) { erase(m, "head"); }, "manifest is missing required global tensor role lm_head"},
      {"embedding", [](auto& m) { named(m, "embed").role = R::Other; },
       "manifest is missing required global tensor role token_embedding"},
      {"missing layer",
       [](auto& m) { std::erase_if(m.tensors, [](const NativeTensorSpec& t) { return t.layer_index == 1u; }); },
       "missing tensors for layer 1"},
      {"attention_norm", [](auto& m) { erase(m, "l1.attn_norm"); },
       "layer 1 is missing required tensor role attention_norm"},
      {"ffn_norm", [](auto& m) { erase(m, "l0.ffn_norm"); },
       "layer 0 is missing required tensor role ffn_norm or attention_post_norm"},
      {"dense ffn", [](auto& m) { erase(m, "l0.gate"); },
       "layer 0 must provide dense FFN tensors or MoE expert tensors"},
      {"attention_o", [](auto& m) { erase(m, "l0.o"); }, "layer 0 is missing required tensor role attention_o"},
      {"attention_v", [](auto& m) { erase(m, "l0.v"); },
       "layer 0 must provide attention_qkv_packed or attention_q/attention_k plus attention_v (or "
       "mark the layer in attention_value_from_key_layers)"},
      {"value-from-key with v", [](auto& m) { m.attention_value_from_key_layers = {0}; },
       "value-from-key layer 0 must provide split attention_q/attention_k without attention_v or "
       "attention_qkv_packed"},
      {"kv shared with k",
       [](auto& m) {
         // Layer 1 still carries its own attention_k and attention_v from the base manifest, which
         // contradicts borrowing them from layer 0.
         m.kv_shared_source_layers = {{1, 0}};
       },
       "KV-shared layer 1 must provide attention_q/attention_o only and reuse source K/V"},
      {"mla family",
       [](auto& m) {
         m.tensors.push_back(tensor("l0.qa", R::AttentionQa, 0, {8, 64}));
       },
       "layer 0 provides MLA attention tensors but model_family is \"qwen3\""},
      {"linear unconfigured",
       [](auto& m) {
         m.tensors.push_back(tensor("l0.conv", R::LinearAttentionConv1d, 0, {8, 4}));
       },
       "layer 0 provides linear attention tensors but manifest.linear_attention is not "
       "configured"},
      {"moe unconfigured",
       [](auto& m) {
         m.tensors.push_back(tensor("l0.router", R::FfnGateInp, 0, {4, 64}));
       },
       "layer 0 provides MoE tensors but manifest.moe is not configured"},
      // Shapes.
      {"head grouping", [](auto& m) { m.attention_head_count = 3; },
       "attention_head_count 3 must be divisible by kv_head_count 2"},
      {"embedding shape",
       [](auto& m) {
         // The expected shape is vocabulary by hidden size, and the row count is one short.
         named(m, "embed").shape = {99, 64};
       },
       "tensor token_embedding must have shape [100, 64], got [99, 64]"},
      {"norm shape",
       [](auto& m) {
         // The number of elements is the same, 64, yet the shape is refused: rank counts, and a
         // trailing 1 is not dropped.
         named(m, "norm").shape = {64, 1};
       },
       "tensor final_norm must have shape [64], got [64, 1]"},
      {"q rows",
       [](auto& m) {
         // 60 rows over a head width of 16 leave 12, so no whole number of heads can be worked
         // out.
         named(m, "l0.q").shape = {60, 64};
       },
       "layer 0 attention_q rows 60 (effective 60) must be divisible by head_dim 16"},
      {"q heads",
       [](auto& m) {
         // 32 rows divide evenly into 2 heads of 16, so the shape is sound by itself but disagrees
         // with the 4 heads that the manifest declares.
         named(m, "l1.q").shape = {32, 64};
       },
       "layer 1 split attention head counts must match manifest q_heads=4 kv_heads=2, resolved "
       "q_heads=2 kv_heads=2"},
      {"k columns",
       [](auto& m) {
         named(m, "l0.k").shape = {32, 63};
       },
       "layer 0 tensor attention_k must have shape [kv_rows, 64], got [32, 63]"},
      {"v rows",
       [](auto& m) {
         // 16 rows would be one whole head, so divisibility alone would let this through. The
         // comparison with attention_k, which has 2 * 16 = 32 rows, catches it.
         named(m, "l0.v").shape = {16, 64};
       },
       "layer 0 attention_k and attention_v must agree on row count, got 32 vs 16"},
      {"norm dims disagree",
       [](auto& m) {
         // Both norms are given, and the query norm sets the expected width of 16 for the key
         // norm.
         m.tensors.push_back(tensor("l0.qn", R::AttentionQNorm, 0, {16}));
         m.tensors.push_back(tensor("l0.kn", R::AttentionKNorm, 0, {8}));
       },
       "tensor attention_k_norm must have shape [16], got [8]"},
      {"o shape",
       [](auto& m) {
         // The column count must be heads times head width, 4 * 16 = 64.
         named(m, "l0.o").shape = {64, 32};
       },
       "tensor attention_o must have shape [64, 64], got [64, 32]"},
      {"down rows",
       [](auto& m) {
         named(m, "l0.down").shape = {32, 128};
       },
       "layer 0 tensor ffn_down must have shape [64, intermediate_dim], got [32, 128]"},
      {"down cols",
       [](auto& m) {
         // The intermediate size is not a manifest field in these cases: the 128 in the message
         // comes from the rows of the gate and up matrices.
         named(m, "l0.down").shape = {64, 100};
       },
       "layer 0 tensor ffn_down must have intermediate_dim 128 columns, got [64, 100]"},
      {"gate/up rows",
       [](auto& m) {
         named(m, "l0.up").shape = {96, 64};
       },
       "layer 0 tensors ffn_gate and ffn_up must agree on intermediate rows, got [128, 64] and "
       "[96, 64]"},
      {"packed gate cols",
       [](auto& m) {
         // Setting the shape after quantize() puts back the unpacked 64 columns. The packed form
         // needs 64 * 4 / 32 = 8.
         quantize(named(m, "l0.gate"));
         named(m, "l0.gate").shape = {128, 64};
       },
       "layer 0 tensor ffn_gate must have packed quantized shape [rows, 8], got [128, 64]"},
      {"packed rank",
       [](auto& m) {
         // The first two dimensions are the right packed ones, so the extra trailing dimension is
         // what fails.
         quantize(named(m, "embed"));
         named(m, "embed").shape = {100, 8, 1};
       },
       "tensor token_embedding must be a rank-2 quantized matrix"},
      {"per-layer vocab",
       [](auto& m) {
         m.hidden_size_per_layer_input = 4;
         m.vocab_size_per_layer_input = 0;
       },
       "vocab_size_per_layer_input must be > 0 when configured"},
      {"per-layer embedding", [](auto& m) { m.hidden_size_per_layer_input = 4; },
       "manifest is missing required global tensor role per_layer_embed"},
  };
  // The manifest is rebuilt inside the loop, so a mutation cannot leak into the next row.
  // EXPECT_EQ lets the remaining rows run after a failure.
  for (const Mutation& c : cases) {
    NativeModelManifest m = base_manifest();
    c.apply(m);
    EXPECT_EQ(validate_message(dir_.path(), m), c.expected) << c.what;
  }
}

// Validation reads only file metadata: an entry's length_bytes is checked against its file, not
// against its shape and element type, and a config.json of any kind is not validation's business
// (the loader reads it on its own and goes on without it when it is not JSON).
TEST_F(ValidateTest, LengthAgainstShapeAndConfigJsonAreNotChecked) {
  const std::vector<Mutation> cases = {
      {"bf16 called f32", [](auto& m) { named(m, "l0.q").dtype = NativeTensorDataType::F32; }, "ok"},
      {"one byte short", [](auto& m) { named(m, "embed").length_bytes -= 1; }, "ok"},
  };
  for (const Mutation& c : cases) {
    NativeModelManifest m = base_manifest();
    c.apply(m);
    EXPECT_EQ(validate_message(dir_.path(), m), c.expected) << c.what;
  }
  // An array, a null and a cut-off object cover valid JSON of the wrong type as well as text that
  // does not parse. Each write replaces the one before.
  for (const char* text : {"[]", "null", "{\"model_type\":"}) {
    dir_.write("config.json", text);
    EXPECT_EQ(validate_message(dir_.path(), base_manifest()), "ok") << text;
  }
}

TEST_F(ValidateTest, ExperimentalBitWidthsNeedExactlyOne) {
  // Two tensors need two different gates, so opening one gate moves the refusal from l0.q to l1.q
  // and shows that the gates are independent.
  NativeModelManifest m = base_manifest();
  quantize(named(m, "l0.q"), 2);
  quantize(named(m, "l1.q"), 3);
  const std::string refused2 =
      "tensor l0.q quantization bits 2 requires experimental gate (set "
      "ZO_ENGINE_2BIT_EXPERIMENTAL=1)";
  {
    // The gate opens for the text "1". Other words that read as true leave it closed, so the
    // refusal is the same as with no gate.
    ScopedEnv two("ZO_ENGINE_2BIT_EXPERIMENTAL", "true");
    EXPECT_EQ(validate_message(dir_.path(), m), refused2);
  }
  // Read on every validation: a change between two calls is seen by the second.
  ScopedEnv two("ZO_ENGINE_2BIT_EXPERIMENTAL", "1");
  EXPECT_EQ(validate_message(dir_.path(), m),
            "tensor l1.q quantization bits 3 requires experimental gate (set "
            "ZO_ENGINE_3BIT_EXPERIMENTAL=1)");
  ScopedEnv three("ZO_ENGINE_3BIT_EXPERIMENTAL", "1");
  EXPECT_EQ(validate_message(dir_.path(), m), "ok");
}

TEST_F(ValidateTest, FollowsLinksOfAHubSnapshot) {
  // Hub cache layout: snapshots/<rev>/ holds relative links into blobs/, outside the model dir.
  TempDir hub;
  fs::create_directories(hub.path() / "blobs");
  fs::create_directories(hub.path() / "snapshots" / "abc123" / "shards");
  hub.sparse("blobs/0f1e2d", kFileSize);
  const fs::path snapshot = hub.path() / "snapshots" / "abc123";
  // A relative link is resolved from the directory that holds it. Three steps up from shards lead
  // through abc123 and snapshots to the hub root, where blobs lies. The target is outside the
  // model directory, yet it passes: the escape rule judges the path written in the manifest, not
  // where a link leads.
  fs::create_symlink("../../../blobs/0f1e2d", snapshot / "shards" / "model.safetensors");
  NativeModelManifest m = base_manifest();
  // The snapshot has its weights under shards, so each tensor has to be pointed there.
  for (NativeTensorSpec& t : m.tensors) t.file = "shards/model.safetensors";
  EXPECT_EQ(validate_message(snapshot, m), "ok");

  // The byte range is checked against the linked file's length, and a dangling link is missing.
  named(m, "l0.q").offset_bytes = kFileSize;
  EXPECT_EQ(validate_message(snapshot, m), "tensor l0.q byte range [1048576, 1056768) exceeds file length 1048576");
  fs::remove(hub.path() / "blobs" / "0f1e2d");
  EXPECT_EQ(validate_message(snapshot, base_manifest()).substr(0, 37), "tensor embed references missing file ");
}

// One manifest is changed in place from step to step, together with the side file, so each
// expectation rests on the steps before it.
TEST_F(ValidateTest, QwenThreeEightPackRule) {
  NativeModelManifest m = base_manifest();
  m.model_family = "qwen3_5";
  quantize(named(m, "l0.q"));
  // Without the side file the rule does not apply.
  EXPECT_EQ(validate_message(dir_.path(), m), "ok");

  // The source model named in this file switches the rule on for a family that passed a moment
  // ago. The first refusal names the 4-bit affine tensor itself.
  dir_.write("zoquant_manifest.json", R"({"source_model": {"model_id": "Qwen/Qwen3.8-27B"}})");
  EXPECT_EQ(validate_message(dir_.path(), m),
            "l0.q: Qwen 3.8 standalone affine packs are retired; use MLX ZOQ MXFP4/MXFP8 with "
            "MTP (protected affine8 companions remain valid)");
  // At 8 bits the tensor is acceptable as a companion, so the complaint moves from one tensor to
  // the pack as a whole, which has no MXFP projection yet.
  quantize(named(m, "l0.q"), 8);
  EXPECT_EQ(validate_message(dir_.path(), m),
            "Qwen 3.8 ZOQ requires MXFP4/MXFP8 decoder projections; standalone affine packs are "
            "retired");
  // One MXFP4 projection is enough for the pack, and l0.q may stay affine at 8 bits beside it.
  quantize(named(m, "l1.q"), 4, "mxfp4");
  EXPECT_EQ(validate_message(dir_.path(), m), "ok");

  // With another source model even the 4-bit affine tensor passes again. The file is read anew on
  // each validation, so nothing is remembered from the earlier identity.
  dir_.write("zoquant_manifest.json", R"({"source_model": {"model_id": "Other/Model"}})");
  quantize(named(m, "l0.q"));
  EXPECT_EQ(validate_message(dir_.path(), m), "ok");
  // Unlike config.json, this file must parse if it is present. Just the start of the message is
  // compared, since the rest depends on the parser. Searching backwards from position 0 can match
  // at the very beginning and nowhere else.
  dir_.write("zoquant_manifest.json", "{");
  EXPECT_EQ(validate_message(dir_.path(), m).rfind("invalid ZOQuant source identity: ", 0), 0u);
}

// Split gated-delta projections for layer 0 with one head of width 1 and kernel 4 (C = 3).
void add_linear_attention(NativeModelManifest& m) {
  m.model_family = "qwen3_next";
  // The interval stays unset, which this family allows. With one head of width 1, q, k and v
  // contribute 1 each, so the joint projection has 3 rows. The last number is the kernel size,
  // matched by the 1 * 4 in the convolution's shape.
  m.linear_attention = {std::nullopt, 1, 1, 1, 1, 4};
  const std::vector<std::tuple<const char*, R, Shape>> rows = {
      {"l0.qkv", R::LinearAttentionInProjQkv, {3, 64}}, {"l0.z", R::LinearAttentionInProjZ, {1, 64}},
      {"l0.a", R::LinearAttentionInProjA, {1, 64}},     {"l0.b", R::LinearAttentionInProjB, {1, 64}},
      {"l0.conv", R::LinearAttentionConv1d, {3, 1, 4}}, {"l0.dt", R::LinearAttentionDtBias, {1}},
      {"l0.alog", R::LinearAttentionALog, {1}},         {"l0.lnorm", R::LinearAttentionNorm, {1}},
      {"l0.out", R::LinearAttentionOutProj, {64, 1}}};
  for (const auto& [name, role, shape] : rows) m.tensors.push_back(tensor(name, role, 0, shape));
}

TEST_F(ValidateTest, LinearAttentionLayer) {
  NativeModelManifest m = base_manifest();
  add_linear_attention(m);
  EXPECT_EQ(validate_message(dir_.path(), m), "ok");
  // The first dimension must be the channel count, so 4 is refused before the kernel is looked at.
  named(m, "l0.conv").shape = {4, 3};
  EXPECT_EQ(validate_message(dir_.path(), m),
            "tensor linear_attention_conv1d must start with channel dimension 3, got [4, 3]");
  // The channel count is right now, but the other dimensions multiply to 2 * 3 = 6 and not to 4.
  named(m, "l0.conv").shape = {3, 2, 3};
  EXPECT_EQ(validate_message(dir_.path(), m),
            "tensor linear_attention_conv1d must encode kernel size 4, got [3, 2, 3]");
  // The convolution keeps its bad shape from the step before, yet the message is about the
  // projections: whether the set is complete is settled before shapes are compared.
  erase(m, "l0.b");
  EXPECT_EQ(validate_message(dir_.path(), m),
            "layer 0 must provide linear_attention split qkv/z/a/b or packed qkvz/ba projections");
}

// Hostile numbers: nothing may overflow or crash, every case ends in a message.
TEST_F(ValidateTest, HostileNumbersAreRefusedCleanly) {
  // Values at the limits of their types. The expected messages also show how far validation gets
  // before it stops.
  const std::vector<Mutation> cases = {
      {"huge layer count", [](auto& m) { m.layer_count = UINT32_MAX; }, "missing tensors for layer 2"},
      {"huge head dims",
       [](auto& m) {
         // The expected column count is the product of two 32-bit maxima, 4294967295 * 4294967295
         // = 18446744065119617025, which still fits in 64 bits. It must be computed in 64 bits, or
         // the message would show a wrapped number. Equal head counts keep the divisibility rule
         // satisfied.
         m.attention_head_count = UINT32_MAX;
         m.kv_head_count = UINT32_MAX;
         m.attention_head_dim = UINT32_MAX;
       },
       "tensor attention_o must have shape [64, 18446744065119617025], got [64, 64]"},
      {"packed column count",
       [](auto& m) {
         // The fused tensor has twice the intermediate size in rows, so UINT64_MAX - 1, an even
         // number, gives 9223372036854775807. Multiplying that by 4 bits for the packed ffn_down
         // no longer fits in 64 bits. The row count gets this far because lengths are not compared
         // with shapes.
         erase(m, "l0.gate");
         named(m, "l0.up").role = R::FfnGateUpPacked;
         named(m, "l0.up").shape = {UINT64_MAX - 1, 64};
         quantize(named(m, "l0.down"));
       },
       "tensor l0.down quantized column count overflowed for 9223372036854775807 columns at 4 "
       "bits"},
      {"conv shape product",
       [](auto& m) {
         // The channel dimension is the correct 3, so the check goes on to multiply the
         // dimensions, and UINT64_MAX * 2 overflows.
         add_linear_attention(m);
         named(m, "l0.conv").shape = {3, UINT64_MAX, 2};
       },
       "linear_attention_conv1d shape overflowed"},
      {"conv width",
       [](auto& m) {
         // The configuration is replaced after the helper has run, since the helper sets its own.
         // A single product of two 32-bit maxima still fits in 64 bits. The overflow comes when
         // the widths of q, k and v are added up, so the sum needs a check as well as the
         // products.
         add_linear_attention(m);
         m.linear_attention = {std::nullopt, UINT32_MAX, UINT32_MAX, UINT32_MAX, 1, 4};
       },
       "linear attention conv_dim overflowed"},
      {"mla widths",
       [](auto& m) {
         // The family must be one that may carry MLA tensors, and the two head parts must add up
         // to the head width: 8 + 8 = 16.
         m.model_family = "glm4_moe_lite";
         m.mla_attention = {8, 8, 8, 8, 8};
         m.attention_head_dim = 16;
         // The split projections make way for the MLA set that the loop adds to the same layer.
         erase(m, "l0.q");
         erase(m, "l0.k");
         erase(m, "l0.v");
         for (auto [name, role] : std::vector<std::pair<const char*, R>>{{"qa", R::AttentionQa},
                                                                         {"qan", R::AttentionQaNorm},
                                                                         {"qb", R::AttentionQb},
                                                                         {"kva", R::AttentionKvA},
                                                                         {"kvan", R::AttentionKvANorm},
                                                                         {"kvb", R::AttentionKvB}}) {
           // One shape is used for all six tensors. It suits attention_qa, rank 8 by hidden size
           // 64, but a norm must be a vector of 8, so attention_qa_norm is the first to be
           // refused.
           m.tensors.push_back(tensor(name, role, 0, {8, 64}));
         }
         // One KV head divides any head count, so the huge value passes the grouping rule and
         // validation goes on to the layer's tensors.
         m.attention_head_count = UINT32_MAX;
         m.kv_head_count = 1;
       },
       "tensor attention_qa_norm must have shape [8], got [8, 64]"},
  };
  // As in the large table, a fresh manifest for each row keeps the extreme values of one case out
  // of the next.
  for (const Mutation& c : cases) {
    NativeModelManifest m = base_manifest();
    c.apply(m);
    EXPECT_EQ(validate_message(dir_.path(), m), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zo::core
