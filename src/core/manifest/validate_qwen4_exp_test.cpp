// The Deraz Ariz (qwen4_exp) manifest contract: a valid two-layer manifest (one gated-delta layer
// with per-layer embeddings, one sparse-attention layer) and a table of single changes, each
// with the message it must produce; then the family's pack rule and layout gate through the
// whole validation.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/convert/qwen4_exp_layout.h"
#include "core/manifest/validate_internal.h"
#include "core/manifest/validate_test_util.h"

namespace zo::core {
namespace {

using namespace validate_testing;  // NOLINT(google-build-using-namespace): test fixtures

// H = 64, 4 query and 2 KV heads of 16 (Q = 64, KV = 32, gated Q = 128), hc_count 2 (W = 128),
// rank 8; gated-delta 4 value and 2 key heads of 16 (Kd = 32, Vd = 64, C = 128), kernel 4;
// 4 experts of width 32; per-layer embedding 32 wide over n-grams of 3 with 2 heads each
// (4 hash heads of 8), kernel 3; indexer 2 heads of 16 (rows 48); rotary 8.
NativeModelManifest qwen4_exp_manifest() {
  // The cases below each start from a fresh copy of this manifest and change little in it, so it
  // has to pass the contract as it stands. The expected messages quote its numbers: changing a
  // dimension here means going through every shape and message derived from it.
  NativeModelManifest m;
  m.schema_version = kNativeManifestSchemaVersion;
  m.model_family = "qwen4_exp";
  m.layer_count = 2;
  m.hidden_size = 64;
  m.attention_head_count = 4;
  m.attention_head_dim = 16;
  m.kv_head_count = 2;
  m.vocab_size = 100;
  // The contract insists on this flag because the query projection carries the gate as well: 4
  // heads * 16 = 64 rows become 128, the row count given to l1.q.
  m.attn_output_gate = true;
  // The rotary width is this factor times the head width: 0.5 * 16 = 8. It must be even, above
  // zero and no wider than the indexer head. Among the refused values, 0.1875 gives 3, which is
  // odd, and 0.001 gives 0.016, which becomes 0.
  m.partial_rotary_factor = 0.5f;
  // Both kinds of layer must occur, so two layers are the smallest manifest that can pass. The
  // tensor loop below relies on this order: layer 0 is linear, layer 1 is attention.
  m.layer_types = {"linear_attention", "full_attention"};
  m.linear_attention.num_value_heads = 4;
  m.linear_attention.num_key_heads = 2;
  m.linear_attention.key_head_dim = 16;
  m.linear_attention.value_head_dim = 16;
  m.linear_attention.conv_kernel_dim = 4;
  m.moe.expert_count = 4;
  m.moe.experts_per_token = 2;
  m.moe.expert_intermediate_size = 32;
  m.moe.shared_expert_count = 1;
  NativeQwen4ExpConfig& x = m.qwen4_exp;
  // These ids count from 1, unlike the layer numbers on the tensors. Entry 1 means layer 0, which
  // is where the ple tensors are attached below; entry 0 is out of range and entry 2 would name
  // the attention layer.
  x.ple_layer_ids = {1};
  x.ple_embed_dim = 32;
  x.ple_conv_kernel_size = 3;
  x.ngram_vocab_divisor = 1;
  x.ngram_seed = 7;
  x.ngram_size = 3;
  x.ngram_vocab_size_base = 16;
  x.split_ngram_parts = 1;
  // The hash heads number (ngram_size - 1) * heads_per_ngram = 2 * 2 = 4. The embedding width must
  // divide by that, and 32 / 4 = 8 is the row width of the n-gram table. With 3 heads the divisor
  // would be 6, which does not divide 32.
  x.heads_per_ngram = 2;
  // The hyper-connection tensors work on hc_count * hidden_size = 2 * 64 = 128 values. The "hc
  // width" case sets 1 << 30 here, and 64 * 2^30 = 68719476736 is the width its message reports.
  x.hc_count = 2;
  x.hc_lowrank = 8;
  // The budget must be a multiple of the compress ratio: 8 / 4 leaves no remainder, while the
  // ratio 3 used in the cases does.
  x.indexer_budget = 8;
  x.indexer_head_dim = 16;
  x.indexer_n_heads = 2;
  x.indexer_kv_heads = 1;
  x.indexer_compress_ratio = 4;
  // Takes its strings and shapes by value and moves them into the list. Tensors that belong to the
  // whole model pass nullopt as their layer; the others pass a layer number counted from 0.
  auto add = [&](std::string name, R role, std::optional<std::uint32_t> layer, Shape shape) {
    m.tensors.push_back(tensor(std::move(name), role, layer, std::move(shape)));
  };
  add("embed", R::TokenEmbedding, std::nullopt, {100, 64});
  add("head", R::LmHead, std::nullopt, {100, 64});
  add("mixer_norm", R::Qwen4ExpHcMixerNorm, std::nullopt, {128});
  add("mixer_down", R::Qwen4ExpHcMixerMixDown, std::nullopt, {8, 128});
  add("mixer_up", R::Qwen4ExpHcMixerMixUp, std::nullopt, {128, 8});
  for (std::uint32_t l = 0; l < 2; ++l) {
    const std::string p = "l" + std::to_string(l) + ".";
    // The down matrix maps the packed width 128 to rank 8 and the up matrix maps it back, so their
    // shapes are transposes of each other. The inject matrix has one row for each of the 2
    // hyper-connections.
    add(p + "attn_hc_down", R::Qwen4ExpAttnHcMixDown, l, {8, 128});
    add(p + "attn_hc_up", R::Qwen4ExpAttnHcMixUp, l, {128, 8});
    add(p + "mlp_hc_down", R::Qwen4ExpMlpHcMixDown, l, {8, 128});
    add(p + "mlp_hc_up", R::Qwen4ExpMlpHcMixUp, l, {128, 8});
    add(p + "attn_hc_norm", R::Qwen4ExpAttnHcNorm, l, {128});
    add(p + "mlp_hc_norm", R::Qwen4ExpMlpHcNorm, l, {128});
    add(p + "attn_hc_inject", R::Qwen4ExpAttnHcInject, l, {2, 128});
    add(p + "mlp_hc_inject", R::Qwen4ExpMlpHcInject, l, {2, 128});
    if (l == 0) {
      // One projection yields query, key and value together: 32 + 32 + 64 = 128 rows. The
      // convolution runs over the same 128 channels, while a, b, dt_bias and a_log have one entry
      // for each of the 4 value heads.
      add(p + "qkv", R::LinearAttentionInProjQkv, l, {128, 64});
      add(p + "z", R::LinearAttentionInProjZ, l, {64, 64});
      add(p + "a", R::LinearAttentionInProjA, l, {4, 64});
      add(p + "b", R::LinearAttentionInProjB, l, {4, 64});
      add(p + "conv", R::LinearAttentionConv1d, l, {128, 4, 1});
      add(p + "dt_bias", R::LinearAttentionDtBias, l, {4});
      add(p + "a_log", R::LinearAttentionALog, l, {4});
      add(p + "la_norm", R::LinearAttentionNorm, l, {16});
      add(p + "out", R::LinearAttentionOutProj, l, {64, 64});
    } else {
      // Only the query is doubled for the gate. Key and value have 2 * 16 = 32 rows, and the
      // output projection reads the ungated 64.
      add(p + "q", R::AttentionQ, l, {128, 64});
      add(p + "k", R::AttentionK, l, {32, 64});
      add(p + "v", R::AttentionV, l, {32, 64});
      add(p + "o", R::AttentionO, l, {64, 64});
      add(p + "q_norm", R::AttentionQNorm, l, {16});
      add(p + "k_norm", R::AttentionKNorm, l, {16});
      // Query and key of the indexer share one tensor: (2 query heads + 1 KV head) * 16 = 48 rows.
      add(p + "idx_qk", R::Qwen4ExpIndexerQkProj, l, {48, 64});
      add(p + "idx_q_norm", R::Qwen4ExpIndexerQNorm, l, {16});
      add(p + "idx_k_norm", R::Qwen4ExpIndexerKNorm, l, {16});
    }
    add(p + "router", R::FfnGateInp, l, {4, 64});
    // Gate and up are stacked in one tensor, so the middle axis is 2 * 32 = 64 for each of the 4
    // experts. That it equals the hidden size is a coincidence of these numbers.
    add(p + "gate_up_exps", R::FfnGateUpExpsPacked, l, {4, 64, 64});
    add(p + "down_exps", R::FfnDownExps, l, {4, 64, 32});
    add(p + "sh_inp", R::FfnSharedExpertGateInp, l, {1, 64});
    add(p + "sh_gate", R::FfnSharedExpertGate, l, {32, 64});
    add(p + "sh_up", R::FfnSharedExpertUp, l, {32, 64});
    add(p + "sh_down", R::FfnSharedExpertDown, l, {64, 32});
  }
  // These stand outside the loop because only layer 0 is listed in ple_layer_ids; the same roles
  // on layer 1 would be refused as stray. The key projection and the norms use the packed width
  // 128, the value projection the plain hidden size 64.
  add("l0.ple_key", R::Qwen4ExpPleKeyProj, 0, {128, 32});
  add("l0.ple_value", R::Qwen4ExpPleValueProj, 0, {64, 32});
  add("l0.ple_nq", R::Qwen4ExpPleNormQuery, 0, {128});
  add("l0.ple_nk", R::Qwen4ExpPleNormKey, 0, {128});
  add("l0.ple_nc", R::Qwen4ExpPleNormConv, 0, {128});
  add("l0.ple_conv", R::Qwen4ExpPleConv1d, 0, {128, 3, 1});
  // The multipliers have one entry per n-gram position, 3. The offsets and vocabulary sizes have
  // one per hash head, 4.
  add("l0.ple_mult", R::Qwen4ExpPleMultipliers, 0, {3});
  add("l0.ple_off", R::Qwen4ExpPleHeadOffsets, 0, {4});
  add("l0.ple_voc", R::Qwen4ExpPleHeadVocabSizes, 0, {4});
  // The name matters here, not only the role: the contract reads from it whether the table is
  // whole or a shard, and which shard it is.
  add("model.layers.0.ngram_embedding.weight", R::NgramEmbedding, 0, {64, 8});
  for (NativeTensorSpec& t : m.tensors) {
    // The contract accepts these three integer tables as i64 only, so their type is set after the
    // list is built. This happens before with_fitted_lengths, which is handed the finished shapes
    // and types.
    if (t.role == R::Qwen4ExpPleMultipliers || t.role == R::Qwen4ExpPleHeadOffsets ||
        t.role == R::Qwen4ExpPleHeadVocabSizes) {
      t.dtype = NativeTensorDataType::I64;
    }
  }
  return with_fitted_lengths(std::move(m));
}

// Calls the family validator alone, without the pack rule and the layout gate that WholeValidation
// goes through. Success becomes "ok", so valid and refused manifests are compared by the same
// string equality.
std::string contract(const NativeModelManifest& m) {
  auto r = validate_internal::qwen4_exp::validate(m);
  return r.ok() ? "ok" : r.error().message;
}

// Adds a further table to layer 0 without touching the one already there. The default shape
// matches the fixture's table, so a case that passes only a name differs only by that name and the
// extra tensor.
void add_ngram(NativeModelManifest& m, const std::string& name, Shape shape = {64, 8}) {
  m.tensors.push_back(tensor(name, R::NgramEmbedding, 0, std::move(shape)));
}
// Finds the table by its original name, so it can be used once per manifest: after the rename that
// name is gone. Callers rename the first table with this and add further ones with add_ngram.
void set_ngram_name(NativeModelManifest& m, const std::string& name) {
  named(m, "model.layers.0.ngram_embedding.weight").name = name;
}

TEST(Qwen4ExpContractTest, ValidManifestPasses) {
  EXPECT_EQ(contract(qwen4_exp_manifest()), "ok");
  // Split expert stacks instead of the packed one.
  NativeModelManifest split = qwen4_exp_manifest();
  // The packed 64 rows become a gate stack and an up stack of 32 rows each. Layer 0 keeps the
  // packed form, so the expert layout is chosen per layer and need not agree across the model.
  erase(split, "l1.gate_up_exps");
  split.tensors.push_back(tensor("l1.gate_exps", R::FfnGateExps, 1, {4, 32, 64}));
  split.tensors.push_back(tensor("l1.up_exps", R::FfnUpExps, 1, {4, 32, 64}));
  EXPECT_EQ(contract(split), "ok");
  // Checkpoint convolution axis order, tied head, qwen_sparse_attention spelling, absent gate.
  NativeModelManifest other = qwen4_exp_manifest();
  // With this setting the contract expects the last two convolution axes swapped, [128, 1, 4]
  // instead of [128, 4, 1]. Setting and shapes must change together; the "gdn conv" case changes
  // only the shape and is refused.
  other.weight_sanitize = WeightSanitize::HfToMlx;
  named(other, "l0.conv").shape = {128, 1, 4};
  named(other, "l0.ple_conv").shape = {128, 1, 3};
  // Tying the embeddings is what allows the head to be left out. The "untied head" case erases the
  // same tensor without this flag and gets the missing-role message.
  other.tie_word_embeddings = true;
  erase(other, "head");
  other.layer_types[1] = "qwen_sparse_attention";
  other.qwen4_exp.output_gate_type = "silu";
  EXPECT_EQ(contract(other), "ok");
  // Sharded n-gram tables in either style.
  NativeModelManifest dotted = qwen4_exp_manifest();
  set_ngram_name(dotted, "model.layers.0.ngram_embedding.shards.0.weight");
  add_ngram(dotted, "model.layers.0.ngram_embedding.shards.1.weight");
  EXPECT_EQ(contract(dotted), "ok");
  NativeModelManifest underscore = qwen4_exp_manifest();
  // The first table in the list becomes shard 1 and shard 0 is added after it with only 5 rows.
  // Shards may thus come in any list order and differ in row count, as long as the indices are
  // complete and the row width stays 8.
  set_ngram_name(underscore, "ngram.shard_1.weight");
  add_ngram(underscore, "ngram.shard_0.weight", {5, 8});
  EXPECT_EQ(contract(underscore), "ok");
}

TEST(Qwen4ExpContractTest, BadManifestsAreRefusedWithTheirMessage) {
  using M = NativeModelManifest&;
  // Each row holds a label, an edit and the full message. The validator returns a single message,
  // so where an edit breaks more than one rule the row also fixes which check comes first.
  // Reordering checks in the validator can therefore change the results here.
  const Mutation cases[] = {
      {"family", [](M m) { m.model_family = "qwen3_5"; },
       "qwen4_exp validator requires model_family qwen4_exp, got \"qwen3_5\""},
      {"gate type case", [](M m) { m.qwen4_exp.output_gate_type = "Sigmoid"; },
       "qwen4_exp output_gate_type must be None, Some(\"sigmoid\"), or Some(\"silu\"), got Some(\"Sigmoid\")"},
      {"ngram eval", [](M m) { m.qwen4_exp.never_eval_ngram_at_load = false; },
       "qwen4_exp never_eval_ngram_at_load must be true"},
      {"output gate", [](M m) { m.attn_output_gate = false; },
       "qwen4_exp requires attn_output_gate=true (Q includes gate)"},
      {"zero hidden", [](M m) { m.hidden_size = 0; }, "qwen4_exp hidden_size must be > 0"},
      {"huge hidden",
       [](M m) {
         // This is 2^31, one more than the largest i32. The 3 KV heads also break divisibility,
         // since 4 is not a multiple of 3, yet the size is what gets reported, so the range check
         // comes before the head check.
         m.hidden_size = 2147483648u;
         m.kv_head_count = 3;
       },
       "qwen4_exp hidden_size 2147483648 exceeds i32::MAX"},
      {"heads", [](M m) { m.kv_head_count = 3; },
       "qwen4_exp attention_head_count 4 must be divisible by kv_head_count 3"},
      {"q rows",
       [](M m) {
         // 65536 * 65536 = 2^32, which would wrap to 0 in 32-bit arithmetic. The message must show
         // 4294967296, so the product has to be formed in a wider type. One KV head keeps the
         // divisibility rule satisfied.
         m.attention_head_count = 65536;
         m.kv_head_count = 1;
         m.attention_head_dim = 65536;
       },
       "qwen4_exp q_rows 4294967296 invalid or exceeds i32"},
      {"gated q rows",
       [](M m) {
         // 16384 * 65536 = 2^30 still fits an i32, so the plain row count passes. Doubling it for
         // the gate gives 2^31, one too many, which reaches the second check and not the first.
         m.attention_head_count = 16384;
         m.kv_head_count = 1;
         m.attention_head_dim = 65536;
       },
       "qwen4_exp gated_q_rows 2147483648 invalid or exceeds i32"},
      {"hc missing", [](M m) { m.qwen4_exp.hc_count.reset(); }, "qwen4_exp hc_count is required"},
      {"hc one", [](M m) { m.qwen4_exp.hc_count = 1; }, "qwen4_exp hc_count must be > 1, got 1"},
      {"low rank zero", [](M m) { m.qwen4_exp.hc_lowrank = 0; }, "qwen4_exp hc_lowrank must be > 0"},
      {"hc width", [](M m) { m.qwen4_exp.hc_count = 1u << 30; }, "qwen4_exp hc packed width 68719476736 invalid"},
      {"indexer budget", [](M m) { m.qwen4_exp.indexer_budget.reset(); }, "qwen4_exp indexer_budget is required"},
      {"indexer kv", [](M m) { m.qwen4_exp.indexer_kv_heads = 2; }, "qwen4_exp indexer_kv_heads must be 1, got 2"},
      {"indexer divisible", [](M m) { m.qwen4_exp.indexer_compress_ratio = 3; },
       "qwen4_exp indexer_budget 8 must be divisible by indexer_compress_ratio 3"},
      {"rotary missing", [](M m) { m.partial_rotary_factor.reset(); }, "qwen4_exp partial_rotary_factor is required"},
      {"rotary range", [](M m) { m.partial_rotary_factor = 1.5f; },
       "qwen4_exp partial_rotary_factor must be in (0, 1], got 1.5"},
      {"rotary zero", [](M m) { m.partial_rotary_factor = 0.001f; }, "qwen4_exp rotary_dim 0 must be even and > 0"},
      {"rotary odd", [](M m) { m.partial_rotary_factor = 0.1875f; }, "qwen4_exp rotary_dim 3 must be even and > 0"},
      {"rotary indexer", [](M m) { m.qwen4_exp.indexer_head_dim = 4; },
       "qwen4_exp rotary_dim 8 must be <= indexer_head_dim 4"},
      {"linear missing", [](M m) { m.linear_attention.num_key_heads.reset(); },
       "qwen4_exp linear_attention.num_key_heads is required"},
      {"linear divisible", [](M m) { m.linear_attention.num_key_heads = 3; },
       "qwen4_exp linear num_value_heads 4 must be divisible by num_key_heads 3"},
      {"experts per token", [](M m) { m.moe.experts_per_token = 5; },
       "qwen4_exp moe.experts_per_token 5 must be <= expert_count 4"},
      {"shared expert absent", [](M m) { m.moe.shared_expert_count.reset(); },
       "qwen4_exp moe.shared_expert_count must be Some(1), got None"},
      {"shared expert two", [](M m) { m.moe.shared_expert_count = 2; },
       "qwen4_exp moe.shared_expert_count must be Some(1), got Some(2)"},
      {"ple dim", [](M m) { m.qwen4_exp.ple_embed_dim.reset(); }, "qwen4_exp ple_embed_dim is required"},
      {"seed", [](M m) { m.qwen4_exp.ngram_seed.reset(); }, "qwen4_exp ngram_seed is required"},
      {"ngram size", [](M m) { m.qwen4_exp.ngram_size = 1; }, "qwen4_exp ngram_size must be >= 2, got 1"},
      {"ple divisible", [](M m) { m.qwen4_exp.heads_per_ngram = 3; },
       "qwen4_exp ple_embed_dim 32 must be divisible by (ngram_size-1)*heads_per_ngram 6"},
      {"layer types length", [](M m) { m.layer_types.pop_back(); },
       "qwen4_exp layer_types must contain one entry per layer, got 1 for 2"},
      {"layer type", [](M m) { m.layer_types[1] = "sliding_attention"; },
       "qwen4_exp layer_types[1] must be linear_attention, full_attention, or qwen_sparse_attention, got "
       "\"sliding_attention\""},
      {"no attention", [](M m) { m.layer_types[1] = "linear_attention"; },
       "qwen4_exp requires at least one linear_attention and one full_attention layer"},
      {"ple empty", [](M m) { m.qwen4_exp.ple_layer_ids.clear(); }, "qwen4_exp ple_layer_ids must not be empty"},
      {"ple zero", [](M m) { m.qwen4_exp.ple_layer_ids = {0}; }, "qwen4_exp ple_layer_ids entry 0 out of range 1..=2"},
      {"ple duplicate",
       [](M m) {
         // Entry 1 is valid by itself, so the repetition is the only thing left to refuse.
         m.qwen4_exp.ple_layer_ids = {1, 1};
       },
       "qwen4_exp ple_layer_ids duplicate 1"},
      {"ple on attention", [](M m) { m.qwen4_exp.ple_layer_ids = {2}; },
       "qwen4_exp ple_layer_ids entry 2 must reference a linear_attention layer"},
      {"generic norm", [](M m) { m.tensors.push_back(tensor("fnorm", R::FinalNorm, std::nullopt, {64})); },
       "qwen4_exp must not provide generic role FinalNorm (fnorm)"},
      {"embedding shape",
       [](M m) {
         named(m, "embed").shape = {99, 64};
       },
       "tensor token_embedding must have shape [100, 64], got [99, 64]"},
      {"untied head", [](M m) { erase(m, "head"); }, "manifest is missing required global tensor role lm_head"},
      {"mixer down",
       [](M m) {
         // 64 is the plain hidden size; the mixer works on the packed width of 128.
         named(m, "mixer_down").shape = {8, 64};
       },
       "tensor hc_mixer_mix_down must have shape [8, 128], got [8, 64]"},
      {"missing inject", [](M m) { erase(m, "l1.attn_hc_inject"); },
       "layer 1 is missing required tensor role attn_hc_inject"},
      {"gdn conv",
       [](M m) {
         // This is the checkpoint axis order, which is accepted only together with HfToMlx. The
         // fixture leaves that setting alone, so the MLX order is expected.
         named(m, "l0.conv").shape = {128, 1, 4};
       },
       "tensor linear_attention_conv1d must have shape [128, 4, 1], got [128, 1, 4]"},
      {"gdn with attention_o",
       [](M m) {
         // The shape would be right on an attention layer. The role is refused because layer 0 is
         // a linear one and has its own output projection.
         m.tensors.push_back(tensor("l0.o", R::AttentionO, 0, {64, 64}));
       },
       "qwen4_exp GDN layer 0 must not provide attention_o"},
      {"gdn with indexer", [](M m) { m.tensors.push_back(tensor("l0.iq", R::Qwen4ExpIndexerQNorm, 0, {16})); },
       "qwen4_exp GDN layer 0 must not provide indexer_q_norm"},
      {"qsa query",
       [](M m) {
         // 64 rows would be the query without its gate half.
         named(m, "l1.q").shape = {64, 64};
       },
       "tensor attention_q must have shape [128, 64], got [64, 64]"},
      {"qsa value", [](M m) { erase(m, "l1.v"); }, "qwen4_exp QSA layer 1 requires attention_v"},
      {"qsa indexer rows",
       [](M m) {
         // 32 rows cover the two query heads only and leave no room for the KV head's 16.
         named(m, "l1.idx_qk").shape = {32, 64};
       },
       "tensor indexer_qk_proj must have shape [48, 64], got [32, 64]"},
      {"qsa with linear norm", [](M m) { m.tensors.push_back(tensor("l1.ln", R::LinearAttentionNorm, 1, {16})); },
       "qwen4_exp QSA layer 1 must not provide linear_attention_norm"},
      {"both expert layouts",
       [](M m) {
         // The split pair is complete and well shaped, but the packed tensor is still there, so
         // the layer has two layouts at once.
         m.tensors.push_back(tensor("l0.ge", R::FfnGateExps, 0, {4, 32, 64}));
         m.tensors.push_back(tensor("l0.ue", R::FfnUpExps, 0, {4, 32, 64}));
       },
       "qwen4_exp layer 0 must provide exactly one expert layout: ffn_gate_up_exps_packed or ffn_gate_exps plus "
       "ffn_up_exps"},
      {"gate alone",
       [](M m) {
         // Here the layer has no complete layout: the packed tensor is gone and the gate stack
         // lacks its up stack. Too many and too few share one message, because the rule is exactly
         // one.
         erase(m, "l0.gate_up_exps");
         m.tensors.push_back(tensor("l0.ge", R::FfnGateExps, 0, {4, 32, 64}));
       },
       "qwen4_exp layer 0 must provide exactly one expert layout: ffn_gate_up_exps_packed or ffn_gate_exps plus "
       "ffn_up_exps"},
      {"packed width",
       [](M m) {
         // 32 rows would hold only one of the two stacked matrices.
         named(m, "l1.gate_up_exps").shape = {4, 32, 64};
       },
       "tensor ffn_gate_up_exps_packed must have shape [4, 64, 64], got [4, 32, 64]"},
      {"shared gate width",
       [](M m) {
         named(m, "l0.sh_gate").shape = {64, 64};
       },
       "tensor ffn_shared_expert_gate must have shape [32, 64], got [64, 64]"},
      {"dense ffn",
       [](M m) {
         m.tensors.push_back(tensor("l1.ffn_gate", R::FfnGate, 1, {32, 64}));
       },
       "qwen4_exp layer 1 must not provide ffn_gate"},
      {"foreign norm", [](M m) { m.tensors.push_back(tensor("l1.fpn", R::FfnPostNorm1, 1, {64})); },
       "qwen4_exp layer 1 must not provide ffn_post_norm_1"},
      {"ple value",
       [](M m) {
         named(m, "l0.ple_value").shape = {64, 16};
       },
       "tensor ple_value_proj must have shape [64, 32], got [64, 16]"},
      {"ple conv",
       [](M m) {
         // 4 is the kernel of the linear attention convolution. The per-layer embedding has a
         // kernel size of its own, 3, and the two must not be mixed up.
         named(m, "l0.ple_conv").shape = {128, 4, 1};
       },
       "tensor ple_conv1d must have shape [128, 3, 1], got [128, 4, 1]"},
      {"hash dtype", [](M m) { named(m, "l0.ple_mult").dtype = NativeTensorDataType::U32; },
       "tensor ple_multipliers must use i64, got U32"},
      {"hash quantized", [](M m) { named(m, "l0.ple_off").source_quantized = true; },
       "tensor ple_head_offsets must not be quantized"},
      {"hash length", [](M m) { named(m, "l0.ple_voc").shape = {3}; },
       "tensor ple_head_vocab_sizes must have shape [4], got [3]"},
      {"stray ple",
       [](M m) {
         // The shape is the one layer 0 uses. It is refused because layer 1 is not listed in
         // ple_layer_ids.
         m.tensors.push_back(tensor("l1.pc", R::Qwen4ExpPleConv1d, 1, {128, 3, 1}));
       },
       "qwen4_exp layer 1 must not provide stray ple_conv1d"},
      {"stray ngram",
       [](M m) {
         m.tensors.push_back(tensor("l1.ngram_embedding.weight", R::NgramEmbedding, 1, {4, 8}));
       },
       "qwen4_exp layer 1 must not provide stray ngram_embedding"},
      {"no ngram", [](M m) { erase(m, "model.layers.0.ngram_embedding.weight"); },
       "qwen4_exp PLE layer 0 is missing ngram_embedding"},
      {"ngram rank",
       [](M m) {
         // The tensor still has two axes and the right width; zero rows alone are enough for this
         // message.
         named(m, "model.layers.0.ngram_embedding.weight").shape = {0, 8};
       },
       "qwen4_exp PLE layer 0 ngram table \"model.layers.0.ngram_embedding.weight\" must be [rows>0, 8]"},
      {"ngram width",
       [](M m) {
         named(m, "model.layers.0.ngram_embedding.weight").shape = {64, 16};
       },
       "qwen4_exp PLE layer 0 ngram table \"model.layers.0.ngram_embedding.weight\" must have row width 8, got "
       "[64, 16]"},
      {"ngram weight_scale", [](M m) { set_ngram_name(m, "l0.ngram_embedding.weight_scale"); },
       "qwen4_exp ngram table \"l0.ngram_embedding.weight_scale\" uses unsupported weight_scale layout"},
      {"ngram suffix", [](M m) { set_ngram_name(m, "l0.ngram_embedding"); },
       "qwen4_exp ngram table \"l0.ngram_embedding\" must end with .weight"},
      {"ngram bad name", [](M m) { set_ngram_name(m, "l0.table.weight"); },
       "qwen4_exp ngram table name \"l0.table.weight\" is invalid"},
      {"shard bad index", [](M m) { set_ngram_name(m, "l0.shard_x.weight"); },
       "qwen4_exp ngram shard name \"l0.shard_x.weight\" is invalid"},
      {"shard overflow", [](M m) { set_ngram_name(m, "l0.shards.99999999999999999999.weight"); },
       "qwen4_exp ngram shard index overflow in \"l0.shards.99999999999999999999.weight\""},
      {"shard styles",
       [](M m) {
         // The indices 0 and 1 would form a complete set, so the two spellings are the only thing
         // wrong with this pair.
         set_ngram_name(m, "t.shards.0.weight");
         add_ngram(m, "t.shard_1.weight");
       },
       "qwen4_exp PLE layer 0 must not mix shard_N and shards.N styles"},
      {"shard gap",
       [](M m) {
         // Shard 1 is absent. The message lists the indices found, which shows where the gap is.
         set_ngram_name(m, "t.shards.0.weight");
         add_ngram(m, "t.shards.2.weight");
       },
       "qwen4_exp PLE layer 0 ngram shards must be contiguous from 0, got [0, 2]"},
      {"sharded beside unsharded", [](M m) { add_ngram(m, "t.shards.0.weight"); },
       "qwen4_exp PLE layer 0 must not mix sharded and unsharded ngram tables"},
      {"two unsharded", [](M m) { add_ngram(m, "other.ngram_embedding.weight"); },
       "qwen4_exp PLE layer 0 unsharded ngram table must be exactly one tensor"},
  };
  // The manifest is rebuilt for every row so that no edit carries over into the next. EXPECT_EQ
  // lets the remaining rows run after a mismatch, and the label tells which one it was.
  for (const Mutation& c : cases) {
    NativeModelManifest m = qwen4_exp_manifest();
    c.apply(m);
    EXPECT_EQ(contract(m), c.expected) << c.what;
  }
}

TEST(Qwen4ExpContractTest, PackedQuantisedShapes) {
  NativeModelManifest m = qwen4_exp_manifest();
  quantize(named(m, "l1.gate_up_exps"), 4, "mxfp4");
  quantize(named(m, "l0.down_exps"), 4, "mxfp4");
  // At 8 bits the 8 values of a row take 64 bits, that is 2 words of 32 bits. The contract then
  // checks the packed width 2 instead of the logical width 8.
  quantize(named(m, "model.layers.0.ngram_embedding.weight"), 8);
  EXPECT_EQ(contract(m), "ok");
  // Three words would hold 12 values of 8 bits, not 8, so the packed width is refused even though
  // the row count is unchanged.
  named(m, "model.layers.0.ngram_embedding.weight").shape = {64, 3};
  EXPECT_EQ(contract(m),
            "qwen4_exp PLE layer 0 ngram table \"model.layers.0.ngram_embedding.weight\" must have packed width 2, got "
            "[64, 3]");
}

TEST(Qwen4ExpLayoutTest, ExpertLayoutAndProtectedProjections) {
  using qwen4_exp_layout::ExpertLayout;
  NativeModelManifest m = qwen4_exp_manifest();
  // No expert is quantised: the first expert names the fault.
  auto unquantised = qwen4_exp_layout::inspect_expert_layout(m.tensors);
  ASSERT_FALSE(unquantised.ok());
  EXPECT_EQ(unquantised.error(), "qwen4_exp expert tensor l0.gate_up_exps must be quantized");
  // These four are all the expert tensors of the fixture. Each must be quantised and all must
  // agree before a layout can be named.
  for (const char* name : {"l0.gate_up_exps", "l0.down_exps", "l1.gate_up_exps", "l1.down_exps"}) {
    quantize(named(m, name), 4, "mxfp4");
  }
  auto mx = qwen4_exp_layout::inspect_expert_layout(m.tensors);
  ASSERT_TRUE(mx.ok());
  // The result has two levels: the call can fail, and a successful call returns an optional
  // layout. This is why the layout itself is read with two dereferences below.
  ASSERT_TRUE(mx->has_value());
  EXPECT_EQ(qwen4_exp_layout::debug_string(**mx), "Mxfp4");
  EXPECT_TRUE(qwen4_exp_layout::protected_projections_match(m.tensors, **mx));
  // An 8-bit affine group-64 projection is protected only for the LM head under MXFP4 experts.
  quantize(named(m, "l1.q"), 8);
  named(m, "l1.q").quantization->group_size = 64;
  EXPECT_FALSE(qwen4_exp_layout::protected_projections_match(m.tensors, ExpertLayout::mxfp4_layout()));
  // Under affine 4-bit experts the same projection fits; the experts themselves are checked too,
  // so MXFP4 experts do not fit that layout.
  EXPECT_FALSE(qwen4_exp_layout::protected_projections_match(m.tensors, ExpertLayout::affine(4, 64)));
  // The copy keeps the 8-bit group-64 l1.q from above and changes only the experts. The check
  // further down therefore shows the same projection being accepted under a different expert
  // layout.
  NativeModelManifest affine4 = m;
  for (const char* name : {"l0.gate_up_exps", "l0.down_exps", "l1.gate_up_exps", "l1.down_exps"}) {
    named(affine4, name).quantization = NativeTensorQuantization{"affine", 64, 4};
  }
  EXPECT_TRUE(qwen4_exp_layout::protected_projections_match(affine4.tensors, ExpertLayout::affine(4, 64)));
  // A second layout is refused.
  quantize(named(m, "l1.down_exps"), 4);
  // l1.down_exps is now affine while the other three experts are still MXFP4. It is the last
  // expert in the list, which matches the order in which the message names the two layouts.
  named(m, "l1.down_exps").quantization->group_size = 64;
  auto mixed = qwen4_exp_layout::inspect_expert_layout(m.tensors);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error(), "qwen4_exp mixed expert layouts are rejected (saw Mxfp4 and Affine(4, 64))");
  // Two affine layouts that differ only in their bit width are mixed as well; both are named plainly.
  NativeModelManifest affine = m;
  for (const char* name : {"l0.gate_up_exps", "l0.down_exps", "l1.gate_up_exps"}) {
    named(affine, name).quantization = NativeTensorQuantization{"affine", 64, 4};
  }
  // The braces take mode, group size, bits, while the printed form gives bits before group:
  // {"affine", 64, 6} appears as Affine(6, 64). Swapping the two numbers would still compile.
  named(affine, "l1.down_exps").quantization = NativeTensorQuantization{"affine", 64, 6};
  EXPECT_EQ(qwen4_exp_layout::inspect_expert_layout(affine.tensors).error(),
            "qwen4_exp mixed expert layouts are rejected (saw Affine(4, 64) and Affine(6, 64))");
  // The other experts are MXFP4, so this could also count as a mixture. The unsupported mode is
  // reported instead, with the tensor that carries it.
  named(m, "l1.down_exps").quantization->mode = "nvfp4";
  EXPECT_EQ(qwen4_exp_layout::inspect_expert_layout(m.tensors).error(),
            "qwen4_exp rejects quantization mode nvfp4 on tensor l1.down_exps");
}

// Under MXFP4 experts: which quantisation each protected role may carry. The LM head takes 8-bit
// affine with either group; the embeddings and both routers only 8-bit affine group 32; any other
// projection that or MXFP4. Unquantised entries always pass; the experts are checked too.
TEST(Qwen4ExpLayoutTest, Mxfp4ProtectedRoles) {
  using qwen4_exp_layout::ExpertLayout;
  struct Case {
    const char* name;
    NativeTensorQuantization q;
    bool fits;
  };
  // The names give the bits and then the group, a8g32 being 8 bits with group 32, but the
  // initialiser lists the group first.
  const NativeTensorQuantization a8g32{"affine", 32, 8}, a8g64{"affine", 64, 8}, mx{"mxfp4", 32, 4};
  const Case cases[] = {
      {"head", a8g32, true},
      {"head", a8g64, true},
      {"head", mx, false},
      {"embed", a8g32, true},
      {"embed", a8g64, false},
      {"embed", mx, false},
      {"l0.router", a8g32, true},
      {"l0.router", mx, false},
      {"l0.sh_inp", mx, false},
      {"l0.sh_inp", a8g32, true},
      {"l0.b", mx, true},
      {"l0.b", a8g64, false},
      {"l1.q", mx, true},
      {"l1.q", a8g32, true},
      {"l1.q", {"affine", 32, 4}, false},
      {"model.layers.0.ngram_embedding.weight", mx, false},
      {"model.layers.0.ngram_embedding.weight", a8g32, true},
      {"l0.down_exps", {"affine", 64, 4}, false},
  };
  for (const Case& c : cases) {
    NativeModelManifest m = qwen4_exp_manifest();
    for (const char* name : {"l0.gate_up_exps", "l0.down_exps", "l1.gate_up_exps", "l1.down_exps"}) {
      quantize(named(m, name), 4, "mxfp4");
    }
    // Establishes that the manifest fits before the one entry is changed, so that a false result
    // below can only come from that entry. Without this, the rows that expect false could pass for
    // another reason.
    ASSERT_TRUE(qwen4_exp_layout::protected_projections_match(m.tensors, ExpertLayout::mxfp4_layout()));
    // Replaces the quantisation record alone and leaves the shape as it was. For l0.down_exps it
    // overwrites the MXFP4 record set just above, which breaks the expert layout itself.
    named(m, c.name).quantization = c.q;
    EXPECT_EQ(qwen4_exp_layout::protected_projections_match(m.tensors, ExpertLayout::mxfp4_layout()), c.fits)
        << c.name << " " << c.q.mode << " " << c.q.bits << "/" << c.q.group_size;
  }
}

// The side file of the audited export, with `extra` members appended to the top-level object.
// `runtime_extra` is appended inside the "runtime" object; `weights` is the standard_mlx_weights value.
std::string audited_side_file(const std::string& extra = "", const std::string& runtime_extra = "",
                              const char* weights = "true") {
  // The text of `extra` and `runtime_extra` is pasted in as it is, so each must begin with its own
  // comma. `weights` is also pasted without quotes: true gives a JSON boolean, and a string needs
  // its quotes inside the argument. The revision comes from the layout header, so the fixture
  // follows that constant.
  return std::string(R"({"schema_version": "zoquant.artifact.v2", "zoquant_version": "1.9.0", "quantizer": "zoquant",
      "format": "mlx", "source_model": {"architecture": "Qwen4ExpForConditionalGeneration",
      "model_id": "Qwen/Qwen3.8-Flash-Next", "revision": ")") +
         qwen4_exp_layout::kAuditedSourceRevision +
         R"("}, "runtime": {"primary_runtime": {"name": "mlx-vlm", "standard_mlx_weights": )" + weights + "}" +
         runtime_extra + "}" + extra + "}";
}

// The conversion step: the audited identity sets hf_norm_only with its note; a missing file or
// any other identity marks the layout unknown; broken commit, sanitize or conv1d fields fail.
TEST(Qwen4ExpLayoutTest, ApplyReadsTheExportIdentity) {
  const std::string unknown_note =
      "qwen4_exp weight layout could not be determined from zoquant_manifest.json (missing or an unrecognized "
      "exporter); set an explicit weight_sanitize in the native model manifest (e.g. hf_norm_only or hf_to_mlx) "
      "before this checkpoint can load.";
  const std::string audited_note =
      std::string(
          "Zo interpreted zoquant_manifest.json as the audited ZoQuant 1.9.0 legacy export from mlx-vlm "
          "(source Qwen/Qwen3.8-Flash-Next@") +
      qwen4_exp_layout::kAuditedSourceRevision +
      "): weights are raw norm deltas (weight_sanitize=hf_norm_only) with conv1d already in MLX axis order. This is "
      "a legacy interpretation exception for one audited exporter, not proof the layout is correct.";
  // Failures of the conversion step carry this prefix before their own text; the rows below add
  // only the specific part.
  const std::string wrap = "invalid qwen4_exp conversion contract: ";
  using Edit = std::function<void(NativeModelManifest&)>;
  struct Case {
    const char* name;
    std::optional<std::string> side_file;  // none: no file
    Edit edit;
    std::string error;  // empty: success
    bool audited;       // success: hf_norm_only (else the layout-unknown blocker)
  };
  std::string renamed = audited_side_file();
  // 11 is the length of "artifact.v2", so exactly that text is swapped. If the side file's text
  // ever lost it, find would return npos and replace would throw.
  renamed.replace(renamed.find("artifact.v2"), 11, "artifact.v1");
  const Edit none = [](NativeModelManifest&) {};
  // The rows separate two outcomes that are easy to confuse. An identity that is not the audited
  // one succeeds and only marks the layout unknown: schema v1, a JSON array, or a weights flag
  // that is not the boolean true. An error needs the audited identity together with a field or
  // tensor that contradicts it.
  const Case cases[] = {
      {"no side file", std::nullopt, none, "", false},
      {"audited export", audited_side_file(), none, "", true},
      {"other schema", renamed, none, "", false},
      {"not an object", "[1]", none, "", false},
      {"weights flag false", audited_side_file("", "", "false"), none, "", false},
      {"weights flag a string", audited_side_file("", "", "\"true\""), none, "", false},
      {"matching commit and sanitize fields",
       audited_side_file(std::string(R"(, "software_versions": {"mlx_vlm_commit": ")") +
                             qwen4_exp_layout::kAuditedMlxVlmCommit + R"("}, "weight_sanitize": "hf_norm_only")",
                         R"(, "zo_engine": {"weight_sanitize": "hf_norm_only"})"),
       none, "", true},
      {"other commit", audited_side_file(R"(, "software_versions": {"mlx_vlm_commit": "abc"})"), none,
       wrap + "zoquant_manifest.json software_versions.mlx_vlm_commit must be \"" +
           qwen4_exp_layout::kAuditedMlxVlmCommit + "\" when present, got \"abc\"",
       false},
      {"runtime sanitize", audited_side_file("", R"(, "zo_engine": {"weight_sanitize": "hf_to_mlx"})"), none,
       wrap + "zoquant_manifest.json runtime.zo_engine.weight_sanitize must be the string \"hf_norm_only\" when "
              "present, got \"hf_to_mlx\"",
       false},
      {"top-level sanitize", audited_side_file(R"(, "weight_sanitize": 3)"), none,
       wrap + "zoquant_manifest.json weight_sanitize must be the string \"hf_norm_only\" when present, got 3", false},
      {"conv axes", audited_side_file(),
       [](NativeModelManifest& m) {
         // The audited export is taken to hold its convolutions in MLX order already, so the
         // checkpoint order contradicts the identity and is an error, not something to convert.
         named(m, "l0.conv").shape = {128, 1, 4};
       },
       wrap + "linear_attention_conv1d tensor l0.conv must have MLX conv1d axes [channels, kernel, 1] = [128, 4, 1], "
              "got [128, 1, 4]",
       false},
      {"conv rank", audited_side_file(),
       [](NativeModelManifest& m) {
         named(m, "l0.ple_conv").shape = {128, 3};
       },
       wrap + "qwen4_exp_ple_conv1d tensor l0.ple_conv must be rank 3, got shape [128, 3]", false},
      {"conv channels", audited_side_file(),
       [](NativeModelManifest& m) {
         // The other two axes, 4 and 1, are what the kernel requires; only the channel count is
         // wrong.
         named(m, "l0.conv").shape = {0, 4, 1};
       },
       wrap + "linear_attention_conv1d tensor l0.conv must have a positive channel count, got shape [0, 4, 1]", false},
      {"conv dtype", audited_side_file(),
       [](NativeModelManifest& m) { named(m, "l0.conv").dtype = NativeTensorDataType::U32; },
       wrap + "linear_attention_conv1d tensor l0.conv must be a dense floating tensor, got dtype U32", false},
      {"conv quantised", audited_side_file(),
       [](NativeModelManifest& m) { named(m, "l0.conv").source_quantized = true; },
       wrap + "linear_attention_conv1d tensor l0.conv must be unquantized, but the manifest marks it quantized", false},
      {"conv kernel missing", audited_side_file(),
       [](NativeModelManifest& m) { m.linear_attention.conv_kernel_dim.reset(); },
       wrap + "tensor l0.conv has role linear_attention_conv1d but linear_attention.conv_kernel_dim is not configured",
       false},
      {"no linear conv", audited_side_file(),
       [](NativeModelManifest& m) { std::erase_if(m.tensors, [](const auto& t) { return t.name == "l0.conv"; }); },
       wrap + "layer_types includes linear_attention but no linear_attention_conv1d tensor is mapped", false},
      {"no ple conv", audited_side_file(),
       [](NativeModelManifest& m) { std::erase_if(m.tensors, [](const auto& t) { return t.name == "l0.ple_conv"; }); },
       wrap + "qwen4_exp.ple_layer_ids is nonempty but no qwen4_exp_ple_conv1d tensor is mapped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row keeps one row's side file from being seen by the next.
    TempDir dir;
    if (c.side_file) dir.write("zoquant_manifest.json", *c.side_file);
    NativeModelManifest m = qwen4_exp_manifest();
    c.edit(m);
    // Taken after the edit and before apply, which changes its argument in place. The expected
    // manifest is built from this copy.
    const NativeModelManifest before = m;
    auto r = qwen4_exp_layout::apply(dir.path(), m);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // After an error only the message is checked; the state of the manifest is left open.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    NativeModelManifest want = before;
    if (c.audited) {
      // The audited case leaves readiness and blockers untouched: it sets the norm handling and
      // adds its note, nothing else.
      want.weight_sanitize = WeightSanitize::HfNormOnly;
      want.runtime_status.notes.push_back(audited_note);
    } else {
      want.runtime_status.ready = false;
      want.runtime_status.blockers.push_back("qwen4_exp_weight_layout_unknown");
      want.runtime_status.notes.push_back(unknown_note);
    }
    // Comparing whole manifests also catches a change to any field that apply should have left
    // alone, not only the ones set above.
    EXPECT_EQ(m, want);
    // The audit reproduces an audited manifest; a layout-unknown one gains a second blocker.
    EXPECT_EQ(qwen4_exp_layout::layout_apply_matches(dir.path(), m), c.audited);
  }
  // Other families are left alone.
  TempDir dir;
  // The directory is empty, which would mark a qwen4_exp manifest as layout unknown. That the
  // manifest stays equal shows that the family name is looked at first.
  NativeModelManifest other = qwen4_exp_manifest();
  other.model_family = "qwen3_5";
  const NativeModelManifest before = other;
  ASSERT_TRUE(qwen4_exp_layout::apply(dir.path(), other).ok());
  EXPECT_EQ(other, before);
}

// The admission of a pack whose only blocker is the missing native trunk.
TEST(Qwen4ExpLayoutTest, ExperimentalRuntimeAdmission) {
  TempDir audited;
  audited.write("zoquant_manifest.json", audited_side_file());
  // Stays empty and stands for an export without its side file. Both directories are made once and
  // only read by the rows.
  TempDir missing;
  auto with_experts = [](std::uint32_t bits, std::uint32_t group, const char* mode) {
    NativeModelManifest m = qwen4_exp_manifest();
    for (const char* name : {"l0.gate_up_exps", "l0.down_exps", "l1.gate_up_exps", "l1.down_exps"}) {
      // The group size is written through the quantisation record, which the fixture's experts do
      // not have until quantize has run, so the two lines must keep this order.
      quantize(named(m, name), bits, mode);
      named(m, name).quantization->group_size = group;
    }
    // From here on the manifest is in the state that admission accepts: norms marked as raw
    // deltas, not ready, and the missing trunk as the sole blocker. Each refused row departs from
    // this or from the expert layout, directory or flag.
    m.weight_sanitize = WeightSanitize::HfNormOnly;
    m.runtime_status.ready = false;
    m.runtime_status.blockers = {"qwen4_exp_native_trunk_not_implemented"};
    return m;
  };
  using Edit = std::function<void(NativeModelManifest&)>;
  const Edit none = [](NativeModelManifest&) {};
  struct Case {
    const char* name;
    NativeModelManifest m;
    Edit edit;
    // The rows give these three flags in this order, so "true, false, true" reads as audited
    // directory, no permission for 2-bit experts, admitted.
    bool audited_dir, allow_2bit, want;
  };
  const Case cases[] = {
      {"mxfp4", with_experts(4, 32, "mxfp4"), none, true, false, true},
      {"affine 4/64", with_experts(4, 64, "affine"), none, true, false, true},
      {"affine 6/64", with_experts(6, 64, "affine"), none, true, false, true},
      {"affine 2/32 without the flag", with_experts(2, 32, "affine"), none, true, false, false},
      {"affine 2/32 with the flag", with_experts(2, 32, "affine"), none, true, true, true},
      {"no blockers", with_experts(4, 32, "mxfp4"), [](NativeModelManifest& m) { m.runtime_status.blockers.clear(); },
       true, false, true},
      {"side file missing", with_experts(4, 32, "mxfp4"), none, false, false, false},
      {"other blocker", with_experts(4, 32, "mxfp4"),
       [](NativeModelManifest& m) { m.runtime_status.blockers.push_back("x"); }, true, false, false},
      {"layout unknown", with_experts(4, 32, "mxfp4"),
       [](NativeModelManifest& m) { m.runtime_status.blockers = {"qwen4_exp_weight_layout_unknown"}; }, true, false,
       false},
      {"other sanitize", with_experts(4, 32, "mxfp4"),
       [](NativeModelManifest& m) { m.weight_sanitize = WeightSanitize::HfToMlx; }, true, false, false},
      {"unquantised experts", qwen4_exp_manifest(),
       [](NativeModelManifest& m) {
         // This row starts from the plain fixture, not from with_experts, so it has to set these
         // two fields itself. Otherwise the sanitize setting could cause the refusal and the
         // unquantised experts would not be what is tested.
         m.weight_sanitize = WeightSanitize::HfNormOnly;
         m.runtime_status.blockers = {"qwen4_exp_native_trunk_not_implemented"};
       },
       true, false, false},
      {"protected projection misfit", with_experts(4, 32, "mxfp4"),
       [](NativeModelManifest& m) {
         // 8-bit affine with group 64 is allowed for the LM head under MXFP4 experts but not for
         // this query projection.
         quantize(named(m, "l1.q"), 8);
         named(m, "l1.q").quantization->group_size = 64;
       },
       true, false, false},
      {"other family", with_experts(4, 32, "mxfp4"), [](NativeModelManifest& m) { m.model_family = "qwen3_5"; }, true,
       false, false},
  };
  for (const Case& c : cases) {
    // The rows are const, so the edit works on a copy.
    NativeModelManifest m = c.m;
    c.edit(m);
    EXPECT_EQ(
        qwen4_exp_layout::experimental_runtime_admission((c.audited_dir ? audited : missing).path(), m, c.allow_2bit),
        c.want)
        << c.name;
  }
}

// Through the whole validation: the family's pack rule, the layout gate and the contract.
TEST(Qwen4ExpContractTest, WholeValidation) {
  TempDir dir;
  // This directory gets a weights file but no side file. Several checks below depend on that: the
  // same manifest is refused here and accepted in the audited directory.
  dir.sparse("model.safetensors", kFileSize);
  NativeModelManifest m = qwen4_exp_manifest();
  for (const char* name : {"l0.gate_up_exps", "l0.down_exps", "l1.gate_up_exps", "l1.down_exps"}) {
    quantize(named(m, name), 4, "mxfp4");
  }
  // Passes without a side file because the norm setting is still the fixture's own; the exporter's
  // identity comes into play only once HfNormOnly is set.
  EXPECT_EQ(validate_message(dir.path(), m), "ok");

  NativeModelManifest mxfp8 = m;
  // A single MXFP8 projection is enough to trigger the pack rule, although the experts remain
  // MXFP4.
  quantize(named(mxfp8, "l1.q"), 8, "mxfp8");
  EXPECT_EQ(validate_message(dir.path(), mxfp8),
            "l1.q: Deraz Ariz MXFP8 admission requires an audited ZOQ MTP pack; use the pinned MXFP4 MTP pack");

  // Nothing in this manifest is quantised at all. The contract alone accepts it, as
  // ValidManifestPasses shows, so the refusal comes from the pack rule.
  NativeModelManifest affine_only = qwen4_exp_manifest();
  EXPECT_EQ(validate_message(dir.path(), affine_only),
            "Qwen 3.8 ZOQ requires MXFP4/MXFP8 decoder projections; standalone affine packs are retired");

  NativeModelManifest blocked = m;
  // The ready flag stays true, as the message shows; a blocker in the list is enough to refuse the
  // manifest.
  blocked.runtime_status.blockers = {"qwen4_exp_native_trunk_not_implemented"};
  EXPECT_EQ(
      validate_message(dir.path(), blocked),
      "native model manifest is not runtime ready: ready=true blockers=[\"qwen4_exp_native_trunk_not_implemented\"]");

  // Checkpoint norms: the audit must still reproduce the manifest, which needs the audited
  // export's side file.
  NativeModelManifest norm_only = m;
  norm_only.weight_sanitize = WeightSanitize::HfNormOnly;
  EXPECT_EQ(validate_message(dir.path(), norm_only),
            "qwen4_exp audited exporter identity or convolution layout check failed");
  {
    TempDir audited;
    audited.sparse("model.safetensors", kFileSize);
    audited.write("zoquant_manifest.json", audited_side_file());
    EXPECT_EQ(validate_message(audited.path(), norm_only), "ok");
    // Only the missing native trunk may block an audited pack.
    NativeModelManifest trunk = norm_only;
    // The same blocker was refused above for a manifest without HfNormOnly. Here the audited
    // identity and the norm setting together let it through, even with ready set to false.
    trunk.runtime_status.blockers = {"qwen4_exp_native_trunk_not_implemented"};
    trunk.runtime_status.ready = false;
    EXPECT_EQ(validate_message(audited.path(), trunk), "ok");
    // Without the side file the layout check is what reports, not the readiness check, so the
    // exception for the trunk blocker cannot be had by listing the blocker alone.
    EXPECT_EQ(validate_message(dir.path(), trunk),
              "qwen4_exp audited exporter identity or convolution layout check failed");
    // A second blocker ends the exception. The message then lists both, including the one that
    // would have been tolerated by itself.
    trunk.runtime_status.blockers.push_back("other");
    EXPECT_EQ(validate_message(audited.path(), trunk),
              "native model manifest is not runtime ready: ready=false "
              "blockers=[\"qwen4_exp_native_trunk_not_implemented\", \"other\"]");
  }
  // This directory has no side file, so the identity check would fail as well. The message names
  // the projection layout instead, which shows that it is checked first.
  quantize(named(norm_only, "l1.q"), 8);
  named(norm_only, "l1.q").quantization->group_size = 64;
  EXPECT_EQ(validate_message(dir.path(), norm_only),
            "qwen4_exp protected-projection layout does not match expert format Mxfp4");

  // The contract, not the general layer rules, decides: a generic norm is refused.
  NativeModelManifest generic = m;
  // A norm of hidden size 64 on a real layer is nothing unusual in itself. This family uses its
  // hyper-connection norms of width 128 instead, so the role is refused, not the shape.
  generic.tensors.push_back(tensor("l0.attn_norm", R::AttentionNorm, 0, {64}));
  EXPECT_EQ(validate_message(dir.path(), generic),
            "qwen4_exp must not provide generic role AttentionNorm (l0.attn_norm)");
}

}  // namespace
}  // namespace zo::core
