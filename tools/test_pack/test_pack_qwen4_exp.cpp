// The Deraz Ariz (qwen4_exp) part of the synthetic pack writer: its layers, the final stream
// mixer, the manifest's family settings and the option checks.
#include <string>

#include "test_pack/test_pack_internal.h"

namespace zo::tools::test_pack_internal {
namespace {

using R = core::NativeTensorRole;

// Fixed family geometry of the synthetic packs.
constexpr std::uint32_t kStreams = 2;
constexpr std::uint32_t kLowRank = 8;
constexpr std::uint32_t kIndexerHeads = 2;
constexpr std::uint32_t kIndexerHeadDim = 16;
constexpr std::uint32_t kIndexerBudget = 8;
constexpr std::uint32_t kIndexerRatio = 4;
constexpr std::uint32_t kPleDim = 32;
constexpr std::uint32_t kPleKernel = 3;
constexpr std::uint32_t kNgramSize = 3;
constexpr std::uint32_t kHeadsPerNgram = 2;
// (3 - 1) * 2 = 4 heads: n-gram lengths 2 and 3, with two heads each.
constexpr std::uint32_t kPleHeads = (kNgramSize - 1) * kHeadsPerNgram;
constexpr std::uint32_t kHeadRows = 16;  // table rows of one hash head
constexpr float kRotaryFactor = 0.5f;

// With an interval of 4, layers 3 and 7 are attention layers. The interval must not be zero, which
// check_qwen4_exp_options ensures.
bool q4p_attention_layer(const TestPackOptions& o, std::uint32_t l) { return (l + 1) % o.full_attention_interval == 0; }
// Even layers that are not attention layers: an interval of 3 over six layers gives 0 and 4. Layer
// 0 qualifies for every interval of 2 or more.
bool q4p_ple_layer(const TestPackOptions& o, std::uint32_t l) { return !q4p_attention_layer(o, l) && l % 2 == 0; }

// A matrix, affine-quantised when the pack quantises and its width allows.
PlannedTensor q4p_matrix(const TestPackOptions& o, std::string name, R role, std::optional<std::uint32_t> layer,
                         std::uint64_t rows, std::uint64_t cols) {
  // Groups run along a row, so cols must divide evenly by group_size. The mix_up matrices have
  // only 8 columns and therefore stay plain at larger group sizes. With bits 16 the modulo is not
  // evaluated.
  const bool q = o.bits != 16 && cols % o.group_size == 0;
  return {std::move(name), role, layer, rows, cols, q};
}
// A norm is one row of n values and is left unquantised whatever o.bits says.
PlannedTensor q4p_norm(std::string name, R role, std::optional<std::uint32_t> layer, std::uint64_t n) {
  return {std::move(name), role, layer, 1, n, false, true};
}

// Plans one set of stream-mixing tensors over all streams side by side, so w is 2 * hidden. The
// down and up matrices pass through a rank of 8. The prefix p must end in a dot, and an empty
// inject leaves out the per-stream matrix.
void q4p_tap(const TestPackOptions& o, const std::string& p, std::optional<std::uint32_t> layer, R norm, R down, R up,
             std::optional<R> inject, std::vector<PlannedTensor>& out) {
  const std::uint64_t w = std::uint64_t{kStreams} * o.hidden;
  out.push_back(q4p_norm(p + "norm.weight", norm, layer, w));
  out.push_back(q4p_matrix(o, p + "mix_down.weight", down, layer, kLowRank, w));
  out.push_back(q4p_matrix(o, p + "mix_up.weight", up, layer, w, kLowRank));
  if (inject) out.push_back(q4p_matrix(o, p + "inject.weight", *inject, layer, kStreams, w));
}

PlannedTensor q4p_int64(std::string name, R role, std::uint32_t layer, std::vector<std::int64_t> values) {
  // The length is taken here, before the next statement moves the values away.
  PlannedTensor t{std::move(name), role, layer, 1, values.size()};
  t.int64_values = std::move(values);
  return t;
}

// Plans the n-gram lookup of one layer: projections, norms, a convolution, the integer hashing
// tables and the embedding table. The integer tables and the embedding rows must agree, since the
// offsets index into that table.
void q4p_ple(const TestPackOptions& o, std::uint32_t l, const std::string& p, std::vector<PlannedTensor>& out) {
  const std::uint64_t w = std::uint64_t{kStreams} * o.hidden;
  out.push_back(q4p_matrix(o, p + "ple.key_proj.weight", R::Qwen4ExpPleKeyProj, l, w, kPleDim));
  out.push_back(q4p_matrix(o, p + "ple.value_proj.weight", R::Qwen4ExpPleValueProj, l, o.hidden, kPleDim));
  out.push_back(q4p_norm(p + "ple.norm_query.weight", R::Qwen4ExpPleNormQuery, l, w));
  out.push_back(q4p_norm(p + "ple.norm_key.weight", R::Qwen4ExpPleNormKey, l, w));
  out.push_back(q4p_norm(p + "ple.norm_conv.weight", R::Qwen4ExpPleNormConv, l, w));
  out.push_back({p + "ple.conv1d.weight", R::Qwen4ExpPleConv1d, l, w, kPleKernel, false, false, true});
  // One multiplier per n-gram position, so the count follows kNgramSize. They are successive
  // powers of 1031.
  out.push_back(q4p_int64(p + "ple.multipliers", R::Qwen4ExpPleMultipliers, l, {1, 1031, 1062961}));
  std::vector<std::int64_t> offsets;
  // Each head owns 16 consecutive rows, which gives offsets 0, 16, 32 and 48 in a table of 64
  // rows. Widening before the multiplication keeps the product in 64 bits.
  for (std::uint32_t h = 0; h < kPleHeads; ++h) offsets.push_back(std::int64_t{h} * kHeadRows);
  out.push_back(q4p_int64(p + "ple.head_offsets", R::Qwen4ExpPleHeadOffsets, l, offsets));
  out.push_back(q4p_int64(p + "ple.head_vocab_sizes", R::Qwen4ExpPleHeadVocabSizes, l,
                          std::vector<std::int64_t>(kPleHeads, kHeadRows)));
  // Layer 0's table in two shards, the others whole.
  const std::uint64_t rows = std::uint64_t{kPleHeads} * kHeadRows;
  // Four heads of 8 columns add up to the 32 inputs that key_proj and value_proj take, so kPleDim
  // must stay divisible by kPleHeads.
  const std::uint64_t width = kPleDim / kPleHeads;
  // Each shard holds 32 of the 64 rows, so the total must be even. Layer 0 is a layer of this kind
  // in every accepted pack, so the sharded form is always present.
  if (l == 0) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      out.push_back(
          {p + "ple.ngram_embedding.shards." + std::to_string(k) + ".weight", R::NgramEmbedding, l, rows / 2, width});
    }
  } else {
    out.push_back({p + "ple.ngram_embedding.weight", R::NgramEmbedding, l, rows, width});
  }
}

}  // namespace

// Ids count from zero, so a vocabulary needs at least kTestPackBaseVocab + 3 entries to contain
// this one.
std::uint32_t qwen4_exp_eos_token() { return kTestPackBaseVocab + 2; }

// Gives code outside this file the geometry that is otherwise local to it. The values are
// positional and must follow the field order of Qwen4ExpPackShape.
Qwen4ExpPackShape qwen4_exp_pack_shape() { return {kStreams, kLowRank, kIndexerHeads, kIndexerHeadDim}; }

// Plans one whole layer: two stream taps, then either attention or linear attention, then the
// expert block, and last the n-gram tensors where the layer has them. The layer choice uses the
// same predicates as set_qwen4_exp_manifest, which keeps tensors and manifest in agreement.
void plan_qwen4_exp_layer(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out) {
  const std::string p = "model.layers." + std::to_string(l) + ".";
  q4p_tap(o, p + "attn_hc.", l, R::Qwen4ExpAttnHcNorm, R::Qwen4ExpAttnHcMixDown, R::Qwen4ExpAttnHcMixUp,
          R::Qwen4ExpAttnHcInject, out);
  q4p_tap(o, p + "mlp_hc.", l, R::Qwen4ExpMlpHcNorm, R::Qwen4ExpMlpHcMixDown, R::Qwen4ExpMlpHcMixUp,
          R::Qwen4ExpMlpHcInject, out);
  const std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim, kvd = std::uint64_t{o.kv_heads} * o.head_dim;
  if (q4p_attention_layer(o, l)) {
    // Twice the query width, because the output gate comes from the same projection; o_proj takes
    // only qd inputs. This belongs with attn_output_gate in the manifest.
    out.push_back(q4p_matrix(o, p + "self_attn.q_proj.weight", R::AttentionQ, l, 2 * qd, o.hidden));
    out.push_back(q4p_matrix(o, p + "self_attn.k_proj.weight", R::AttentionK, l, kvd, o.hidden));
    out.push_back(q4p_matrix(o, p + "self_attn.v_proj.weight", R::AttentionV, l, kvd, o.hidden));
    out.push_back(q4p_matrix(o, p + "self_attn.o_proj.weight", R::AttentionO, l, o.hidden, qd));
    out.push_back(q4p_norm(p + "self_attn.q_norm.weight", R::AttentionQNorm, l, o.head_dim));
    out.push_back(q4p_norm(p + "self_attn.k_norm.weight", R::AttentionKNorm, l, o.head_dim));
    // Two query heads and one shared key head in a single matrix: (2 + 1) * 16 = 48 rows. The one
    // key head is indexer_kv_heads in the manifest.
    out.push_back(q4p_matrix(o, p + "self_attn.indexer.qk_proj.weight", R::Qwen4ExpIndexerQkProj, l,
                             std::uint64_t{kIndexerHeads + 1} * kIndexerHeadDim, o.hidden));
    out.push_back(q4p_norm(p + "self_attn.indexer.q_norm.weight", R::Qwen4ExpIndexerQNorm, l, kIndexerHeadDim));
    out.push_back(q4p_norm(p + "self_attn.indexer.k_norm.weight", R::Qwen4ExpIndexerKNorm, l, kIndexerHeadDim));
  } else {
    add_linear_attention_tensors(o, l, out);
  }
  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  out.push_back(q4p_matrix(o, p + "mlp.gate.weight", R::FfnGateInp, l, e, o.hidden));
  // Plans one tensor that stacks all e experts. Unlike q4p_matrix it sets the quantised flag
  // regardless of o.bits, so a plain pack has quantised experts too.
  auto stack = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols) {
    out.push_back({p + "mlp.switch_mlp." + name, role, l, rows, cols, true, false, false, e, 1.0f, false, true});
  };
  // Layer 0 carries gate and up joined in one matrix of 2 * ei rows, and later layers carry them
  // apart. An accepted pack has at least two layers, so both layouts occur.
  if (l == 0) {
    stack("gate_up_proj.weight", R::FfnGateUpExpsPacked, 2 * ei, o.hidden);
  } else {
    stack("gate_proj.weight", R::FfnGateExps, ei, o.hidden);
    stack("up_proj.weight", R::FfnUpExps, ei, o.hidden);
  }
  stack("down_proj.weight", R::FfnDownExps, o.hidden, ei);
  out.push_back(q4p_matrix(o, p + "mlp.shared_expert.gate_proj.weight", R::FfnSharedExpertGate, l, ei, o.hidden));
  out.push_back(q4p_matrix(o, p + "mlp.shared_expert.up_proj.weight", R::FfnSharedExpertUp, l, ei, o.hidden));
  out.push_back(q4p_matrix(o, p + "mlp.shared_expert.down_proj.weight", R::FfnSharedExpertDown, l, o.hidden, ei));
  out.push_back(q4p_matrix(o, p + "mlp.shared_expert_gate.weight", R::FfnSharedExpertGateInp, l, 1, o.hidden));
  if (q4p_ple_layer(o, l)) q4p_ple(o, l, p, out);
}

// The mixer after the last layer belongs to no layer and has no inject matrix, hence the two empty
// optionals.
void plan_qwen4_exp_mixer(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  q4p_tap(o, "model.hc_mixer.", std::nullopt, R::Qwen4ExpHcMixerNorm, R::Qwen4ExpHcMixerMixDown,
          R::Qwen4ExpHcMixerMixUp, std::nullopt, out);
}

// Describes the tensors planned above to the reader of the pack. The values come from the same
// options and constants, so a change to a shape must be made through those.
void set_qwen4_exp_manifest(const TestPackOptions& o, core::NativeModelManifest& m) {
  m.attn_output_gate = true;
  m.partial_rotary_factor = kRotaryFactor;
  // Positional: value heads come before key heads, but the key dimension comes before the value
  // dimension.
  m.linear_attention = {o.full_attention_interval, o.linear_value_heads, o.linear_key_heads,
                        o.linear_key_dim,          o.linear_value_dim,   o.linear_conv_kernel};
  // The list is rebuilt from empty so that it ends with exactly one entry per layer.
  m.layer_types.clear();
  bool first_attention = true;
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    if (!q4p_attention_layer(o, l)) {
      m.layer_types.emplace_back("linear_attention");
    } else {
      // Both spellings of an attention layer appear.
      m.layer_types.emplace_back(first_attention ? "full_attention" : "qwen_sparse_attention");
      first_attention = false;
    }
  }
  m.moe.shared_expert_count = 1;
  core::NativeQwen4ExpConfig& x = m.qwen4_exp;
  // Resets the whole section first, so fields not assigned below hold their defaults rather than
  // earlier values.
  x = {};
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    // These ids count from 1: layers 0 and 2 are recorded as 1 and 3.
    if (q4p_ple_layer(o, l)) x.ple_layer_ids.push_back(l + 1);
  }
  x.ple_embed_dim = kPleDim;
  x.ple_conv_kernel_size = kPleKernel;
  x.ngram_vocab_divisor = 1;
  x.ngram_seed = 0;
  x.ngram_size = kNgramSize;
  // Equals the entries of ple.head_vocab_sizes, 16 rows for each head.
  x.ngram_vocab_size_base = kHeadRows;
  x.split_ngram_parts = 1;
  x.heads_per_ngram = kHeadsPerNgram;
  x.hc_count = kStreams;
  x.hc_lowrank = kLowRank;
  x.indexer_budget = kIndexerBudget;
  x.indexer_head_dim = kIndexerHeadDim;
  x.indexer_n_heads = kIndexerHeads;
  x.indexer_kv_heads = 1;
  x.indexer_compress_ratio = kIndexerRatio;
}

// Returns the first rule that fails, or an empty status when the options fit. The planning
// functions do not repeat these tests, so this has to run before them.
base::Status check_qwen4_exp_options(const TestPackOptions& o) {
  if (o.hub_checkpoint) return base::err("qwen4_exp packs are written as converted packs only");
  if (o.bits != 8 && o.bits != 16) return base::err("qwen4_exp packs are 8-bit affine or plain (bits 8 or 16)");
  if (o.experts == 0) return base::err("qwen4_exp packs need experts");
  // Both widths serve as the column count of an expert stack: hidden for gate and up,
  // expert_intermediate for down.
  if (o.hidden % kMxfp4Group != 0 || o.expert_intermediate % kMxfp4Group != 0) {
    return base::err("qwen4_exp MXFP4 experts need hidden and expert_intermediate multiples of 32");
  }
  // A lower bound of 2 keeps layer 0 off attention, and the upper bound makes layer interval - 1
  // exist. With 4 layers and an interval of 4, layer 3 is the attention layer.
  if (o.full_attention_interval < 2 || o.full_attention_interval > o.layers) {
    return base::err(
        "qwen4_exp packs need a gated-delta and an attention layer (2 <= full_attention_interval <= layers)");
  }
  // Half of each head is rotated, and that part must fit the indexer's 16 dimensions: head_dim 32
  // gives 16 and passes, 36 gives 18 and fails. The multiple of 4 keeps the rotated half even, as
  // rotation works on pairs.
  const float rotary = kRotaryFactor * static_cast<float>(o.head_dim);
  if (o.head_dim % 4 != 0 || rotary > static_cast<float>(kIndexerHeadDim)) {
    return base::err("qwen4_exp head_dim must be a multiple of 4 of at most 32");
  }
  // The zero test comes first so that the modulo never divides by zero.
  if (o.linear_key_heads == 0 || o.linear_value_heads % o.linear_key_heads != 0 || o.linear_conv_kernel < 2) {
    return base::err("qwen4_exp packs need linear_value_heads a multiple of linear_key_heads and a kernel of 2+");
  }
  if (o.mtp != TestPackMtp::None && o.mtp != TestPackMtp::Qwen) {
    return base::err("qwen4_exp packs take only their own draft-head sidecar (mtp qwen)");
  }
  return {};
}

}  // namespace zo::tools::test_pack_internal
