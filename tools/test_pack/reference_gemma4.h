// Slow, obviously-correct float64 forwards of the Gemma 4 media encoders of generated packs, for
// tests only: the standard vision tower (patch unpacking, two-axis position table, two-axis
// rotary attention with grouped key/value heads, clamped linears, pooling, standardisation and
// projection) and the unified patch and audio embedders. Written from the encoders'
// description, sharing no code with the engine.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools {

struct RefGemmaLinear {
  RefMatrix w;  // [out, in]
  std::optional<std::pair<double, double>> input_clip, output_clip;
};

struct RefGemmaLayer {
  RefGemmaLinear q, k, v, o, gate, up, down;
  std::vector<double> q_norm, k_norm, input_norm, post_attention_norm, pre_ff_norm, post_ff_norm;
};

struct RefGemmaTower {
  std::size_t hidden = 0, heads = 0, kv_heads = 0, head_dim = 0, patch = 0, pool = 0, positions = 0;
  double eps = 1e-6, theta = 100.0;
  RefMatrix input_proj;                     // [hidden, patch² * 3]
  std::vector<double> position_table;       // [2, positions, hidden]
  std::vector<double> std_bias, std_scale;  // empty: no standardisation
  std::vector<RefGemmaLayer> layers;
  RefMatrix projection;  // [text hidden, hidden]
};

// Reads a pack written with TestPackVision::Gemma4.
base::Result<RefGemmaTower> load_reference_gemma4_tower(const std::filesystem::path& dir);

// The soft tokens [S, text hidden] of S pixel blocks ((patch * pool)² * 3 values each, channel
// fastest) at soft-grid positions (column, row).
RefMatrix reference_gemma4_standard(const RefGemmaTower& tower, const std::vector<double>& pixels,
                                    const std::vector<std::array<std::int32_t, 2>>& positions);

struct RefGemmaUnified {
  RefMatrix patch_dense;  // [D, W]
  std::vector<double> patch_dense_bias, ln1_w, ln1_b, ln2_w, ln2_b, pos_norm_w, pos_norm_b;
  std::vector<double> pos_embedding;  // [T, 2, D]
  std::size_t positions = 0;
  RefMatrix projection;        // [D, D]
  RefMatrix audio_projection;  // [D, C]
};

// Reads a pack written with TestPackVision::Gemma4Unified.
base::Result<RefGemmaUnified> load_reference_gemma4_unified(const std::filesystem::path& dir);

// The rows of the valid patches (both position components >= 0), in order.
RefMatrix reference_gemma4_unified_patches(const RefGemmaUnified& u, const std::vector<double>& pixels,
                                           const std::vector<std::array<std::int32_t, 2>>& positions, double eps_text);
// One row per frame of `features` (frames x C values).
RefMatrix reference_gemma4_unified_audio(const RefGemmaUnified& u, const std::vector<double>& features,
                                         double eps_text);

}  // namespace zo::tools
