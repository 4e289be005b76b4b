// The two layouts a Whisper checkpoint comes in, and the translation of one into the other.
//
// The engine's Whisper reads the native layout (OpenAI's original names, as MLX ships them):
// config keys n_mels, n_audio_ctx, n_audio_state, ..., tensors "encoder.blocks.{i}.attn.query",
// "decoder.token_embedding.weight", convolution weights ordered (out, kernel, in). The model hub
// serves Whisper only in the transformers layout: config keys d_model, encoder_layers,
// num_mel_bins, ..., tensors "model.encoder.layers.{i}.self_attn.q_proj", convolution weights
// ordered (out, in, kernel), the encoder's sinusoid table stored although it is computed, and the
// output projection tied to the token embedding. Conversion, manifest validation and the model
// loader all read a checkpoint of either layout through these helpers, so each of them sees native
// dimensions and tensor names; the checkpoint's files are never rewritten.
//
//   json::Value config = native_whisper_config(doc);              // n_audio_state etc. present
//   if (auto t = native_whisper_tensor("model.encoder.conv1.weight")) {
//     // t->native == "encoder.conv1.weight", t->pytorch_conv_order == true
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zo::core {

// A native dimension key and the transformers key that holds the same count.
struct WhisperDimKey {
  const char* native;
  const char* transformers;
};

// In the native order (n_mels first, n_text_layer last).
inline constexpr WhisperDimKey kWhisperDimKeys[] = {
    {"n_mels", "num_mel_bins"},
    {"n_audio_ctx", "max_source_positions"},
    {"n_audio_state", "d_model"},
    {"n_audio_head", "encoder_attention_heads"},
    {"n_audio_layer", "encoder_layers"},
    {"n_vocab", "vocab_size"},
    {"n_text_ctx", "max_target_positions"},
    {"n_text_state", "d_model"},
    {"n_text_head", "decoder_attention_heads"},
    {"n_text_layer", "decoder_layers"},
};

// A config object of the transformers layout: it has "d_model" and no "n_audio_state".
bool is_transformers_whisper_config(const base::json::Value& config);

// `config` with the native dimension keys: a transformers config gains every native key whose
// transformers counterpart it has (a native key already there is kept); any other value is
// returned as it is.
base::json::Value native_whisper_config(const base::json::Value& config);

// Why a dimension cannot be read: the key as the config spells it (the transformers key for a
// transformers config) and the value it holds, as compact JSON text; empty when it is absent.
struct WhisperDimRefusal {
  std::string key;
  std::string value;
};

// The native dimension `native` (a key of kWhisperDimKeys) of a config of either layout: a whole
// number from 1 to `max`, read under the native key when the config has it, else under its
// transformers key in a transformers config. A missing key or any other value is refused with
// the key as the config spells it, so a hub checkpoint's d_model is named d_model.
base::Result<std::uint32_t, WhisperDimRefusal> whisper_config_dim(const base::json::Value& config,
                                                                  std::string_view native,
                                                                  std::uint32_t max = UINT32_MAX);

// Where a tensor of the transformers layout goes in the native one.
struct NativeWhisperTensor {
  std::string native;               // empty: the native layout has no such tensor (drop it)
  bool pytorch_conv_order = false;  // a convolution weight to reorder (out, in, k) -> (out, k, in)
};

// The native place of a transformers tensor name, or none for a name that is not of the
// transformers layout (a native name among them, which stays as it is). The encoder's stored
// sinusoid table and the tied output projection map to an empty name.
std::optional<NativeWhisperTensor> native_whisper_tensor(std::string_view name);

// The native shape of a tensor stored under `name` with `shape`: a transformers convolution
// weight's last two axes swap, every other shape stays.
std::vector<std::uint64_t> native_whisper_shape(std::string_view name, std::vector<std::uint64_t> shape);

}  // namespace zo::core
