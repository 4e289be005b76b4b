// The native Whisper speech model: audio encoder, text decoder, tokenizer, log-mel front end and
// dimensions, loaded from a model directory whose manifest names the safetensors files, and the
// forward arithmetic the transcription procedure drives.
//
//   ZO_TRY(WhisperModel m, WhisperModel::load(dir, manifest_files));
//   MlxArray xa = encoder_forward(m.encoder, mel_window);          // [1, 1500, n_audio_state]
//   KvCaches self(m.decoder.blocks.size()), cross(m.decoder.blocks.size());
//   MlxArray logits = decoder_forward(m.decoder, prompt, xa, 0, self, cross);  // [1, T, n_vocab]
//   ZO_TRY(uint32_t id, argmax_with_masks(logits, 3, m.dims.n_vocab, mask, nullptr));
//
// Activations are [1, length, channels]. The compute type is the token embedding's element type
// (float16, float32 or bfloat16); projections cast their input to their weight's type. Graphs
// are built lazily and evaluated only by argmax_with_masks. The model is immutable after
// loading; the forwards run on the calling (generation worker) thread, caches belong to one
// decoding window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/whisper/whisper_mel.h"
#include "model/whisper/whisper_tokenizer.h"

namespace zo::model::whisper {

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using WhisperTensors = std::unordered_map<std::string, MlxArray>;

// sot, language, task and no-timestamps: the prompt of every decoding window.
inline constexpr std::size_t kWhisperPromptTokens = 4;

class WhisperError {
 public:
  enum class Kind { Config, WeightLoad, Tokenizer, Eval, UnsupportedLanguage };
  WhisperError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static WhisperError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static WhisperError weights(std::string t) { return {Kind::WeightLoad, std::move(t)}; }
  static WhisperError eval(std::string t) { return {Kind::Eval, std::move(t)}; }
  static WhisperError tokenizer(std::string t) { return {Kind::Tokenizer, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid Whisper config: {}", "failed to load Whisper weights: {}", ...
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using WhisperResult = base::Result<T, WhisperError>;

struct WhisperDims {
  std::size_t n_mels = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0, n_vocab = 0,
              n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0;

  // The ten keys in member order, each a positive integer ("missing positive field {}"), then
  // the accepted geometry ("unsupported dimensions {debug}"): 1500 audio positions, equal state
  // widths divisible by the head counts, and a text context of 4 (the prompt) to 448 positions.
  static WhisperResult<WhisperDims> from_config(const base::json::Value& config);
  // "WhisperDims { n_mels: 80, n_audio_ctx: 1500, ... }".
  std::string debug_string() const;
};

// Removes and returns `name`; absent: "missing tensor {name}".
WhisperResult<MlxArray> take_required(WhisperTensors& tensors, const std::string& name);

struct DenseLinear {
  MlxArray weight;  // [out, in]
  std::optional<MlxArray> bias;
  static WhisperResult<DenseLinear> load(WhisperTensors& tensors, const std::string& prefix);
  MlxArray forward(const MlxArray& x) const;
};

struct LayerNormWeights {
  MlxArray weight, bias;
  static WhisperResult<LayerNormWeights> load(WhisperTensors& tensors, const std::string& prefix);
  MlxArray forward(const MlxArray& x) const;  // epsilon 1e-5
};

struct MultiHeadAttention {
  DenseLinear query, key, value, out;
  std::size_t n_head = 0;
  std::size_t head_dim = 0;
  float scale = 1.0f;  // head_dim^(-1/4), applied to q and to k
  static WhisperResult<MultiHeadAttention> load(WhisperTensors& tensors, const std::string& prefix, std::size_t n_state,
                                                std::size_t n_head);
  // q [1, T, S], k and v [1, S', S] -> [1, T, S]; causal adds the top-left-aligned mask.
  MlxArray attend(const MlxArray& q, const MlxArray& k, const MlxArray& v, bool causal) const;
};

struct KvCache {
  MlxArray keys, values;  // [1, positions, n_state]
};
using KvCaches = std::vector<std::optional<KvCache>>;

struct ResidualAttentionBlock {
  MultiHeadAttention attn;
  LayerNormWeights attn_ln;
  std::optional<MultiHeadAttention> cross_attn;
  std::optional<LayerNormWeights> cross_attn_ln;
  DenseLinear mlp1, mlp2;
  LayerNormWeights mlp_ln;

  static WhisperResult<ResidualAttentionBlock> load(WhisperTensors& tensors, const std::string& prefix,
                                                    std::size_t n_state, std::size_t n_head, bool cross);
  // Self attention over the cache plus x (the mask only for a cache-less pass of T > 1 with
  // causal), cross attention over xa when given (keys and values from the cross entry once
  // filled), then the GELU feed-forward. Both entries are updated.
  MlxArray forward(const MlxArray& x, const MlxArray* xa, std::optional<KvCache>& self_cache,
                   std::optional<KvCache>& cross_cache, bool causal) const;
};

struct AudioEncoder {
  std::vector<ResidualAttentionBlock> blocks;
  MlxArray conv1_weight, conv1_bias, conv2_weight, conv2_bias;  // weights [out, 3, in]
  MlxArray positional;                                          // [n_audio_ctx, n_audio_state]
  LayerNormWeights ln_post;
  static WhisperResult<AudioEncoder> load(WhisperTensors& tensors, const WhisperDims& dims, MlxDtype compute);
};

struct TextDecoder {
  std::vector<ResidualAttentionBlock> blocks;
  MlxArray token_embedding;  // [n_vocab, n_text_state]
  MlxArray positional;       // [n_text_ctx, n_text_state]
  LayerNormWeights ln;
  std::size_t n_text_state = 0;
  static WhisperResult<TextDecoder> load(WhisperTensors& tensors, const WhisperDims& dims);
};

// The sinusoidal table of the encoder: row p holds sin(p inv_j) then cos(p inv_j), inv_j =
// exp(-j ln(10000) / max(half - 1, 1)); float32 values, [n_ctx * n_state] row-major.
std::vector<float> encoder_positional_table(std::size_t n_ctx, std::size_t n_state);

// mel [1, 3000, n_mels] float32 -> xa [1, 1500, n_audio_state] in the compute type.
MlxArray encoder_forward(const AudioEncoder& encoder, const MlxArray& mel);
// tokens [1, T] uint32 at positions offset..offset+T-1 -> logits [1, T, n_vocab]. The cache
// sequences hold one entry per decoder block.
MlxArray decoder_forward(const TextDecoder& decoder, const MlxArray& tokens, const MlxArray& xa, std::size_t offset,
                         KvCaches& self_caches, KvCaches& cross_caches);
// The arg-max of logits[0, position, :n_vocab] as float32 plus mask (plus mask2); evaluates.
// Masks are [1, n_vocab] float32 of 0 and -inf.
WhisperResult<std::uint32_t> argmax_with_masks(const MlxArray& logits, std::size_t position, std::size_t n_vocab,
                                               const MlxArray& mask, const MlxArray* mask2);

struct WhisperModel {
  AudioEncoder encoder;
  TextDecoder decoder;
  WhisperTokenizer tokenizer;
  WhisperMel mel;
  WhisperDims dims;
  MlxDtype compute_type = MlxDtype::Float32;

  // Reads config.json and the listed tensor files (relative to `dir`, read once each in sorted
  // order) and builds the model with the built-in vocabulary; the first failure is returned.
  static WhisperResult<WhisperModel> load(const std::filesystem::path& dir, std::span<const std::string> files);
};

}  // namespace zo::model::whisper
