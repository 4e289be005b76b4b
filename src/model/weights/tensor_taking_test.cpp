/*
 * Checks the weight takers and the layer classifiers on hand-built specs and small tensor maps.
 * The taker tests look at the returned record or error text and, where it matters, at what is left
 * in the map, since taking a tensor removes it. Error messages are mostly compared as whole
 * strings, so a change of wording in the takers has to be made here too. The classifier tests use
 * specs or bare arrays and vary one property at a time, so that a failure points at one rule.
 */
#include "model/weights/tensor_taking.h"

#include <gtest/gtest.h>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/ops.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

using core::NativeTensorQuantization;
using core::NativeTensorSpec;
using testing::random_f32;
using testing::spec;

using testing::error_text;

// The takers look at names and descriptors, not at shapes, so one arbitrary array can stand for a
// weight, its scales or its offsets.
MlxArray any_array() { return random_f32({4, 8}, 1); }

TEST(TensorTaking, TakesWeightWithCompanionsAndDescriptor) {
  // The descriptor lists mode, group size and bits in that order: 32 is the group size and 8 the
  // bit width.
  std::vector<NativeTensorSpec> specs{
      spec("model.layers.3.mlp.down_proj.weight", Role::FfnDown, 3, NativeTensorQuantization{"affine", 32, 8})};
  LoadedTensors t{{"model.layers.3.mlp.down_proj.weight", any_array()},
                  {"model.layers.3.mlp.down_proj.scales", any_array()},
                  {"model.layers.3.mlp.down_proj.biases", any_array()},
                  {"model.layers.3.mlp.down_proj.bias", random_f32({4}, 2)},
                  {"unrelated", any_array()}};
  // One call has to collect four tensors: the weight under its full name, and the scales, offsets
  // and additive bias under the name without ".weight".
  auto w = take_weight(specs, t, Role::FfnDown, 3, "down_proj");
  ASSERT_TRUE(w.ok()) << error_text(w);
  EXPECT_EQ(w->mode, "affine");
  EXPECT_EQ(w->group_size, 32);
  EXPECT_EQ(w->bits, 8);
  EXPECT_TRUE(w->scales && w->biases && w->bias);
  EXPECT_EQ(t.size(), 1u);  // only "unrelated" is left
}

TEST(TensorTaking, CompanionNamesOfShortAndOddNames) {
  EXPECT_EQ(base_tensor_name("model.norm.weight"), "model.norm");
  EXPECT_EQ(base_tensor_name("lm_head"), "lm_head");
  // The name is exactly the seven-byte suffix, so the base is empty.
  EXPECT_EQ(base_tensor_name(".weight"), "");
  // At six bytes this is shorter than the suffix, which exercises the length test in front of the
  // subtraction.
  EXPECT_EQ(base_tensor_name("weight"), "weight");
}

TEST(TensorTaking, LayerSelectorMatching) {
  // "a" has no layer and "b" has layer 0, which must not be confused. "c" and "d" share role and
  // layer, so the earlier one has to win.
  std::vector<NativeTensorSpec> specs{spec("a", Role::FfnNorm, std::nullopt), spec("b", Role::FfnNorm, 0),
                                      spec("c", Role::FfnNorm, 3), spec("d", Role::FfnNorm, 3)};
  EXPECT_EQ(find_entry(specs, Role::FfnNorm, std::nullopt)->name, "a");
  EXPECT_EQ(find_entry(specs, Role::FfnNorm, 0)->name, "b");
  EXPECT_EQ(find_entry(specs, Role::FfnNorm, 3)->name, "c");
  EXPECT_FALSE(has_role(specs, Role::FfnNorm, 4));
  // The map holds "a" alone, so the lookups below can fail at two different points: no matching
  // entry, or an entry without a tensor.
  LoadedTensors t{{"a", any_array()}};
  EXPECT_EQ(error_text(take_weight(specs, t, Role::FfnNorm, 4, "ffn_norm")),
            "required tensor role missing: ffn_norm[Some(4)]");
  EXPECT_EQ(error_text(take_weight(specs, t, Role::AttentionNorm, std::nullopt, "final_norm")),
            "required tensor role missing: final_norm[None]");
  EXPECT_EQ(error_text(take_named_weight(specs, t, "zz")), "tensor not found: zz");
  // Entry "b" exists for layer 0 but its tensor is not loaded, so the error gives the tensor name
  // and the label "x" does not appear.
  EXPECT_EQ(error_text(take_weight(specs, t, Role::FfnNorm, 0, "x")), "tensor not found: b");
}

TEST(TensorTaking, QuantisationConsistencyErrors) {
  struct Case {
    std::optional<NativeTensorQuantization> q;
    bool source_quantized;
    // Whether "w.scales" and "w.biases" are put into the map. The weight itself is present in
    // every case.
    bool scales, biases;
    std::string error;  // empty: accepted
  };
  // Bits 0 and 33 lie just outside the accepted 1 to 32, and 32 itself passes. Group size
  // 2147483648 is 2^31, one more than a signed 32-bit value can hold. Without offsets, affine with
  // 4 bits passes at group 32 and fails at 64. An empty mode fails in the same way as affine,
  // while "mxfp4" passes at 64 because the rule covers affine only.
  const Case cases[] = {
      {std::nullopt, true, false, false, "quantized tensor metadata missing: w.scales"},
      {std::nullopt, false, true, true,
       "invalid layer tensor layout: tensor w.weight has MLX quantization sidecar tensors but source_quantized is "
       "false"},
      {std::nullopt, false, false, true,
       "invalid layer tensor layout: tensor w.weight has MLX quantization sidecar tensors but source_quantized is "
       "false"},
      {NativeTensorQuantization{"affine", 64, 0}, true, true, true,
       "invalid layer tensor layout: tensor w.weight has unsupported quantization descriptor bits=0 group_size=64"},
      {NativeTensorQuantization{"affine", 64, 33}, true, true, true,
       "invalid layer tensor layout: tensor w.weight has unsupported quantization descriptor bits=33 group_size=64"},
      {NativeTensorQuantization{"affine", 0, 4}, true, true, true,
       "invalid layer tensor layout: tensor w.weight has unsupported quantization descriptor bits=4 group_size=0"},
      {NativeTensorQuantization{"affine", 4294967295u, 4}, true, true, true,
       "invalid layer tensor layout: tensor w.weight has unsupported quantization descriptor bits=4 "
       "group_size=4294967295"},
      {NativeTensorQuantization{"affine", 2147483648u, 4}, true, true, true,
       "invalid layer tensor layout: tensor w.weight has unsupported quantization descriptor bits=4 "
       "group_size=2147483648"},
      {NativeTensorQuantization{"affine", 64, 32}, true, true, true, ""},
      {NativeTensorQuantization{"affine", 32, 4}, true, true, false, ""},  // implicit MXFP4
      {NativeTensorQuantization{"affine", 64, 4}, true, true, false, "quantized tensor metadata missing: w.biases"},
      {NativeTensorQuantization{"", 64, 4}, true, true, false, "quantized tensor metadata missing: w.biases"},
      {NativeTensorQuantization{"mxfp4", 64, 4}, true, true, false, ""},
      {std::nullopt, false, false, false, ""},
  };
  for (const Case& c : cases) {
    NativeTensorSpec s = spec("w.weight", Role::FfnDown, 0, c.q);
    // Set after the helper has built the spec, so that a row can combine the flag freely with the
    // presence of a descriptor.
    s.source_quantized = c.source_quantized;
    LoadedTensors t{{"w.weight", any_array()}};
    if (c.scales) t.emplace("w.scales", any_array());
    if (c.biases) t.emplace("w.biases", any_array());
    auto r = take_weight_spec(t, s);
    // Success is turned into an empty string, so one comparison covers accepted and refused rows
    // and a failure prints the message.
    EXPECT_EQ(r.ok() ? std::string() : r.error().to_string(), c.error);
    // This holds for refused rows as well, because the companions leave the map before the first
    // consistency check. It relies on the weight being present: without it the companions would
    // not be taken.
    EXPECT_TRUE(t.empty()) << "taken tensors never stay in the map";
  }
}

TEST(TensorTaking, QuantisedEntryWithoutDescriptorIsDefaultAffine) {
  NativeTensorSpec s = spec("w.weight", Role::FfnDown, 0);
  // The flag is set without a descriptor, so the bit range and offset rules are skipped and the
  // record falls back to affine with group size 64 and 4 bits.
  s.source_quantized = true;
  LoadedTensors t{{"w.weight", any_array()}, {"w.scales", any_array()}, {"w.biases", any_array()}};
  auto r = take_weight_spec(t, s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mode, "affine");
  EXPECT_EQ(r->group_size, 64);
  EXPECT_EQ(r->bits, 4);
}

TEST(TensorTaking, PlainTensors) {
  std::vector<NativeTensorSpec> specs{spec("n", Role::AttentionPostNorm, 1),
                                      spec("q", Role::FfnPostNorm, 1, NativeTensorQuantization{"affine", 64, 4})};
  LoadedTensors t;
  // The missing tensor gives an empty success, unlike take_weight, which reports "tensor not
  // found" in the same situation.
  auto absent = try_take_plain(specs, t, Role::AttentionPostNorm, 1);  // entry but no tensor
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  // The map is still empty, so the refusal has to come from the entry alone, before any lookup of
  // the tensor.
  EXPECT_EQ(error_text(try_take_plain(specs, t, Role::FfnPostNorm, 1)),
            "invalid layer tensor layout: tensor q is quantized but role FfnPostNorm is loaded as a plain tensor");
  t.emplace("n", any_array());
  auto present = try_take_plain(specs, t, Role::AttentionPostNorm, 1);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->has_value());
  // There is no FinalNorm entry, and the empty result of the optional taker becomes an error here.
  EXPECT_EQ(error_text(take_plain_required(specs, t, Role::FinalNorm, "final_norm")),
            "required tensor role missing: final_norm[None]");
}

TEST(TensorTaking, LayerNormsFallBackToPostAttentionNorm) {
  // No FfnNorm entry is listed, which sends take_layer_norms down its fallback path.
  std::vector<NativeTensorSpec> specs{spec("post", Role::AttentionPostNorm, 2)};
  LoadedTensors t{{"post", random_f32({8}, 3)}};
  auto norms = take_layer_norms(specs, t, 2);
  ASSERT_TRUE(norms.ok());
  // The one tensor must be returned as the feed-forward norm and not as the post-attention norm as
  // well.
  EXPECT_FALSE(norms->first.has_value());
  EXPECT_EQ(norms->second.shape(), (std::vector<int32_t>{8}));
  // With neither norm listed, the error names attention_post_norm, since the fallback is the last
  // thing tried.
  EXPECT_EQ(error_text(take_layer_norms(specs, t, 5)), "required tensor role missing: attention_post_norm[Some(5)]");
}

TEST(TensorTaking, AttentionLayouts) {
  using L = LayerAttentionLayout;
  // Taking a vector by value lets the checks pass braced lists, and the vector lives until the
  // call returns, which the span made from it needs.
  auto layout = [](std::vector<NativeTensorSpec> specs) { return attention_layout_for_layer(specs, 0); };
  EXPECT_EQ(*layout({spec("a", Role::AttentionQ, 0)}), L::FullAttention);
  EXPECT_EQ(*layout({spec("a", Role::LinearAttentionConv1d, 0)}), L::LinearAttention);
  EXPECT_EQ(*layout({spec("a", Role::FfnDown, 0)}), L::NoAttention);
  // The entry belongs to layer 1, so layer 0 has no roles at all and gets the same default as the
  // empty list below.
  EXPECT_EQ(*layout({spec("a", Role::FfnDown, 1)}), L::FullAttention);
  EXPECT_EQ(*layout({}), L::FullAttention);
  EXPECT_EQ(error_text(layout({spec("a", Role::AttentionQ, 0), spec("b", Role::LinearAttentionConv1d, 0)})),
            "invalid layer tensor layout: layer Some(0) mixes full-attention and linear-attention tensor roles");

  using P = FullAttentionProjectionLayout;
  // The same three entries give three layouts below, so the two flags alone make the difference.
  std::vector<NativeTensorSpec> split{spec("q", Role::AttentionQ, 3), spec("k", Role::AttentionK, 3),
                                      spec("v", Role::AttentionV, 3)};
  std::vector<NativeTensorSpec> packed{spec("qkv", Role::AttentionQkvPacked, 3)};
  // A single latent role is enough to select the GLM MLA layout.
  std::vector<NativeTensorSpec> mla{spec("qa", Role::AttentionQa, 3)};
  EXPECT_EQ(*full_attention_projection_layout(split, 3, false, false), P::SplitQkv);
  EXPECT_EQ(*full_attention_projection_layout(split, 3, false, true), P::ValueFromKey);
  EXPECT_EQ(*full_attention_projection_layout(split, 3, true, false), P::KvShared);
  EXPECT_EQ(*full_attention_projection_layout(packed, 3, false, false), P::PackedQkv);
  EXPECT_EQ(*full_attention_projection_layout(mla, 3, false, false), P::GlmMla);
  // With no entries and no flags the result is the split layout, not an error.
  EXPECT_EQ(*full_attention_projection_layout({}, 3, false, false), P::SplitQkv);
  EXPECT_EQ(error_text(full_attention_projection_layout(packed, 3, true, false)),
            "invalid layer tensor layout: layer Some(3) is KV-shared but provides packed QKV weights");
  EXPECT_EQ(error_text(full_attention_projection_layout(packed, 3, false, true)),
            "invalid layer tensor layout: layer Some(3) is marked value-from-key but provides packed QKV weights");
  // There is no standard projection in this layer: the KV-shared flag by itself conflicts with the
  // latent role and gives the same text as a real mix.
  EXPECT_EQ(error_text(full_attention_projection_layout(mla, 3, true, false)),
            "invalid layer tensor layout: layer Some(3) mixes GLM MLA attention with standard full-attention layout");
}

TEST(TensorTaking, Conv1dLayout) {
  EXPECT_TRUE(ensure_conv1d_mlx_layout(0, mlx_sys::ops::zeros({64, 4, 1}, mlx_sys::MlxDtype::Float32)).ok());
  auto bad = ensure_conv1d_mlx_layout(7, mlx_sys::ops::zeros({64, 1, 4}, mlx_sys::MlxDtype::Float32));
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared. It covers the layer number and the actual shape and
  // leaves out the longer advice on conversion.
  EXPECT_EQ(bad.error().to_string().substr(0, 91),
            "unsanitized weights: linear attention layer 7 conv1d shape [64, 1, 4]: expected [conv_dim, ");
  // A two-axis weight must be refused by the rank test, before the third axis is read.
  EXPECT_FALSE(ensure_conv1d_mlx_layout(0, mlx_sys::ops::zeros({64, 4}, mlx_sys::MlxDtype::Float32)).ok());
}

TEST(TensorTaking, DenseGateUpPackingRule) {
  // Mode and additive bias stay as the dense constructor leaves them, so two weights built here
  // differ only in bits, group size and the presence of offsets.
  auto q = [](int32_t bits, int32_t group, bool offsets) {
    QuantizedWeight w = QuantizedWeight::dense(any_array());
    w.scales = any_array();
    if (offsets) w.biases = any_array();
    w.bits = bits;
    w.group_size = group;
    return w;
  };
  QuantizedWeight d = QuantizedWeight::dense(any_array());
  EXPECT_TRUE(dense_ffn_gate_up_packing_supported(core::family_traits("llama3"), q(4, 64, true), q(4, 64, true)));
  // The pair accepted for llama3 is refused for qwen3, which takes 6 bits only.
  EXPECT_FALSE(dense_ffn_gate_up_packing_supported(core::family_traits("qwen3"), q(4, 64, true), q(4, 64, true)));
  EXPECT_TRUE(dense_ffn_gate_up_packing_supported(core::family_traits("qwen3"), q(6, 64, true), q(6, 64, true)));
  // The route of this family rules packing out before the weights are looked at, and the same
  // dense pair passes for llama3 on the next line.
  EXPECT_FALSE(dense_ffn_gate_up_packing_supported(core::family_traits("glm4_moe_lite"), d, d));
  EXPECT_TRUE(dense_ffn_gate_up_packing_supported(core::family_traits("llama3"), d, d));
  // One side has scales and the other has none, so the two cannot be packed.
  EXPECT_FALSE(dense_ffn_gate_up_packing_supported(core::family_traits("llama3"), d, q(4, 64, true)));
  // The two sides match fully, so it is the 5-bit width itself that is refused.
  EXPECT_FALSE(dense_ffn_gate_up_packing_supported(core::family_traits("llama3"), q(5, 64, true), q(5, 64, true)));
  // The last two checks each change one property of an accepted pair: first the group size, 64
  // against 32, then the offsets, present on one side only.
  EXPECT_FALSE(dense_ffn_gate_up_packing_supported(core::family_traits("llama3"), q(4, 64, true), q(4, 32, true)));
  EXPECT_FALSE(dense_ffn_gate_up_packing_supported(core::family_traits("llama3"), q(4, 64, true), q(4, 64, false)));
}

}  // namespace
}  // namespace zo::model
