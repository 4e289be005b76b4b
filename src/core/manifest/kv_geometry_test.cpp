/*
 * Pins the arithmetic of estimated_kv_pool_bytes on geometries built in memory, with no JSON
 * involved. Each test starts from a small dense model, changes the fields that matter and compares
 * the byte count. The expected results keep two outcomes apart: zero means that no layer or token
 * needs memory, while an absent value means that the layout cannot be sized. The cases run from
 * plain and interleaved layers through shared and hybrid ones to refusals and overflow.
 */
#include "core/manifest/kv_geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace zo::core {
namespace {

// The baseline costs 4 * 8 * 128 = 4096 bytes per layer and token, the figure that recurs in the
// expectations below.
ManifestKvGeometry dense(std::uint32_t layers = 2) {
  ManifestKvGeometry g;
  g.model_family = "qwen3";
  g.layer_count = layers;
  g.kv_head_count = 8;
  g.attention_head_dim = 128;
  return g;
}

ManifestKvTensorGeometry attention_k(std::uint32_t layer, std::vector<std::uint64_t> shape) {
  return ManifestKvTensorGeometry{"attention_k", layer, std::move(shape)};
}

TEST(KvPoolEstimate, DenseAndInterleaved) {
  EXPECT_EQ(estimated_kv_pool_bytes(dense(), 1000), 8'192'000u);
  EXPECT_EQ(estimated_kv_pool_bytes(dense(), 0), 0u);

  ManifestKvGeometry swa = dense();
  swa.layer_types = {"sliding_attention", "full_attention"};
  swa.global_head_dim = 256;  // layer 1: H = 8 * 128 / 256 = 4
  // Layer 1 costs 4 * 4 * 256 = 4096 bytes a token, as much as the sliding layer, so the total
  // equals the dense one.
  EXPECT_EQ(estimated_kv_pool_bytes(swa, 1000), 8'192'000u);

  swa.global_head_dim = 384;  // 1024 is not a multiple of 384: layer 1 unsizable
  // One layer that cannot be sized makes the whole estimate absent; no partial sum is returned.
  EXPECT_EQ(estimated_kv_pool_bytes(swa, 1000), std::nullopt);
  swa.tensors = {attention_k(1, {768, 2048})};  // H = 768 / 384 = 2
  EXPECT_EQ(estimated_kv_pool_bytes(swa, 1000), 4096u * 1000 + 4u * 2 * 384 * 1000);

  // Only the first attention_k of the layer decides; a bad shape falls back.
  swa.tensors = {attention_k(1, {100, 2048}), attention_k(1, {768, 2048})};
  EXPECT_EQ(estimated_kv_pool_bytes(swa, 1000), std::nullopt);
  swa.tensors = {attention_k(1, {768, 2048, 1})};
  EXPECT_EQ(estimated_kv_pool_bytes(swa, 1000), std::nullopt);
  // A tensor without a layer index belongs to no layer, so layer 1 falls back to the division that
  // fails.
  swa.tensors = {ManifestKvTensorGeometry{"attention_k", std::nullopt, {768, 2048}}};
  EXPECT_EQ(estimated_kv_pool_bytes(swa, 1000), std::nullopt);

  // "sliding_attention" must match exactly; layers past the list are global.
  ManifestKvGeometry other = dense(3);
  other.layer_types = {"Sliding_attention"};
  other.global_head_dim = 64;  // global layers: H = 1024 / 64 = 16
  EXPECT_EQ(estimated_kv_pool_bytes(other, 10), 3u * 10 * 4 * 16 * 64);
}

TEST(KvPoolEstimate, GlobalKvHeadCountAndSharing) {
  ManifestKvGeometry g = dense();
  g.global_kv_head_count = 2;
  g.tensors = {attention_k(0, {1024, 64})};  // ignored when the count is given
  // Without layer_types both layers are global, and without global_head_dim they use 128. The
  // tensor would have given 1024 / 128 = 8 heads instead of 2.
  EXPECT_EQ(estimated_kv_pool_bytes(g, 1), 2u * 4 * 2 * 128);

  g.global_kv_head_count = 0;
  // A count of zero is a given count, so it is refused rather than replaced by one derived from
  // the tensor.
  EXPECT_EQ(estimated_kv_pool_bytes(g, 1), std::nullopt);
  g.kv_shared_source_layers = {{0, 1}, {1, 0}};  // every global layer shared
  // Shared layers are skipped before their head count is needed, so the unusable zero no longer
  // matters.
  EXPECT_EQ(estimated_kv_pool_bytes(g, 1), 0u);

  ManifestKvGeometry shared = dense(4);
  shared.kv_shared_source_layers = {{2, 0}, {3, 1}};
  // The map keys are the layers that reuse KV, so layers 0 and 1 are the ones counted.
  EXPECT_EQ(estimated_kv_pool_bytes(shared, 10), 2u * 4096 * 10);
}

TEST(KvPoolEstimate, Hybrid) {
  ManifestKvGeometry g = dense(8);
  g.model_family = "qwen3_next";
  g.linear_attention.num_value_heads = 32;
  // Setting one field of the block is enough to make the model hybrid; the family supplies the
  // interval of 4.
  EXPECT_EQ(estimated_kv_pool_bytes(g, 10), 2u * 4096 * 10);  // layers 3 and 7
  g.layer_count = 3;
  EXPECT_EQ(estimated_kv_pool_bytes(g, 10), 0u);
  g.layer_types = {"sliding_attention", "sliding_attention", "sliding_attention"};
  EXPECT_EQ(estimated_kv_pool_bytes(g, 10), 0u);  // not consulted for hybrid models

  ManifestKvGeometry outside = dense(8);
  outside.model_family = "llama3";
  outside.linear_attention.conv_kernel_dim = 4;
  // This family supplies no interval, so the block must give a nonzero one. An interval of 2 then
  // leaves four of the eight layers with KV.
  EXPECT_EQ(estimated_kv_pool_bytes(outside, 10), std::nullopt);
  outside.linear_attention.full_attention_interval = 0;
  EXPECT_EQ(estimated_kv_pool_bytes(outside, 10), std::nullopt);
  outside.linear_attention.full_attention_interval = 2;
  EXPECT_EQ(estimated_kv_pool_bytes(outside, 10), 4u * 4096 * 10);
}

TEST(KvPoolEstimate, Refusals) {
  ManifestKvGeometry mla = dense();
  // An explicit zero still counts as set, so the block marks the model as latent attention.
  mla.mla_attention.value_head_dim = 0;
  EXPECT_EQ(estimated_kv_pool_bytes(mla, 1), std::nullopt);
  ManifestKvGeometry diff = dense();
  diff.diffusion.canvas_size = 256;
  EXPECT_EQ(estimated_kv_pool_bytes(diff, 1), std::nullopt);
  for (int field = 0; field < 3; ++field) {
    // A fresh geometry on each pass keeps the zero in one field at a time, so a refusal can be
    // traced to that field.
    ManifestKvGeometry g = dense();
    (field == 0 ? g.layer_count : field == 1 ? g.kv_head_count : g.attention_head_dim) = 0;
    EXPECT_EQ(estimated_kv_pool_bytes(g, 1), std::nullopt) << field;
  }
  ManifestKvGeometry zero_g = dense();
  zero_g.global_head_dim = 0;
  EXPECT_EQ(estimated_kv_pool_bytes(zero_g, 1), std::nullopt);
}

TEST(KvPoolEstimate, Saturates) {
  ManifestKvGeometry g = dense(4);
  g.kv_head_count = 0xFFFFFFFFu;
  g.attention_head_dim = 0xFFFFFFFFu;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(estimated_kv_pool_bytes(g, max), max);
  // One layer alone needs 4096 * (2^63 - 1) bytes, which is past 64 bits. Both layers are then at
  // the limit, so their sum has to saturate as well.
  EXPECT_EQ(estimated_kv_pool_bytes(dense(), max / 2), max);
}

}  // namespace
}  // namespace zo::core
