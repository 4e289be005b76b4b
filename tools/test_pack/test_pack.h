// Synthetic model packs for tests and benchmarks.
//
// write_test_pack fills a directory the way a converted MLX pack looks: `config.json`,
// safetensors shards (affine-quantised projections as packed uint32 words with bf16 scales and
// biases, or plain bf16), bf16 norms, a small byte-level BPE `tokenizer.json` with the family's
// special tokens, `tokenizer_config.json` and `model-manifest.json`. Values are pseudo-random
// from a fixed seed, so the same options always give the same bytes. With `hub_checkpoint` the
// same bytes come as a plain hub checkpoint instead: hub tensor names and config.json with
// `generation_config.json` and the shard index, and no manifest (the engine converts it).
//
//   zo::tools::TestPackOptions opts;            // tiny llama3, 4-bit, group 64
//   opts.family = zo::tools::TestPackFamily::Qwen3;
//   ZO_RETURN_IF_ERROR(zo::tools::write_test_pack(dir, opts));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::tools {

// Qwen35 is the hybrid family "qwen3_5": gated-delta (linear-attention) layers with a
// qwen3-style full-attention layer every `full_attention_interval` layers.
// Glm4MoeLite is "glm4_moe_lite": multi-head latent attention, a dense first layer, then
// experts (`experts` > 0) routed by grouped sigmoid scores with a correction bias, plus a shared
// expert. DeepseekV3 ("deepseek_v3") has the same tensors with the router settings in the
// expert block instead of a GLM router block. Both use the qwen3 tokenizer.
// Llama4 is "llama4": llama3 tokens and attention tensors without q/k norm weights; rotary
// layers (interleaved pairs, weightless q/k norms) with every 4th layer rotary-free and its
// queries scaled by a position temperature; every 2nd layer routes each token to one of
// `experts` experts (top-1 by router logit, its input scaled by the logit's sigmoid) beside an
// ungated shared expert, the other layers are dense.
// GptOss is "gpt_oss": qwen3 tokens; even layers attend over a sliding window of 8, odd layers
// over everything, each head with a learned sink logit; every layer routes each token to the
// top `experts_per_token` of `experts` experts by router logit, weighted by a softmax over the
// chosen logits, with the clamped GPT-OSS activation (gate and up weights large enough for the
// clamps at 7 to act).
// NemotronH is "nemotron_h": qwen3 tokens; layer i holds one mixer, "M*-E"[i % 4] (E only
// with `experts`, else -): M a state-space mixer of `linear_value_heads` heads of
// `linear_value_dim` channels, `linear_key_heads` groups of state size `linear_key_dim` and a
// `linear_conv_kernel`-wide convolution (with bias and skip weight D); * attention without
// positions; - a squared-ReLU MLP; E squared-ReLU experts routed by sigmoid scores with a
// correction bias, plus a squared-ReLU shared expert.
// RaroViderev is "raro_viderev" (Muse-Glimmer): qwen3 tokens, a weightless RMS norm of the
// embedding; even layers slide over 8 keys with rotary positions (their own base), odd layers
// attend over everything without rotation; weightless q/k norms, a sigmoid output gate per head
// element, sandwich norms (post-attention and post-feed-forward, with their own epsilon) around
// attention and a dense SwiGLU; an attention scale multiplier, and logits scaled then softcapped.
// Gemma4Assistant is "gemma4_assistant": the drafter paired with a Gemma 4 target of width
// `backbone_hidden` (qwen3 tokens, as the gemma4 packs); its layers have queries only (input norm, q_proj,
// q norm, o_proj with an output norm), a pre- and post-norm tanh-GELU feed-forward and a layer
// scalar, and the model carries assistant_pre_projection [hidden, 2 * backbone_hidden] and
// assistant_post_projection [backbone_hidden, hidden].
// Qwen4Exp is "qwen4_exp" (Deraz Ariz): qwen3 tokens; two residual streams joined by gated
// taps of rank 8 (final stream mixer instead of a final norm); layer i is a query-sparse attention
// layer (gated queries, q/k norms, indexer) when (i + 1) is a multiple of
// `full_attention_interval`, else a gated-delta layer of the hybrid geometry; every layer routes
// over `experts` MXFP4 expert stacks (layer 0 stores gate and up packed as one stack) beside one
// shared expert; gated-delta layers at even indexes carry per-layer n-gram embeddings (layer 0's
// table in two shards). Other matrices whose width is a multiple of group_size are affine at
// `bits` (8, or plain with 16); the rest are plain.
// DeepseekV4 is "deepseek_v4": qwen3 tokens; two hyper-connection residual streams; per layer a
// low-rank query, one key head that is also the value (rotated tail of qk_rope_head_dim
// channels), sink logits, a grouped low-rank output, and by layer index mod 3 a ratio-4
// compressor with its indexer, no compressor, or a ratio-128 compressor; raw keys over a window
// of 8; `experts` experts (experts_per_token of them) chosen by token id on layer 0, elsewhere
// by sqrt-softplus scores with a correction bias among the better of two groups, beside a shared
// expert, with the SwiGLU clamped at 0.5. head_dim and q_lora_rank / qk_rope_head_dim size the
// attention.
// Gemma4 is "gemma4": qwen3 tokens; an embedding scaled by sqrt(hidden); even layers slide over 8
// keys (rotary base 10000), odd layers attend over everything (base 1e6); q/k norms with weights
// and a weightless value norm, attention scale 1; RMS norms after the attention output and
// around the tanh-GELU feed-forward, a per-layer output scalar; logits softcapped at 30. With
// `experts` every layer is a dual-path layer: the dense feed-forward beside `experts_per_token`
// of `experts` tanh-GELU experts on their own input norm, routed by the softmax over the logits
// of a scaled norm of the residual stream, each weighted by its per-expert scale. With
// `per_layer_input` D the pack carries the per-layer input embeddings (a [vocab, layers * D]
// table, a [layers * D, hidden] projection of the embedded row and its [D] norm) and every layer
// the gate [D, hidden], projection [hidden, D] and output norm that add them after the
// feed-forward; with `kv_shared_layers` the last layers are query-only and attend over the keys
// and values of the last earlier layer of their kind; `global_head_dim` widens the heads of the
// full-attention layers.
// EmbeddingGemma is "embeddinggemma", the Gemma 3 text encoder of sentence embeddings: qwen3
// tokens; plain tensors only (bits 16); norms stored as checkpoint offsets (the weight is 1 + w,
// the manifest asks for the shift at load); embeddings scaled by sqrt(hidden); odd layers are
// full attention (global rotary base), even layers sliding (local base, a window wider than any
// test input); per-head q/k norms, post-attention and post-feed-forward norms, a tanh-GELU gated
// feed-forward, a query scale of 1/sqrt(kEmbeddingGemmaQueryScalar), and the two sentence
// projections dense.0 [4 hidden, hidden] and dense.1 [hidden, 4 hidden]; tied, no LM head.
// DiffusionGemma is "diffusion_gemma", a block-diffusion model on the same layers with the Gemma 4
// attention (no query scaling, a weightless norm of every value head) and sliding layers of
// kDiffusionGemmaWindow keys; tied LM head, no sentence projections; the manifest's diffusion
// block sets a canvas of kDiffusionGemmaCanvas tokens and the other settings at their defaults.
// With `per_layer_input` it carries the Gemma 4 per-layer inputs (norms as offsets).
// Mistral3 is "mistral3": llama3 tokens and tensors, every layer sliding over 8 keys.
// Mixtral is "mixtral": llama3 tokens and attention, every layer routing each token to
// `experts_per_token` of `experts` SwiGLU experts by the softmax over the router logits, the
// selected probabilities renormalised (norm_topk_prob must stay set).
enum class TestPackFamily : std::uint8_t {
  Llama3,
  Qwen3,
  Qwen35,
  Glm4MoeLite,
  DeepseekV3,
  Llama4,
  GptOss,
  NemotronH,
  RaroViderev,
  Qwen4Exp,
  Gemma4Assistant,
  DeepseekV4,
  Gemma4,
  EmbeddingGemma,
  DiffusionGemma,
  Mistral3,
  Mixtral
};
inline constexpr std::uint32_t kDiffusionGemmaWindow = 4;
inline constexpr std::uint32_t kDiffusionGemmaCanvas = 8;
inline constexpr std::uint32_t kEmbeddingGemmaQueryScalar = 24;
inline constexpr std::uint32_t kTestPackYarnContext = 256;
inline constexpr std::uint32_t kTestPackScaledRopeContext = 8;
// Multi-head latent attention families.
bool is_latent_family(TestPackFamily family);
// Every dense family, for tests that cover them all (also as hub checkpoints).
inline constexpr TestPackFamily kTestPackFamilies[] = {TestPackFamily::Llama3, TestPackFamily::Qwen3};

std::string_view family_name(TestPackFamily family);  // "llama3", "qwen3", "qwen3_5", "glm4_moe_lite", ...
bool is_hybrid_family(TestPackFamily family);
// Families with the llama3 tokenizer and special tokens (the others use the qwen3 ones).
bool uses_llama_tokens(TestPackFamily family);
std::optional<TestPackFamily> family_from_name(std::string_view name);

// A draft-head sidecar beside the pack: Qwen-style ("mtp.safetensors" with "korve_runtime.json"),
// GLM ("glm_mtp.safetensors" with "glm_mtp_runtime.json", latent-attention families only) or
// the DeepSeek V4 next-token block ("mtp.safetensors").
// QwenCopy is a Qwen-style head that reproduces the target's next-token choice: the pack's
// attention (gated-delta too) and feed-forward outputs are zero and its final norm is ones, so the target's next
// token depends only on the current token, and the head passes the embedding of the token it is
// given straight through (identity fc, zero attention and feed-forward outputs, unit norms).
// QwenMiss is the same head with its final norm negated: it drafts the target's least likely
// next token, so the target never accepts its drafts.
// DeepseekV4 is the DeepSeek V4 next-token block in "mtp.safetensors" (deepseek_v4 packs only),
// under "mtp.0": enorm, hnorm, e_proj and h_proj, the head's own norm and hc_head, and one layer
// of the trunk's shape without compressor (no hash routing: a biased router), its dense
// projections stored as FP8 E4M3 bytes with E8M0 block scales (".weight" U8 with ".scale" U8),
// its routed experts per expert as MXFP4 bytes ("ffn.experts.<e>.w1/w2/w3" with E8M0 scales),
// the router and the norms plain. DeepseekV4Copy reproduces the target's choice as QwenCopy
// does: the pack's attention, expert and shared-expert outputs are zero and its final norm ones;
// the block's e_proj is the identity, h_proj zero, and its layer adds nothing.
enum class TestPackMtp : std::uint8_t { None, Qwen, Glm, QwenCopy, QwenMiss, DeepseekV4, DeepseekV4Copy };
// Whether the pack's layers add nothing, so that the next token depends on the current one only.
inline bool copies_tokens(TestPackMtp m) {
  return m == TestPackMtp::QwenCopy || m == TestPackMtp::QwenMiss || m == TestPackMtp::DeepseekV4Copy;
}
inline bool is_qwen_mtp(TestPackMtp m) {
  return m == TestPackMtp::Qwen || m == TestPackMtp::QwenCopy || m == TestPackMtp::QwenMiss;
}
inline bool is_deepseek_v4_mtp(TestPackMtp m) {
  return m == TestPackMtp::DeepseekV4 || m == TestPackMtp::DeepseekV4Copy;
}

// A vision tower beside the language model (qwen3 packs only), stored unquantised in the pack's
// float type and left out of the manifest (the tower loaders find it by name):
// Qwen3Vl: config.json's model_type becomes "qwen3_vl" with a "vision_config" of depth 2, width
// 32, 2 heads, 3 channels, 4-pixel patches, 2 frames per patch, 2x2 merging, a 4x4 position
// table and one DeepStack merger after block 0; the patch embedding is stored as a Conv3D
// weight [32, 3, 2, 4, 4] under "visual."; the language model rotates by M-RoPE sections
// (head_dim / 2 split over three axes). A preprocessor_config.json bounds images to
// kTestPackQwenVisionMinPixels..kTestPackQwenVisionMaxPixels.
// MiniCpmV46: model_type "minicpmv4_6" with a tower of 2 layers of width 32 (2 heads), 4-pixel
// patches on an 8 x 8 position table (image_size 32), the window merger (2 x 2) after layer 0,
// one 2 x 2 merger block to the language width; the patch embedding is stored channels first
// [32, 3, 4, 4]. Images are scaled to about kTestPackMiniCpmScaleResolution² pixels in units of
// 16 pixels (one soft token each).
// Gemma4: config.json's model_type becomes "gemma4" with the standard tower: 2 layers of width 32
// (2 query heads, 1 key/value head of 16), 4-pixel patches pooled 2 x 2 into one soft token, a
// 16 x 16 two-axis position table, clipped q_proj inputs and down_proj outputs, standardisation;
// its input and projection matrices are in the manifest (role other), the rest found by name.
// Gemma4Unified: model_type "gemma4_unified" with the unified embedders in the manifest under
// their roles: 4-pixel cells (48 values) on a 16-entry position table, and the audio projection
// of kTestPackGemmaAudioSamplesPerToken-sample frames at kTestPackGemmaAudioRate Hz (at most
// kTestPackGemmaAudioSeqLength frames per clip). Both write a processor_config.json with at
// most kTestPackGemmaMaxSoftTokens soft tokens per image, and the placeholder ids
// "<|image_pad|>", "<|vision_start|>", "<|vision_end|>", "<|video_pad|>" and (unified)
// "<|audio_pad|>", "<|audio_start|>", "<|audio_end|>".
// NemotronOmni: model_type "nemotron_h_nano_omni" with a one-block RADIO tower of width 32 (2
// heads, 4-pixel patches, a 4 x 4 position grid, two class tokens), 2 x 2 pixel shuffle into the
// mlp1 projector, and a one-block Conformer sound encoder of width 32 (2 heads, two stride-2
// subsampling stages over kTestPackOmniMelBins mel bands) with its projection; the front end takes
// kTestPackOmniAudioRate Hz with a hop of kTestPackOmniHop samples (32-point transform). All its
// tensors are found by name. preprocessor_config.json allows kTestPackOmniMaxPatches patches.
enum class TestPackVision : std::uint8_t { None, Qwen3Vl, MiniCpmV46, Gemma4, Gemma4Unified, NemotronOmni };
inline constexpr std::uint32_t kTestPackOmniMelBins = 16;
inline constexpr std::uint32_t kTestPackOmniAudioRate = 1000;
inline constexpr std::uint32_t kTestPackOmniHop = 10;
inline constexpr std::uint32_t kTestPackOmniMaxPatches = 64;
inline constexpr std::uint32_t kTestPackGemmaMaxSoftTokens = 16;
inline constexpr std::uint32_t kTestPackGemmaAudioRate = 1000;
inline constexpr std::uint32_t kTestPackGemmaAudioSamplesPerToken = 16;
inline constexpr std::uint32_t kTestPackGemmaAudioSeqLength = 20;
inline constexpr std::uint32_t kTestPackMiniCpmScaleResolution = 32;
inline constexpr std::uint32_t kTestPackQwenVisionMinPixels = 256;
inline constexpr std::uint32_t kTestPackQwenVisionMaxPixels = 4096;
// The Qwen3-VL sections of a head dimension: three parts summing to head_dim / 2.
std::array<std::uint32_t, 3> test_pack_mrope_section(std::uint32_t head_dim);

// Element type of the tensors a pack stores unpacked (norms, and every matrix of a 16-bit pack).
enum class TestPackFloat : std::uint8_t { Bf16, F16, F32 };
std::string_view float_name(TestPackFloat dtype);  // "bf16", "f16", "f32"
std::optional<TestPackFloat> float_from_name(std::string_view name);

// Regular (non-special) tokens of every generated tokenizer: the 256 byte tokens and merges.
inline constexpr std::uint32_t kTestPackBaseVocab = 1024;

struct TestPackOptions {
  TestPackFamily family = TestPackFamily::Llama3;
  // 4 or 8: affine-quantised projections and embedding; 16: everything plain (float_dtype).
  std::uint32_t bits = 4;
  // Unpacked tensors; the scales and biases of packed ones are always bf16.
  TestPackFloat float_dtype = TestPackFloat::Bf16;
  std::uint32_t group_size = 64;
  std::uint32_t layers = 2;
  std::uint32_t hidden = 64;
  std::uint32_t heads = 4;
  std::uint32_t kv_heads = 2;
  std::uint32_t head_dim = 16;
  std::uint32_t intermediate = 128;
  std::uint32_t vocab = 1152;  // at least kTestPackBaseVocab + the family's special tokens
  // Absent: the family's usual choice (qwen3 tied, llama3 untied).
  std::optional<bool> tie_word_embeddings;
  std::uint64_t seed = 0;
  // A shard is closed once it holds this many bytes of tensor data.
  std::uint64_t max_shard_bytes = 5ull << 30;
  // Write a plain hub checkpoint: no model-manifest.json, a generation_config.json.
  bool hub_checkpoint = false;
  // Hybrid family only: layer i is full attention when (i + 1) is a multiple of the interval;
  // the other layers are gated-delta layers of this geometry (split q/k/v, z, b, a projections).
  std::uint32_t full_attention_interval = 4;
  std::uint32_t linear_key_heads = 2;
  std::uint32_t linear_value_heads = 4;
  std::uint32_t linear_key_dim = 32;
  std::uint32_t linear_value_dim = 32;
  std::uint32_t linear_conv_kernel = 4;

  // Mixture of experts (qwen3; llama4 as described above, one expert per token): every layer routes each token to
  // `experts_per_token` of `experts` SwiGLU experts of `expert_intermediate` (softmax router, selected weights
  // renormalised when `norm_topk_prob`), stored as [experts, rows, cols] stacks; 0 = dense.
  // With `shared_expert` a sigmoid-gated shared expert of the same size runs beside them.
  std::uint32_t experts = 0;
  std::uint32_t experts_per_token = 2;
  std::uint32_t expert_intermediate = 64;
  // gpt_oss only: the expert stacks in MXFP4 (groups of 32 four-bit E2M1 values with an E8M0
  // byte scale each) whatever `bits` says for the other matrices.
  bool mxfp4_experts = false;
  bool norm_topk_prob = true;
  bool shared_expert = false;
  // qwen3 packs with experts and a shared expert only: the pack is the MiniMax M3 language
  // model ("minimax_m3"): the experts are chosen by the router's sigmoid scores plus a
  // per-expert correction bias and weighted by the chosen unbiased scores (renormalised when
  // norm_topk_prob), every feed-forward (routed and shared experts) uses the clamped GPT-OSS
  // activation, and the shared expert is ungated.
  bool minimax_m3 = false;
  // The same for the Hy-MT2 language model ("hy_v3"): the sigmoid router with its correction
  // bias, weights times a routed scaling factor of 1.5, an ungated shared expert, the SwiGLU
  // activation, and a dense first layer.
  bool hy_v3 = false;

  // Latent attention (glm4_moe_lite): query and key-value latent ranks, per-head no-position,
  // rotary and value widths.
  std::uint32_t q_lora_rank = 64;
  std::uint32_t kv_lora_rank = 64;
  std::uint32_t qk_nope_head_dim = 64;
  std::uint32_t qk_rope_head_dim = 16;
  std::uint32_t value_head_dim = 64;

  // Gemma 4 assistant only: the width of the target it drafts for.
  std::uint32_t backbone_hidden = 64;

  // Gemma 4 (and DiffusionGemma: per-layer inputs), as the small checkpoints have them: per-layer input embeddings of
  // this width (0: none), the number of trailing layers that reuse the keys and values of the last earlier layer of
  // their kind (query-only attention), and the head width of the full-attention layers (0: head_dim).
  std::uint32_t per_layer_input = 0;
  std::uint32_t kv_shared_layers = 0;
  // Gemma 4: the KV-shared layers' feed-forwards twice as wide (use_double_wide_mlp).
  bool double_wide_mlp = false;
  // Standard-layer families (llama3, qwen3, the hybrid full-attention layers, mistral3, mixtral):
  // only the first factor * head_dim channels of each query and key head are rotated, the rest
  // pass through unrotated (partial_rotary_factor in config.json and the manifest).
  std::optional<float> partial_rotary_factor;
  // gpt_oss only: YaRN rotary scaling with this factor over an original context of
  // kTestPackYarnContext positions (beta_fast 32, beta_slow 1): rope_scaling in config.json and
  // the manifest's rope_scaling_* fields.
  std::optional<float> yarn_factor;
  // llama3 only: linear or dynamic (NTK-aware) rotary scaling with this factor (rope_scaling in
  // config.json and the manifest) and a max_position_embeddings of kTestPackScaledRopeContext, so
  // that short prompts already run past the original context.
  std::optional<float> linear_rope_factor;
  std::optional<float> dynamic_rope_factor;
  std::uint32_t global_head_dim = 0;

  // The benchmark geometry: hidden 1024, 28 layers, 16 query and 8 KV heads of 128,
  // intermediate 3072, vocabulary 151936. The hybrid family: hidden 1024, 24 layers (a full
  // attention layer every 4th, 8 query and 2 KV heads of 256), gated-delta layers of 16 key and
  // 16 value heads of 128, intermediate 3584, vocabulary 151936.
  // The draft-head sidecar (the pack's geometry, quantisation and a dense SwiGLU feed-forward;
  // the Qwen-style head has per-head q/k norms and a gated query) and the depth its runtime
  // description declares.
  TestPackMtp mtp = TestPackMtp::None;
  std::uint32_t mtp_depth = 2;
  TestPackVision vision = TestPackVision::None;
  // DiffusionGemma only: the self-conditioning block (a pre-norm stored as an offset like the
  // other norms, and gate/up [intermediate, hidden] and down [hidden, intermediate] projections
  // named "diffusion_self_conditioning.*").
  bool diffusion_self_conditioning = false;

  static TestPackOptions real_size(TestPackFamily family);
  bool tied() const;
};

// The special tokens of a family, in id order starting at kTestPackBaseVocab.
std::vector<std::string> family_special_tokens(TestPackFamily family);

// Checks the options ("hidden must be a multiple of group_size 64" and the like).
base::Status check_test_pack_options(const TestPackOptions& options);

// Creates `dir` when missing and writes the pack into it, replacing files of the same names.
base::Status write_test_pack(const std::filesystem::path& dir, const TestPackOptions& options);

// Writes the draft-head sidecar of `options.mtp` into `dir` (nothing for None); write_test_pack
// calls it.
base::Status write_mtp_sidecar(const std::filesystem::path& dir, const TestPackOptions& options);

// The tokenizer.json text of a family (byte-level BPE, kTestPackBaseVocab regular tokens).
std::string test_pack_tokenizer_json(TestPackFamily family);

}  // namespace zo::tools
