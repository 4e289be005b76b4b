// Writing a synthetic pack: plan every tensor (name, role, shapes, bytes), cut the plan into
// shards, then generate, quantise and write one tensor at a time so real-size packs never hold
// more than one tensor in memory.
#include "test_pack/test_pack.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "array/array.h"
#include "array/eval.h"
#include "array/half.h"
#include "array/quantized.h"
#include "base/json.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/manifest.h"
#include "test_pack/test_pack_internal.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;
using core::NativeTensorDataType;
using core::NativeTensorRole;

using test_pack_internal::kMxfp4Group;
using test_pack_internal::PlannedTensor;

// One planned tensor becomes one to three of these entries. The byte count is worked out from the
// plan alone, so shards can be cut and headers written before any value exists, and it has to
// equal what tensor_bytes later produces. The dtype pointer refers to a string literal, so nothing
// owns or frees it.
struct StoredPart {  // one safetensors entry
  std::string name;
  const char* dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t bytes = 0;
};

// Gives the dtype spelling used in safetensors headers. Whatever is neither F32 nor F16 falls
// through to BF16, and float_width follows the same split, so a new float type needs a change in
// both functions.
const char* float_header_dtype(TestPackFloat f) {
  return f == TestPackFloat::F32 ? "F32" : f == TestPackFloat::F16 ? "F16" : "BF16";
}
std::uint64_t float_width(TestPackFloat f) { return f == TestPackFloat::F32 ? 4 : 2; }

// Lists the entries a tensor occupies, testing the special layouts before the general matrix. The
// function is pure and runs once for cutting shards, once for the header and once while writing,
// so the results agree. The order of the parts must stay the order in which tensor_bytes returns
// its strings.
std::vector<StoredPart> stored_parts(const PlannedTensor& t, const TestPackOptions& o) {
  const char* plain = float_header_dtype(o.float_dtype);
  const std::uint64_t width = float_width(o.float_dtype);
  // Integer tensors are tested first because their size comes from the value list and not from
  // rows and cols. Without explicit dims they are one-dimensional: 5 values give shape [5] and 40
  // bytes.
  if (!t.int64_values.empty()) {
    const std::uint64_t n = t.int64_values.size();
    return {{t.name, "I64", t.dims.empty() ? std::vector<std::uint64_t>{n} : t.dims, n * 8}};
  }
  // Explicit dims change only the shape in the header, while the bytes still come from rows *
  // cols, so both products must agree. The Qwen patch embedding has 32 rows and 96 columns and
  // dims [32, 3, 2, 4, 4], which is 3072 values either way. Such a tensor must not be marked
  // quantized, since tensor_bytes looks at that flag and not at dims.
  if (!t.dims.empty()) return {{t.name, plain, t.dims, t.rows * t.cols * width}};
  // A norm is planned as a matrix of one row, and that row axis is dropped here. Biases, per-head
  // vectors and scalars use the same flag to get a one-dimensional, unquantised entry.
  if (t.norm) return {{t.name, plain, {t.cols}, t.cols * width}};
  // The trailing axis of length 1 is the single input channel of a depthwise convolution. It
  // leaves the byte count unchanged.
  if (t.conv) return {{t.name, plain, {t.rows, t.cols, 1}, t.rows * t.cols * width}};
  // Expert stacks lead with the expert axis; their bytes are `experts` matrices one after another.
  const std::uint64_t n = t.experts > 0 ? t.experts : 1;
  // The parts of a quantised tensor share their leading axes and differ in the last one, so only
  // that one is a parameter.
  auto shape = [&](std::uint64_t cols) {
    return t.experts > 0 ? std::vector<std::uint64_t>{t.experts, t.rows, cols}
                         : std::vector<std::uint64_t>{t.rows, cols};
  };
  if (!t.quantized) return {{t.name, plain, shape(t.cols), n * t.rows * t.cols * width}};
  // Cuts the 7 characters of ".weight", so "mlp.up_proj.weight" leads to "mlp.up_proj.scales" and
  // "mlp.up_proj.biases". A tensor marked quantized therefore needs a name with that ending.
  std::string base = t.name.substr(0, t.name.size() - 7);
  if (t.mxfp4) {
    // MXFP4 packs eight 4-bit codes into a 32-bit word and keeps one scale byte per group, with no
    // biases. A row of 64 columns takes 8 words and, at 32 columns a group, 2 scale bytes,
    // together 34 bytes.
    const std::uint64_t w4 = t.cols * 4 / 32, g4 = t.cols / kMxfp4Group;
    return {{t.name, "U32", shape(w4), n * t.rows * w4 * 4}, {base + ".scales", "U8", shape(g4), n * t.rows * g4}};
  }
  // With 64 columns, 4 bits and groups of 32, a row holds 8 words, 2 scales and 2 biases: 32 + 4 +
  // 4 = 40 bytes. Both divisions truncate, so cols must be a multiple of group_size, which
  // check_test_pack_options enforces for the widths it knows. Scales and biases stay BF16 whatever
  // float_dtype says.
  std::uint64_t words = t.cols * o.bits / 32, groups = t.cols / o.group_size;
  return {{t.name, "U32", shape(words), n * t.rows * words * 4},
          {base + ".scales", "BF16", shape(groups), n * t.rows * groups * 2},
          {base + ".biases", "BF16", shape(groups), n * t.rows * groups * 2}};
}

// Counts layers from one, so an interval of 4 makes layers 3, 7 and 11 full attention. An interval
// of 0 gives no full layer, and the first test also keeps the modulo from dividing by zero. The
// plan and config_json both ask this function, which keeps weights and "layer_types" in step.
bool is_full_attention_layer(const TestPackOptions& o, std::uint32_t l) {
  return o.full_attention_interval > 0 && (l + 1) % o.full_attention_interval == 0;
}

// Queries and keys have the same width, hence the factor 2, and values add their own. For the
// hybrid real_size options this is 2 * 16 * 128 + 16 * 128 = 6144. The 2ull and the explicit
// conversion make both products 64-bit.
std::uint64_t linear_conv_dim(const TestPackOptions& o) {
  return 2ull * o.linear_key_heads * o.linear_key_dim + std::uint64_t{o.linear_value_heads} * o.linear_value_dim;
}

}  // namespace

// The gated-delta mixer of layer l: split projections, depthwise convolution [C, K, 1], dt bias
// and A log per value head (near 1), the gated output norm and the output projection.
void test_pack_internal::add_linear_attention_tensors(const TestPackOptions& o, std::uint32_t l,
                                                      std::vector<PlannedTensor>& out) {
  // 16 bits stands for an unquantised pack, so q is false there and the matrices are stored in the
  // pack's float type.
  const bool q = o.bits != 16;
  const std::string p = "model.layers." + std::to_string(l) + ".linear_attn.";
  const std::uint64_t nv = o.linear_value_heads, vd = nv * o.linear_value_dim;
  // The last argument would keep a projection out of quantisation. The calls below all pass false,
  // so these matrices follow the pack's bits.
  auto add = [&](std::string name, NativeTensorRole role, std::uint64_t rows, std::uint64_t cols, bool plain) {
    out.push_back({p + name, role, l, rows, cols, !plain && q, false});
  };
  // The fused projection puts out queries, keys and values side by side, which is why its row
  // count equals the channel count of the convolution below.
  add("in_proj_qkv.weight", NativeTensorRole::LinearAttentionInProjQkv, linear_conv_dim(o), o.hidden, false);
  add("in_proj_z.weight", NativeTensorRole::LinearAttentionInProjZ, vd, o.hidden, false);
  // One output per value head. Such a small row count is fine in a quantised pack, because groups
  // run along the columns, here o.hidden.
  add("in_proj_b.weight", NativeTensorRole::LinearAttentionInProjB, nv, o.hidden, false);
  add("in_proj_a.weight", NativeTensorRole::LinearAttentionInProjA, nv, o.hidden, false);
  out.push_back({p + "conv1d.weight", NativeTensorRole::LinearAttentionConv1d, l, linear_conv_dim(o),
                 o.linear_conv_kernel, false, false, true});
  // The norm flag is set for its effects and not because these are norms: it gives a
  // one-dimensional entry, no quantisation and values between about 0.9 and 1.1.
  out.push_back({p + "dt_bias", NativeTensorRole::LinearAttentionDtBias, l, 1, nv, false, true});
  out.push_back({p + "A_log", NativeTensorRole::LinearAttentionALog, l, 1, nv, false, true});
  // The norm covers a single value head and not all heads joined, unlike the one in
  // plan_nemotron_layer.
  out.push_back({p + "norm.weight", NativeTensorRole::LinearAttentionNorm, l, 1, o.linear_value_dim, false, true});
  // Here the joined value width is the column count, so this is the matrix that makes
  // check_test_pack_options demand a multiple of group_size for linear_value_heads *
  // linear_value_dim.
  add("out_proj.weight", NativeTensorRole::LinearAttentionOutProj, o.hidden, vd, false);
}

namespace {

// The router of the latent-attention packs: two expert groups, the better one kept, weights x 1.5.
constexpr std::uint32_t kGlmGroups = 2;
constexpr std::uint32_t kGlmTopkGroups = 1;
constexpr float kGlmRoutedScaling = 1.5f;
// The same number as kGlmRoutedScaling, as text: config_json writes the digits as they stand,
// while the manifest takes the float. Change both together. The hy_v3 and Nemotron-H expert packs
// use the pair too.
constexpr const char* kGlmRoutedScalingText = "1.5";

// One glm4_moe_lite layer after its input norm: latent attention, then layer 0 dense and the
// others routed (router, correction bias, expert stacks, shared expert).
void plan_latent_layer(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                       std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  using R = NativeTensorRole;
  // A last argument of 0 plans a plain matrix, and a positive one adds a leading axis of that
  // length. A tensor passed as norm stays unquantised whatever the pack's bits are.
  auto add = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols, bool norm,
                 std::uint64_t experts = 0) {
    out.push_back({p + name, role, l, rows, cols, !norm && q, norm, false, experts});
  };
  const std::uint64_t h = o.heads, dn = o.qk_nope_head_dim, dr = o.qk_rope_head_dim, dv = o.value_head_dim;
  // Queries pass through a low-rank pair: hidden to q_lora_rank, a norm at that rank, then out to
  // all heads, each with a plain and a rotary part. With 4 heads, dn 16 and dr 8, the second
  // matrix has 4 * 24 = 96 rows.
  add("self_attn.q_a_proj.weight", R::AttentionQa, o.q_lora_rank, o.hidden, false);
  add("self_attn.q_a_layernorm.weight", R::AttentionQaNorm, 1, o.q_lora_rank, true);
  add("self_attn.q_b_proj.weight", R::AttentionQb, h * (dn + dr), o.q_lora_rank, false);
  // The compressed key-value state and the rotary key part leave this projection together. The
  // norm that follows is only kv_lora_rank wide, so it covers the compressed state and leaves out
  // the last dr channels.
  add("self_attn.kv_a_proj_with_mqa.weight", R::AttentionKvA, o.kv_lora_rank + dr, o.hidden, false);
  add("self_attn.kv_a_layernorm.weight", R::AttentionKvANorm, 1, o.kv_lora_rank, true);
  // The experts argument carries the head count here, giving stacks of shape [heads, kv_lora_rank,
  // dn] and [heads, dv, kv_lora_rank]. Their last axes are quantised, so dn and kv_lora_rank must
  // be multiples of group_size.
  add("self_attn.embed_q.weight", R::AttentionEmbedQ, o.kv_lora_rank, dn, false, h);
  add("self_attn.unembed_out.weight", R::AttentionUnembedOut, dv, o.kv_lora_rank, false, h);
  add("self_attn.o_proj.weight", R::AttentionO, o.hidden, h * dv, false);
  add("post_attention_layernorm.weight", R::AttentionPostNorm, 1, o.hidden, true);
  // Layer 0 is dense whatever the expert count. The config's first_k_dense_replace and the
  // manifest's first dense layer count are both written as 1 and have to follow any change here.
  if (l == 0) {
    add("mlp.gate_proj.weight", R::FfnGate, o.intermediate, o.hidden, false);
    add("mlp.up_proj.weight", R::FfnUp, o.intermediate, o.hidden, false);
    add("mlp.down_proj.weight", R::FfnDown, o.hidden, o.intermediate, false);
    return;
  }
  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  add("mlp.gate.weight", R::FfnGateInp, e, o.hidden, false);
  // Passing the bias as a norm keeps it unquantised and one-dimensional, with one value near 1 per
  // expert. Its values spread by up to 0.1 around 1, so it can change which experts win.
  add("mlp.gate.e_score_correction_bias", R::FfnGateInpCorrectionBias, 1, e, true);
  add("mlp.switch_mlp.gate_proj.weight", R::FfnGateExps, ei, o.hidden, false, e);
  add("mlp.switch_mlp.up_proj.weight", R::FfnUpExps, ei, o.hidden, false, e);
  add("mlp.switch_mlp.down_proj.weight", R::FfnDownExps, o.hidden, ei, false, e);
  // The single shared expert has the width of one routed expert, in line with the shared expert
  // count of 1 in config and manifest.
  add("mlp.shared_experts.gate_proj.weight", R::FfnSharedExpertGate, ei, o.hidden, false);
  add("mlp.shared_experts.up_proj.weight", R::FfnSharedExpertUp, ei, o.hidden, false);
  add("mlp.shared_experts.down_proj.weight", R::FfnSharedExpertDown, o.hidden, ei, false);
}

// The Llama 4 settings of the packs: every 2nd layer routed, every 4th layer rotary-free, a
// temperature floor small enough for short prompts to reach several steps.
constexpr std::uint32_t kLlama4MoeStep = 2;
constexpr std::uint32_t kLlama4NoRopeInterval = 4;
constexpr std::uint32_t kLlama4TemperatureFloor = 4;
// Goes into the manifest as a float, while the text constant below goes into config.json. The two
// must name the same number.
constexpr float kLlama4TemperatureScale = 0.125f;
constexpr const char* kLlama4TemperatureScaleText = "0.125";

// With a step of 2 the routed layers are 1, 3, 5 and so on, and without experts each layer is
// dense. The step is also written to config and manifest, so a reader can derive the same layers.
bool is_llama4_moe_layer(const TestPackOptions& o, std::uint32_t l) {
  return o.experts > 0 && l % kLlama4MoeStep == kLlama4MoeStep - 1;
}

// One Llama 4 feed-forward: router, expert stacks and the ungated shared expert on routed
// layers, a dense SwiGLU on the others.
void plan_llama4_feed_forward(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                              std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  using R = NativeTensorRole;
  auto add = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols, std::uint64_t experts = 0) {
    out.push_back({p + name, role, l, rows, cols, q, false, false, experts});
  };
  // Dense layers use o.intermediate and routed ones o.expert_intermediate. config_json has to
  // report these widths under two different keys for this family.
  if (!is_llama4_moe_layer(o, l)) {
    add("feed_forward.gate_proj.weight", R::FfnGate, o.intermediate, o.hidden);
    add("feed_forward.up_proj.weight", R::FfnUp, o.intermediate, o.hidden);
    add("feed_forward.down_proj.weight", R::FfnDown, o.hidden, o.intermediate);
    return;
  }
  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  add("feed_forward.router.weight", R::FfnGateInp, e, o.hidden);
  add("feed_forward.experts.gate_proj.weight", R::FfnGateExps, ei, o.hidden, e);
  add("feed_forward.experts.up_proj.weight", R::FfnUpExps, ei, o.hidden, e);
  add("feed_forward.experts.down_proj.weight", R::FfnDownExps, o.hidden, ei, e);
  add("feed_forward.shared_expert.gate_proj.weight", R::FfnSharedExpertGate, ei, o.hidden);
  add("feed_forward.shared_expert.up_proj.weight", R::FfnSharedExpertUp, ei, o.hidden);
  add("feed_forward.shared_expert.down_proj.weight", R::FfnSharedExpertDown, o.hidden, ei);
}

// GPT-OSS packs: even layers slide over this many keys; the expert gate and up weights are this
// much larger than the others, so their clamps at 7 act.
constexpr std::uint32_t kGptOssWindow = 8;
constexpr float kGptOssExpertScale = 10.0f;

// Layers 0, 2, 4 slide and the odd ones see the whole context. The Raro Viderev packs share this
// rule and the window constant, so changing it for one family changes the other.
bool is_gpt_oss_sliding_layer(std::uint32_t l) { return l % 2 == 0; }

// One GPT-OSS feed-forward: router and the split expert stacks.
void plan_gpt_oss_experts(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                          std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  using R = NativeTensorRole;
  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  // The router follows the pack's own bits, also when the expert stacks are stored as MXFP4.
  out.push_back({p + "mlp.router.weight", R::FfnGateInp, l, e, o.hidden, q});
  // MXFP4 experts count as quantised even in a 16-bit pack, hence q || mx in the three stacks.
  // Without it stored_parts would return plain float stacks before it reaches its MXFP4 case.
  const bool mx = o.mxfp4_experts;
  out.push_back({p + "mlp.experts.gate_proj.weight", R::FfnGateExps, l, ei, o.hidden, q || mx, false, false, e,
                 kGptOssExpertScale, false, mx});
  out.push_back({p + "mlp.experts.up_proj.weight", R::FfnUpExps, l, ei, o.hidden, q || mx, false, false, e,
                 kGptOssExpertScale, false, mx});
  // The down stack keeps a value scale of 1. With 64 columns its weights stay within 0.125, while
  // the gate and up weights reach 10 / 8 = 1.25.
  out.push_back(
      {p + "mlp.experts.down_proj.weight", R::FfnDownExps, l, o.hidden, ei, q || mx, false, false, e, 1.0f, false, mx});
}

// Nemotron-H: the mixer kind of layer l ('M' state space, '*' attention, '-' MLP, 'E' experts).
char nemotron_layer_kind(const TestPackOptions& o, std::uint32_t l) {
  // Repeats four kinds: layer 0 is 'M', 1 is '*', 2 is '-', 3 is 'E' and 4 is 'M' again. Without
  // experts an 'E' layer turns into a second MLP, so eight layers read "M*--M*--". The plan, the
  // config pattern and the manifest's layer types all call this function.
  const char kind = "M*-E"[l % 4];
  return kind == 'E' && o.experts == 0 ? '-' : kind;
}

// One Nemotron-H layer after its input norm.
void plan_nemotron_layer(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                         std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  using R = NativeTensorRole;
  auto add = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols, std::uint64_t experts = 0) {
    out.push_back({p + name, role, l, rows, cols, q, false, false, experts});
  };
  // Plans a one-dimensional, unquantised vector. An unlisted one is written to the shard and its
  // header but gets no manifest entry, so a reader has to look it up by name.
  auto vec = [&](std::string name, R role, std::uint64_t n, bool unlisted = false) {
    PlannedTensor t{p + name, role, l, 1, n, false, true};
    t.unlisted = unlisted;
    out.push_back(std::move(t));
  };
  const std::uint64_t heads = o.linear_value_heads, width = heads * o.linear_value_dim;
  // The convolution runs over the value width plus two key-sized parts per key head. With 4 value
  // heads of 16, 2 key heads and a key width of 8, width is 64 and conv is 64 + 32 = 96.
  const std::uint64_t conv = width + 2ull * o.linear_key_heads * o.linear_key_dim;
  switch (nemotron_layer_kind(o, l)) {
    case 'M':
      // One projection feeds the whole mixer: the gate of size width, the convolution's channels
      // and one step value per head. In the numbers above that is 64 + 96 + 4 = 164 rows.
      add("mixer.in_proj.weight", R::LinearAttentionInProjQkvz, width + conv + heads, o.hidden);
      out.push_back(
          {p + "mixer.conv1d.weight", R::LinearAttentionConv1d, l, conv, o.linear_conv_kernel, false, false, true});
      vec("mixer.conv1d.bias", R::Other, conv, true);
      vec("mixer.dt_bias", R::LinearAttentionDtBias, heads);
      vec("mixer.A_log", R::LinearAttentionALog, heads);
      vec("mixer.D", R::LayerScalar, heads);
      // This norm spans all value heads joined, where the hybrid family's norm has the width of
      // one head.
      vec("mixer.norm.weight", R::LinearAttentionNorm, width);
      add("mixer.out_proj.weight", R::LinearAttentionOutProj, o.hidden, width);
      return;
    case '*': {
      const std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim, kvd = std::uint64_t{o.kv_heads} * o.head_dim;
      add("mixer.q_proj.weight", R::AttentionQ, qd, o.hidden);
      add("mixer.k_proj.weight", R::AttentionK, kvd, o.hidden);
      add("mixer.v_proj.weight", R::AttentionV, kvd, o.hidden);
      add("mixer.o_proj.weight", R::AttentionO, o.hidden, qd);
      return;
    }
    // This MLP has an up and a down projection and no gate matrix. The expert stacks and the
    // shared expert below leave it out as well.
    case '-':
      add("mixer.up_proj.weight", R::FfnUp, o.intermediate, o.hidden);
      add("mixer.down_proj.weight", R::FfnDown, o.hidden, o.intermediate);
      return;
    // Reached for 'E', the one kind without a case of its own. nemotron_layer_kind returns it only
    // when there are experts, so e is positive and the stacks are not empty.
    default: {
      const std::uint64_t e = o.experts, ei = o.expert_intermediate;
      add("mixer.gate.weight", R::FfnGateInp, e, o.hidden);
      vec("mixer.gate.e_score_correction_bias", R::FfnGateInpCorrectionBias, e);
      add("mixer.switch_mlp.up_proj.weight", R::FfnUpExps, ei, o.hidden, e);
      add("mixer.switch_mlp.down_proj.weight", R::FfnDownExps, o.hidden, ei, e);
      add("mixer.shared_experts.up_proj.weight", R::FfnSharedExpertUp, ei, o.hidden);
      add("mixer.shared_experts.down_proj.weight", R::FfnSharedExpertDown, o.hidden, ei);
    }
  }
}

// Muse-Glimmer settings of the packs.
constexpr float kGlimmerPostNormEps = 1e-5f;
// Text twin of kGlimmerPostNormEps. The multiplier and logits scale below come in the same pairs,
// with the float for the manifest and the text for config.json, and each pair has to stay equal.
constexpr const char* kGlimmerPostNormEpsText = "1e-05";
constexpr float kGlimmerScaleMultiplier = 0.75f;
constexpr const char* kGlimmerScaleMultiplierText = "0.75";
constexpr float kGlimmerLogitsScale = 0.5f;
constexpr const char* kGlimmerLogitsScaleText = "0.5";
constexpr float kGlimmerSoftcap = 3.0f;
// Rotary base of the sliding layers. The full layers use the general rope_theta, which is 1000000
// for this family because it does not use the Llama tokens.
constexpr std::uint32_t kGlimmerSlidingTheta = 10000;

// One Muse-Glimmer layer after its input norm.
void plan_glimmer_layer(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                        std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  using R = NativeTensorRole;
  auto add = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols, bool norm = false) {
    out.push_back({p + name, role, l, rows, cols, !norm && q, norm});
  };
  const std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim, kvd = std::uint64_t{o.kv_heads} * o.head_dim;
  add("self_attn.q_proj.weight", R::AttentionQ, qd, o.hidden);
  add("self_attn.k_proj.weight", R::AttentionK, kvd, o.hidden);
  add("self_attn.v_proj.weight", R::AttentionV, kvd, o.hidden);
  // The gate has as many outputs as all query heads joined, so it can scale each channel that
  // enters o_proj.
  add("self_attn.o_gate_proj.weight", R::AttentionOutputGate, qd, o.hidden);
  add("self_attn.o_proj.weight", R::AttentionO, o.hidden, qd);
  // Attention and feed-forward each have a norm before and after. The one before attention is the
  // input norm, which plan_tensors has already added.
  add("post_attention_layernorm.weight", R::AttentionPostNorm, 1, o.hidden, true);
  add("pre_feedforward_layernorm.weight", R::FfnNorm, 1, o.hidden, true);
  add("mlp.gate_proj.weight", R::FfnGate, o.intermediate, o.hidden);
  add("mlp.up_proj.weight", R::FfnUp, o.intermediate, o.hidden);
  add("mlp.down_proj.weight", R::FfnDown, o.hidden, o.intermediate);
  add("post_feedforward_layernorm.weight", R::FfnPostNorm, 1, o.hidden, true);
}

// The tiny Qwen3-VL tower (see TestPackVision).
constexpr std::uint32_t kQwenTowerHidden = 32, kQwenTowerHeads = 2, kQwenTowerDepth = 2, kQwenTowerInter = 64;
constexpr std::uint32_t kQwenTowerPatch = 4, kQwenTowerFrames = 2, kQwenTowerMerge = 2, kQwenTowerPositions = 16;

// A Gemma 4 assistant layer: queries only (the keys and values are the target's), sandwich
// norms around attention and feed-forward, and a layer scalar.
void plan_assistant_layer(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                          std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  const std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim;
  auto add = [&](std::string name, NativeTensorRole role, std::uint64_t rows, std::uint64_t cols, bool norm) {
    out.push_back({p + name, role, l, rows, cols, !norm && q, norm});
  };
  add("self_attn.q_proj.weight", NativeTensorRole::AttentionQ, qd, o.hidden, false);
  add("self_attn.q_norm.weight", NativeTensorRole::AttentionQNorm, 1, o.head_dim, true);
  add("self_attn.o_proj.weight", NativeTensorRole::AttentionO, o.hidden, qd, false);
  add("post_attention_layernorm.weight", NativeTensorRole::AttentionPostNorm, 1, o.hidden, true);
  add("pre_feedforward_layernorm.weight", NativeTensorRole::FfnNorm, 1, o.hidden, true);
  add("mlp.gate_proj.weight", NativeTensorRole::FfnGate, o.intermediate, o.hidden, false);
  add("mlp.up_proj.weight", NativeTensorRole::FfnUp, o.intermediate, o.hidden, false);
  add("mlp.down_proj.weight", NativeTensorRole::FfnDown, o.hidden, o.intermediate, false);
  add("post_feedforward_layernorm.weight", NativeTensorRole::FfnPostNorm, 1, o.hidden, true);
  // Planned as a norm of one row and one column, so it is stored with shape [1], unquantised and
  // with a value near 1.
  add("layer_scalar", NativeTensorRole::LayerScalar, 1, 1, true);
}

// A tower matrix "<name>.weight" [rows, cols] with its bias, and a layer norm "<name>.weight"
// with its bias; unquantised and outside the manifest.
void add_tower_matrix(std::vector<PlannedTensor>& out, const std::string& name, std::uint64_t rows,
                      std::uint64_t cols) {
  // The weight goes in first and the bias second, and the tower planners count on that: they reach
  // back with out.size() - 2 to adjust the weight just added. The bias has one value per row, as
  // it is added to the output.
  PlannedTensor t{name + ".weight", NativeTensorRole::Other, {}, rows, cols};
  t.unlisted = true;
  out.push_back(std::move(t));
  PlannedTensor b{name + ".bias", NativeTensorRole::Other, {}, 1, rows, false, true};
  // The bias flag centres the values on 0, within 0.1 of it, where a plain norm would centre on 1.
  // The norm flag is still needed for the one-dimensional shape.
  b.unlisted = b.bias = true;
  out.push_back(std::move(b));
}

// Adds scale and bias of the same width, in the same weight-then-bias order as add_tower_matrix.
// The scale lies near 1 and the bias near 0.
void add_tower_norm(std::vector<PlannedTensor>& out, const std::string& name, std::uint64_t width) {
  PlannedTensor t{name + ".weight", NativeTensorRole::Other, {}, 1, width, false, true};
  t.unlisted = true;
  out.push_back(std::move(t));
  PlannedTensor b{name + ".bias", NativeTensorRole::Other, {}, 1, width, false, true};
  b.unlisted = b.bias = true;
  out.push_back(std::move(b));
}

void plan_qwen3_vl_tower(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  // k is the number of values in one patch: 3 channels * 2 frames * 4 * 4 pixels = 96.
  const std::uint64_t h = kQwenTowerHidden, k = 3ull * kQwenTowerFrames * kQwenTowerPatch * kQwenTowerPatch;
  // g is the width after 2 x 2 neighbouring patches are joined: 32 * 2 * 2 = 128.
  const std::uint64_t g = h * kQwenTowerMerge * kQwenTowerMerge;
  auto matrix = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    add_tower_matrix(out, "visual." + name, rows, cols);
  };
  auto norm = [&](const std::string& name, std::uint64_t width) { add_tower_norm(out, "visual." + name, width); };
  matrix("patch_embed.proj", h, k);
  // The patch embedding is listed under its role, as a converted checkpoint lists it, so that
  // the served model advertises its visual inputs; the rest of the tower is found by name.
  PlannedTensor& patch_embed = out[out.size() - 2];
  // The reference points into out, so it must not be used after the next push_back, which may move
  // the elements. The five axes split the 96 columns into channels, frames, height and width
  // without changing the stored bytes.
  patch_embed.dims = {h, 3, kQwenTowerFrames, kQwenTowerPatch, kQwenTowerPatch};
  patch_embed.unlisted = false;
  patch_embed.role = NativeTensorRole::Qwen3VlVisionPatchEmbed;
  PlannedTensor pos{"visual.pos_embed.weight", NativeTensorRole::Other, {}, kQwenTowerPositions, h};
  pos.unlisted = true;
  // Widens the learned positions to 4 / sqrt(32), about 0.71 to either side of zero, against 0.18
  // at a scale of 1.
  pos.value_scale = 4.0f;
  out.push_back(std::move(pos));
  for (std::uint32_t b = 0; b < kQwenTowerDepth; ++b) {
    const std::string p = "blocks." + std::to_string(b) + ".";
    // Queries, keys and values share one matrix of 3 * 32 = 96 rows.
    matrix(p + "attn.qkv", 3 * h, h);
    matrix(p + "attn.proj", h, h);
    norm(p + "norm1", h);
    matrix(p + "mlp.linear_fc1", kQwenTowerInter, h);
    matrix(p + "mlp.linear_fc2", h, kQwenTowerInter);
    norm(p + "norm2", h);
  }
  // The main merger normalises single patches of width h before they are joined, while the
  // DeepStack merger further down normalises the joined width g. The reference tower keeps this
  // difference in its postshuffle flag.
  norm("merger.norm", h);
  matrix("merger.linear_fc1", g, g);
  // Leaves the tower at the text model's hidden size, so the merged tokens can stand in for text
  // embeddings. The DeepStack merger ends at the same width.
  matrix("merger.linear_fc2", o.hidden, g);
  // There is one DeepStack merger, matching the single index 0 that config_json lists. Adding
  // another needs a further index there.
  norm("deepstack_merger_list.0.norm", g);
  matrix("deepstack_merger_list.0.linear_fc1", g, g);
  matrix("deepstack_merger_list.0.linear_fc2", o.hidden, g);
}

// The tiny MiniCPM-V 4.6 tower (see TestPackVision).
constexpr std::uint32_t kMiniCpmHidden = 32, kMiniCpmHeads = 2, kMiniCpmLayers = 2, kMiniCpmInter = 64;
constexpr std::uint32_t kMiniCpmPatch = 4, kMiniCpmImageSize = 32;

void plan_minicpm_v46_tower(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  // Four patches are joined at each merge, so g is 4 * 32 = 128. The position table has side 32 /
  // 4 = 8 and thus 64 rows.
  const std::uint64_t d = kMiniCpmHidden, g = 4 * d, side = kMiniCpmImageSize / kMiniCpmPatch;
  add_tower_matrix(out, "vision_tower.embeddings.patch_embedding", d, 3ull * kMiniCpmPatch * kMiniCpmPatch);
  // Reaches back past the bias to the weight just added and gives it a four-axis shape, channels
  // first: 32 * 3 * 4 * 4 = 1536 values, the same as 32 rows of 48.
  out[out.size() - 2].dims = {d, 3, kMiniCpmPatch, kMiniCpmPatch};
  PlannedTensor pos{"vision_tower.embeddings.position_embedding.weight", NativeTensorRole::Other, {}, side * side, d};
  pos.unlisted = true;
  pos.value_scale = 4.0f;
  out.push_back(std::move(pos));
  // Also serves the attention inside the merger, so both use four separate projections of d by d,
  // each with a bias.
  auto attention = [&](const std::string& p) {
    for (const char* proj : {".q_proj", ".k_proj", ".v_proj", ".out_proj"}) add_tower_matrix(out, p + proj, d, d);
  };
  for (std::uint32_t l = 0; l < kMiniCpmLayers; ++l) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(l);
    attention(p + ".self_attn");
    add_tower_norm(out, p + ".layer_norm1", d);
    add_tower_norm(out, p + ".layer_norm2", d);
    add_tower_matrix(out, p + ".mlp.fc1", kMiniCpmInter, d);
    add_tower_matrix(out, p + ".mlp.fc2", d, kMiniCpmInter);
  }
  add_tower_norm(out, "vit_merger.pre_norm", g);
  attention("vit_merger.self_attn");
  // The attention in this merger works on single patches of width d, while the norm before its MLP
  // and both linear inputs work on four joined patches of width g.
  add_tower_norm(out, "vit_merger.layer_norm1", d);
  add_tower_matrix(out, "vit_merger.linear_1", g, g);
  // Returns to the tower's own width, so encoder layers can follow this merger. The last merger
  // below ends at o.hidden instead.
  add_tower_matrix(out, "vit_merger.linear_2", d, g);
  add_tower_norm(out, "merger.mlp.0.pre_norm", g);
  add_tower_matrix(out, "merger.mlp.0.linear_1", g, g);
  add_tower_matrix(out, "merger.mlp.0.linear_2", o.hidden, g);
  add_tower_norm(out, "vision_tower.post_layernorm", d);
}

// Builds the complete list that write_test_pack stores. The position in the list matters twice: it
// seeds the values of each tensor and it decides the shard. Inserting or moving a tensor therefore
// changes the random values of all tensors that come after it.
std::vector<PlannedTensor> plan_tensors(const TestPackOptions& o) {
  bool q = o.bits != 16;
  std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim, kvd = std::uint64_t{o.kv_heads} * o.head_dim;
  std::vector<PlannedTensor> out;
  out.push_back({"model.embed_tokens.weight", NativeTensorRole::TokenEmbedding, {}, o.vocab, o.hidden, q});
  // Families whose planner covers a whole layer, input norm included, are handled first and skip
  // the rest of the body. Later branches rely on the input norm having been added, so their place
  // in this loop matters.
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    if (o.family == TestPackFamily::Qwen4Exp) {
      test_pack_internal::plan_qwen4_exp_layer(o, l, out);
      continue;
    }
    if (o.family == TestPackFamily::DeepseekV4) {
      test_pack_internal::plan_deepseek_v4_layer(o, l, out);
      continue;
    }
    if (test_pack_internal::is_gemma_text_family(o.family)) {
      test_pack_internal::plan_embedding_gemma_layer(o, l, out);
      continue;
    }
    if (o.family == TestPackFamily::NemotronH) {
      // These layers live under "backbone.", while the embedding and the final norm of the same
      // pack keep the "model." prefix.
      const std::string p = "backbone.layers." + std::to_string(l) + ".";
      out.push_back({p + "norm.weight", NativeTensorRole::AttentionNorm, l, 1, o.hidden, false, true});
      plan_nemotron_layer(o, l, p, out);
      continue;
    }
    std::string p = "model.layers." + std::to_string(l) + ".";
    auto add = [&](std::string name, NativeTensorRole role, std::uint64_t rows, std::uint64_t cols, bool norm) {
      out.push_back({p + name, role, l, rows, cols, !norm && q, norm});
    };
    add("input_layernorm.weight", NativeTensorRole::AttentionNorm, 1, o.hidden, true);
    if (is_latent_family(o.family)) {
      plan_latent_layer(o, l, p, out);
      continue;
    }
    if (o.family == TestPackFamily::RaroViderev) {
      plan_glimmer_layer(o, l, p, out);
      continue;
    }
    if (o.family == TestPackFamily::Gemma4Assistant) {
      plan_assistant_layer(o, l, p, out);
      continue;
    }
    if (o.family == TestPackFamily::Gemma4) {
      test_pack_internal::plan_gemma4_layer(o, l, p, out);
      continue;
    }
    // A hybrid layer gets either the linear-attention mixer or the four standard projections. In
    // other families that reach this point the first test fails and each layer gets the standard
    // ones.
    if (is_hybrid_family(o.family) && !is_full_attention_layer(o, l)) {
      test_pack_internal::add_linear_attention_tensors(o, l, out);
    } else {
      add("self_attn.q_proj.weight", NativeTensorRole::AttentionQ, qd, o.hidden, false);
      add("self_attn.k_proj.weight", NativeTensorRole::AttentionK, kvd, o.hidden, false);
      add("self_attn.v_proj.weight", NativeTensorRole::AttentionV, kvd, o.hidden, false);
      add("self_attn.o_proj.weight", NativeTensorRole::AttentionO, o.hidden, qd, false);
    }
    // Query and key norms belong to the Qwen3 layers and to the hybrid's full-attention layers.
    // Their width is one head, head_dim, and not the joined query width.
    if (o.family == TestPackFamily::Qwen3 || (is_hybrid_family(o.family) && is_full_attention_layer(o, l))) {
      add("self_attn.q_norm.weight", NativeTensorRole::AttentionQNorm, 1, o.head_dim, true);
      add("self_attn.k_norm.weight", NativeTensorRole::AttentionKNorm, 1, o.head_dim, true);
    }
    add("post_attention_layernorm.weight", NativeTensorRole::AttentionPostNorm, 1, o.hidden, true);
    if (o.family == TestPackFamily::Llama4) {
      plan_llama4_feed_forward(o, l, p, out);
      continue;
    }
    if (o.family == TestPackFamily::GptOss) {
      // One value per attention head, kept unquantised and one-dimensional by the norm flag.
      add("self_attn.sinks", NativeTensorRole::AttnSink, 1, o.heads, true);
      plan_gpt_oss_experts(o, l, p, out);
      continue;
    }
    // In an hy_v3 pack layer 0 skips the experts and falls through to the dense feed-forward at
    // the end of the loop. This matches first_k_dense_replace and the manifest's one dense layer.
    if (o.experts > 0 && !(o.hy_v3 && l == 0)) {
      const std::uint64_t e = o.experts, ei = o.expert_intermediate;
      const std::string moe = o.family == TestPackFamily::Mixtral ? "block_sparse_moe." : "mlp.";
      add(moe + "gate.weight", NativeTensorRole::FfnGateInp, e, o.hidden, false);
      // The add helper has no way to pass an expert count, so stacks are pushed directly, with e
      // as the leading axis.
      auto stack = [&](std::string name, NativeTensorRole role, std::uint64_t rows, std::uint64_t cols) {
        out.push_back({p + name, role, l, rows, cols, q, false, false, e});
      };
      stack(moe + "switch_mlp.gate_proj.weight", NativeTensorRole::FfnGateExps, ei, o.hidden);
      stack(moe + "switch_mlp.up_proj.weight", NativeTensorRole::FfnUpExps, ei, o.hidden);
      stack(moe + "switch_mlp.down_proj.weight", NativeTensorRole::FfnDownExps, o.hidden, ei);
      // These two variants score experts with a sigmoid, as config and manifest state, and bring a
      // correction bias with one value per expert.
      if (o.minimax_m3 || o.hy_v3) {
        add("mlp.gate.e_score_correction_bias", NativeTensorRole::FfnGateInpCorrectionBias, 1, e, true);
      }
      if (o.shared_expert) {
        add("mlp.shared_expert.gate_proj.weight", NativeTensorRole::FfnSharedExpertGate, ei, o.hidden, false);
        add("mlp.shared_expert.up_proj.weight", NativeTensorRole::FfnSharedExpertUp, ei, o.hidden, false);
        add("mlp.shared_expert.down_proj.weight", NativeTensorRole::FfnSharedExpertDown, o.hidden, ei, false);
        // Elsewhere the shared expert is weighted by a learned gate of one row. These two variants
        // have no such tensor.
        if (!o.minimax_m3 && !o.hy_v3) {
          add("mlp.shared_expert_gate.weight", NativeTensorRole::FfnSharedExpertGateInp, 1, o.hidden, false);
        }
      }
      continue;
    }
    add("mlp.gate_proj.weight", NativeTensorRole::FfnGate, o.intermediate, o.hidden, false);
    add("mlp.up_proj.weight", NativeTensorRole::FfnUp, o.intermediate, o.hidden, false);
    add("mlp.down_proj.weight", NativeTensorRole::FfnDown, o.hidden, o.intermediate, false);
  }
  // Two groups of families plan their own closing tensors. The others end with the common final
  // norm, before which Gemma 4 adds its global tensors.
  if (o.family == TestPackFamily::Qwen4Exp) {
    test_pack_internal::plan_qwen4_exp_mixer(o, out);
  } else if (test_pack_internal::is_gemma_text_family(o.family)) {
    test_pack_internal::plan_embedding_gemma_globals(o, out);
  } else {
    if (o.family == TestPackFamily::Gemma4) test_pack_internal::plan_gemma4_globals(o, out);
    out.push_back({"model.norm.weight", NativeTensorRole::FinalNorm, {}, 1, o.hidden, false, true});
  }
  if (o.family == TestPackFamily::DeepseekV4) test_pack_internal::plan_deepseek_v4_head(o, out);
  // Without this tensor the output projection is the token embedding. tied() also feeds the config
  // and the manifest, so all three tell a reader the same.
  if (!o.tied()) out.push_back({"lm_head.weight", NativeTensorRole::LmHead, {}, o.vocab, o.hidden, q});
  if (o.family == TestPackFamily::Gemma4Assistant) {
    const std::uint64_t b = o.backbone_hidden;
    // The input projection takes 2 * b columns, two vectors of the backbone's width side by side,
    // down to this model's hidden size. The output projection leads back to one backbone width.
    out.push_back({"pre_projection.weight", NativeTensorRole::AssistantPreProjection, {}, o.hidden, 2 * b, q});
    out.push_back({"post_projection.weight", NativeTensorRole::AssistantPostProjection, {}, b, o.hidden, q});
  }
  if (o.vision == TestPackVision::Qwen3Vl) plan_qwen3_vl_tower(o, out);
  if (o.vision == TestPackVision::MiniCpmV46) plan_minicpm_v46_tower(o, out);
  if (o.vision == TestPackVision::Gemma4 || o.vision == TestPackVision::Gemma4Unified) {
    test_pack_internal::plan_gemma4_media(o, out);
  }
  // This call is made for each pack, whatever o.vision holds, so the decision whether media
  // tensors are needed lies in the called function.
  test_pack_internal::plan_nemotron_omni_media(o, out);
  return out;
}

// SplitMix64: small, fast and the same on every platform.
struct Rng {
  std::uint64_t s;
  // Advances the state by a fixed odd step and then mixes a copy of it. Unsigned arithmetic wraps
  // by definition, so the overflow in these lines is intended.
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 24 bits, which a float holds exactly, and divides by 2^24. The largest result is
  // 1 - 2^-24, so rounding cannot produce 1.
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }  // [0,1)
};

// bf16 values: norms near value_scale (1 unless set), biases within +-0.1 value_scale, matrices
// uniform in +-value_scale/sqrt(cols).
std::vector<std::uint16_t> tensor_values(const PlannedTensor& t, std::uint64_t seed, std::size_t index) {
  // The seed and the plan index pick a separate stream for each tensor. Neither bits nor
  // float_dtype enters, so two packs with the same plan and seed start from the same values before
  // quantisation or conversion.
  Rng rng{seed * 0x100000001B3ull + index * 0x9E3779B97F4A7C15ull + 1};
  // A stack draws enough values for its matrices one after another, so the experts differ from
  // each other.
  std::vector<std::uint16_t> v(t.rows * t.cols * (t.experts > 0 ? t.experts : 1));
  // The scale of a matrix shrinks with its width: 64 columns give 1 / 8 = 0.125, which keeps
  // products at a similar size for different widths. For a norm the 0.1 is a relative spread, and
  // value_scale is applied further down.
  const float scale = !t.norm  ? t.value_scale / std::sqrt(static_cast<float>(t.cols))
                      : t.bias ? 0.1f * t.value_scale
                               : 0.1f;
  // A fixed fill replaces the random values. Since each tensor has a generator of its own,
  // skipping the draws leaves the other tensors unchanged.
  if (t.fill) {
    std::fill(v.begin(), v.end(), array::float_to_bf16_bits(*t.fill));
    return v;
  }
  for (auto& x : v) {
    // Maps [0, 1) to [-scale, scale). With a scale of 0.1 a norm value ends between 0.9 and 1.1
    // times value_scale, while a bias or matrix value is r itself.
    float r = (rng.uniform() * 2.0f - 1.0f) * scale;
    x = array::float_to_bf16_bits(t.norm && !t.bias ? t.value_scale * (1.0f + r) : r);
  }
  return v;
}

// Copies the buffer as it lies in memory, so the array must be evaluated and contiguous in row
// order. A lazy array has no data yet, and a strided one would put its bytes in the wrong order.
void append_bytes(std::string& out, const array::Array& a) {
  ZO_CHECK(a.is_evaluated() && a.flags().row_contiguous);
  const char* p = static_cast<const char*>(a.raw_data());
  out.append(p, a.nbytes());
}

// The stored bytes of one planned tensor, in the order of stored_parts.
std::vector<std::string> tensor_bytes(const PlannedTensor& t, const TestPackOptions& o, std::size_t index) {
  // Integer values bypass the generator and all conversions, mirroring the first case of
  // stored_parts.
  if (!t.int64_values.empty()) {
    return {std::string(reinterpret_cast<const char*>(t.int64_values.data()), t.int64_values.size() * 8)};
  }
  std::vector<std::uint16_t> v = tensor_values(t, o.seed, index);
  if (copies_tokens(o.mtp)) {
    // Layers that add nothing and a unit final norm: the next token depends on the current one only.
    const bool zero = t.role == NativeTensorRole::AttentionO || t.role == NativeTensorRole::FfnDown ||
                      t.role == NativeTensorRole::AttentionOutB || t.role == NativeTensorRole::FfnDownExps ||
                      t.role == NativeTensorRole::FfnSharedExpertDown ||
                      t.role == NativeTensorRole::LinearAttentionOutProj;
    // The listed roles are output projections, so zeros there make their branch add nothing to the
    // residual stream. The change has to come before the dense and quantised paths below, so that
    // both store it.
    if (zero) std::fill(v.begin(), v.end(), array::float_to_bf16_bits(0.0f));
    if (t.role == NativeTensorRole::FinalNorm) std::fill(v.begin(), v.end(), array::float_to_bf16_bits(1.0f));
  }
  if (!t.quantized) {
    // The same (bf16-representable) values in the pack's float type.
    std::string dense;
    dense.reserve(v.size() * float_width(o.float_dtype));
    for (std::uint16_t b : v) {
      // Widening bf16 to float is exact, so an F32 pack holds the same numbers. In a BF16 pack the
      // drawn bits are written unchanged.
      const float x = array::bf16_bits_to_float(b);
      if (o.float_dtype == TestPackFloat::F32) {
        dense.append(reinterpret_cast<const char*>(&x), 4);
      } else {
        const std::uint16_t h = o.float_dtype == TestPackFloat::F16 ? array::float_to_f16_bits(x) : b;
        dense.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    return {std::move(dense)};
  }
  // A stack quantises as one [experts * rows, cols] matrix: the same rows, the same bytes.
  const std::uint64_t all_rows = t.rows * (t.experts > 0 ? t.experts : 1);
  auto w = array::Array::from_data(v.data(), {static_cast<std::int32_t>(all_rows), static_cast<std::int32_t>(t.cols)},
                                   array::Dtype::Bfloat16);
  // quantize is relied on to return the packed words first, then the scales and, for the affine
  // mode, the biases, which is the order stored_parts describes. The same group size and bits must
  // be used in both places.
  std::vector<array::Array> q = t.mxfp4 ? array::quantize(w, static_cast<int>(kMxfp4Group), 4, "mxfp4")
                                        : array::quantize(w, static_cast<int>(o.group_size), static_cast<int>(o.bits));
  // Forces the computation now, because append_bytes refuses arrays that have not been evaluated.
  array::eval(q);
  std::vector<std::string> out(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) append_bytes(out[i], q[i]);
  return out;
}

// Replaces any existing file. Closing before the test flushes the buffer, so a full disk shows up
// as an error. A failed open leaves the stream in a failed state too, so the one test covers
// opening, writing and closing.
base::Status write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) return base::err("failed to write " + path.string());
  return {};
}

// Takes a zero-based index and prints it from one: index 0 of 3 gives
// "model-00001-of-00003.safetensors". A single shard gets the plain name, and write_test_pack then
// writes no index file.
std::string shard_name(std::size_t i, std::size_t n) {
  if (n == 1) return "model.safetensors";
  char buf[64];
  std::snprintf(buf, sizeof buf, "model-%05zu-of-%05zu.safetensors", i + 1, n);
  return buf;
}

json::Value shape_value(const std::vector<std::uint64_t>& shape) {
  json::Value v = json::Value::array();
  for (auto d : shape) v.items().push_back(json::Value(d));
  return v;
}

// Builds config.json by setting general values first and letting later blocks set the same key
// again, as happens with "model_type" and "architectures". The order of the blocks therefore
// decides the final value. Facts that also appear in the manifest are written separately in
// write_test_pack and must be kept equal by hand.
json::Value config_json(const TestPackOptions& o) {
  // Despite its name this is true for each family that does not use the Llama tokens, GLM, GPT-OSS
  // and Nemotron-H among them. It selects the defaults for token ids, norm epsilon and rotary
  // base.
  bool qwen = !uses_llama_tokens(o.family);
  json::Value c = json::Value::object();
  json::Value arch = json::Value::array();
  const bool hybrid = is_hybrid_family(o.family);
  const bool moe = o.experts > 0;
  arch.items().push_back(json::Value(hybrid ? "Qwen3_5ForCausalLM"
                                     : qwen ? (moe ? "Qwen3MoeForCausalLM" : "Qwen3ForCausalLM")
                                            : "LlamaForCausalLM"));
  c.set("architectures", std::move(arch));
  c.set("model_type", hybrid ? "qwen3_5" : qwen ? (moe ? "qwen3_moe" : "qwen3") : "llama");
  if (o.minimax_m3) {
    c.set("model_type", "minimax_m3");
    c.set("scoring_func", "sigmoid");
  }
  if (o.hy_v3) {
    c.set("model_type", "hy_v3");
    c.set("scoring_func", "sigmoid");
    // Writes the given digits instead of converting a float, which keeps binary rounding out of
    // the file.
    c.set("routed_scaling_factor", json::Value::number_from_text(kGlmRoutedScalingText));
    c.set("first_k_dense_replace", 1);
  }
  if (hybrid) {
    c.set("full_attention_interval", o.full_attention_interval);
    c.set("linear_num_key_heads", o.linear_key_heads);
    c.set("linear_num_value_heads", o.linear_value_heads);
    c.set("linear_key_head_dim", o.linear_key_dim);
    c.set("linear_value_head_dim", o.linear_value_dim);
    c.set("linear_conv_kernel_dim", o.linear_conv_kernel);
    json::Value types = json::Value::array();
    // Writes one entry per layer from the same test the plan uses, so the list cannot disagree
    // with the stored weights.
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      types.items().push_back(json::Value(is_full_attention_layer(o, l) ? "full_attention" : "linear_attention"));
    }
    c.set("layer_types", std::move(types));
  }
  if (is_latent_family(o.family)) {
    c.set("model_type", std::string(family_name(o.family)));
    c.set("q_lora_rank", o.q_lora_rank);
    c.set("kv_lora_rank", o.kv_lora_rank);
    c.set("qk_nope_head_dim", o.qk_nope_head_dim);
    c.set("qk_rope_head_dim", o.qk_rope_head_dim);
    c.set("v_head_dim", o.value_head_dim);
    c.set("n_routed_experts", o.experts);
    c.set("n_shared_experts", 1);
    c.set("routed_scaling_factor", json::Value::number_from_text(kGlmRoutedScalingText));
    c.set("n_group", kGlmGroups);
    c.set("topk_group", kGlmTopkGroups);
    c.set("first_k_dense_replace", 1);
  }
  if (o.family == TestPackFamily::Gemma4Assistant) {
    c.set("model_type", "gemma4_assistant");
    c.set("backbone_hidden_size", o.backbone_hidden);
    c.set("num_kv_shared_layers", o.layers);
  }
  if (o.family == TestPackFamily::Qwen4Exp) {
    c.set("model_type", "qwen4_exp");
    json::Value text = json::Value::object();
    text.set("eos_token_id", test_pack_internal::qwen4_exp_eos_token());
    c.set("text_config", std::move(text));
  }
  if (o.family == TestPackFamily::Llama4) {
    json::Value a = json::Value::array();
    a.items().push_back(json::Value("Llama4ForCausalLM"));
    c.set("architectures", std::move(a));
    c.set("model_type", "llama4_text");
    // 1 = the layer uses rotary embedding.
    json::Value rope_layers = json::Value::array();
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      // Layers 3, 7 and so on get 0, so eight layers read 1, 1, 1, 0, 1, 1, 1, 0. The manifest
      // expresses the same rule as an interval of 4.
      rope_layers.items().push_back(json::Value((l + 1) % kLlama4NoRopeInterval == 0 ? 0 : 1));
    }
    c.set("no_rope_layers", std::move(rope_layers));
    c.set("attn_temperature_tuning", true);
    c.set("floor_scale", kLlama4TemperatureFloor);
    c.set("attn_scale", json::Value::number_from_text(kLlama4TemperatureScaleText));
    c.set("use_qk_norm", true);
    c.set("interleave_moe_layer_step", kLlama4MoeStep);
    // In this family "intermediate_size" means the expert width once there are experts, so the
    // dense width needs a key of its own. The general block further down sets "intermediate_size"
    // again and repeats this choice.
    c.set("intermediate_size_mlp", o.intermediate);
    if (moe) {
      c.set("num_local_experts", o.experts);
      c.set("num_experts_per_tok", o.experts_per_token);
      c.set("intermediate_size", o.expert_intermediate);
    }
  }
  if (o.family == TestPackFamily::GptOss) {
    json::Value a = json::Value::array();
    a.items().push_back(json::Value("GptOssForCausalLM"));
    c.set("architectures", std::move(a));
    c.set("model_type", "gpt_oss");
    c.set("sliding_window", kGptOssWindow);
    if (o.yarn_factor) {
      json::Value rope = json::Value::object();
      rope.set("rope_type", "yarn");
      // The option is a float and is widened to a double for the JSON number. Factor, context
      // length and both betas must match the yarn fields of the manifest.
      rope.set("factor", static_cast<double>(*o.yarn_factor));
      rope.set("original_max_position_embeddings", kTestPackYarnContext);
      rope.set("beta_fast", 32.0);
      rope.set("beta_slow", 1.0);
      c.set("rope_scaling", std::move(rope));
    }
    json::Value types = json::Value::array();
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      types.items().push_back(json::Value(is_gpt_oss_sliding_layer(l) ? "sliding_attention" : "full_attention"));
    }
    c.set("layer_types", std::move(types));
    c.set("num_local_experts", o.experts);
    c.set("num_experts_per_tok", o.experts_per_token);
    c.set("swiglu_limit", 7);
  }
  if (o.family == TestPackFamily::RaroViderev) {
    json::Value a = json::Value::array();
    a.items().push_back(json::Value("RaroViderevForCausalLM"));
    c.set("architectures", std::move(a));
    c.set("model_type", "raro_viderev");
    c.set("sliding_window", kGptOssWindow);
    json::Value types = json::Value::array();
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      types.items().push_back(json::Value(is_gpt_oss_sliding_layer(l) ? "sliding_attention" : "full_attention"));
    }
    c.set("layer_types", std::move(types));
    c.set("rope_theta_swa", kGlimmerSlidingTheta);
    c.set("post_norm_eps", json::Value::number_from_text(kGlimmerPostNormEpsText));
    c.set("attention_scale_multiplier", json::Value::number_from_text(kGlimmerScaleMultiplierText));
    c.set("final_logits_scale", json::Value::number_from_text(kGlimmerLogitsScaleText));
    c.set("final_logit_softcapping", kGlimmerSoftcap);
  }
  if (o.family == TestPackFamily::Gemma4) test_pack_internal::set_gemma4_config(o, c);
  if (o.family == TestPackFamily::Mistral3) {
    json::Value a = json::Value::array();
    a.items().push_back(json::Value("Mistral3ForConditionalGeneration"));
    c.set("architectures", std::move(a));
    c.set("model_type", "mistral3");
    c.set("sliding_window", kGptOssWindow);
  }
  if (o.family == TestPackFamily::Mixtral) {
    json::Value a = json::Value::array();
    a.items().push_back(json::Value("MixtralForCausalLM"));
    c.set("architectures", std::move(a));
    c.set("model_type", "mixtral");
    c.set("num_local_experts", o.experts);
    c.set("num_experts_per_tok", o.experts_per_token);
  }
  if (o.family == TestPackFamily::NemotronH) {
    json::Value a = json::Value::array();
    a.items().push_back(json::Value("NemotronHForCausalLM"));
    c.set("architectures", std::move(a));
    c.set("model_type", "nemotron_h");
    std::string pattern;
    // Five layers with experts give "M*-EM". The string has one character per layer, so its length
    // equals num_hidden_layers.
    for (std::uint32_t l = 0; l < o.layers; ++l) pattern += nemotron_layer_kind(o, l);
    c.set("hybrid_override_pattern", pattern);
    c.set("mamba_num_heads", o.linear_value_heads);
    c.set("mamba_head_dim", o.linear_value_dim);
    c.set("n_groups", o.linear_key_heads);
    c.set("ssm_state_size", o.linear_key_dim);
    c.set("conv_kernel", o.linear_conv_kernel);
    if (moe) {
      c.set("n_routed_experts", o.experts);
      c.set("num_experts_per_tok", o.experts_per_token);
      c.set("moe_intermediate_size", o.expert_intermediate);
      c.set("routed_scaling_factor", json::Value::number_from_text(kGlmRoutedScalingText));
      c.set("n_group", 1);
      c.set("topk_group", 1);
      c.set("norm_topk_prob", o.norm_topk_prob);
    }
  }
  // The families excluded here have their expert settings handled in blocks of their own. The
  // remaining ones share the key names below.
  if (moe && o.family != TestPackFamily::Llama4 && o.family != TestPackFamily::GptOss &&
      o.family != TestPackFamily::NemotronH && o.family != TestPackFamily::Gemma4 &&
      o.family != TestPackFamily::Mixtral) {
    // Latent packs have already stated their count as "n_routed_experts", so the second spelling
    // is left out for them.
    if (!is_latent_family(o.family)) c.set("num_experts", o.experts);
    c.set("num_experts_per_tok", o.experts_per_token);
    c.set("moe_intermediate_size", o.expert_intermediate);
    c.set("norm_topk_prob", o.norm_topk_prob);
    c.set("decoder_sparse_step", 1);
    if (o.shared_expert) c.set("shared_expert_intermediate_size", o.expert_intermediate);
  }
  c.set("hidden_size", o.hidden);
  // These families report the expert width under "intermediate_size". The manifest always receives
  // o.intermediate in its general field and the expert width in a separate one.
  if (o.family == TestPackFamily::GptOss || o.family == TestPackFamily::Mixtral ||
      (o.family == TestPackFamily::Llama4 && moe)) {
    c.set("intermediate_size", o.expert_intermediate);
  } else {
    c.set("intermediate_size", o.intermediate);
  }
  c.set("num_hidden_layers", o.layers);
  c.set("num_attention_heads", o.heads);
  c.set("num_key_value_heads", o.kv_heads);
  c.set("head_dim", o.head_dim);
  c.set("vocab_size", o.vocab);
  // At most one of the two factors is set, as check_test_pack_options rejects both together. So
  // choosing the first that is present loses nothing.
  const std::optional<float> stretch = o.linear_rope_factor ? o.linear_rope_factor : o.dynamic_rope_factor;
  c.set("max_position_embeddings", stretch ? kTestPackScaledRopeContext : 4096);
  if (stretch) {
    json::Value rope = json::Value::object();
    rope.set("rope_type", o.linear_rope_factor ? "linear" : "dynamic");
    rope.set("factor", static_cast<double>(*stretch));
    c.set("rope_scaling", std::move(rope));
  }
  // The epsilon and the rotary base depend on the same flag as in write_test_pack. Changing a
  // number here without the other leaves config.json and the manifest in disagreement.
  c.set("rms_norm_eps", json::Value::number_from_text(qwen ? "1e-06" : "1e-05"));
  c.set("rope_theta", qwen ? 1000000 : 500000);
  if (o.partial_rotary_factor) c.set("partial_rotary_factor", static_cast<double>(*o.partial_rotary_factor));
  c.set("tie_word_embeddings", o.tied());
  c.set("hidden_act", "silu");
  // Runs after the general keys so that the family can set them again. The media and DeepSeek V4
  // hooks further down are placed late for the same reason.
  if (test_pack_internal::is_gemma_text_family(o.family)) test_pack_internal::set_embedding_gemma_config(o, c);
  c.set("torch_dtype", o.float_dtype == TestPackFloat::F32   ? "float32"
                       : o.float_dtype == TestPackFloat::F16 ? "float16"
                                                             : "bfloat16");
  if (o.vision == TestPackVision::Qwen3Vl) {
    c.set("model_type", "qwen3_vl");
    json::Value v = json::Value::object();
    json::Value deepstack = json::Value::array();
    // Index 0 belongs to the single DeepStack merger in the plan: its input is taken after the
    // first block.
    deepstack.items().push_back(json::Value(0));
    v.set("deepstack_visual_indexes", std::move(deepstack));
    v.set("depth", kQwenTowerDepth);
    v.set("hidden_size", kQwenTowerHidden);
    v.set("intermediate_size", kQwenTowerInter);
    v.set("out_hidden_size", o.hidden);
    v.set("num_heads", kQwenTowerHeads);
    v.set("in_channels", 3);
    v.set("patch_size", kQwenTowerPatch);
    v.set("temporal_patch_size", kQwenTowerFrames);
    v.set("spatial_merge_size", kQwenTowerMerge);
    v.set("num_position_embeddings", kQwenTowerPositions);
    c.set("vision_config", std::move(v));
    json::Value rope = json::Value::object();
    json::Value section = json::Value::array();
    for (std::uint32_t s : test_pack_mrope_section(o.head_dim)) section.items().push_back(json::Value(s));
    rope.set("mrope_section", std::move(section));
    rope.set("mrope_interleaved", true);
    c.set("rope_parameters", std::move(rope));
  }
  if (o.vision == TestPackVision::MiniCpmV46) {
    c.set("model_type", "minicpmv4_6");
    json::Value v = json::Value::object();
    v.set("hidden_size", kMiniCpmHidden);
    v.set("intermediate_size", kMiniCpmInter);
    v.set("num_hidden_layers", kMiniCpmLayers);
    v.set("num_attention_heads", kMiniCpmHeads);
    v.set("num_channels", 3);
    v.set("image_size", kMiniCpmImageSize);
    v.set("patch_size", kMiniCpmPatch);
    v.set("layer_norm_eps", json::Value::number_from_text("1e-06"));
    c.set("vision_config", std::move(v));
    c.set("insert_layer_id", 0);
    c.set("merger_times", 1);
  }
  test_pack_internal::set_gemma4_media_config(o, c);
  test_pack_internal::set_nemotron_omni_config(o, c);
  if (o.family == TestPackFamily::DeepseekV4) test_pack_internal::set_deepseek_v4_config(o, c);
  // The special tokens follow the base vocabulary, so their ids are offsets from its size. The end
  // token is at offset 2 or 4, depending on the token set, and generation_config_json has to
  // repeat the choice.
  c.set("bos_token_id", kTestPackBaseVocab);
  c.set("eos_token_id", qwen ? kTestPackBaseVocab + 2 : kTestPackBaseVocab + 4);
  if (o.bits != 16) {
    json::Value q = json::Value::object();
    q.set("group_size", o.group_size);
    q.set("bits", o.bits);
    // The same object goes under two keys. The first call copies it and the second moves it away,
    // so the two lines cannot change places.
    c.set("quantization", q);
    c.set("quantization_config", std::move(q));
  }
  return c;
}

json::Value generation_config_json(const TestPackOptions& o) {
  bool qwen = !uses_llama_tokens(o.family);
  json::Value c = json::Value::object();
  test_pack_internal::set_gemma4_media_config(o, c);
  c.set("bos_token_id", kTestPackBaseVocab);
  c.set("eos_token_id", qwen ? kTestPackBaseVocab + 2 : kTestPackBaseVocab + 4);
  c.set("do_sample", false);
  return c;
}

// Pairs the special tokens and the chat template with the token set of the family. The end token
// named here must be the one whose id config_json writes.
json::Value tokenizer_config_json(const TestPackOptions& o) {
  bool qwen = !uses_llama_tokens(o.family);
  json::Value c = json::Value::object();
  c.set("tokenizer_class", "PreTrainedTokenizerFast");
  c.set("bos_token", qwen ? json::Value() : json::Value("<|begin_of_text|>"));
  c.set("eos_token", qwen ? "<|im_end|>" : "<|eot_id|>");
  c.set("pad_token", qwen ? "<|endoftext|>" : "<|end_of_text|>");
  c.set("add_bos_token", !qwen);
  c.set("model_max_length", 4096);
  // The first template turns one user message "hi" with a generation prompt into
  // "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n". The second starts with the begin
  // token and closes each message with <|eot_id|>, which is also the end token of that set.
  c.set("chat_template",
        qwen ? "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}"
               "<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"
             : "{{ bos_token }}{% for message in messages %}<|start_header_id|>{{ message['role'] }}"
               "<|end_header_id|>\n\n{{ message['content'] }}<|eot_id|>{% endfor %}"
               "{% if add_generation_prompt %}<|start_header_id|>assistant<|end_header_id|>\n\n{% endif %}");
  return c;
}

}  // namespace

// The result serves as the manifest's model_family and, for the latent families, as the config's
// model_type, so a changed spelling changes the packs. family_from_name repeats the names by hand
// and has to be edited along with it.
std::string_view family_name(TestPackFamily family) {
  switch (family) {
    case TestPackFamily::Qwen3: return "qwen3";
    case TestPackFamily::Qwen35: return "qwen3_5";
    case TestPackFamily::Glm4MoeLite: return "glm4_moe_lite";
    case TestPackFamily::DeepseekV3: return "deepseek_v3";
    case TestPackFamily::Llama4: return "llama4";
    case TestPackFamily::GptOss: return "gpt_oss";
    case TestPackFamily::NemotronH: return "nemotron_h";
    case TestPackFamily::RaroViderev: return "raro_viderev";
    case TestPackFamily::Qwen4Exp: return "qwen4_exp";
    case TestPackFamily::Gemma4Assistant: return "gemma4_assistant";
    case TestPackFamily::DeepseekV4: return "deepseek_v4";
    case TestPackFamily::Gemma4: return "gemma4";
    case TestPackFamily::EmbeddingGemma: return "embeddinggemma";
    case TestPackFamily::DiffusionGemma: return "diffusion_gemma";
    case TestPackFamily::Mistral3: return "mistral3";
    case TestPackFamily::Mixtral: return "mixtral";
    // Leaves the switch for the return below it. With no default case a compiler can warn about a
    // forgotten family, and the function still returns a value on each path.
    case TestPackFamily::Llama3: break;
  }
  return "llama3";
}

bool is_hybrid_family(TestPackFamily family) { return family == TestPackFamily::Qwen35; }

// Decides more than the tokenizer: the defaults for tied embeddings, rotary base, norm epsilon and
// end token all follow from it. A family missing from this list gets the Qwen-style values.
bool uses_llama_tokens(TestPackFamily family) {
  return family == TestPackFamily::Llama3 || family == TestPackFamily::Llama4 || family == TestPackFamily::Mistral3 ||
         family == TestPackFamily::Mixtral;
}

bool is_latent_family(TestPackFamily family) {
  return family == TestPackFamily::Glm4MoeLite || family == TestPackFamily::DeepseekV3;
}

std::string_view float_name(TestPackFloat dtype) {
  return dtype == TestPackFloat::F32 ? "f32" : dtype == TestPackFloat::F16 ? "f16" : "bf16";
}

// Searches by calling float_name, so the two directions cannot drift apart. The match is exact and
// case-sensitive, and an unknown name gives an empty result.
std::optional<TestPackFloat> float_from_name(std::string_view name) {
  for (TestPackFloat f : {TestPackFloat::Bf16, TestPackFloat::F16, TestPackFloat::F32}) {
    if (float_name(f) == name) return f;
  }
  return std::nullopt;
}

// Matches exactly and returns nothing for an unknown name, Llama 3 included in the list, although
// family_name treats that one as its fallback.
std::optional<TestPackFamily> family_from_name(std::string_view name) {
  if (name == "llama3") return TestPackFamily::Llama3;
  if (name == "qwen3") return TestPackFamily::Qwen3;
  if (name == "qwen3_5") return TestPackFamily::Qwen35;
  if (name == "glm4_moe_lite") return TestPackFamily::Glm4MoeLite;
  if (name == "deepseek_v3") return TestPackFamily::DeepseekV3;
  if (name == "llama4") return TestPackFamily::Llama4;
  if (name == "gpt_oss") return TestPackFamily::GptOss;
  if (name == "nemotron_h") return TestPackFamily::NemotronH;
  if (name == "raro_viderev") return TestPackFamily::RaroViderev;
  if (name == "qwen4_exp") return TestPackFamily::Qwen4Exp;
  if (name == "gemma4_assistant") return TestPackFamily::Gemma4Assistant;
  if (name == "deepseek_v4") return TestPackFamily::DeepseekV4;
  if (name == "gemma4") return TestPackFamily::Gemma4;
  if (name == "embeddinggemma") return TestPackFamily::EmbeddingGemma;
  if (name == "diffusion_gemma") return TestPackFamily::DiffusionGemma;
  if (name == "mistral3") return TestPackFamily::Mistral3;
  if (name == "mixtral") return TestPackFamily::Mixtral;
  return std::nullopt;
}

// Sets sizes only and leaves the remaining options at their defaults. Hybrid packs have their own
// sizes, and each other family gets the same general set, so family-specific rules, such as
// needing experts, still have to be met by the caller.
TestPackOptions TestPackOptions::real_size(TestPackFamily family) {
  TestPackOptions o;
  o.family = family;
  if (is_hybrid_family(family)) {
    o.layers = 24;
    o.hidden = 1024;
    o.heads = 8;
    o.kv_heads = 2;
    // The head width is independent of the hidden size: 8 heads of 256 give 2048 query channels
    // for a hidden size of 1024.
    o.head_dim = 256;
    o.intermediate = 3584;
    o.vocab = 151936;
    o.linear_key_heads = 16;
    o.linear_value_heads = 16;
    o.linear_key_dim = 128;
    o.linear_value_dim = 128;
    return o;
  }
  o.layers = 28;
  o.hidden = 1024;
  o.heads = 16;
  o.kv_heads = 8;
  o.head_dim = 128;
  o.intermediate = 3072;
  o.vocab = 151936;
  return o;
}

// An explicit choice wins. Without one, packs with the Llama tokens store a separate output head
// and the others share the embedding.
bool TestPackOptions::tied() const { return tie_word_embeddings.value_or(!uses_llama_tokens(family)); }

// Splits half the head width into three rotary sections, with the rounding left to the first. A
// head_dim of 128 gives half 64, side 64 * 5 / 16 = 20 and {24, 20, 20}; a head_dim of 32 gives
// {6, 5, 5}. The sum is half in each case.
std::array<std::uint32_t, 3> test_pack_mrope_section(std::uint32_t head_dim) {
  const std::uint32_t half = head_dim / 2, side = half * 5 / 16;
  return {half - 2 * side, side, side};
}

// Returns the first rule that is broken. The order matters: group_size is narrowed to three values
// and the head counts are shown to be positive before they are used as divisors. The planners rely
// on these checks and do not repeat them.
base::Status check_test_pack_options(const TestPackOptions& o) {
  if ((o.vision == TestPackVision::Gemma4 || o.vision == TestPackVision::Gemma4Unified ||
       o.vision == TestPackVision::NemotronOmni) &&
      (o.family != TestPackFamily::Qwen3 || o.hub_checkpoint)) {
    return base::err("a Gemma 4 or Nemotron Omni media tower needs a qwen3 pack that is not a hub checkpoint");
  }
  if (o.vision == TestPackVision::Qwen3Vl &&
      (o.family != TestPackFamily::Qwen3 || o.hub_checkpoint || o.experts > 0 || o.head_dim % 4 != 0)) {
    return base::err("a Qwen3-VL tower needs a dense qwen3 pack (not a hub checkpoint) with head_dim a multiple of 4");
  }
  if (o.bits != 4 && o.bits != 8 && o.bits != 16) return base::err("bits must be 4, 8 or 16 (bf16)");
  // Not tested in 16-bit packs, where the group size is not used. The later tests that divide by
  // group_size are therefore guarded by bits != 16 too.
  if (o.bits != 16 && o.group_size != 32 && o.group_size != 64 && o.group_size != 128) {
    return base::err("group_size must be 32, 64 or 128");
  }
  if (o.layers == 0 || o.hidden == 0 || o.heads == 0 || o.kv_heads == 0 || o.head_dim == 0 || o.intermediate == 0) {
    return base::err("layers, hidden, heads, kv_heads, head_dim and intermediate must be positive");
  }
  if (o.heads % o.kv_heads != 0) return base::err("heads must be a multiple of kv_heads");
  if (o.experts > 0) {
    if (o.family == TestPackFamily::Llama3 || o.family == TestPackFamily::Mistral3 || is_hybrid_family(o.family)) {
      return base::err(
          "experts need the qwen3, llama4, gpt_oss, glm4_moe_lite, deepseek_v3, qwen4_exp, gemma4 or mixtral family");
    }
    if (o.family == TestPackFamily::Llama4 && o.experts_per_token != 1) {
      return base::err("llama4 packs route one expert per token (experts_per_token 1)");
    }
    if (o.experts_per_token == 0 || o.experts_per_token > o.experts || o.expert_intermediate == 0) {
      return base::err("experts_per_token must be in 1..experts and expert_intermediate positive");
    }
    if (o.hub_checkpoint) return base::err("expert packs are written as converted packs only");
    // This width is the column count of the down stacks, and the columns are what gets split into
    // groups.
    if (o.bits != 16 && o.expert_intermediate % o.group_size != 0) {
      return base::err("expert_intermediate must be a multiple of group_size " + std::to_string(o.group_size));
    }
  }
  if (is_latent_family(o.family)) {
    // Stands outside the experts > 0 block, so a latent pack without experts is rejected here.
    // Four experts in two groups leave two to choose from in the one group that is kept.
    if (o.experts < 2 * kGlmGroups || o.experts % kGlmGroups != 0) {
      return base::err("glm4_moe_lite packs need an even expert count of at least 4 (two router groups)");
    }
    if (o.hub_checkpoint) return base::err("glm4_moe_lite packs are written as converted packs only");
    if (o.qk_rope_head_dim % 2 != 0) return base::err("qk_rope_head_dim must be even");
    if (o.bits != 16) {
      // Each value is the column count of a quantised matrix: q_b_proj, unembed_out, embed_q and
      // o_proj, in this order.
      for (std::uint32_t d : {o.q_lora_rank, o.kv_lora_rank, o.qk_nope_head_dim, o.heads * o.value_head_dim}) {
        if (d % o.group_size != 0) return base::err("latent widths must be multiples of group_size");
      }
    }
  }
  if (o.family == TestPackFamily::Llama4 && o.hub_checkpoint) {
    return base::err("llama4 packs are written as converted packs only");
  }
  if (o.family == TestPackFamily::RaroViderev) {
    if (o.hub_checkpoint) return base::err("raro_viderev packs are written as converted packs only");
    if (o.layers < 2) return base::err("raro_viderev packs need a sliding and a full layer (layers >= 2)");
    if (o.experts > 0) return base::err("raro_viderev packs are dense");
  }
  if (o.family == TestPackFamily::NemotronH) {
    if (o.hub_checkpoint) return base::err("nemotron_h packs are written as converted packs only");
    // The zero test comes first, and short-circuiting then keeps the modulo from dividing by zero.
    if (o.linear_key_heads == 0 || o.linear_value_heads % o.linear_key_heads != 0 || o.linear_conv_kernel < 2) {
      return base::err("nemotron_h packs need linear_value_heads a multiple of linear_key_heads and a kernel of 2+");
    }
    if (o.bits != 16 && (o.linear_value_heads * o.linear_value_dim) % o.group_size != 0) {
      return base::err("linear_value_heads * linear_value_dim must be a multiple of group_size " +
                       std::to_string(o.group_size));
    }
  }
  if (o.mxfp4_experts) {
    if (o.family != TestPackFamily::GptOss) return base::err("mxfp4_experts needs the gpt_oss family");
    // The hidden size is the column count of the gate and up stacks, and the expert width that of
    // the down stack. This holds in a 16-bit pack as well, where the general group checks do not
    // run.
    if (o.hidden % kMxfp4Group != 0 || o.expert_intermediate % kMxfp4Group != 0) {
      return base::err("MXFP4 experts need hidden and expert_intermediate multiples of 32");
    }
  }
  if (o.family == TestPackFamily::GptOss) {
    if (o.experts == 0) return base::err("gpt_oss packs need experts");
    if (o.hub_checkpoint) return base::err("gpt_oss packs are written as converted packs only");
  }
  if (o.family == TestPackFamily::Mixtral && (o.experts == 0 || !o.norm_topk_prob)) {
    return base::err("mixtral packs need experts and renormalise the selected experts' weights");
  }
  if (o.family == TestPackFamily::Mistral3 && o.hub_checkpoint) {
    return base::err("mistral3 packs are written as converted packs only");
  }
  if (o.family == TestPackFamily::Qwen4Exp) ZO_RETURN_IF_ERROR(test_pack_internal::check_qwen4_exp_options(o));
  if (o.family == TestPackFamily::DeepseekV4) ZO_RETURN_IF_ERROR(test_pack_internal::check_deepseek_v4_options(o));
  if (o.family == TestPackFamily::Gemma4) ZO_RETURN_IF_ERROR(test_pack_internal::check_gemma4_options(o));
  if (o.family != TestPackFamily::Gemma4 && !test_pack_internal::is_gemma_text_family(o.family) &&
      (o.per_layer_input != 0 || o.kv_shared_layers != 0 || o.global_head_dim != 0 || o.double_wide_mlp)) {
    return base::err("per-layer inputs, KV-shared layers and global_head_dim need the gemma4 family");
  }
  // Writing the comparison as a negated >= also rejects NaN, which a plain < 1 would let through.
  // The rope factors below use the same form.
  if (o.yarn_factor && (o.family != TestPackFamily::GptOss || o.hub_checkpoint || !(*o.yarn_factor >= 1.0f))) {
    return base::err("yarn_factor needs a converted gpt_oss pack and a factor of at least 1");
  }
  for (const std::optional<float>& f : {o.linear_rope_factor, o.dynamic_rope_factor}) {
    if (f && (o.family != TestPackFamily::Llama3 || o.hub_checkpoint || !(*f > 0.0f))) {
      return base::err("linear_rope_factor and dynamic_rope_factor need a converted llama3 pack and a positive factor");
    }
  }
  if (o.linear_rope_factor && o.dynamic_rope_factor) {
    return base::err("linear_rope_factor and dynamic_rope_factor exclude each other");
  }
  if ((o.minimax_m3 || o.hy_v3) && (o.family != TestPackFamily::Qwen3 || o.experts == 0 || !o.shared_expert ||
                                    o.hub_checkpoint || o.vision != TestPackVision::None)) {
    return base::err("minimax_m3 and hy_v3 need a converted qwen3 pack with experts and a shared expert");
  }
  if (o.minimax_m3 && o.hy_v3) return base::err("a pack is minimax_m3 or hy_v3, not both");
  if (o.hy_v3 && o.layers < 2) return base::err("hy_v3 packs need a dense first layer and an expert layer");
  if (o.partial_rotary_factor) {
    const bool standard = o.family == TestPackFamily::Llama3 || o.family == TestPackFamily::Qwen3 ||
                          o.family == TestPackFamily::Qwen35 || o.family == TestPackFamily::Mistral3 ||
                          o.family == TestPackFamily::Mixtral;
    const float rotated = *o.partial_rotary_factor * static_cast<float>(o.head_dim);
    if (!standard || o.vision != TestPackVision::None || o.hub_checkpoint) {
      return base::err("partial_rotary_factor needs a converted standard-layer pack without a vision tower");
    }
    // With a head_dim of 64, a factor of 0.5 rotates 32 channels and passes, while 0.3 gives 19.2
    // and fails the whole-number test. Both range tests come before the conversion to an integer,
    // since converting NaN or a value out of range is undefined. The channels must be even because
    // rotation works on pairs.
    if (!(rotated >= 2.0f) || rotated > static_cast<float>(o.head_dim) ||
        rotated != static_cast<float>(static_cast<std::uint32_t>(rotated)) ||
        static_cast<std::uint32_t>(rotated) % 2 != 0) {
      return base::err("partial_rotary_factor * head_dim must be an even number of channels within the head");
    }
  }
  if (test_pack_internal::is_gemma_text_family(o.family)) {
    ZO_RETURN_IF_ERROR(test_pack_internal::check_embedding_gemma_options(o));
  }
  if (o.diffusion_self_conditioning && o.family != TestPackFamily::DiffusionGemma) {
    return base::err("only diffusion_gemma packs have a self-conditioning block");
  }
  if (o.mtp == TestPackMtp::Glm && !is_latent_family(o.family)) {
    return base::err("GLM MTP sidecars need a latent-attention family");
  }
  if (is_qwen_mtp(o.mtp) && (is_latent_family(o.family) || o.family == TestPackFamily::DeepseekV4)) {
    return base::err("Qwen-style MTP sidecars need a standard-attention family");
  }
  // Compares two truths, so it fails when just one holds: a V4 sidecar on another family, or
  // another kind of sidecar on a V4 pack. A V4 pack without a sidecar makes both sides false and
  // passes.
  if (is_deepseek_v4_mtp(o.mtp) != (o.family == TestPackFamily::DeepseekV4 && o.mtp != TestPackMtp::None)) {
    return base::err("DeepSeek V4 next-token sidecars need a deepseek_v4 pack, and such packs take no other");
  }
  if (is_hybrid_family(o.family)) {
    if (o.hub_checkpoint) return base::err("hub checkpoints of the hybrid family are not supported");
    if (o.linear_key_heads == 0 || o.linear_value_heads == 0 || o.linear_key_dim == 0 || o.linear_value_dim == 0 ||
        o.linear_conv_kernel < 2) {
      return base::err("linear-attention heads and dimensions must be positive and linear_conv_kernel at least 2");
    }
    if (o.linear_value_heads % o.linear_key_heads != 0) {
      return base::err("linear_value_heads must be a multiple of linear_key_heads");
    }
    if (o.bits != 16 && (o.linear_value_heads * o.linear_value_dim) % o.group_size != 0) {
      return base::err("linear_value_heads * linear_value_dim must be a multiple of group_size " +
                       std::to_string(o.group_size));
    }
  }
  // The special tokens sit directly after the base vocabulary, so a smaller table would have no
  // embedding row for some of their ids.
  std::uint32_t min_vocab = kTestPackBaseVocab + static_cast<std::uint32_t>(family_special_tokens(o.family).size());
  if (o.vocab < min_vocab) return base::err("vocab must be at least " + std::to_string(min_vocab));
  if (o.bits != 16) {
    // These are the column counts of the input, down and output projections. The key-value width
    // kv_heads * head_dim is missing on purpose, as it occurs as a row count, and rows need no
    // alignment.
    for (auto [label, k] : {std::pair{"hidden", o.hidden},
                            {"intermediate", o.intermediate},
                            {"heads * head_dim", o.heads * o.head_dim}}) {
      if (k % o.group_size != 0) {
        return base::err(std::string(label) + " must be a multiple of group_size " + std::to_string(o.group_size));
      }
    }
  }
  return {};
}

// Writes the weights first, then the sidecar and the configuration files, and the manifest last,
// because its tensor entries are collected while the shards are written. An error ends the run at
// once and leaves the files written so far in place.
base::Status write_test_pack(const std::filesystem::path& dir, const TestPackOptions& o) {
  ZO_RETURN_IF_ERROR(check_test_pack_options(o));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Judged by the error code and not by the return value, which is also false when the directory
  // already exists.
  if (ec) return base::err("failed to create " + dir.string() + ": " + ec.message());

  std::vector<PlannedTensor> plan = plan_tensors(o);
  // Shards: consecutive tensors, a new shard once the current one reached the limit.
  std::vector<std::size_t> shard_of(plan.size());
  std::size_t shards = 1;
  std::uint64_t in_shard = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::uint64_t bytes = 0;
    for (const auto& p : stored_parts(plan[i], o)) bytes += p.bytes;
    // With a limit of 100, tensors of 60, 50, 120 and 10 bytes end up in four shards. The in_shard
    // > 0 test lets the one of 120 have a shard to itself instead of opening an empty one before
    // it. The parts of one tensor stay together, and the header is not counted.
    if (in_shard > 0 && in_shard + bytes > o.max_shard_bytes) {
      ++shards;
      in_shard = 0;
    }
    shard_of[i] = shards - 1;
    in_shard += bytes;
  }

  core::NativeModelManifest m;
  m.schema_version = core::kNativeManifestSchemaVersion;
  m.model_family = std::string(family_name(o.family));
  m.layer_count = o.layers;
  m.hidden_size = o.hidden;
  m.intermediate_size = o.intermediate;
  m.attention_head_count = o.heads;
  m.attention_head_dim = o.head_dim;
  m.kv_head_count = o.kv_heads;
  m.vocab_size = o.vocab;
  m.tie_word_embeddings = o.tied();
  const bool qwen = !uses_llama_tokens(o.family);
  m.rope_theta = qwen ? 1000000 : 500000;
  m.partial_rotary_factor = o.partial_rotary_factor;
  m.rms_norm_eps = qwen ? 1e-6f : 1e-5f;
  if (is_hybrid_family(o.family)) {
    m.linear_attention = {o.full_attention_interval, o.linear_value_heads, o.linear_key_heads,
                          o.linear_key_dim,          o.linear_value_dim,   o.linear_conv_kernel};
  }
  if (is_latent_family(o.family)) {
    // The head width is the sum of the plain and rotary parts, and each head has its own keys and
    // values. Both replace the general settings made above, so this block must come after them.
    m.attention_head_dim = o.qk_nope_head_dim + o.qk_rope_head_dim;
    m.kv_head_count = o.heads;
    m.mla_attention.q_lora_rank = o.q_lora_rank;
    m.mla_attention.kv_lora_rank = o.kv_lora_rank;
    m.mla_attention.qk_nope_head_dim = o.qk_nope_head_dim;
    m.mla_attention.qk_rope_head_dim = o.qk_rope_head_dim;
    m.mla_attention.value_head_dim = o.value_head_dim;
    // The two latent families store the same router settings in different parts of the manifest,
    // so a change to the router has to be made in both branches.
    if (o.family == TestPackFamily::Glm4MoeLite) {
      m.glm_router.first_dense_layer_count = 1;
      m.glm_router.routed_scaling_factor = kGlmRoutedScaling;
      m.glm_router.n_group = kGlmGroups;
      m.glm_router.topk_group = kGlmTopkGroups;
      m.glm_router.has_shared_experts = true;
    } else {
      m.moe.sigmoid_routing = true;
      m.moe.first_dense_layers = 1;
      m.moe.routed_scaling_factor = kGlmRoutedScaling;
      m.moe.n_group = kGlmGroups;
      m.moe.topk_group = kGlmTopkGroups;
    }
    m.moe.shared_expert_count = 1;
  }
  if (o.family == TestPackFamily::Llama4) {
    m.no_rope_layer_interval = kLlama4NoRopeInterval;
    m.attn_temperature_floor = kLlama4TemperatureFloor;
    m.attn_temperature_scale = kLlama4TemperatureScale;
    if (o.experts > 0) {
      m.moe.layer_freq = kLlama4MoeStep;
      m.moe.shared_expert_count = 1;
    }
  }
  if (o.family == TestPackFamily::RaroViderev) {
    m.sliding_window_size = kGptOssWindow;
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      m.layer_types.push_back(is_gpt_oss_sliding_layer(l) ? "sliding_attention" : "full_attention");
    }
    m.rope_theta_swa = kGlimmerSlidingTheta;
    m.post_norm_eps = kGlimmerPostNormEps;
    m.attention_scale_multiplier = kGlimmerScaleMultiplier;
    m.final_logits_scale = kGlimmerLogitsScale;
    m.final_logit_softcapping = kGlimmerSoftcap;
  }
  if (o.family == TestPackFamily::NemotronH) {
    // Interval 1, as the checkpoint conversion writes: the mixer kind follows from the weights.
    m.linear_attention = {
        1, o.linear_value_heads, o.linear_key_heads, o.linear_key_dim, o.linear_value_dim, o.linear_conv_kernel};
    for (std::uint32_t l = 0; l < o.layers; ++l) m.layer_types.push_back(std::string(1, nemotron_layer_kind(o, l)));
    if (o.experts > 0) {
      m.moe.sigmoid_routing = true;
      m.moe.routed_scaling_factor = kGlmRoutedScaling;
      m.moe.n_group = 1;
      m.moe.topk_group = 1;
      m.moe.shared_expert_count = 1;
    }
  }
  if (o.linear_rope_factor) {
    m.rope_scaling_type = "linear";
    m.rope_scaling_factor = *o.linear_rope_factor;
  } else if (o.dynamic_rope_factor) {
    m.rope_scaling_type = "dynamic";
    m.rope_scaling_factor = *o.dynamic_rope_factor;
    // Only the dynamic form records the context length. It is the same constant config_json writes
    // as max_position_embeddings.
    m.rope_original_context_len = kTestPackScaledRopeContext;
  }
  if (o.family == TestPackFamily::GptOss) {
    m.sliding_window_size = kGptOssWindow;
    // Copies the value set further up, so this line has to stay below that assignment.
    m.rope_theta_swa = m.rope_theta;  // one rotary base for both layer kinds
    if (o.yarn_factor) {
      m.rope_scaling_type = "yarn";
      m.rope_scaling_factor = *o.yarn_factor;
      m.rope_original_context_len = kTestPackYarnContext;
      m.rope_beta_fast = 32.0f;
      m.rope_beta_slow = 1.0f;
    }
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      m.layer_types.push_back(is_gpt_oss_sliding_layer(l) ? "sliding_attention" : "full_attention");
    }
  }
  if (o.experts > 0) {
    m.moe.expert_count = o.experts;
    m.moe.experts_per_token = o.experts_per_token;
    m.moe.expert_intermediate_size = o.expert_intermediate;
    if (o.shared_expert) m.moe.shared_expert_count = 1;
    m.moe_norm_topk_prob = o.norm_topk_prob;
  }
  if (o.minimax_m3) {
    // These packs are planned as Qwen3 and get their own family name only here, after the general
    // fields have been filled in.
    m.model_family = "minimax_m3";
    m.moe.sigmoid_routing = true;
  }
  if (o.hy_v3) {
    m.model_family = "hy_v3";
    m.moe.sigmoid_routing = true;
    m.moe.first_dense_layers = 1;
    m.moe.routed_scaling_factor = kGlmRoutedScaling;
  }
  // The family hooks run after the general fields, so they can replace what was set above.
  if (o.family == TestPackFamily::Qwen4Exp) test_pack_internal::set_qwen4_exp_manifest(o, m);
  if (o.family == TestPackFamily::DeepseekV4) test_pack_internal::set_deepseek_v4_manifest(o, m);
  if (o.family == TestPackFamily::Gemma4) test_pack_internal::set_gemma4_manifest(o, m);
  if (o.family == TestPackFamily::Mistral3) m.sliding_window_size = kGptOssWindow;
  if (test_pack_internal::is_gemma_text_family(o.family)) test_pack_internal::set_embedding_gemma_manifest(o, m);
  if (qwen) {  // "<think>" and "</think>" of the tokenizer
    m.think_start_token_id = kTestPackBaseVocab + 3;
    m.think_end_token_id = kTestPackBaseVocab + 4;
  }

  json::Value weight_map = json::Value::object();
  std::uint64_t total_bytes = 0;
  for (std::size_t s = 0; s < shards; ++s) {
    std::string file = shard_name(s, shards);
    // Header first: offsets follow from the planned sizes alone.
    json::Value header = json::Value::object();
    json::Value meta = json::Value::object();
    meta.set("format", "mlx");
    header.set("__metadata__", std::move(meta));
    std::uint64_t offset = 0;
    std::vector<std::size_t> members;
    // Goes through the whole plan for each shard and keeps its order. The loop that writes the
    // data walks members in the same order, which makes the offsets in the header come true.
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (shard_of[i] != s) continue;
      members.push_back(i);
      for (const auto& p : stored_parts(plan[i], o)) {
        json::Value e = json::Value::object();
        e.set("dtype", p.dtype);
        e.set("shape", shape_value(p.shape));
        json::Value range = json::Value::array();
        // Start and end count from the beginning of the data section and not of the file, and the
        // end is exclusive. Consecutive entries therefore touch without gaps.
        range.items().push_back(json::Value(offset));
        range.items().push_back(json::Value(offset + p.bytes));
        e.set("data_offsets", std::move(range));
        header.set(p.name, std::move(e));
        weight_map.set(p.name, file);
        offset += p.bytes;
      }
    }
    std::string header_text = json::write(header);
    // Pads with spaces, which JSON allows after the value, so that the data starts at a multiple
    // of 8. A text of 61 bytes gets 3 spaces, and one of 64 gets none thanks to the outer modulo.
    header_text.append((8 - header_text.size() % 8) % 8, ' ');
    const std::uint64_t data_start = 8 + header_text.size();

    std::ofstream f(dir / file, std::ios::binary | std::ios::trunc);
    std::uint64_t len = header_text.size();
    unsigned char len_bytes[8];
    // Writes the length in little-endian order by shifting, so the result does not depend on the
    // host's byte order.
    for (int b = 0; b < 8; ++b) len_bytes[b] = static_cast<unsigned char>(len >> (8 * b));
    f.write(reinterpret_cast<const char*>(len_bytes), 8);
    f.write(header_text.data(), static_cast<std::streamsize>(header_text.size()));
    std::uint64_t at = 0;
    for (std::size_t i : members) {
      const PlannedTensor& t = plan[i];
      std::vector<StoredPart> parts = stored_parts(t, o);
      // Passes the index in the whole plan, because it seeds the values. With the position inside
      // the shard, the weights would change with the shard limit.
      std::vector<std::string> bytes = tensor_bytes(t, o, i);
      // Writes the bytes without a manifest entry. The position must still advance, or the offsets
      // of the listed tensors that follow would point too early.
      if (t.unlisted) {
        for (std::size_t k = 0; k < parts.size(); ++k) {
          f.write(bytes[k].data(), static_cast<std::streamsize>(bytes[k].size()));
          at += bytes[k].size();
        }
        continue;
      }
      // One entry stands for the whole tensor and describes its first part, so for a quantised
      // tensor that is the packed words. Scales and biases get no entry here and appear in the
      // shard header under their own names.
      core::NativeTensorSpec spec;
      spec.name = t.name;
      spec.role = t.role;
      spec.layer_index = t.layer;
      spec.dtype = !t.int64_values.empty()               ? NativeTensorDataType::I64
                   : t.quantized                         ? NativeTensorDataType::U32
                   : o.float_dtype == TestPackFloat::F32 ? NativeTensorDataType::F32
                   : o.float_dtype == TestPackFloat::F16 ? NativeTensorDataType::F16
                                                         : NativeTensorDataType::Bf16;
      if (t.quantized) {
        spec.source_quantized = true;
        spec.quantization = t.mxfp4 ? core::NativeTensorQuantization{"mxfp4", kMxfp4Group, 4}
                                    : core::NativeTensorQuantization{"affine", o.group_size, o.bits};
      }
      spec.shape = parts[0].shape;
      spec.file = file;
      // Counts from the start of the file, unlike the offsets in the header. A padded header of 64
      // bytes puts data_start at 72, so a tensor 100 bytes into the data has offset 172.
      spec.offset_bytes = data_start + at;
      spec.length_bytes = parts[0].bytes;
      m.tensors.push_back(std::move(spec));
      for (std::size_t k = 0; k < parts.size(); ++k) {
        // Stops when the generated bytes differ from the planned size, since the header with its
        // offsets has already been written from the plan.
        ZO_CHECK(bytes[k].size() == parts[k].bytes);
        f.write(bytes[k].data(), static_cast<std::streamsize>(bytes[k].size()));
        at += bytes[k].size();
      }
    }
    f.close();
    if (!f) return base::err("failed to write " + (dir / file).string());
    // Adds up tensor data alone, without headers or length fields, and becomes "total_size" in the
    // index.
    total_bytes += at;
  }
  if (shards > 1) {
    json::Value index = json::Value::object();
    json::Value meta = json::Value::object();
    meta.set("total_size", total_bytes);
    index.set("metadata", std::move(meta));
    index.set("weight_map", std::move(weight_map));
    ZO_RETURN_IF_ERROR(write_file(dir / "model.safetensors.index.json", json::write_pretty(index)));
  }

  ZO_RETURN_IF_ERROR(write_mtp_sidecar(dir, o));
  ZO_RETURN_IF_ERROR(write_file(dir / "config.json", json::write_pretty(config_json(o))));
  ZO_RETURN_IF_ERROR(write_file(dir / "tokenizer.json", test_pack_tokenizer_json(o.family)));
  if (o.vision == TestPackVision::Qwen3Vl) {
    json::Value pre = json::Value::object();
    pre.set("patch_size", kQwenTowerPatch);
    pre.set("temporal_patch_size", kQwenTowerFrames);
    pre.set("merge_size", kQwenTowerMerge);
    pre.set("min_pixels", kTestPackQwenVisionMinPixels);
    pre.set("max_pixels", kTestPackQwenVisionMaxPixels);
    ZO_RETURN_IF_ERROR(write_file(dir / "preprocessor_config.json", json::write_pretty(pre)));
  }
  if (o.vision == TestPackVision::MiniCpmV46) {
    json::Value pre = json::Value::object();
    pre.set("patch_size", kMiniCpmPatch);
    pre.set("scale_resolution", kTestPackMiniCpmScaleResolution);
    ZO_RETURN_IF_ERROR(write_file(dir / "preprocessor_config.json", json::write_pretty(pre)));
  }
  if (o.vision == TestPackVision::Gemma4 || o.vision == TestPackVision::Gemma4Unified) {
    ZO_RETURN_IF_ERROR(
        write_file(dir / "processor_config.json", json::write_pretty(test_pack_internal::gemma4_processor_config(o))));
  }
  if (o.vision == TestPackVision::NemotronOmni) {
    ZO_RETURN_IF_ERROR(write_file(dir / "preprocessor_config.json",
                                  json::write_pretty(test_pack_internal::nemotron_omni_preprocessor_config())));
  }
  ZO_RETURN_IF_ERROR(write_file(dir / "tokenizer_config.json", json::write_pretty(tokenizer_config_json(o))));
  // A hub checkpoint has no manifest, so one left in the directory by an earlier run is removed,
  // as it would describe other weights. The error code is ignored because a missing file is the
  // usual case.
  if (o.hub_checkpoint) {
    ZO_RETURN_IF_ERROR(write_file(dir / "generation_config.json", json::write_pretty(generation_config_json(o))));
    std::error_code stale;
    std::filesystem::remove(dir / core::kNativeManifestFileName, stale);
    return {};
  }
  ZO_RETURN_IF_ERROR(core::write_manifest(dir, m));
  return {};
}

}  // namespace zo::tools
