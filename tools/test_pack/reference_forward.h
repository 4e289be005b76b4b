// A slow, obviously-correct forward pass of the llama3, qwen3 and hybrid qwen3_5 test packs, for
// tests only.
//
// Everything is done in double precision with plain loops: the safetensors shards are parsed by
// hand, affine-quantised matrices are unpacked and dequantised here, and the model runs token
// embedding, RMS norm, rotary embedding (rotate-half form, the pack's rope_theta), grouped-query
// attention with a causal mask, the per-head q/k RMS norm of qwen3, a SwiGLU feed-forward (or a
// mixture of SwiGLU experts: softmax over every expert's router logit, the k most probable
// experts, their probabilities renormalised to sum to one when norm_topk_prob, plus a
// sigmoid-gated shared expert when the pack has one), the final norm and the tied or untied LM
// head. llama4 packs rotate pairs (2i, 2i + 1) and follow the rotation with a weightless RMS norm
// of each query and key head; their rotary-free layers scale the queries by
// log(floor((pos + 1) / floor_scale) + 1) * attn_scale + 1; their routed layers send each token
// to the expert of the largest router logit, with its input scaled by sigmoid(logit), plus an
// ungated shared expert. nemotron_h packs hold one mixer per layer: the state-space mixer runs
// the plain recurrence s <- exp(A dt) s + dt u Bᵀ, y = s C + D u per head (B and C shared by the
// heads of a group) after a causal depthwise convolution with SiLU, then y * silu(z) with a
// grouped RMS norm; attention without positions; squared-ReLU MLP and experts (sigmoid routing
// as below). raro_viderev packs normalise the embedding, use weightless q/k norms (rotating
// only their sliding layers, with the sliding base), gate the attention output by
// sigmoid(gate h), put RMS norms after the attention and feed-forward outputs, scale the
// attention scores by a multiplier and the logits by a scale followed by c * tanh(x / c).
// mistral3 packs slide every layer over the last `sliding_window` positions; mixtral packs
// route as above with the selected probabilities always renormalised.
// gemma4 packs scale the embedding by sqrt(hidden), norm queries and keys per head (with
// weights) and values (without), attend with scale 1 (sliding layers over the last
// `sliding_window` positions, rotated with their own base), norm the attention output, run a
// tanh-GELU feed-forward between norms and scale each layer's output; their expert layers add
// to the normed dense output the normed sum over the k experts of softmax-over-chosen(logit) *
// per-expert scale * expert(RMSNorm(h, ffn_norm_2)), the logits those of
// RMSNorm(h, router_scale / sqrt(hidden)), and norm that sum. Gemma 4 packs with per-layer
// inputs of width D give each token one D-vector per layer: (row of the per-layer table * sqrt(D)
// + RMSNorm(projection of the scaled embedding / sqrt(hidden), per layer)) / sqrt(2); after the
// feed-forward's residual h2 each layer adds RMSNorm(proj(gelu(gate h2) * input), post norm)
// before its scalar. Their last `num_kv_shared_layers` layers project queries only and attend
// over the cached keys and values of the last earlier layer of the same kind; full-attention
// layers use heads of `global_head_dim` when the config sets it.
// gpt_oss packs add a sink logit per head to the softmax denominator,
// limit their sliding layers to the last `sliding_window` positions and use the GPT-OSS
// experts (see RefLayer). glm4_moe_lite and deepseek_v3 packs run multi-head latent attention instead (per-head keys
// and values recovered from the cached latent vectors, a shared rotary key rotated in pairs (2i, 2i + 1)) and route
// their experts by sigmoid scores: selection on score + correction bias among the experts of the best groups (a group's
// score is the sum of its two best), weights the plain scores renormalised and scaled, and an ungated shared expert.
// The gated-delta layers of the hybrid pack run the plain recurrence token by token: projections of the normed input to
// the mixed q/k/v stream, z, b and a; a causal depthwise convolution over the last K mixed rows, SiLU; weightless RMS
// norms of q (times 1/Dk) and k (times Dk^-1/2); per value head the decay exp(-exp(A_log) * softplus(a + dt_bias)) and
// step sigmoid(b) of the state update S <- decay * S;  S[j] += (v[j] - S[j].k) * step * k;  y[j] = S[j].q; then
// RMSNorm(y) * norm * silu(z) per head and the output projection. It shares no code with the engine's forward, so the
// engine's logits can be checked against it.
//
//   ZO_TRY(ReferenceWeights w, load_reference_weights(pack_dir));
//   ReferenceCache cache(w);
//   auto logits = reference_forward(w, cache, prompt);   // one row per prompt token
//   auto next = reference_forward(w, cache, {token});    // decoding continues the cache
//
// Not thread-safe per cache; weights are read-only after loading.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zo::tools {

// A row-major matrix of doubles: rows x cols.
struct RefMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  const double* row(std::size_t r) const { return data.data() + r * cols; }
};

// The gated-delta mixer of one hybrid layer.
struct RefLinearAttention {
  RefMatrix in_qkv, in_z, in_b, in_a;  // [C, hidden], [Hv*Dv, hidden], [Hv, hidden], [Hv, hidden]
  RefMatrix conv;                      // [C, K]: tap K-1 is the current token
  std::vector<double> dt_bias, a_log;  // [Hv]
  std::vector<double> norm;            // [Dv]
  RefMatrix out;                       // [hidden, Hv*Dv]
};

struct RefLayer {
  std::vector<double> attn_norm;  // [hidden]
  bool linear = false;            // a gated-delta layer: `la` instead of q, k, v, o
  RefLinearAttention la;
  RefMatrix q, k, v, o;          // [heads*head_dim, hidden] ... o: [hidden, heads*head_dim]
  std::vector<double> q_norm;    // [head_dim]; empty: no q/k norm
  std::vector<double> k_norm;    // [head_dim]
  std::vector<double> ffn_norm;  // [hidden]
  RefMatrix gate, up, down;      // [inter, hidden], [inter, hidden], [hidden, inter]; empty for MoE

  // Mixture of experts: non-empty `experts` replaces the dense feed-forward.
  struct Expert {
    RefMatrix gate, up, down;
  };
  RefMatrix router;  // [experts, hidden]
  std::vector<Expert> experts;
  Expert shared;                        // rows 0: no shared expert
  RefMatrix shared_gate;                // [1, hidden]; rows 0: an ungated shared expert
  std::vector<double> correction_bias;  // [experts]; non-empty: the sigmoid router
  bool top1_scaled_input = false;       // Llama 4 routing: one expert, input times sigmoid(logit)
  bool no_rope = false;                 // Llama 4 rotary-free layer (temperature-scaled queries)
  // GPT-OSS: experts chosen by router logit and weighted by the softmax over the chosen logits,
  // with the clamped activation g' * sigmoid(1.702 g') * (u' + 1), g' = min(g, 7),
  // u' = clip(u, -7, 7).
  bool oai_experts = false;
  // MiniMax M3: routed and shared experts use that clamped activation too (the sigmoid router
  // of `correction_bias` chooses the experts).
  bool oai_activation = false;
  // Nemotron-H: the layer's one mixer ('M' state space, '*' attention without positions,
  // '-' squared-ReLU MLP, 'E' squared-ReLU experts); 0 for the other families.
  char nemotron_kind = 0;
  RefMatrix ssm_in;                   // [W + C + H, hidden]: z, xBC, dt
  RefMatrix ssm_conv;                 // [C, K]: tap K-1 is the current token
  std::vector<double> ssm_conv_bias;  // [C]
  std::vector<double> ssm_d;          // [H]
  std::vector<double>
      ssm_norm;  // [W]
                 // Muse-Glimmer: weightless q/k norms, rotation only when `glimmer_rotary`, a sigmoid output
  // gate, and post norms of the attention and feed-forward outputs.
  bool glimmer = false, glimmer_rotary = false;
  RefMatrix out_gate;  // [heads * head_dim, hidden]
  std::vector<double> attn_post_norm, ffn_post_norm;
  std::size_t window = 0;     // > 0: attend over the last `window` positions only
  std::vector<double> sinks;  // [heads]: a sink logit per head joins the softmax denominator

  // Gemma 4: the per-layer output scalar, and on expert layers the expert branch's input norm,
  // the router's input scale and per-expert output scales, and the output norms of the dense
  // and expert branches (ffn_post_norm then norms their sum).
  double layer_scalar = 1.0;
  std::vector<double> ffn_norm_2, ffn_post_norm_1, ffn_post_norm_2, router_scale, expert_scale;
  // Gemma 4: this layer's head width (0: the model's head_dim); the layer whose cached keys and
  // values it reads instead of its own (SIZE_MAX: none); the per-layer input gate [D, hidden],
  // projection [hidden, D] and output norm [hidden] (rows 0: no per-layer input).
  std::size_t head_dim = 0;
  std::size_t kv_source = SIZE_MAX;
  RefMatrix per_layer_gate, per_layer_proj;
  std::vector<double> per_layer_post_norm;

  // Latent attention (rows of q_a 0: standard attention).
  RefMatrix q_a, q_b, kv_a;  // [q_lora, hidden], [H * (Dn + Dr), q_lora], [R + Dr, hidden]
  std::vector<double> q_a_norm, kv_a_norm;
  std::vector<RefMatrix> embed_q;      // H x [R, Dn]
  std::vector<RefMatrix> unembed_out;  // H x [Dv, R]
};

struct ReferenceWeights {
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t kv_heads = 0;
  std::size_t head_dim = 0;
  std::size_t vocab = 0;
  double rms_norm_eps = 1e-5;
  double rope_theta = 10000.0;
  // Rotated leading channels of every standard-layer query and key head (partial rotary, from
  // partial_rotary_factor); 0: the whole head. Frequencies run over these channels only.
  std::size_t rotary_dims = 0;
  // GPT-OSS YaRN rotary scaling: per pair the wavelength divisor (angle = position / divisor;
  // empty: rope_theta^(2i/d)), and the factor that multiplies queries and keys before rotation.
  std::vector<double> rope_divisors;
  double rope_mscale = 1.0;
  // Dynamic NTK-aware scaling (factor 0: none): a call whose sequence ends at L > the original
  // context rotates with base rope_theta * (factor * L / context - (factor - 1))^(d / (d - 2)).
  double rope_dynamic_factor = 0;
  std::size_t rope_dynamic_context = 0;
  // Unlimited-OCR's protected sliding window W (0: none): a one-token step after the prefill
  // attends over every prefill position and the last W decoded positions (itself included);
  // chunks attend causally over everything.
  std::size_t protected_window = 0;
  std::size_t experts_per_token = 0;
  bool norm_topk_prob = false;
  double routed_scaling_factor = 1.0;
  std::size_t n_group = 1, topk_group = 1;
  std::size_t kv_lora_rank = 0, qk_nope_head_dim = 0, qk_rope_head_dim = 0, value_head_dim = 0;
  // Llama 4: interleaved rotation followed by weightless q/k norms, and the query temperature of
  // rotary-free layers.
  bool llama4 = false;
  double attn_temperature_floor = 0, attn_temperature_scale = 0;
  RefMatrix embed;    // [vocab, hidden]
  RefMatrix lm_head;  // [vocab, hidden]; empty (rows 0): tied to embed
  std::vector<double> final_norm;
  std::vector<RefLayer> layers;
  // Gated-delta geometry of a hybrid pack.
  std::size_t la_key_heads = 0, la_value_heads = 0, la_key_dim = 0, la_value_dim = 0, la_conv_kernel = 0;
  // Muse-Glimmer model settings: a weightless norm of the embedding, the sliding layers' rotary
  // base, the post-norm epsilon, the attention scale multiplier and the final logits scale and
  // softcap (0: none).
  bool embedding_norm = false;
  double rope_theta_swa = 0, post_norm_eps = 0, attention_scale_multiplier = 1, logits_scale = 1, logit_softcap = 0;
  // Gemma 4: the embedding times sqrt(hidden), a weightless norm of every value head, attention
  // scale 1, tanh-GELU feed-forwards, sliding layers rotated with rope_theta_swa, and the
  // dual-path feed-forward on expert layers (RefLayer).
  bool gemma4 = false;
  // Gemma 4 per-layer inputs: width D (0: none), the [vocab, layers * D] table, the
  // [layers * D, hidden] projection of the embedded row and its [D] norm.
  std::size_t per_layer_input = 0;
  RefMatrix per_layer_embed, per_layer_model_proj;
  std::vector<double> per_layer_proj_norm;
  // Nemotron-H state-space geometry: H heads of P channels, G groups of state size N, kernel K.
  std::size_t ssm_heads = 0, ssm_head_dim = 0, ssm_groups = 0, ssm_state = 0, ssm_conv_kernel = 0;
};

// Reads config.json and every *.safetensors file of a generated pack. Errors name the file or
// tensor ("reference forward: missing tensor model.norm.weight").
base::Result<ReferenceWeights> load_reference_weights(const std::filesystem::path& dir);

// Dequantises one affine-quantised matrix: `packed` holds rows x (cols*bits/32) little-endian
// words, element j of a row in bits [(j*bits)%32, ...) of word (j*bits)/32; value = scale*q +
// bias per group of `group_size` columns. Exposed for tests.
RefMatrix dequantize_affine_ref(std::span<const std::uint32_t> packed, std::span<const double> scales,
                                std::span<const double> biases, std::size_t rows, std::size_t cols, unsigned bits,
                                unsigned group_size);

// Keys (after rotary and k norm) and values of every position seen so far, per layer, and the
// two states of every gated-delta layer.
struct ReferenceCache {
  explicit ReferenceCache(const ReferenceWeights& w) : ReferenceCache(w.layers.size()) {}
  explicit ReferenceCache(std::size_t layers)
      : keys(layers),
        values(layers),
        latent_head_keys(layers),
        latent_head_values(layers),
        conv_tail(layers),
        state(layers) {}
  std::size_t length = 0;
  // keys[layer][pos] is [kv_heads * head_dim] (latent attention: the latent vector [R], and
  // values[layer][pos] the rotated rotary key [Dr]).
  std::vector<std::vector<std::vector<double>>> keys;
  std::vector<std::vector<std::vector<double>>> values;
  // Latent attention: each head's key part embed_hᵀ latent [heads * Dn] and value unembed_h latent
  // [heads * Dv] of every cached position, computed once when the position is cached.
  std::vector<std::vector<std::vector<double>>> latent_head_keys;
  std::vector<std::vector<std::vector<double>>> latent_head_values;
  // conv_tail[layer][t] is the mixed row of token (length - K + 1 + t), oldest first (empty
  // until the first token: zeros); state[layer] is [Hv][Dv][Dk] row-major (empty: zeros).
  std::vector<std::vector<std::vector<double>>> conv_tail;
  std::vector<std::vector<double>> state;
  // The closest routing decision of the last reference_forward call: the smallest gap between
  // the last chosen expert's selection score and the best one left out, relative to the spread
  // of that token's scores (infinity without routed layers). A reduced-precision forward may
  // choose differently where it is small.
  double router_margin = 0;
  // Added to a position's rotary index after a visual prefill (see reference_visual_prefill).
  std::int64_t position_delta = 0;
  // With a protected window: the cache length at the first one-token step (0: not yet).
  std::size_t protected_prefix = 0;
};

// Runs `tokens` at positions cache.length, cache.length+1, ..., appends them to the cache and
// returns the logits of every new position ([tokens.size()][vocab]); with `final_hidden`, also
// appends each position's post-final-norm hidden row (the LM head's input) to it.
// REQUIRES: every token < w.vocab.
std::vector<std::vector<double>> reference_forward(const ReferenceWeights& w, ReferenceCache& cache,
                                                   std::span<const std::uint32_t> tokens,
                                                   std::vector<std::vector<double>>* final_hidden = nullptr);

// The draft head of a pack's MTP sidecar. Qwen-style: x = fc([RMSNorm(embed(token)),
// RMSNorm(hidden)]), one attention block whose query projection holds per head the query and
// then an output gate (attention output times sigmoid(gate)), per-head q/k norms, a SwiGLU
// feed-forward, and the head's final norm before the target's LM head. GLM: eh_proj over the
// same pair, latent attention (kv_b_proj split per head into key and value halves), a SwiGLU
// feed-forward and its own shared head (norm and LM head); its chained hidden row is the
// un-normed output.
struct RefMtpHead {
  bool glm = false;
  std::vector<double> norm_embedding, norm_hidden, final_norm;  // GLM: enorm, hnorm, shared_head.norm
  RefMatrix fc;                                                 // [hidden, 2 * hidden]
  RefLayer layer;
  RefMatrix head;  // GLM shared head [vocab, hidden]; rows 0: the target's LM head
};
base::Result<RefMtpHead> load_reference_mtp_head(const std::filesystem::path& dir);

struct RefMtpStep {
  std::vector<double> out;     // the layer output before the final norm
  std::vector<double> normed;  // after the head's final norm
  std::vector<double> logits;
};
// One head step at position cache.length of a one-layer cache: the target's hidden row and
// the token after it.
RefMtpStep reference_mtp_step(const ReferenceWeights& w, const RefMtpHead& head, ReferenceCache& cache,
                              std::span<const double> hidden, std::uint32_t token);

// The drafter of a gemma4_assistant pack. It keeps no keys or values of its own: each of its
// layers attends with queries only over the keys and values a target already holds for one of
// the target's layers. One step: x = pre_projection [target embedding of the token, target
// hidden]; per layer the input norm, q_proj, the per-head q norm, rotation (rotate-half, the
// pack's rope_theta) at the drafted token's position, softmax attention with scale 1 (Gemma 4
// normalises its queries instead of scaling them) over every target position, o_proj and its
// output norm (post_attention_layernorm), the residual, the pre-feed-forward norm, a tanh-GELU
// feed-forward down(gelu(gate f) * up f), its output norm, the residual and the layer scalar;
// the final norm; logits from the LM head and the next hidden state from post_projection.
struct RefAssistantLayer {
  std::vector<double> attn_norm, q_norm, attn_post_norm, ffn_norm, ffn_post_norm;
  RefMatrix q, o, gate, up, down;
  double layer_scalar = 1.0;
};
struct RefAssistant {
  std::size_t hidden = 0, heads = 0, head_dim = 0, vocab = 0;
  double rms_norm_eps = 1e-6, rope_theta = 10000.0;
  RefMatrix pre, post, lm_head;  // [hidden, 2 * target hidden], [target hidden, hidden], [vocab, hidden]
  std::vector<double> final_norm;
  std::vector<RefAssistantLayer> layers;
};
base::Result<RefAssistant> load_reference_assistant(const std::filesystem::path& dir);

struct RefAssistantStep {
  std::vector<double> logits;  // [vocab]
  std::vector<double> hidden;  // [target hidden]
};
// One assistant step for `token` at `position` from `hidden`, attending over every position of
// the target cache's layer `source`.
RefAssistantStep reference_assistant_step(const ReferenceWeights& target, const ReferenceCache& target_cache,
                                          std::size_t source, const RefAssistant& a, std::span<const double> hidden,
                                          std::uint32_t token, std::size_t position);

// The final-normalised hidden state of every new position (the rows the LM head reads), with
// the same cache rules as reference_forward.
std::vector<std::vector<double>> reference_hidden_forward(const ReferenceWeights& w, ReferenceCache& cache,
                                                          std::span<const std::uint32_t> tokens);

// The embedding of one sequence run alone from position 0 (causal attention): its last or first
// token's final hidden state, or the mean of all of them, scaled to unit length when asked.
enum class RefPooling { Mean, Last, Cls };
std::vector<double> reference_embedding(const ReferenceWeights& w, std::span<const std::uint32_t> tokens,
                                        RefPooling pooling, bool normalize);

// The float tensors (BF16, F16, F32) of every safetensors file of a pack whose names start with
// `prefix`, with their shapes; and the pack's parsed config.json.
struct RefTensor {
  std::vector<std::size_t> shape;
  std::vector<double> values;
};
using RefTensorMap = std::map<std::string, RefTensor>;
base::Result<RefTensorMap> load_reference_float_tensors(const std::filesystem::path& dir, std::string_view prefix);
base::Result<base::json::Value> read_reference_config(const std::filesystem::path& dir);
// Every tensor of a pack: float tensors as they are, int64 tensors as doubles, and each
// quantised "<base>.weight" dequantised to its logical shape (its ".scales" and ".biases" are
// not listed).
base::Result<RefTensorMap> load_reference_pack_tensors(const std::filesystem::path& dir);

// A prompt whose media the caller spliced in (standard qwen3 layers): every token's input row,
// its (t, h, w) rotary position triple rotated with the interleaved multi-axis sections (axis k
// takes frequencies k, k + 3, ... below 3 * section[k], the rest stay on t), and per DeepStack
// level the rows added after that layer onto the listed visual positions (row j to position j).
struct RefVisualPrompt {
  std::vector<std::vector<double>> embeddings;
  std::vector<std::array<std::int64_t, 3>> positions;
  std::array<std::size_t, 3> mrope_section{};
  std::vector<std::size_t> visual_positions;
  std::vector<RefMatrix> deepstack;
};
// Runs the prompt from an empty cache and returns its logits; afterwards the cache rotates new
// tokens at (length + delta), delta = largest position component + 1 - prompt length.
std::vector<std::vector<double>> reference_visual_prefill(const ReferenceWeights& w, ReferenceCache& cache,
                                                          std::span<const std::uint32_t> tokens,
                                                          const RefVisualPrompt& prompt);

// The final hidden state path pieces, exposed for hand-computed tests.
std::vector<double> reference_rms_norm(std::span<const double> x, std::span<const double> weight, double eps);
// Rotates one head vector in place (pairs i and i + d/2) for position `pos`.
void reference_rope(std::span<double> head, std::size_t pos, double theta);

}  // namespace zo::tools
