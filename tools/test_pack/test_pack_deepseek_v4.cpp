// The DeepSeek V4 part of the synthetic pack writer: its layers (low-rank attention with a
// grouped output, compressors and indexers by the layer's ratio, hyper-connection mixes, sinks,
// hash-routed or biased experts beside a shared expert), the head-collapse tensors, the
// manifest's family settings, config.json's keys and the option checks.
#include <string>

#include "test_pack/test_pack_internal.h"

namespace zo::tools::test_pack_internal {
namespace {

using R = core::NativeTensorRole;

// Tensors used as plain arrays by the engine (mixes, position embeddings) are never quantised.
PlannedTensor dsv4_plain(std::string name, R role, std::optional<std::uint32_t> layer, std::uint64_t rows,
                         std::uint64_t cols) {
  PlannedTensor t{std::move(name), role, layer, rows, cols};
  t.dims = {rows, cols};
  return t;
}
PlannedTensor dsv4_matrix(const TestPackOptions& o, std::string name, R role, std::optional<std::uint32_t> layer,
                          std::uint64_t rows, std::uint64_t cols) {
  return {std::move(name), role, layer, rows, cols, o.bits != 16 && cols % o.group_size == 0};
}
PlannedTensor dsv4_norm(std::string name, R role, std::optional<std::uint32_t> layer, std::uint64_t n) {
  return {std::move(name), role, layer, 1, n, false, true};
}
PlannedTensor dsv4_bias(std::string name, R role, std::optional<std::uint32_t> layer, std::uint64_t n) {
  PlannedTensor t = dsv4_norm(std::move(name), role, layer, n);
  t.bias = true;
  return t;
}

void dsv4_compressor(const TestPackOptions& o, const std::string& p, std::uint32_t l, bool indexer, std::uint32_t ratio,
                     std::uint64_t width, std::vector<PlannedTensor>& out) {
  const std::uint64_t cols = (ratio == 4 ? 2 : 1) * width;
  out.push_back(dsv4_matrix(o, p + "kv.weight", indexer ? R::IndexerCompressorKv : R::CompressorKv, l, cols, o.hidden));
  out.push_back(
      dsv4_matrix(o, p + "gate.weight", indexer ? R::IndexerCompressorGate : R::CompressorGate, l, cols, o.hidden));
  PlannedTensor ape = dsv4_plain(p + "ape", indexer ? R::IndexerCompressorApe : R::CompressorApe, l, ratio, cols);
  ape.value_scale = 4.0f;
  out.push_back(std::move(ape));
  out.push_back(dsv4_norm(p + "norm.weight", indexer ? R::IndexerCompressorNorm : R::CompressorNorm, l, width));
}

}  // namespace

std::uint32_t deepseek_v4_compress_ratio(std::uint32_t l) {
  static constexpr std::uint32_t kRatios[] = {4, 0, 128};
  return kRatios[l % 3];
}

void plan_deepseek_v4_layer(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out) {
  const std::string p = "model.layers." + std::to_string(l) + ".";
  const std::uint64_t d = o.hidden, h = o.heads, dh = o.head_dim, qr = o.q_lora_rank;
  const std::uint64_t width = h * dh, hc = kDsv4HcMult, mixes = (2 + hc) * hc;
  const std::uint32_t ratio = deepseek_v4_compress_ratio(l);
  out.push_back(dsv4_norm(p + "input_layernorm.weight", R::AttentionNorm, l, d));
  out.push_back(dsv4_matrix(o, p + "attn.wq_a.weight", R::AttentionQa, l, qr, d));
  out.push_back(dsv4_norm(p + "attn.q_norm.weight", R::AttentionQaNorm, l, qr));
  out.push_back(dsv4_matrix(o, p + "attn.wq_b.weight", R::AttentionQb, l, width, qr));
  out.push_back(dsv4_matrix(o, p + "attn.wkv.weight", R::AttentionKv, l, dh, d));
  out.push_back(dsv4_norm(p + "attn.kv_norm.weight", R::AttentionKvNorm, l, dh));
  out.push_back(
      dsv4_matrix(o, p + "attn.wo_a.weight", R::AttentionOutA, l, kDsv4OLoraRank * kDsv4OGroups, width / kDsv4OGroups));
  out.push_back(dsv4_matrix(o, p + "attn.wo_b.weight", R::AttentionOutB, l, d, kDsv4OLoraRank * kDsv4OGroups));
  PlannedTensor sink = dsv4_bias(p + "attn.attn_sink", R::AttnSink, l, h);
  sink.value_scale = 10.0f;  // logits of a few units, so the sink takes a visible share
  out.push_back(std::move(sink));
  if (ratio != 0) dsv4_compressor(o, p + "attn.compressor.", l, false, ratio, dh, out);
  if (ratio == 4) {
    out.push_back(dsv4_matrix(o, p + "attn.indexer.weights_proj.weight", R::IndexerProj, l, kDsv4IndexHeads, d));
    out.push_back(
        dsv4_matrix(o, p + "attn.indexer.wq_b.weight", R::IndexerQb, l, kDsv4IndexHeads * kDsv4IndexHeadDim, qr));
    dsv4_compressor(o, p + "attn.indexer.compressor.", l, true, ratio, kDsv4IndexHeadDim, out);
  }
  out.push_back(dsv4_plain(p + "hc_attn_fn", R::HcAttnFn, l, mixes, hc * d));
  out.push_back(dsv4_bias(p + "hc_attn_base", R::HcAttnBase, l, mixes));
  out.push_back(dsv4_norm(p + "hc_attn_scale", R::HcAttnScale, l, 3));
  out.push_back(dsv4_plain(p + "hc_ffn_fn", R::HcFfnFn, l, mixes, hc * d));
  out.push_back(dsv4_bias(p + "hc_ffn_base", R::HcFfnBase, l, mixes));
  out.push_back(dsv4_norm(p + "hc_ffn_scale", R::HcFfnScale, l, 3));
  out.push_back(dsv4_norm(p + "post_attention_layernorm.weight", R::FfnNorm, l, d));

  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  out.push_back(dsv4_matrix(o, p + "ffn.gate.weight", R::FfnGateInp, l, e, d));
  if (l < kDsv4HashLayers) {
    // Token t routes to experts t mod E and (t / E + 1 + t) mod E: two distinct experts.
    PlannedTensor table{p + "ffn.gate.tid2eid", R::FfnGateTid2Eid, l, o.vocab, o.experts_per_token};
    table.dims = {o.vocab, o.experts_per_token};
    for (std::uint64_t t = 0; t < o.vocab; ++t) {
      for (std::uint64_t j = 0; j < o.experts_per_token; ++j) {
        table.int64_values.push_back(static_cast<std::int64_t>((t + j * (t / e + 1)) % e));
      }
    }
    out.push_back(std::move(table));
  } else {
    out.push_back(dsv4_bias(p + "ffn.gate.e_score_correction_bias", R::FfnGateInpCorrectionBias, l, e));
  }
  auto stack = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols) {
    PlannedTensor t = dsv4_matrix(o, p + name, role, l, rows, cols);
    t.experts = e;
    out.push_back(std::move(t));
  };
  stack("ffn.switch_mlp.gate_proj.weight", R::FfnGateExps, ei, d);
  stack("ffn.switch_mlp.up_proj.weight", R::FfnUpExps, ei, d);
  stack("ffn.switch_mlp.down_proj.weight", R::FfnDownExps, d, ei);
  out.push_back(dsv4_matrix(o, p + "ffn.shared_experts.gate_proj.weight", R::FfnSharedExpertGate, l, ei, d));
  out.push_back(dsv4_matrix(o, p + "ffn.shared_experts.up_proj.weight", R::FfnSharedExpertUp, l, ei, d));
  out.push_back(dsv4_matrix(o, p + "ffn.shared_experts.down_proj.weight", R::FfnSharedExpertDown, l, d, ei));
}

void plan_deepseek_v4_head(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  const std::uint64_t hc = kDsv4HcMult;
  out.push_back(dsv4_plain("model.hc_head_fn", R::HcHeadFn, std::nullopt, hc, hc * o.hidden));
  out.push_back(dsv4_bias("model.hc_head_base", R::HcHeadBase, std::nullopt, hc));
  out.push_back(dsv4_norm("model.hc_head_scale", R::HcHeadScale, std::nullopt, 1));
}

void set_deepseek_v4_manifest(const TestPackOptions& o, core::NativeModelManifest& m) {
  m.kv_head_count = 1;
  m.rope_theta = kDsv4RopeTheta;
  m.sliding_window_size = kDsv4Window;
  m.moe.n_group = kDsv4Groups;
  m.moe.topk_group = kDsv4TopkGroups;
  m.moe.routed_scaling_factor = kDsv4RoutedScaling;
  m.moe.shared_expert_count = 1;
  m.moe_norm_topk_prob = true;
  core::NativeDeepseekV4Config& v = m.deepseek_v4;
  v.attention.head_dim = o.head_dim;
  v.attention.qk_rope_head_dim = o.qk_rope_head_dim;
  v.attention.q_lora_rank = o.q_lora_rank;
  v.attention.o_lora_rank = kDsv4OLoraRank;
  v.attention.o_groups = kDsv4OGroups;
  v.attention.index_topk = kDsv4IndexTopk;
  v.attention.index_n_heads = kDsv4IndexHeads;
  v.attention.index_head_dim = kDsv4IndexHeadDim;
  v.attention.compress_rope_theta = kDsv4CompressRopeTheta;
  v.attention.has_attn_sinks = true;
  for (std::uint32_t l = 0; l < o.layers; ++l) v.compress_ratios.push_back(deepseek_v4_compress_ratio(l));
  v.hc_mult = kDsv4HcMult;
  v.hc_sinkhorn_iters = kDsv4SinkhornIters;
  v.hc_eps = kDsv4HcEps;
  v.num_hash_layers = kDsv4HashLayers;
  v.scoring_func = "sqrtsoftplus";
  v.swiglu_limit = kDsv4SwigluLimit;
  if (is_deepseek_v4_mtp(o.mtp)) v.num_nextn_predict_layers = 1;
}

void set_deepseek_v4_config(const TestPackOptions& o, base::json::Value& c) {
  namespace json = zo::base::json;
  c.set("model_type", "deepseek_v4");
  c.set("num_key_value_heads", 1);
  c.set("rope_theta", kDsv4RopeTheta);
  c.set("sliding_window", kDsv4Window);
  c.set("q_lora_rank", o.q_lora_rank);
  c.set("qk_rope_head_dim", o.qk_rope_head_dim);
  c.set("o_lora_rank", kDsv4OLoraRank);
  c.set("o_groups", kDsv4OGroups);
  c.set("index_topk", kDsv4IndexTopk);
  c.set("index_n_heads", kDsv4IndexHeads);
  c.set("index_head_dim", kDsv4IndexHeadDim);
  c.set("compress_rope_theta", kDsv4CompressRopeTheta);
  json::Value ratios = json::Value::array();
  for (std::uint32_t l = 0; l < o.layers; ++l) ratios.items().push_back(json::Value(deepseek_v4_compress_ratio(l)));
  c.set("compress_ratios", std::move(ratios));
  c.set("hc_mult", kDsv4HcMult);
  c.set("hc_sinkhorn_iters", kDsv4SinkhornIters);
  c.set("hc_eps", json::Value::number_from_text(kDsv4HcEpsText));
  c.set("num_hash_layers", kDsv4HashLayers);
  c.set("scoring_func", "sqrtsoftplus");
  c.set("swiglu_limit", json::Value::number_from_text(kDsv4SwigluLimitText));
  c.set("n_routed_experts", o.experts);
  c.set("num_experts_per_tok", o.experts_per_token);
  c.set("moe_intermediate_size", o.expert_intermediate);
  c.set("n_shared_experts", 1);
  c.set("n_group", kDsv4Groups);
  c.set("topk_group", kDsv4TopkGroups);
  c.set("routed_scaling_factor", json::Value::number_from_text(kDsv4RoutedScalingText));
  c.set("norm_topk_prob", true);
  if (is_deepseek_v4_mtp(o.mtp)) c.set("num_nextn_predict_layers", 1);
}

base::Status check_deepseek_v4_options(const TestPackOptions& o) {
  if (o.hub_checkpoint) return base::err("deepseek_v4 packs are written as converted packs only");
  if (o.layers < 3) return base::err("deepseek_v4 packs need three layers (ratios 4, 0 and 128)");
  if (o.experts < 2 * kDsv4Groups || o.experts % kDsv4Groups != 0 || o.experts_per_token < 2) {
    return base::err("deepseek_v4 packs need an even expert count of at least 4 and two experts per token");
  }
  if (o.qk_rope_head_dim % 2 != 0 || o.qk_rope_head_dim > o.head_dim || o.qk_rope_head_dim > kDsv4IndexHeadDim) {
    return base::err("deepseek_v4 qk_rope_head_dim must be even and fit the head and indexer widths");
  }
  if (o.heads * o.head_dim % kDsv4OGroups != 0) return base::err("deepseek_v4 heads * head_dim must split in 2 groups");
  return {};
}

}  // namespace zo::tools::test_pack_internal
