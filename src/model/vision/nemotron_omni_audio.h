// The Nemotron Omni sound encoder: its configuration (config.json's "sound_config"), the Conformer
// weights (convolutional subsampling, blocks of half-step feed-forward, relative-position
// self-attention, convolution module, half-step feed-forward) and the sound projection into the
// language width, with their forwards. Lazy graphs on the generation worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/vision/nemotron_omni_mel.h"
#include "model/weights/tensor_taking.h"

namespace zo::model::nemotron_omni {

struct NemotronOmniAudioConfig {
  std::uint64_t hidden_size = 1024;
  std::uint64_t num_attention_heads = 8;
  std::uint64_t num_hidden_layers = 24;
  std::uint64_t conv_kernel_size = 9;
  bool convolution_bias = false;
  std::uint64_t subsampling_factor = 8;
  std::uint64_t subsampling_conv_channels = 256;
  std::uint64_t num_mel_bins = 128;
  std::uint64_t subsampling_conv_kernel_size = 3;
  std::uint64_t subsampling_conv_stride = 2;
  std::uint32_t sampling_rate = 16000;
  std::uint64_t hop_length = 160;
  std::uint64_t n_fft = 512;
  std::uint64_t win_length = 400;
  float preemphasis = 0.97f;

  // From "sound_config" (a non-object gives every default); the checks' failure message.
  static base::Result<NemotronOmniAudioConfig, std::string> from_sound_config(const base::json::Value& sound);
  // "NemotronOmniAudioConfig { hidden_size: 1024, ... }".
  std::string debug_string() const;
  FrontEndSettings front_end() const;
};

// Rows the encoder produces for `frames` log-mel frames.
std::uint64_t encoded_audio_length(std::uint64_t frames, const NemotronOmniAudioConfig& config);

struct SubsamplingConv {
  MlxArray weight;  // [out, k, k, in / groups], channels last
  MlxArray bias;
  std::int32_t stride = 1, padding = 0, groups = 1;
};

struct AudioSubsampling {
  QuantizedWeight linear;
  std::vector<SubsamplingConv> convs;
  std::vector<bool> relu_after;
  std::vector<std::int32_t> strides;
  std::int32_t kernel_size = 3;
};

struct AudioFeedForward {
  QuantizedWeight linear1, linear2;
};

struct AudioAttention {
  QuantizedWeight q_proj, k_proj, v_proj, o_proj, relative_k_proj;
  MlxArray bias_u, bias_v;  // [1, H, 1, head_dim]
  std::int32_t num_heads = 0, head_dim = 0;
  float scale = 0;
};

struct AudioConv1d {
  MlxArray weight;  // [out, k, in / groups]
  std::optional<MlxArray> bias;
};

struct AudioBatchNorm {
  MlxArray weight, bias, running_mean, running_var;
};

struct AudioLayerNorm {
  MlxArray weight, bias;
};

struct AudioConvModule {
  AudioConv1d pointwise_conv1, depthwise_conv, pointwise_conv2;
  AudioBatchNorm norm;
  std::int32_t kernel_size = 9, groups = 1;
};

struct AudioEncoderBlock {
  AudioFeedForward feed_forward1;
  AudioAttention self_attn;
  AudioConvModule conv;
  AudioFeedForward feed_forward2;
  AudioLayerNorm norm_feed_forward1, norm_self_att, norm_conv, norm_feed_forward2, norm_out;
};

struct AudioEncoder {
  AudioSubsampling subsampling;
  std::vector<AudioEncoderBlock> blocks;
  std::int32_t hidden_size = 0;

  // features [1, T, F] with `valid` frames -> [1, T', d].
  MlxArray forward(const MlxArray& features, std::uint64_t valid) const;
};

struct AudioProjection {
  MlxArray norm_weight;
  QuantizedWeight linear1, linear2;

  MlxArray forward(const MlxArray& encoded) const;
};

struct NemotronOmniAudioWeights {
  AudioEncoder encoder;
  NemotronOmniAudioConfig config;
  NemotronOmniFeatureExtractor feature_extractor;
  AudioProjection projection;

  // `config` is the checkpoint's whole config.json.
  static LoadResult<NemotronOmniAudioWeights> load(LoadedTensors& tensors, const base::json::Value& config);
};

}  // namespace zo::model::nemotron_omni
