#include "model/weights/linear_attention_weights.h"

#include <gtest/gtest.h>

#include "mlx_sys/ops.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using testing::error_text;
using testing::values_f32;

// A dense [rows, 2] projection whose row r holds (base + r, base + r).
QuantizedWeight tagged_rows(int32_t rows, float base) {
  std::vector<float> v;
  for (int32_t r = 0; r < rows; ++r) v.insert(v.end(), {base + r, base + r});
  return QuantizedWeight::dense(ops::reshape(MlxArray::from_f32_slice(v), {rows, 2}));
}

std::vector<float> row_tags(const QuantizedWeight& w) {
  std::vector<float> v = values_f32(w.weight), tags;
  for (size_t i = 0; i < v.size(); i += 2) tags.push_back(v[i]);
  return tags;
}

// Nk = 2 key heads of Dk = 2, Nv = 4 value heads of Dv = 1 (two per key head): per key-head
// group the packed qkvz holds q rows, k rows, the group's v rows and its z rows; ba holds the
// group's b rows, then its a rows.
TEST(LinearAttentionWeights, PackingInterleavesPerKeyHeadGroup) {
  core::NativeLinearAttentionConfig c{4, 4, 2, 2, 1, 4};
  // qkv rows: q0 q0 q1 q1 (0..3), k0 k0 k1 k1 (4..7), v0..v3 (8..11); tags 100 + row.
  const QuantizedWeight qkv = tagged_rows(12, 100), z = tagged_rows(4, 200), a = tagged_rows(4, 300),
                        b = tagged_rows(4, 400);
  auto packed = pack_split_linear_attention_projections(c, qkv, z, a, b);
  ASSERT_TRUE(packed.ok()) << error_text(packed);
  EXPECT_EQ(row_tags(packed->first), (std::vector<float>{100, 101, 104, 105, 108, 109, 200, 201,  // group 0
                                                         102, 103, 106, 107, 110, 111, 202, 203}));
  EXPECT_EQ(row_tags(packed->second), (std::vector<float>{400, 401, 300, 301, 402, 403, 302, 303}));
}

// Scales and offsets are each gathered by the plan when the reference carries them: sources with
// offsets but no scales keep their offsets, reordered like the rows.
TEST(LinearAttentionWeights, PackingGathersEachCompanionTheReferenceHas) {
  core::NativeLinearAttentionConfig c{4, 4, 2, 2, 1, 4};
  struct Case {
    const char* name;
    bool scales;
    bool offsets;
  };
  const Case cases[] = {
      {"dense", false, false}, {"scales", true, false}, {"offsets", false, true}, {"both", true, true}};
  for (const Case& k : cases) {
    auto with = [&](QuantizedWeight w) {
      if (k.scales) w.scales = w.weight;
      if (k.offsets) w.biases = w.weight;
      return w;
    };
    const QuantizedWeight qkv = with(tagged_rows(12, 100)), z = with(tagged_rows(4, 200)),
                          a = with(tagged_rows(4, 300)), b = with(tagged_rows(4, 400));
    auto packed = pack_split_linear_attention_projections(c, qkv, z, a, b);
    ASSERT_TRUE(packed.ok()) << k.name << ": " << error_text(packed);
    for (const QuantizedWeight* w : {&packed->first, &packed->second}) {
      ASSERT_EQ(w->scales.has_value(), k.scales) << k.name;
      ASSERT_EQ(w->biases.has_value(), k.offsets) << k.name;
      const std::vector<float> rows = values_f32(w->weight);
      if (k.scales) EXPECT_EQ(values_f32(*w->scales), rows) << k.name;
      if (k.offsets) EXPECT_EQ(values_f32(*w->biases), rows) << k.name;
    }
  }
}

TEST(LinearAttentionWeights, PackingRefusesIncompatibleSources) {
  QuantizedWeight base = tagged_rows(4, 0);
  struct Case {
    const char* name;
    void (*edit)(QuantizedWeight&);
    const char* message;
  };
  const Case cases[] = {
      {"group", [](QuantizedWeight& w) { w.group_size = 32; },
       "invalid layer tensor layout: cannot pack x projections with different group sizes: 64 vs 32"},
      {"bits", [](QuantizedWeight& w) { w.bits = 8; },
       "invalid layer tensor layout: cannot pack x projections with different bit widths: 4 vs 8"},
      {"scales", [](QuantizedWeight& w) { w.scales = w.weight; },
       "invalid layer tensor layout: cannot pack x projections where only one has quantization scales"},
      {"biases", [](QuantizedWeight& w) { w.biases = w.weight; },
       "invalid layer tensor layout: cannot pack x projections where only one has quantization biases"},
      {"mode", [](QuantizedWeight& w) { w.mode = "mxfp4"; },
       "invalid layer tensor layout: cannot pack x projections with different quantization modes: affine vs mxfp4"},
  };
  for (const Case& c : cases) {
    QuantizedWeight other = base;
    c.edit(other);
    auto r = validate_linear_attention_pack_compatibility("x", {nullptr, &base, &other});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  EXPECT_EQ(validate_linear_attention_pack_compatibility("x", {nullptr}).error().to_string(),
            "invalid layer tensor layout: cannot pack x without source projections");
  core::NativeLinearAttentionConfig odd{4, 3, 2, 2, 1, 4};
  auto r = pack_split_linear_attention_projections(odd, base, base, base, base);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "invalid layer tensor layout: linear attention projection pack requires value heads divisible by key "
            "heads: 3 vs 2");
}

// Runs of consecutive rows of one source become one slice each; a plan past a source's rows is
// refused.
TEST(LinearAttentionWeights, GatherFollowsThePlan) {
  using K = LinearAttentionProjectionRowKind;
  const QuantizedWeight q = tagged_rows(3, 10), z = tagged_rows(2, 20);
  const LinearAttentionRowPlan plan{{K::Z, 1}, {K::Qkv, 0}, {K::Qkv, 1}, {K::Z, 0}, {K::Qkv, 2}};
  auto g = gather_linear_attention_projection_arrays("p", plan, &q.weight, &z.weight, nullptr, nullptr);
  ASSERT_TRUE(g.ok()) << error_text(g);
  EXPECT_EQ(row_tags(QuantizedWeight::dense(*g)), (std::vector<float>{21, 10, 11, 20, 12}));
  auto missing = gather_linear_attention_projection_arrays("p", {{K::A, 0}}, &q.weight, &z.weight, nullptr, nullptr);
  EXPECT_EQ(missing.error().to_string(), "invalid layer tensor layout: cannot pack p; missing A source projection");
  auto past = gather_linear_attention_projection_arrays("p", {{K::Z, 2}}, &q.weight, &z.weight, nullptr, nullptr);
  EXPECT_EQ(past.error().to_string(), "invalid layer tensor layout: cannot pack p; row source exceeded input rows");
  auto empty = gather_linear_attention_projection_arrays("p", {}, &q.weight, nullptr, nullptr, nullptr);
  EXPECT_EQ(empty.error().to_string(), "invalid layer tensor layout: cannot pack p with empty row sources");
}

}  // namespace
}  // namespace zo::model
