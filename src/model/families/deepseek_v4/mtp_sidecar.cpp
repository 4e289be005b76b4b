/*
 * Turns a side file of tensors into one next-token block that has its required tensors, or into
 * nothing. The file's arrays are evaluated and merged into the caller's map, two namespaces are
 * probed for, one for the layer and one for the head, and helpers then take tensors out of that
 * map by name, so a take changes what later ones can find. Byte-coded pairs become dense matrices
 * through 256-entry lookup tables; expert bytes are only reinterpreted, joined and stacked. A take
 * that finds nothing leaves an empty slot, and a single completeness check near the end decides
 * before the layer is built.
 */
#include "model/families/deepseek_v4/mtp_sidecar.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "core/convert/deepseek_v4_repack.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/weights/mtp_sidecar.h"
#include "model/weights/mtp_take.h"

namespace zo::model {

namespace fs = std::filesystem;
namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

constexpr const char* kSidecarLogTarget = "zo_mlx::weights";

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

// The 256 decoded E4M3 values as a float32 table.
MlxArray e4m3_table() {
  // Indexed by the raw byte, so decoding a matrix is one gather instead of bit arithmetic on the
  // arrays.
  float values[256];
  for (int i = 0; i < 256; ++i) values[i] = core::decode_fp8_e4m3(static_cast<std::uint8_t>(i));
  return MlxArray::from_f32_slice(std::span<const float>(values, 256));
}

// Element-wise table lookup of byte codes.
MlxArray lookup_bytes(const MlxArray& table, const MlxArray& codes) {
  // Codes are widened to int32 to serve as indices. A uint8 code lies in 0..255, so it cannot
  // leave a 256-entry table; callers must check the dtype first.
  return ops::take(table, ops::astype(codes, MlxDtype::Int32), 0);
}

// The first candidate namespace under which `probe` names a tensor.
std::optional<std::string> find_namespace(const LoadedTensors& tensors, const std::vector<std::string>& candidates,
                                          std::string_view probe) {
  // Order is priority: when several namespaces hold the probe tensor, the earliest candidate wins
  // and the others are not looked at.
  for (const std::string& c : candidates) {
    if (tensors.contains(joined(c, probe))) return c;
  }
  return std::nullopt;
}

// The first of `suffixes` under `ns` that is present, taken plainly.
std::optional<MlxArray> take_first_plain(LoadedTensors& tensors, const std::string& ns,
                                         std::initializer_list<std::string_view> suffixes) {
  // Alternative spellings of one tensor, tried in order. The loop stops at the first hit, so a
  // later spelling that is also present stays in the map.
  for (std::string_view s : suffixes) {
    if (std::optional<MlxArray> a = mtp_take_plain(tensors, joined(ns, s))) return a;
  }
  return std::nullopt;
}

std::optional<QuantizedWeight> take_fp8_or_affine(LoadedTensors& tensors, const std::string& name,
                                                  std::optional<std::uint32_t> bits) {
  // The FP8 attempt must come first. It declines without touching the map when there is no scale
  // or the weight is not uint8, which leaves the tensor for the second taker. If it consumed an
  // unusable pair, the weight is already gone from the map and the slot normally ends up empty.
  if (std::optional<QuantizedWeight> w = mtp_take_fp8_blockscaled(tensors, name)) return w;
  return mtp_take_weight(tensors, name, bits);
}

// The per-expert MXFP4 layout of the routed experts: (packed gate-and-up stack, down stack), or
// nothing (with the tensors still in the map when a gap was found before taking anything).
std::optional<std::pair<QuantizedWeight, QuantizedWeight>> take_per_expert_mxfp4(LoadedTensors& tensors,
                                                                                 const std::string& layer,
                                                                                 std::uint64_t experts) {
  // In this layout w1 is the gate, w2 the down and w3 the up projection.
  static constexpr std::string_view kSuffixes[] = {".w1.weight", ".w1.scale",  ".w2.weight",
                                                   ".w2.scale",  ".w3.weight", ".w3.scale"};
  auto expert = [&](std::uint64_t e) { return layer + ".ffn.experts." + std::to_string(e); };
  // With zero experts the presence pass would succeed trivially and there would be nothing to
  // stack.
  if (experts == 0) return std::nullopt;
  // Presence of all six tensors of every expert is checked before the first take. A gap therefore
  // returns with the map intact, and the caller can still try the stacked names.
  for (std::uint64_t e = 0; e < experts; ++e) {
    for (std::string_view s : kSuffixes) {
      if (!tensors.contains(joined(expert(e), s))) return std::nullopt;
    }
  }
  std::vector<MlxArray> gate_up, gate_up_scales, down, down_scales;
  for (std::uint64_t e = 0; e < experts; ++e) {
    const std::string p = expert(e);
    // The dereferences rely on the presence pass above. From here on tensors leave the map, so a
    // mismatch found later in this loop loses the ones already taken.
    MlxArray w1 = *mtp_take_plain(tensors, p + ".w1.weight");
    MlxArray s1 = *mtp_take_plain(tensors, p + ".w1.scale");
    MlxArray w2 = *mtp_take_plain(tensors, p + ".w2.weight");
    MlxArray s2 = *mtp_take_plain(tensors, p + ".w2.scale");
    MlxArray w3 = *mtp_take_plain(tensors, p + ".w3.weight");
    MlxArray s3 = *mtp_take_plain(tensors, p + ".w3.scale");
    // Gate and up must match to be joined, and every expert must match the first to be stacked.
    // Bytes stored with a group axis ([rows, groups, 16]) pack like flat rows.
    if (w1.ndim() == 0 || s1.ndim() == 0 || w1.shape() != w3.shape() || s1.shape() != s3.shape()) return std::nullopt;
    // Gate rows come first, then up rows, along axis 0. For two [64, 32] byte matrices this gives
    // [128, 32] bytes and, after packing, [128, 8] words. The scales below are joined in the same
    // order so that rows and scales stay aligned.
    std::optional<MlxArray> gu = mxfp4_bytes_to_packed_u32(ops::concatenate({&w1, &w3}, 0));
    std::optional<MlxArray> dn = mxfp4_bytes_to_packed_u32(w2);
    if (!gu || !dn) return std::nullopt;
    MlxArray gus = ops::concatenate({&s1, &s3}, 0);
    // Expert 0 sets the reference shapes; the e > 0 test also keeps front() from being called on
    // empty vectors.
    if (e > 0 && (gu->shape() != gate_up.front().shape() || dn->shape() != down.front().shape() ||
                  gus.shape() != gate_up_scales.front().shape() || s2.shape() != down_scales.front().shape())) {
      return std::nullopt;
    }
    gate_up.push_back(std::move(*gu));
    gate_up_scales.push_back(std::move(gus));
    down.push_back(std::move(*dn));
    down_scales.push_back(std::move(s2));
  }
  // The pointers refer to elements of `parts`, which outlives the call, so no array has to be
  // moved out of the vectors.
  auto stack = [](const std::vector<MlxArray>& parts) {
    std::vector<const MlxArray*> refs;
    refs.reserve(parts.size());
    for (const MlxArray& a : parts) refs.push_back(&a);
    return ops::stack(refs, 0);
  };
  // The mode, bits and group size must agree with the shapes: 32 elements of 4 bits are 16 bytes,
  // or 4 words, per scale. A row of 8 words thus holds 64 elements and needs 2 scales.
  auto mxfp4 = [](MlxArray words, MlxArray scales) {
    QuantizedWeight w;
    w.weight = std::move(words);
    w.scales = std::move(scales);
    w.mode = "mxfp4";
    w.bits = 4;
    w.group_size = 32;
    return w;
  };
  // The pair order is part of the contract: the caller reads `first` as gate-and-up and `second`
  // as down.
  return std::make_pair(mxfp4(stack(gate_up), stack(gate_up_scales)), mxfp4(stack(down), stack(down_scales)));
}

}  // namespace

std::vector<float> mtp_e8m0_lut() {
  std::vector<float> lut(256);
  // The exponents run from -127 to 127. Entry 0 is 2^-127, below the smallest normal float, so it
  // is stored as a subnormal and not as zero.
  for (int i = 0; i < 255; ++i) lut[static_cast<std::size_t>(i)] = std::ldexp(1.0f, i - 127);
  const std::uint32_t quiet_nan = 0x7FC00000u;
  // Copying the bits fixes the exact NaN pattern. Multiplying by this entry makes a whole block
  // NaN.
  std::memcpy(&lut[255], &quiet_nan, sizeof quiet_nan);
  return lut;
}

std::optional<QuantizedWeight> mtp_take_fp8_blockscaled(LoadedTensors& tensors, std::string_view prefix) {
  const std::string wname = joined(prefix, ".weight"), sname = joined(prefix, ".scale");
  auto wit = tensors.find(wname);
  auto sit = tensors.find(sname);
  if (tensors.empty() || wit == tensors.end() || sit == tensors.end()) return std::nullopt;
  // Declining here, before anything is moved, keeps a non-byte weight available to the affine
  // taker that runs next.
  if (wit->second.dtype() != MlxDtype::Uint8) return std::nullopt;
  // Shapes are copied out now because the arrays are moved from and their entries erased just
  // below.
  const std::vector<int32_t> ws = wit->second.shape(), ss = sit->second.shape();
  MlxArray w = std::move(wit->second);
  tensors.erase(wit);
  // Looked up again after the erase, so the code does not depend on the map keeping other
  // iterators valid.
  sit = tensors.find(sname);
  MlxArray s = std::move(sit->second);
  tensors.erase(sit);
  // A scale that is not made of E8M0 bytes could index outside the table: the pair is unusable.
  if (ws.size() != 2 || ss.size() != 2 || ss[0] <= 0 || ss[1] <= 0 || ws[0] % ss[0] != 0 || ws[1] % ss[1] != 0 ||
      s.dtype() != MlxDtype::Uint8) {
    return std::nullopt;
  }
  // One scale covers rows / r by cols / c elements; the divisibility test above makes both
  // quotients exact.
  const int32_t rows = ws[0], cols = ws[1], r = ss[0], c = ss[1];
  const MlxArray values = lookup_bytes(e4m3_table(), w);
  const std::vector<float> lut = mtp_e8m0_lut();
  const MlxArray table = MlxArray::from_f32_slice(std::span<const float>(lut.data(), lut.size()));
  // The scale grid is flattened in row order for the lookup and regains its [r, c] order in the
  // reshape that follows.
  MlxArray factors = lookup_bytes(table, ops::reshape(s, {r * c}));
  // Size-1 axes are placed after r and c so that broadcasting repeats a factor inside its own
  // block. For [6, 10] with scales [3, 5] the shapes go {3, 1, 5, 1}, {3, 2, 5, 2}, {6, 10}.
  // Without the interleaved axes the final reshape would tile the grid instead of enlarging its
  // cells.
  factors = ops::reshape(factors, {r, 1, c, 1});
  factors = ops::broadcast_to(factors, {r, rows / r, c, cols / c});
  factors = ops::reshape(factors, {rows, cols});
  // The product is formed in float32 and rounded to bfloat16 once, at the end.
  return QuantizedWeight::dense(ops::astype(ops::multiply(values, factors), MlxDtype::Bfloat16));
}

std::optional<MlxArray> mxfp4_bytes_to_packed_u32(const MlxArray& bytes) {
  const std::vector<int32_t> shape = bytes.shape();
  // The zero test is needed on its own, since 0 % 4 is 0 and an empty last axis would otherwise
  // pass.
  if (shape.empty() || shape.back() == 0 || shape.back() % 4 != 0) return std::nullopt;
  MlxArray words = ops::view(bytes);
  // Ranks 1 and 2 are already flat rows. Higher ranks have their group axis folded into the word
  // axis: [1024, 45, 32] bytes are 8 words per group, and 45 * 8 gives [1024, 360]. Axes before
  // the last two are kept.
  if (shape.size() < 3) return words;
  std::vector<int32_t> merged(shape.begin(), shape.end() - 2);
  merged.push_back(shape[shape.size() - 2] * (shape.back() / 4));
  return ops::reshape(words, merged);
}

std::optional<DeepseekV4NextnWeights> load_deepseek_v4_mtp_sidecar(const fs::path& dir, LoadedTensors& tensors,
                                                                   const core::NativeModelManifest& manifest) {
  if (!manifest.deepseek_v4.is_enabled()) return std::nullopt;
  const fs::path path = dir / "mtp.safetensors";
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing, so
  // a model without a sidecar simply gets no block.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto loaded = mlx_sys::io::load_safetensors_mmap_filtered(path.string(), mlx_sys::io::SafetensorsFilter::All, {});
  if (!loaded.ok()) return std::nullopt;
  // The loaded arrays are evaluated together while `loaded` still owns them, because the pointers
  // refer to its elements and the loop below moves those out. An empty file skips the call.
  if (!loaded->empty()) {
    std::vector<const MlxArray*> refs;
    refs.reserve(loaded->size());
    for (const auto& [name, array] : *loaded) refs.push_back(&array);
    mlx_sys::eval(refs);
  }
  // A sidecar tensor replaces a map entry of the same name. The merge happens before the namespace
  // checks, so the tensors remain in the caller's map even when this function then returns
  // nothing.
  for (auto& [name, array] : *loaded) tensors.insert_or_assign(name, std::move(array));

  std::optional<std::uint32_t> bits;
  // The bits hint is optional: a missing file or malformed JSON leaves it unset, and the takers
  // get no hint.
  if (auto text = base::read_file((dir / "korve_runtime.json").string()); text.ok()) {
    if (auto doc = base::json::parse(*text); doc.ok()) bits = parse_mtp_sidecar_bits_hint(*doc);
  }
  const std::string count = std::to_string(manifest.layer_count);
  // Layer and head are probed separately because they may sit under different prefixes. With
  // layer_count 3, the layer may be under "layers.3" while the head tensors are under
  // "layers.3.nextn".
  const std::optional<std::string> layer_ns =
      find_namespace(tensors, {"mtp.0", "mtp.1", "layers." + count, "nextn"}, ".attn.wq_a.weight");
  if (!layer_ns) return std::nullopt;
  const std::optional<std::string> head_ns =
      find_namespace(tensors, {"mtp.0", "mtp.1", "layers." + count + ".nextn", "nextn"}, ".enorm.weight");
  if (!head_ns) return std::nullopt;
  const std::string& h = *head_ns;
  const std::string& l = *layer_ns;

  DeepseekV4NextnWeights r;
  r.enorm = mtp_take_plain(tensors, h + ".enorm.weight");
  r.hnorm = mtp_take_plain(tensors, h + ".hnorm.weight");
  r.eh_proj = mtp_take_weight(tensors, h + ".eh_proj", bits);
  r.e_proj = take_fp8_or_affine(tensors, h + ".e_proj", bits);
  r.h_proj = take_fp8_or_affine(tensors, h + ".h_proj", bits);
  r.shared_head_norm =
      take_first_plain(tensors, h, {".shared_head_norm.weight", ".norm.weight", ".shared_head.norm.weight"});
  r.embed_tokens = mtp_take_weight(tensors, h + ".embed_tokens", bits);
  // Assignment and test are one step: the first spelling that yields a weight ends the loop, and
  // if none does the slot stays empty.
  for (std::string_view s : {".shared_head_head", ".shared_head.head", ".head"}) {
    if ((r.shared_head = mtp_take_weight(tensors, joined(h, s), bits))) break;
  }
  std::optional<MlxArray> fn = take_first_plain(tensors, h, {".hc_head_fn", ".hc_head.fn"});
  std::optional<MlxArray> base = take_first_plain(tensors, h, {".hc_head_base", ".hc_head.base"});
  std::optional<MlxArray> scale = take_first_plain(tensors, h, {".hc_head_scale", ".hc_head.scale"});
  // The three tensors are useful only together. With a partial set, those already taken are
  // dropped here and the rest of the block can still load.
  if (fn && base && scale) {
    r.hc_head = DeepseekV4HeadWeights{std::move(*fn), std::move(*base), std::move(*scale)};
  } else if (fn || base || scale) {
    ZO_WARN(kSidecarLogTarget,
            "DeepSeek V4 MTP sidecar hc_head_* is incomplete — draft will fall back to the target head");
  }

  auto plain = [&](std::string_view suffix) { return mtp_take_plain(tensors, joined(l, suffix)); };
  auto fp8 = [&](std::string_view suffix) { return take_fp8_or_affine(tensors, joined(l, suffix), bits); };
  std::optional<MlxArray> attn_norm = plain(".attn_norm.weight");
  std::optional<MlxArray> ffn_norm = plain(".ffn_norm.weight");
  std::optional<QuantizedWeight> wq_a = fp8(".attn.wq_a");
  std::optional<MlxArray> q_norm = plain(".attn.q_norm.weight");
  std::optional<QuantizedWeight> wq_b = fp8(".attn.wq_b");
  std::optional<QuantizedWeight> wkv = fp8(".attn.wkv");
  std::optional<MlxArray> kv_norm = plain(".attn.kv_norm.weight");
  std::optional<QuantizedWeight> wo_a = fp8(".attn.wo_a");
  std::optional<QuantizedWeight> wo_b = fp8(".attn.wo_b");
  // Optional: an absent sink does not count against completeness, and neither does the router
  // bias.
  std::optional<MlxArray> sink = plain(".attn.attn_sink");
  // The order matters, as the six entries are later passed by index: attention fn, base, scale,
  // then the same three for the feed-forward part.
  std::optional<MlxArray> hc[6] = {plain(".hc_attn_fn"), plain(".hc_attn_base"), plain(".hc_attn_scale"),
                                   plain(".hc_ffn_fn"),  plain(".hc_ffn_base"),  plain(".hc_ffn_scale")};
  std::optional<QuantizedWeight> router = mtp_take_weight(tensors, l + ".ffn.gate", bits);
  std::optional<MlxArray> router_bias = plain(".ffn.gate.bias");
  if (!router_bias) router_bias = plain(".ffn.gate.e_score_correction_bias");
  std::optional<QuantizedWeight> gate_up, gate, up, down;
  const std::optional<std::uint32_t>& experts = manifest.moe.expert_count;
  bool per_expert = false;
  // Expert 0's gate weight decides whether the per-expert layout is tried at all. If that attempt
  // fails, the stacked names are tried below.
  if (experts && *experts > 0 && tensors.contains(l + ".ffn.experts.0.w1.weight")) {
    if (auto packed = take_per_expert_mxfp4(tensors, l, *experts)) {
      gate_up = std::move(packed->first);
      down = std::move(packed->second);
      per_expert = true;
    }
  }
  if (!per_expert) {
    gate = mtp_take_weight(tensors, l + ".ffn.experts.gate", bits);
    up = mtp_take_weight(tensors, l + ".ffn.experts.up", bits);
    down = mtp_take_weight(tensors, l + ".ffn.experts.down", bits);
  }
  std::optional<QuantizedWeight> shared_gate = fp8(".ffn.shared_experts.w1");
  std::optional<QuantizedWeight> shared_down = fp8(".ffn.shared_experts.w2");
  std::optional<QuantizedWeight> shared_up = fp8(".ffn.shared_experts.w3");

  // Two choices are allowed: eh_proj or the e_proj and h_proj pair, and a joined gate_up or
  // separate gate and up. The rest of the list has no substitute. The dereferences below depend on
  // this check.
  bool complete = r.enorm && r.hnorm && (r.eh_proj || (r.e_proj && r.h_proj)) && attn_norm && ffn_norm && wq_a &&
                  q_norm && wq_b && wkv && kv_norm && wo_a && wo_b && router && down && shared_gate && shared_down &&
                  shared_up && (gate_up || (gate && up));
  for (const auto& a : hc) complete = complete && a.has_value();
  if (!complete) {
    ZO_WARN(kSidecarLogTarget, "DeepSeek V4 MTP sidecar is incomplete — skipping nextn block");
    return std::nullopt;
  }

  // Positional initialisation, so the order must follow the struct's fields. The three trailing
  // empty values leave out optional parts such as the compressor and the tid2eid table.
  auto v4 = std::make_shared<DeepseekV4LayerWeights>(DeepseekV4LayerWeights{
      std::move(*wq_a), std::move(*q_norm), std::move(*wq_b), std::move(*wkv), std::move(*kv_norm), std::move(*wo_a),
      std::move(*wo_b), std::move(sink), std::move(*hc[0]), std::move(*hc[1]), std::move(*hc[2]), std::move(*hc[3]),
      std::move(*hc[4]), std::move(*hc[5]), std::nullopt, std::nullopt, std::nullopt});
  auto layer = std::make_shared<LayerWeights>();
  layer->attn_norm = std::move(*attn_norm);
  layer->ffn_norm = std::move(*ffn_norm);
  layer->deepseek_v4 = std::move(v4);
  // These slots are optional in the layer, so the optionals are moved whole. Either gate_up_exps
  // or the gate_exps and up_exps pair is filled, never both.
  layer->router_proj = std::move(router);
  layer->router_correction_bias = std::move(router_bias);
  layer->gate_up_exps = std::move(gate_up);
  layer->gate_exps = std::move(gate);
  layer->up_exps = std::move(up);
  layer->down_exps = std::move(down);
  layer->shared_gate_proj = std::move(shared_gate);
  layer->shared_down_proj = std::move(shared_down);
  layer->shared_up_proj = std::move(shared_up);
  r.layer = std::move(layer);
  return r;
}

}  // namespace zo::model
