// The architecture registry: the fixed table of the model families the engine knows, keyed by a
// manifest's "model_family". It says which per-layer graph runs a family, how mature its support
// is, which chat template family renders its prompts, whether it may be the primary model, and
// the typed traits generic code asks instead of comparing family names. A new family is one row
// here (plus a layer-graph file under src/model/families/ when its layers differ).
// Stateless; lookups are exact byte comparisons (no case folding, trimming or prefixes) unless
// a function says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zo::core {

// Stored route of a family. Declaration order is the stored value; see reported_route_code for
// the code reported as a route decision, which differs for some members.
enum class LayerForwardRoute : std::uint8_t {
  Standard = 0,
  Llama4 = 1,
  GlmMla = 2,
  DeepseekMla = 3,
  DeepseekV4 = 4,
  Mistral3 = 5,
  Mixtral = 6,
  GptOss = 7,
  NemotronH = 8,
  MuseGlimmer = 9,
  Qwen4Exp = 10,
};

// The value resolve_layer_forward_route returns for a family that is not registered.
inline constexpr std::uint8_t kUnknownLayerForwardRoute = 255;

// Support tiers and their labels.
enum class SupportTier : std::uint8_t { Certified = 0, Compatible = 1, Experimental = 2 };
// The tiers as the stored codes support_tier_for_family and support_tier_label speak.
inline constexpr std::uint8_t kSupportTierCertified = static_cast<std::uint8_t>(SupportTier::Certified);
inline constexpr std::uint8_t kSupportTierCompatible = static_cast<std::uint8_t>(SupportTier::Compatible);
inline constexpr std::uint8_t kSupportTierExperimental = static_cast<std::uint8_t>(SupportTier::Experimental);
std::string_view support_tier_label(std::uint8_t tier);  // "certified", ...; "" when unknown

// The chat template family that renders a family's prompts. Most map one to one to a template;
// DeepSeekV3 and DeepSeekV4 share one template and differ in their framing.
enum class ChatFamily : std::uint8_t {
  QwenChatMl = 0,
  Llama3 = 1,
  Llama4 = 2,
  Gemma4 = 3,
  Glm = 4,
  Mistral = 5,
  Ministral = 6,
  GptOssHarmony = 7,
  MuseGlimmer = 8,
  DeepSeekV3 = 9,
  DeepSeekV4 = 10,
  MiniMaxM3 = 11,
  HyV3 = 12,
  Plain = 13,
  ByFamilyName = 14,  // chat_template_by_name decides
  FromModelId = 15,   // no registry decision
};

// The template a family of chat family ChatFamily::ByFamilyName renders with.
enum class NamedChatTemplate : std::uint8_t { None, Gemma3, Mixtral };

// Which group of prefill fast-path switches a family follows.
enum class PrefillTuning : std::uint8_t {
  None,
  Gemma4Pair,  // the Gemma 4 text and unified backbones
  QwenHybrid,  // the Qwen hybrid linear/full attention backbones
};

// Which switch lets a long prefill skip the unused f32 attention path.
enum class F32SdpaSkip : std::uint8_t { None, Qwen, Gemma4, HyV3 };

// Which switch may send a layer's q/k norm and rotary embedding through the direct route.
enum class QkNormRopeRoute : std::uint8_t { None, Qwen, Gemma };

// The gated activation of the dense feed-forward.
enum class FfnActivation : std::uint8_t {
  Default,    // SwiGLU, GeGLU or the DeepSeek V4 clamp, as the configuration says
  SwigluOai,  // the clipped SwiGLU with the (up + 1) term
};

// The think-start/think-end token ids a family defaults to when its manifest names none.
enum class ThinkTokens : std::uint8_t {
  None,
  Qwen,        // 151668/151669, or 248068/248069 with a vocabulary of 200000 or more
  DeepseekV3,  // 128798/128799
  DeepseekV4,  // 128821/128822
};

// The vision tower a family's checkpoints may carry beside the language model. Each kind has
// one list of tensor-name prefixes for the tower and one for its projector (vision_tower_prefixes).
enum class VisionTower : std::uint8_t { None, Gemma4, Qwen, MiniCpmV };

struct VisionTowerPrefixes {
  std::span<const std::string_view> tower;
  std::span<const std::string_view> projector;  // empty: the tower carries its own projection
};
VisionTowerPrefixes vision_tower_prefixes(VisionTower tower);

// Which encoder graph an embedding model runs.
enum class EmbeddingGraph : std::uint8_t {
  Decoder,               // the causal decoder layers, pooled afterwards
  Gemma3Encoder,         // the Gemma 3 bidirectional encoder
  BidirectionalDecoder,  // the decoder layers under a bidirectional padding mask, every row pooled
};

// The performance advice the doctor report gives for a family's checkpoints.
enum class DoctorAdvice : std::uint8_t {
  None,
  Gemma4Quantization,  // 4-bit first; other widths benchmarked against it
  Qwen36Quantization,  // widths compared per checkpoint; gated-delta prefill kept in the harness
  QwenGatedDelta,      // gated-delta prefill kept in the harness
};

// Whether batched decode runs a mixture-of-experts feed-forward row by row by default.
enum class BatchedMoeRowExact : std::uint8_t { Off, On, WithRoutedExperts };

// What the first model of a process does with the device's command-buffer caps.
enum class DeviceBufferCaps : std::uint8_t {
  Raise,                 // raised, except on a host with an active neural accelerator
  RaiseWithAccelerator,  // raised on every host
  KeepDefault,           // the device defaults are kept
};

// What generic code may ask about a family. Every question that depends on the family is a
// field here, so forwards, fast paths, execution and the engine core never compare names.
// Defaults describe a family with no special handling.
struct FamilyTraits {
  LayerForwardRoute layer_forward_route = LayerForwardRoute::Standard;
  SupportTier support_tier = SupportTier::Compatible;
  ChatFamily chat_family = ChatFamily::FromModelId;
  bool auxiliary_only = false;  // may never be loaded as the primary model
  NamedChatTemplate chat_template_by_name = NamedChatTemplate::None;

  PrefillTuning prefill_tuning = PrefillTuning::None;
  F32SdpaSkip f32_sdpa_skip = F32SdpaSkip::None;
  FfnActivation ffn_activation = FfnActivation::Default;
  ThinkTokens think_tokens = ThinkTokens::None;
  // The tuning of a hybrid linear-attention backbone (Qwen3.5): the kernels tuned for its layer
  // shapes (fused q/k/v norm switch, 4-bit gate/up product, flat prefill feed-forward,
  // verify-window feed-forward split), its linear MTP candidacy and the pack rule of its 3.8
  // checkpoints.
  bool linear_hybrid_tuning = false;
  bool qwen_ffn_graphs = false;            // the Qwen feed-forward graph variants apply
  bool fused_prefill_attention = false;    // the fused prefill attention kernel serves it
  bool whole_prompt_prefill = false;       // prompts up to 2048 tokens are not split cache-only
  bool fixed_prefill_chunk = false;        // long prompts keep the configured prefill chunk
  bool nax_attention = false;              // the neural-accelerator causal attention may serve it
  bool sublayer_attention_eval = false;    // sub-layer pipeline evaluation cuts after attention
  bool loop_detection_by_default = false;  // repetition-loop stop on unless switched off
  bool rotating_decode_cache = false;      // decodes through a rotating (ring) KV cache
  bool row_exact_batching = false;         // decode rows may be grouped under exact verification
  // Batched decode routes each row's mixture-of-experts feed-forward by itself unless the
  // operator says otherwise: always, or only when the model has routed experts.
  BatchedMoeRowExact batched_moe_row_exact = BatchedMoeRowExact::Off;
  bool embedding_model = false;  // an embedding encoder, not a decoder
  EmbeddingGraph embedding_graph = EmbeddingGraph::Decoder;
  bool embedding_always_mean_pools = false;  // embeddings mean-pool whatever the request asks
  bool ocr_sliding_window = false;           // the model-wide window protects decode steps only
  bool embedding_rms_norm = false;           // a weightless RMS norm follows the token embedding
  // Attention at scale 1 (the q/k norms carry the scale) with full-head local and partial global
  // rotary tables, and the norms and expert paths that go with them (the Gemma 4 backbones).
  bool unit_attention_scale = false;
  bool gemma_backbone = false;               // any Gemma backbone (GELU feed-forward, embedding scale)
  bool moe_norm_topk = false;                // always renormalises the selected experts' weights
  bool small_rms_norm_eps = false;           // RMS norm epsilon 1e-6 when unset, else 1e-5
  bool linear_attention_layers = false;      // may carry linear-attention layers
  bool interleaved_attention = false;        // may interleave sliding and full attention layers
  bool block_diffusion = false;              // generates by block diffusion
  bool shares_target_kv = false;             // a drafter whose layers read the target model's KV
  bool expert_router_scale = false;          // the expert router takes a per-layer scale
  bool shared_expert_mlp = false;            // a shared-expert MLP alone may be a layer's feed-forward
  bool requires_shared_expert = false;       // routed layers always carry a shared expert
  bool ungated_shared_expert = false;        // the shared expert has no gate input of its own
  bool routed_dual_ffn_norms = false;        // routed layers carry the second feed-forward norms
  bool embedding_dense_projections = false;  // the embedding head's two dense projections
  bool hybrid_attention_interval = false;    // linear attention defaults to a full layer every 4
  bool speech_model = false;                 // a speech-to-text model: audio routes, no chat
  QkNormRopeRoute qk_norm_rope_route = QkNormRopeRoute::None;
  // The Qwen gated-delta layer's own routes: direct post-input stage, fused input-norm
  // bindings, the 5-bit output-gate exception and the throughput MTP verify depth.
  bool qwen_linear_direct = false;
  bool f32_expert_router = false;          // the sigmoid router scores a float32 copy of its input
  bool clamped_expert_activation = false;  // experts always use the clamped SwiGLU
  bool packed_gate_up_experts = false;     // experts run on packed gate_up stacks (paged ones are joined)
  bool assistant_draft_target = false;     // may be paired with a Gemma 4 assistant drafter
  // A request drafts one token per MTP cycle unless the drafter's depth fits the depth-3
  // back-off range.
  bool single_token_mtp_drafts = false;
  bool gemma4_media_prompt = false;    // chat media render through the Gemma 4 processor
  bool qwen_visual_prompt = false;     // chat media render through the Qwen3-VL processor
  bool client_prepared_media = false;  // media come prepared by the client library, never from chat parts
  VisionTower vision_tower = VisionTower::None;
  DoctorAdvice doctor_advice = DoctorAdvice::None;
  DeviceBufferCaps device_buffer_caps = DeviceBufferCaps::Raise;
};

struct ArchitectureEntry {
  std::string_view model_family;
  std::string_view description;  // documents the row; nothing reads it
  FamilyTraits traits;
};

// The code reported under the route decision "zo_mlx_layer_forward_route": equal to the stored
// value except DeepseekV4 -> 8, Mistral3 -> 4, Mixtral -> 5, GptOss -> 6, NemotronH -> 7.
std::uint8_t reported_route_code(LayerForwardRoute route);

// All rows in table order.
std::span<const ArchitectureEntry> architecture_registry();

// The row whose model_family equals `family` byte for byte, or none.
std::optional<ArchitectureEntry> architecture_entry_for_family(std::string_view family);

// The row's traits, or default traits when the family is not registered (exact match).
const FamilyTraits& family_traits(std::string_view family);

// The row's traits, or null when the family is not registered (exact match).
const FamilyTraits* registered_traits(std::string_view family);

// The traits of a family the registry does not know (every field at its default).
const FamilyTraits& default_traits();

// As family_traits, with the name compared ignoring ASCII letter case (the fast-path
// predicates accept any spelling of a family).
const FamilyTraits& family_traits_ignoring_case(std::string_view family);

// Whether a manifest of this family generates embeddings: a registered embedding model, or
// "gemma3_text", the checkpoint spelling an EmbeddingGemma pack without a family of its own keeps.
bool embedding_family(std::string_view family);
// The same with the family's traits already found.
bool embedding_family(std::string_view family, const FamilyTraits& traits);

// Whether the family's checkpoints may store norm weights as offsets from one: a registered
// Gemma backbone, or any family spelling that names gemma.
bool may_carry_offset_norms(std::string_view family);
// The same with the family's traits already found.
bool may_carry_offset_norms(std::string_view family, const FamilyTraits& traits);

// The row's stored route value, or 255 when the family is not registered.
std::uint8_t resolve_layer_forward_route(std::string_view family);

// The row's support tier, or 1 ("compatible") when the family is not registered.
std::uint8_t support_tier_for_family(std::string_view family);

// How many times this process has searched the table by family name, through any of the
// functions above. Tests read it to check that work done after a model is loaded asks the
// facts resolved at load instead of searching again.
std::uint64_t family_lookup_count();

}  // namespace zo::core
