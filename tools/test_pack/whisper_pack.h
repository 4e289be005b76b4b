// Synthetic Whisper speech packs and the double-precision reference of the Whisper model.
//
// write_whisper_pack writes `config.json` (model_type "whisper"), one `model.safetensors`,
// `model-manifest.json` and a small `tokenizer.json` (the server loads one from every model
// directory); the engine carries the Whisper vocabulary itself. Values are pseudo-random from the
// seed (bf16-representable, stored as f32 or f16). whisper_test_vocabulary is a synthetic
// vocabulary text in the tiktoken layout (GPT-2 byte order for ranks 0-255, so rank 220 is the
// space; ASCII words after that; rank 50256 empty) for the vocabulary parser's tests.
//
// With the transformers layout the folder is a plain hub checkpoint as the model hub serves
// Whisper instead: config.json with the transformers keys (d_model, encoder_layers, ...), the
// same weights under the transformers names with the convolution weights in PyTorch's (out, in,
// kernel) order and the encoder's sinusoid table stored (filled with noise, since the engine
// computes it), a byte-level `vocab.json` as the hub ships it, and no manifest.
//
// The reference side recomputes everything from those stored values in double precision:
// the log-mel front end by a direct DFT, the encoder, the decoder over the whole token prefix
// without caches, and greedy decoding under the suppression masks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "test_pack/test_pack.h"

namespace zo::tools {

enum class WhisperPackLayout { Native, Transformers };

struct WhisperPackOptions {
  std::uint32_t n_mels = 80;
  std::uint32_t state = 16;
  std::uint32_t heads = 2;
  std::uint32_t audio_layers = 1;
  std::uint32_t text_layers = 2;
  std::uint32_t n_vocab = 51865;
  std::uint32_t n_text_ctx = 16;
  TestPackFloat dtype = TestPackFloat::F32;  // F32 or F16
  bool projection_biases = true;
  std::uint64_t seed = 0;
  WhisperPackLayout layout = WhisperPackLayout::Native;
};

struct WhisperRefTensor {
  std::vector<std::uint64_t> shape;
  std::vector<double> values;  // the stored values, row-major
};
using WhisperRefTensors = std::map<std::string, WhisperRefTensor>;

// Every tensor of the pack with its stored values.
WhisperRefTensors whisper_pack_tensors(const WhisperPackOptions& options);
std::string whisper_test_vocabulary();
// The same tokens as a byte-level vocabulary (token text -> id, with "<|endoftext|>" 50257).
std::string whisper_test_byte_level_vocabulary();
base::Status write_whisper_pack(const std::filesystem::path& dir, const WhisperPackOptions& options);

// Normalised log-mel of `samples` ([samples.size() / 160][n_mels]) by a direct DFT in doubles.
std::vector<double> whisper_reference_log_mel(std::span<const float> samples, std::uint32_t n_mels);
// mel [3000][n_mels] -> xa [1500][state].
std::vector<double> whisper_reference_encoder(const WhisperRefTensors& t, const WhisperPackOptions& o,
                                              std::span<const double> mel);
// Logits [tokens.size()][n_vocab] of the decoder over tokens at positions 0.. (causal).
std::vector<double> whisper_reference_logits(const WhisperRefTensors& t, const WhisperPackOptions& o,
                                             std::span<const double> xa, std::span<const std::uint32_t> tokens);

}  // namespace zo::tools
