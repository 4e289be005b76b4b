// Slow, obviously-correct float64 forwards of the vision towers of generated packs, for tests
// only: the Qwen3-VL encoder (patch embedding, bilinearly resampled learned positions, 2-D
// rotary attention per frame, tanh-GELU MLP blocks, the merger and the DeepStack mergers) and
// the multi-axis rotary positions of a prompt with media. Written from the tower's description,
// sharing no code with the engine.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools {

struct RefAffine {
  RefMatrix w;  // [out, in]; norms: [1, width]
  std::vector<double> b;
};

struct RefQwenVisionBlock {
  RefAffine qkv, proj, norm1, fc1, fc2, norm2;
};

struct RefQwenMerger {
  RefAffine norm, fc1, fc2;
  bool postshuffle = false;
};

struct RefQwenVisionTower {
  std::size_t hidden = 0, heads = 0, patch = 0, frames = 0, merge = 0, channels = 0, positions = 0;
  std::vector<std::size_t> deepstack_indexes;
  RefAffine patch_embed;  // [hidden, C*T*P*P]
  RefMatrix pos_embed;    // [positions, hidden]
  std::vector<RefQwenVisionBlock> blocks;
  RefQwenMerger merger;
  std::vector<RefQwenMerger> deepstack;
};

// Reads "vision_config" and the "visual." tensors of a pack written with TestPackVision::Qwen3Vl.
base::Result<RefQwenVisionTower> load_reference_qwen3_vl_tower(const std::filesystem::path& dir);

struct RefQwenVisionOut {
  RefMatrix tokens;                  // [N / merge², out]
  std::vector<RefMatrix> deepstack;  // one per DeepStack merger
};

// patches: N x (C*T*P*P) values, rows in merge-block order (frame, block row, block column,
// row in block, column in block); grid t x h x w patches.
RefQwenVisionOut reference_qwen3_vl_encode(const RefQwenVisionTower& tower, const std::vector<double>& patches,
                                           std::size_t t, std::size_t h, std::size_t w);

struct RefMiniCpmAttention {
  RefAffine q, k, v, out;
};

struct RefMiniCpmLayer {
  RefMiniCpmAttention attn;
  RefAffine norm1, norm2, fc1, fc2;
};

struct RefMiniCpmTower {
  std::size_t hidden = 0, heads = 0, patch = 0, image_size = 0, insert_layer = 0;
  std::size_t window_h = 2, window_w = 2, merge_h = 2, merge_w = 2;
  double eps = 1e-6;
  RefAffine patch_embed;  // [hidden, channels * patch * patch], channels first
  RefMatrix positions;    // [side * side, hidden]
  std::vector<RefMiniCpmLayer> layers;
  RefAffine vit_pre_norm, vit_norm1, vit_linear1, vit_linear2;
  RefMiniCpmAttention vit_attn;
  struct Block {
    RefAffine pre_norm, linear1, linear2;
  };
  std::vector<Block> merger;
  RefAffine post_norm;
};

// Reads the MiniCPM-V 4.6 tower of a pack written with TestPackVision::MiniCpmV46.
base::Result<RefMiniCpmTower> load_reference_minicpm_v46_tower(const std::filesystem::path& dir);

// The soft tokens [n, width] of an h x w image given as h * w * 3 channel-last values.
RefMatrix reference_minicpm_v46_features(const RefMiniCpmTower& tower, const std::vector<double>& pixels, std::size_t h,
                                         std::size_t w);

}  // namespace zo::tools
