/*
 * Builds the GLM draft head from the sidecar beside the model, giving nullopt wherever something
 * it needs is absent or unusable. The sidecar's arrays are first merged into the loader's map,
 * then the runtime description and process overrides settle depth, sampling and bits, and only
 * then are tensors taken out by name. Exits before the merge leave the map as it was; later ones
 * leave the merged arrays in it, less those already taken.
 */
#include "model/weights/glm_mtp_weights.h"

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "mlx_sys/io.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/speculation_switches.h"
#include "model/weights/mla_weights.h"
#include "model/weights/mtp_sidecar.h"
#include "model/weights/mtp_take.h"
#include "model/weights/projection_fusion.h"

namespace zo::model {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kGlmMtpPrefix = "glm_mtp";

std::string glm_name(std::string_view suffix) { return std::string(kGlmMtpPrefix) + std::string(suffix); }

// The first base name that yields a weight.
std::optional<QuantizedWeight> take_glm_weight_either(LoadedTensors& tensors, std::string_view first,
                                                      std::string_view second, std::optional<std::uint32_t> bits) {
  // The second name is tried only when the first yields nothing; if both are present, the second
  // stays in the map.
  std::optional<QuantizedWeight> w = mtp_take_weight(tensors, glm_name(first), bits);
  if (!w) w = mtp_take_weight(tensors, glm_name(second), bits);
  return w;
}

}  // namespace

std::optional<GlmMtpWeights> load_glm_mtp_sidecar(const fs::path& dir, LoadedTensors& tensors,
                                                  const core::NativeModelManifest& manifest) {
  if (manifest.deepseek_v4.is_enabled()) return std::nullopt;
  const fs::path path = dir / "glm_mtp.safetensors";
  if (!sidecar_file_snapshot(path)) return std::nullopt;
  auto loaded = mlx_sys::io::load_safetensors(path.string());
  if (!loaded.ok()) return std::nullopt;
  // MLX loads lazily, so this evaluation is what reads the data. It must come before the merge
  // below, because refs points at arrays inside the loaded map that the merge moves from.
  if (!loaded->empty()) {
    std::vector<const mlx_sys::MlxArray*> refs;
    refs.reserve(loaded->size());
    for (const auto& [name, array] : *loaded) refs.push_back(&array);
    mlx_sys::eval(refs);
  }
  // A sidecar tensor replaces one of the same name already in the map.
  for (auto& [name, array] : *loaded) tensors.insert_or_assign(name, std::move(array));

  // These defaults stand when the runtime file is missing, unreadable or not valid JSON: depth 1,
  // the policy's empty sampling and no bits hint.
  core::SamplingSettings hints = MtpSidecarPolicy::empty_draft_sampling();
  std::size_t depth = 1;
  std::optional<std::uint32_t> bits;
  if (auto text = base::read_file((dir / "glm_mtp_runtime.json").string()); text.ok()) {
    if (auto doc = json::parse(*text); doc.ok()) {
      depth = runtime_depth_max(*doc);
      hints = recommended_draft_sampler(*doc);
      bits = parse_mtp_sidecar_bits_hint(*doc);
    }
  }
  // The cap and the temperature override come after the file is read, so they also act on the
  // defaults and win over the file's values.
  depth = apply_mtp_max_depth_cap(depth);
  if (std::optional<float> t = apply_draft_temperature_override()) hints.temperature = *t;
  if (depth == 0) return std::nullopt;
  // Two cases end here: a config that fails to build, and a valid manifest that has no latent
  // attention.
  auto mla_config = MlaAttentionConfig::from_manifest(manifest);
  if (!mla_config.ok() || !mla_config->has_value()) return std::nullopt;

  GlmMtpWeights g;
  // Writes out only when the tensor is found. The suffix is the full tensor ending, ".weight"
  // included, whereas the weight helper below takes a base name.
  auto plain = [&](std::string_view suffix, MlxArray& out) {
    std::optional<MlxArray> a = mtp_take_plain(tensors, glm_name(suffix));
    if (a) out = std::move(*a);
    return a.has_value();
  };
  auto weight = [&](std::string_view suffix) { return mtp_take_weight(tensors, glm_name(suffix), bits); };

  // The || chain stops at the first missing norm, so the later ones are not taken.
  if (!plain(".enorm.weight", g.enorm) || !plain(".hnorm.weight", g.hnorm) ||
      !plain(".shared_head.norm.weight", g.shared_head.norm)) {
    return std::nullopt;
  }
  std::optional<QuantizedWeight> eh = weight(".eh_proj");
  if (!eh) return std::nullopt;
  g.eh_proj = std::move(*eh);
  std::optional<QuantizedWeight> head = weight(".shared_head.head");
  if (!head) return std::nullopt;
  g.shared_head.head = std::move(*head);
  if (!plain(".layer.input_layernorm.weight", g.layer.attn_norm) ||
      !plain(".layer.post_attention_layernorm.weight", g.layer.ffn_norm)) {
    return std::nullopt;
  }
  std::optional<QuantizedWeight> q_a = weight(".layer.self_attn.q_a_proj");
  if (!q_a) return std::nullopt;
  // The key-value down projection may go by either of two names.
  std::optional<QuantizedWeight> kv_a =
      take_glm_weight_either(tensors, ".layer.self_attn.kv_a_proj", ".layer.self_attn.kv_a_proj_with_mqa", bits);
  if (!kv_a) return std::nullopt;
  auto mla = std::make_shared<GlmMlaAttentionWeights>();
  if (!plain(".layer.self_attn.q_a_layernorm.weight", mla->q_a_norm) ||
      !plain(".layer.self_attn.kv_a_layernorm.weight", mla->kv_a_norm)) {
    return std::nullopt;
  }
  std::optional<QuantizedWeight> q_b = weight(".layer.self_attn.q_b_proj");
  if (!q_b) return std::nullopt;
  mla->q_b_proj = std::move(*q_b);
  // The key-value up projection comes either as one kv_b_proj or already divided into embed_q and
  // unembed_out. The pair is looked for only without kv_b_proj, and then both halves are required.
  std::optional<QuantizedWeight> kv_b = weight(".layer.self_attn.kv_b_proj");
  std::optional<QuantizedWeight> embed_q, unembed_out;
  if (!kv_b) {
    embed_q = weight(".layer.self_attn.embed_q");
    if (!embed_q) return std::nullopt;
    unembed_out = weight(".layer.self_attn.unembed_out");
    if (!unembed_out) return std::nullopt;
  }
  std::optional<QuantizedWeight> o = weight(".layer.self_attn.o_proj");
  if (!o) return std::nullopt;
  g.layer.o_proj = std::move(o);
  // A combined projection is divided here using the manifest's latent-attention settings and head
  // count. Either way both optionals hold a value by the time they are dereferenced below.
  if (kv_b) {
    auto split =
        split_deepseek_kv_b_projection(std::move(*kv_b), manifest.mla_attention, manifest.attention_head_count);
    if (!split.ok()) return std::nullopt;
    embed_q = std::move(split->first);
    unembed_out = std::move(split->second);
  }
  mla->embed_q = std::move(*embed_q);
  mla->unembed_out = std::move(*unembed_out);
  // The record keeps only the joined projection; q_a and kv_a are locals that end with this call.
  auto packed = pack_glm_mla_qa_kva_projection(*q_a, *kv_a);
  if (!packed.ok()) return std::nullopt;
  mla->q_a_kv_a_proj = std::move(packed).value();
  // The move empties the local pointer, so every attention field has to be set before it.
  g.layer.mla = std::move(mla);

  LayerWeights& l = g.layer;
  // Lookups from here on may come back empty without ending the load; the router's presence
  // decides below what is required.
  l.router_proj = weight(".layer.mlp.gate");
  l.router_correction_bias = mtp_take_plain(tensors, glm_name(".layer.mlp.gate.e_score_correction_bias"));
  l.shared_gate_proj = take_glm_weight_either(tensors, ".layer.mlp.shared_expert.gate_proj",
                                              ".layer.mlp.shared_experts.gate_proj", bits);
  l.shared_up_proj =
      take_glm_weight_either(tensors, ".layer.mlp.shared_expert.up_proj", ".layer.mlp.shared_experts.up_proj", bits);
  l.shared_down_proj = take_glm_weight_either(tensors, ".layer.mlp.shared_expert.down_proj",
                                              ".layer.mlp.shared_experts.down_proj", bits);
  // The same three names serve a dense feed-forward and the routed expert stacks. With a router,
  // ".layer.mlp.gate_proj" ends up in gate_exps; without one, in gate_proj.
  std::optional<QuantizedWeight> gate = weight(".layer.mlp.gate_proj");
  std::optional<QuantizedWeight> up = weight(".layer.mlp.up_proj");
  std::optional<QuantizedWeight> down = weight(".layer.mlp.down_proj");
  if (l.router_proj) {
    // A routed layer needs all three shared-expert projections and all three expert stacks; one
    // missing drops the whole head.
    if (!l.shared_gate_proj || !l.shared_up_proj || !l.shared_down_proj || !gate || !up || !down) {
      ZO_WARN("zo_mlx::weights", "GLM MTP sidecar: found router but missing MoE expert tensors — skipping MTP");
      return std::nullopt;
    }
    l.gate_exps = std::move(gate);
    l.up_exps = std::move(up);
    l.down_exps = std::move(down);
  } else {
    l.gate_proj = std::move(gate);
    l.up_proj = std::move(up);
    l.down_proj = std::move(down);
  }
  // The first dereference opens the result, the second the optional; both were checked before any
  // tensor was taken.
  g.mla = **mla_config;
  g.sampler_hints = hints;
  g.max_depth = depth;
  return g;
}

}  // namespace zo::model
