// Taking the DeepSeek V4 records out of the loaded tensor map: presence by group, the fixed
// order of the missing-role reports, plain-only tensors, and the head tensors.
#include "model/families/deepseek_v4/weights.h"

#include <gtest/gtest.h>

#include "mlx_sys/ops.h"

namespace zo::model {
namespace {

using R = core::NativeTensorRole;

// A manifest entry plus a small plain tensor of that name in the map.
struct Dsv4Fixture {
  std::vector<core::NativeTensorSpec> specs;
  LoadedTensors tensors;

  // The quantized flag changes the spec alone; the tensor in the map stays plain, so a rejection
  // must come from the spec.
  void add(R role, std::optional<uint32_t> layer, bool quantized = false) {
    core::NativeTensorSpec s;
    // The name counts the specs added so far, so the first is t0.weight and the eighth t7.weight.
    // It has to be built before the push below.
    s.name = "t" + std::to_string(specs.size()) + ".weight";
    s.role = role;
    s.layer_index = layer;
    s.dtype = core::NativeTensorDataType::F32;
    if (quantized) {
      s.source_quantized = true;
      s.quantization = core::NativeTensorQuantization{"affine", 64, 4};
    }
    // Shapes are not checked by the loader, so a small zero tensor serves for any role. The name
    // is used as the map key before the spec is moved away.
    tensors.emplace(s.name, mlx_sys::ops::zeros({2, 2}, mlx_sys::MlxDtype::Float32));
    specs.push_back(std::move(s));
  }
  void add_all(std::initializer_list<R> roles, std::optional<uint32_t> layer) {
    for (R r : roles) add(r, layer);
  }
  // Loading takes tensors out of the map, so a fixture is good for one call. An unexpected success
  // comes back as "ok" and shows up as a mismatch in the comparison.
  std::string load_error(uint32_t layer) {
    auto r = load_deepseek_v4_layer_weights(specs, tensors, layer);
    return r.ok() ? std::string("ok") : r.error().to_string();
  }
};

constexpr std::initializer_list<R> kAttention = {R::AttentionQa,  R::AttentionQaNorm, R::AttentionQb,
                                                 R::AttentionKv,  R::AttentionKvNorm, R::AttentionOutA,
                                                 R::AttentionOutB};
constexpr std::initializer_list<R> kHyper = {R::HcAttnFn, R::HcAttnBase, R::HcAttnScale,
                                             R::HcFfnFn,  R::HcFfnBase,  R::HcFfnScale};

// Each case leaves out several roles, and the expected error names the one the loader reaches
// first.
TEST(DeepseekV4Weights, MissingRolesAreReportedInTheFixedOrder) {
  struct Case {
    const char* name;
    std::function<void(Dsv4Fixture&)> build;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty list, layer 0", [](Dsv4Fixture&) {}, "required tensor role missing: dsv4_wq_a[Some(0)]"},
      {"compressor before attention",
       [](Dsv4Fixture& f) {
         // The attention roles are missing too, yet the gate is reported, which shows that the
         // compressor is taken first.
         f.add_all({R::CompressorKv, R::CompressorApe, R::CompressorNorm}, 0);
       },
       "required tensor role missing: dsv4_compressor_gate[Some(0)]"},
      {"indexer compressor norm",
       [](Dsv4Fixture& f) {
         // Without a layer compressor that group is skipped, and the indexer runs up to the last
         // tensor of its own compressor.
         f.add_all(
             {R::IndexerProj, R::IndexerQb, R::IndexerCompressorKv, R::IndexerCompressorGate, R::IndexerCompressorApe},
             0);
       },
       "required tensor role missing: dsv4_indexer_compressor_norm[Some(0)]"},
      {"hyper-connections after attention",
       [](Dsv4Fixture& f) {
         // The absent sink between the two groups raises no error, so the first failure is the
         // third hyper-connection role.
         f.add_all(kAttention, 0);
         f.add_all({R::HcAttnFn, R::HcAttnBase}, 0);
       },
       "required tensor role missing: dsv4_hc_attn_scale[Some(0)]"},
      {"quantised sink",
       [](Dsv4Fixture& f) {
         f.add_all(kAttention, 0);
         // The seven attention specs are t0 to t6, which makes the sink t7. The missing
         // hyper-connections go unreported because the sink is taken before them.
         f.add(R::AttnSink, 0, true);
       },
       "invalid layer tensor layout: tensor t7.weight is quantized but role AttnSink is loaded as a plain tensor"},
  };
  for (const Case& c : cases) {
    Dsv4Fixture f;
    c.build(f);
    EXPECT_EQ(f.load_error(0), c.error) << c.name;
  }
}

TEST(DeepseekV4Weights, GroupsArePresentOnlyWhenTheirFirstRoleIs) {
  Dsv4Fixture f;
  f.add_all(kAttention, 5);
  f.add_all(kHyper, 5);
  f.add(R::CompressorGate, 5);  // without compressor_kv: not looked at, left in the map
  auto plain = load_deepseek_v4_layer_weights(f.specs, f.tensors, 5);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_FALSE(plain.value().compressor);
  EXPECT_FALSE(plain.value().indexer);
  EXPECT_FALSE(plain.value().attn_sink);
  EXPECT_FALSE(plain.value().tid2eid);
  // Of the 14 tensors added, the 7 attention and 6 hyper-connection ones were taken; the lone gate
  // remains.
  EXPECT_EQ(f.tensors.size(), 1u);

  Dsv4Fixture g;
  g.add_all(kAttention, 1);
  g.add_all(kHyper, 1);
  g.add_all({R::CompressorKv, R::CompressorGate, R::CompressorApe, R::CompressorNorm, R::AttnSink, R::FfnGateTid2Eid},
            1);
  auto full = load_deepseek_v4_layer_weights(g.specs, g.tensors, 1);
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_TRUE(full.value().compressor);
  EXPECT_TRUE(full.value().attn_sink);
  EXPECT_TRUE(full.value().tid2eid);
  // All 19 tensors were claimed: 7 attention, 6 hyper-connection, 4 compressor, the sink and the
  // hash table.
  EXPECT_TRUE(g.tensors.empty());
}

// Covers the three outcomes of the head loader: no head, an incomplete head and a complete one.
TEST(DeepseekV4Weights, HeadWeightsNeedALayerlessHeadFn) {
  Dsv4Fixture none;
  // Base and scale without a layerless fn must not trigger loading or an error.
  none.add_all({R::HcHeadBase, R::HcHeadScale}, std::nullopt);
  none.add(R::HcHeadFn, 3);  // a layer index does not count
  auto absent = load_deepseek_v4_head_weights(none.specs, none.tensors);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value());

  Dsv4Fixture partial;
  // Once fn is present the other two are required; scale is taken last, so it is the one reported.
  partial.add_all({R::HcHeadFn, R::HcHeadBase}, std::nullopt);
  auto missing = load_deepseek_v4_head_weights(partial.specs, partial.tensors);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "required tensor role missing: dsv4_hc_head_scale[None]");

  Dsv4Fixture whole;
  whole.add_all({R::HcHeadFn, R::HcHeadBase, R::HcHeadScale}, std::nullopt);
  auto head = load_deepseek_v4_head_weights(whole.specs, whole.tensors);
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(head.value());
}

}  // namespace
}  // namespace zo::model
