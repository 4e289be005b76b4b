#include "model/runner/load_weights.h"

#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "base/check.h"
#include "base/env.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/convert/conversion_traits.h"
#include "core/manifest/architecture_registry.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/stream_decision.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"
#include "model/hardware/hardware.h"
#include "model/hooks/family_hooks.h"
#include "model/ocr/unlimited_ocr_weights.h"
#include "model/runner/family_modules.h"
#include "model/vision/minicpm_v46_weights.h"
#include "model/vision/nemotron_omni.h"
#include "model/vision/qwen3_vl_weights.h"
#include "model/weights/diffusion_self_conditioning.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/layer_assembly.h"
#include "model/weights/mtp_weights.h"
#include "model/weights/weight_files.h"
#include "model/weights/weight_rotation.h"

namespace zo::model {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBigTensorBytes = 50331648;  // 48 MiB

base::Mutex g_caps_mutex;
MetalBufferCaps g_caps ZO_GUARDED_BY(g_caps_mutex);

// Takes an optional layerless weight when the manifest has its role.
base::Result<void, WeightLoadError> take_optional_global(TensorSpecs specs, LoadedTensors& tensors, Role role,
                                                         std::string_view label, std::optional<QuantizedWeight>& out) {
  if (!has_role(specs, role, std::nullopt)) return {};
  ZO_TRY(out, take_weight(specs, tensors, role, std::nullopt, label));
  return {};
}

// The tensors left on disk and the plan that pages them in (none: every expert resident).
struct StreamChoice {
  SkipSet skip;
  std::optional<ExpertStreamManifest> plan;
};

// The session policy's residency check bound to the pack and its budget; empty without either.
ResidentFitAfterMemoryTest bind_resident_fits(const core::NativeModelArtifacts& art,
                                              const std::optional<SessionBudget>& budget,
                                              const ResidentFitCheck& resident_fits) {
  if (!budget || !resident_fits) return {};
  return [&art, budget = *budget, &resident_fits](uint64_t estimated_full_resident_bytes, bool required) {
    return resident_fits(art, budget.kv_capacity_tokens, budget.max_batch_tokens, estimated_full_resident_bytes,
                         required);
  };
}

LoadResult<StreamChoice> decide_streaming(const core::NativeModelArtifacts& art,
                                          const ResidentFitAfterMemoryTest& resident_fits) {
  auto wrap = [](ExpertStreamError e) { return WeightLoadError::from_expert_stream(std::move(e)); };
  ZO_TRY_WITH(const StreamExpertsMode mode, stream_experts_mode_checked(), wrap);
  ZO_TRY_WITH(std::optional<ExpertStreamManifest> file_plan, ExpertStreamManifest::read_from_dir(art.root_dir), wrap);
  const auto& moe_k = art.manifest.moe.experts_per_token;
  const uint32_t experts_per_tok = moe_k && *moe_k > 1 ? *moe_k : 1;
  ZO_TRY_WITH(
      auto plan,
      decide_stream_plan(mode, std::move(file_plan), unified_memory_bytes(), art.manifest.tensors, experts_per_tok),
      wrap);
  drop_plan_when_resident_fits(mode, plan, resident_fits);
  if (!plan) return StreamChoice{};
  StreamChoice choice;
  choice.skip = streamed_skip_names(plan->tensors);
  choice.plan = std::move(plan);
  return choice;
}

// The quantisation mode of every streamed weight, from its manifest entry, when any of them is
// MXFP4 (none otherwise: the pager then takes every weight as affine). Without these bindings an
// MXFP4 pack could not stream at all: the pager refuses u8 scales on a weight it takes as affine,
// so every request on such a pack failed once its experts were paged.
std::shared_ptr<const ExpertQuantizationBindings> streamed_quantization_bindings(const core::NativeModelManifest& m,
                                                                                 const ExpertStreamManifest& plan) {
  std::map<std::string_view, const core::NativeTensorSpec*> specs;
  for (const core::NativeTensorSpec& s : m.tensors) specs.emplace(s.name, &s);
  auto bindings = std::make_shared<ExpertQuantizationBindings>();
  bool any_mxfp4 = false;
  for (const ExpertStreamTensor& t : plan.tensors) {
    auto it = specs.find(t.name);
    const bool mxfp4 = it != specs.end() && it->second->quantization && it->second->quantization->mode == "mxfp4";
    any_mxfp4 = any_mxfp4 || mxfp4;
    (*bindings)[t.name] = mxfp4 ? mlx_sys::QuantMode::Mxfp4 : mlx_sys::QuantMode::Affine;
  }
  if (!any_mxfp4) return nullptr;
  return bindings;
}

// One pager for the model; every layer named by the plan pages its expert stacks through it.
void bind_streamed_layers(const core::NativeModelArtifacts& art, const core::FamilyTraits& traits,
                          ExpertStreamManifest plan, ModelWeights& w) {
  std::set<uint32_t> layers;
  for (const ExpertStreamTensor& t : plan.tensors) layers.insert(t.layer);
  // A family whose experts run on packed gate_up stacks has paged split stacks joined too.
  const bool fuse = traits.packed_gate_up_experts;
  std::shared_ptr<const ExpertQuantizationBindings> bindings = streamed_quantization_bindings(art.manifest, plan);
  auto pager =
      std::make_shared<ExpertStackPager>(art.root_dir, std::make_shared<const ExpertStreamManifest>(std::move(plan)),
                                         expert_layer_budget(), std::move(bindings), fuse);
  for (uint32_t il : layers) {
    if (il < w.layers.size()) w.layers[il].expert_source = std::make_shared<ExpertLayerSource>(pager, il);
  }
  log_expert_streaming_active(*pager);
  w.expert_pager = std::move(pager);
}

// A record the loader read (a media tower, a draft head), kept as the model's family weights in
// `member` of the family's own weights; no record leaves the family weights as they are. A model
// has one family record: a second would silently drop the first's weights, so it is refused.
template <class Own, class Record>
void keep_family_record(std::optional<Record> record, std::shared_ptr<const Record> Own::*member, ModelWeights& w) {
  if (!record) return;
  ZO_CHECK_MSG(w.family == nullptr, "the model's family weights were already recorded");
  auto own = std::make_shared<Own>();
  (*own).*member = std::make_shared<const Record>(std::move(*record));
  w.family = std::move(own);
}

// The Qwen-style head from "mtp.safetensors", then the GLM head from "glm_mtp.safetensors".
// Neither fails the load: an unusable head is simply absent. Runs before the LM head is
// prepared, so a draft LM head is derived from the LM head as loaded.
void load_draft_heads(const core::NativeModelArtifacts& art, const FamilyFacts& family, LoadedTensors& tensors,
                      ModelWeights& w) {
  const core::NativeModelManifest& m = art.manifest;
  MtpSidecarPolicy policy = load_mtp_sidecar(art.root_dir, tensors, m);
  // Tensors the sidecar added follow the same activation cast as the model's own.
  normalize_activation_dtype(family.traits_ignoring_case_for(m.model_family), tensors);
  if (std::optional<MtpWeights> head = load_mtp(tensors, w.lm_head, policy.depth, policy.draft_sampling,
                                                policy.bits_hint, policy.draft_lm_head_spec, policy.norm_layout)) {
    w.mtp = std::make_shared<MtpWeights>(std::move(*head));
  }
  for (const families::FamilyModule* f : families::family_modules()) {
    if (f->weights.load_draft_pairing != nullptr)
      f->weights.load_draft_pairing(art, family.traits_for(m.model_family), w);
  }
  std::optional<GlmMtpWeights> glm = load_glm_mtp_sidecar(art.root_dir, tensors, m);
  if (glm && w.family != nullptr) {
    // The head is optional and the model already keeps its family's record (a media tower or
    // a pairing status): the model loads without the head rather than losing that record.
    ZO_WARN("vi_vazare_rur::runner", "glm_mtp.safetensors ignored: the model already keeps family weights");
    return;
  }
  keep_family_record(std::move(glm), &GlmMtpModelWeights::head, w);
}

}  // namespace

WholeModelLoader whole_model_loader(const core::FamilyTraits& traits) {
  const families::FamilyModule* own = families::family_module(traits.layer_forward_route);
  return own != nullptr ? own->weights.load_model : nullptr;
}

MetalBufferCaps decide_metal_buffer_caps(const core::NativeModelManifest& m, bool auto_caps, bool na_active,
                                         bool mb_present, bool ops_present) {
  return decide_metal_buffer_caps(m, FamilyFacts::resolve(m.model_family), auto_caps, na_active, mb_present,
                                  ops_present);
}

MetalBufferCaps decide_metal_buffer_caps(const core::NativeModelManifest& m, const FamilyFacts& facts, bool auto_caps,
                                         bool na_active, bool mb_present, bool ops_present) {
  MetalBufferCaps caps;
  caps.decided = true;
  // The registry row decides; a checkpoint spelling of a family (such as "deepseekocr") reads as
  // its family, and other names are compared ignoring case.
  const std::string_view family = m.model_family;
  using Caps = core::DeviceBufferCaps;
  Caps rule = facts.traits_ignoring_case_for(family).device_buffer_caps;
  if (!facts.layer_route_for(family)) {
    if (const core::ConversionTraits* checkpoint = core::conversion_traits(family)) {
      rule = core::family_traits_ignoring_case(checkpoint->family).device_buffer_caps;
    }
  }
  caps.raised = auto_caps && rule != Caps::KeepDefault && (!na_active || rule == Caps::RaiseWithAccelerator);
  if (!caps.raised) return caps;
  for (const auto& s : m.tensors) caps.big_tensors += s.length_bytes > kBigTensorBytes ? 1 : 0;
  caps.mb_applied = !mb_present;
  caps.ops_applied = !ops_present;
  return caps;
}

void maybe_raise_metal_buffer_caps(const core::NativeModelArtifacts& art) {
  maybe_raise_metal_buffer_caps(art, FamilyFacts::resolve(art.manifest.model_family));
}

void maybe_raise_metal_buffer_caps(const core::NativeModelArtifacts& art, const FamilyFacts& facts) {
  base::MutexLock lock(g_caps_mutex);
  if (g_caps.decided) return;
  const bool na = hardware::hardware_capabilities().neural_accelerator_active();
  g_caps = decide_metal_buffer_caps(art.manifest, facts, fastpath::auto_buffer_caps_enabled(), na,
                                    base::env_var("MLX_MAX_MB_PER_BUFFER").has_value(),
                                    base::env_var("MLX_MAX_OPS_PER_BUFFER").has_value());
  // The array runtime here has no command buffers: a decision to raise the caps is recorded but
  // raises nothing, so the load reports the defaults as kept whatever was decided.
  ZO_INFO(kWeightsLogTarget,
          "retained MLX default command-buffer caps for this host/family; explicit MLX_MAX_*_PER_BUFFER values "
          "remain authoritative target=vi_vazare_rur model_family={} neural_accelerator_active={}",
          art.manifest.model_family, na);
}

void reset_metal_buffer_caps_for_testing() {
  base::MutexLock lock(g_caps_mutex);
  g_caps = {};
}

MetalBufferCaps metal_buffer_caps() {
  base::MutexLock lock(g_caps_mutex);
  return g_caps;
}

LoadResult<ModelWeights> load_weights_with_session_budget(const core::NativeModelArtifacts& art,
                                                          std::optional<SessionBudget> budget,
                                                          const ResidentFitCheck& resident_fits) {
  return load_weights_with_session_budget(art, FamilyFacts::resolve(art.manifest.model_family), budget, resident_fits);
}

LoadResult<ModelWeights> load_weights_with_session_budget(const core::NativeModelArtifacts& art,
                                                          const FamilyFacts& family,
                                                          std::optional<SessionBudget> budget,
                                                          const ResidentFitCheck& resident_fits) {
  maybe_raise_metal_buffer_caps(art, family);
  const core::NativeModelManifest& m = art.manifest;
  const core::FamilyTraits& traits = family.traits_for(m.model_family);
  const families::FamilyModuleTable& modules = families::family_module_table();
  const ResidentFitAfterMemoryTest fits = bind_resident_fits(art, budget, resident_fits);
  if (const WholeModelLoader own = whole_model_loader(traits)) {
    ZO_TRY(ModelWeights whole, own(art, fits));
    whole.family_modules = &modules;
    return whole;
  }
  ZO_TRY(StreamChoice stream, decide_streaming(art, fits));
  SkipSet& skip = stream.skip;
  for (const families::FamilyModule* f : families::family_modules()) {
    if (f->weights.keep_resident != nullptr) f->weights.keep_resident(m, skip);
  }
  ZO_TRY(ReadWeights read, read_weight_files(art, family, skip));
  LoadedTensors& tensors = read.tensors;
  const TensorSpecs specs = m.tensors;

  // The weights carry the table from the start: the families' record loaders read it.
  ModelWeights w;
  w.family_modules = &modules;
  const core::NativeTensorSpec* embed = find_entry(specs, Role::TokenEmbedding, std::nullopt);
  if (embed == nullptr) return base::err(WeightLoadError::required_role_missing("token_embedding[None]"));
  ZO_TRY(w.embedding, take_weight_spec(tensors, *embed));
  ZO_TRY(QuantizedWeight final_norm, take_weight(specs, tensors, Role::FinalNorm, std::nullopt, "final_norm"));
  w.final_norm = std::move(final_norm.weight);
  if (m.tie_word_embeddings || traits.embedding_model) {
    w.lm_head = w.embedding.clone();
    w.lm_head.weight_t.reset();
    w.lm_head.decode_q2_weight.reset();
    w.lm_head.decode_q2_scales.reset();
    w.lm_head.decode_q2_biases.reset();
  } else {
    ZO_TRY(w.lm_head, take_weight(specs, tensors, Role::LmHead, std::nullopt, "lm_head"));
  }
  ZO_RETURN_IF_ERROR(
      take_optional_global(specs, tensors, Role::PerLayerEmbedding, "per_layer_embed", w.per_layer_embed));
  ZO_RETURN_IF_ERROR(take_optional_global(specs, tensors, Role::PerLayerModelProjection, "per_layer_model_proj",
                                          w.per_layer_model_proj));
  if (has_role(specs, Role::PerLayerProjectionNorm, std::nullopt)) {
    ZO_TRY(QuantizedWeight n,
           take_weight(specs, tensors, Role::PerLayerProjectionNorm, std::nullopt, "per_layer_proj_norm"));
    w.per_layer_proj_norm = std::move(n.weight);
  }
  ZO_RETURN_IF_ERROR(take_optional_global(specs, tensors, Role::AssistantPreProjection, "assistant_pre_projection",
                                          w.assistant_pre_projection));
  ZO_RETURN_IF_ERROR(take_optional_global(specs, tensors, Role::AssistantPostProjection, "assistant_post_projection",
                                          w.assistant_post_projection));
  ZO_RETURN_IF_ERROR(
      take_optional_global(specs, tensors, Role::EmbeddingDense0, "embedding_dense_0", w.embedding_dense_0));
  ZO_RETURN_IF_ERROR(
      take_optional_global(specs, tensors, Role::EmbeddingDense1, "embedding_dense_1", w.embedding_dense_1));
  for (const families::FamilyModule* f : families::family_modules()) {
    if (f->weights.load_media_towers != nullptr) {
      ZO_RETURN_IF_ERROR(f->weights.load_media_towers(specs, tensors, read.config, w));
    }
  }
  ZO_TRY(std::optional<DiffusionSelfConditioningWeights> self_conditioning,
         load_diffusion_self_conditioning_weights(specs, tensors));
  if (self_conditioning) {
    w.diffusion_self_conditioning = std::make_shared<DiffusionSelfConditioningWeights>(std::move(*self_conditioning));
  }
  ZO_TRY(std::optional<UnlimitedOcrVisionWeights> document_tower,
         ocr::load_unlimited_ocr_vision_weights(specs, tensors));
  keep_family_record(std::move(document_tower), &UnlimitedOcrModelWeights::vision, w);
  ZO_TRY(std::optional<Qwen3VlVisionWeights> qwen_tower, load_qwen3_vl_vision_weights(specs, tensors, read.config));
  keep_family_record(std::move(qwen_tower), &Qwen3VlModelWeights::vision, w);
  ZO_TRY(std::optional<MiniCpmV46VisionWeights> minicpm, load_minicpm_v46_vision_weights(tensors, read.config));
  keep_family_record(std::move(minicpm), &MiniCpmV46ModelWeights::vision, w);
  ZO_TRY(std::optional<NemotronOmniWeights> omni, load_nemotron_omni_weights(read.config, tensors));
  keep_family_record(std::move(omni), &NemotronOmniModelWeights::media, w);
  // A vision_config that no tower loader above took (a multimodal checkpoint of a family whose
  // tower is not built) leaves the text model to load alone: the model then reports no image
  // input, and media requests to it are refused where media are routed.

  ZO_TRY(w.layers, assemble_layers(m, traits, tensors, skip, PackingSwitches::from_process(), modules.weight_hooks));
  if (stream.plan) bind_streamed_layers(art, traits, std::move(*stream.plan), w);
  // Once every layer is built: a linear-attention convolution must be in the array library's layout.
  ZO_RETURN_IF_ERROR(check_conv1d_layouts(w.layers));
  shadow_log_rotation_candidates(specs);
  for (const families::FamilyModule* f : families::family_modules()) {
    if (f->weights.load_records != nullptr) ZO_RETURN_IF_ERROR(f->weights.load_records(art, traits, tensors, skip, w));
  }
  load_draft_heads(art, family, tensors, w);
  w.lm_head.prepare_lm_head_for_inference();
  ZO_RETURN_IF_ERROR(apply_rotated_checkpoint(w, art.root_dir, weight_rotation_mode()));
  return w;
}

}  // namespace zo::model
