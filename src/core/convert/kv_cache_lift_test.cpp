#include "core/convert/kv_cache_lift.h"

#include <gtest/gtest.h>

#include "core/convert/convert_test_util.h"

namespace zo::core {
namespace {

TEST(KvCacheLift, PlansAreLiftedOnlyWhenCompleteAndValid) {
  convert_testing::TempDir dir;
  EXPECT_EQ(lift_zoquant_kv_cache_quantization(dir.path(), 2), std::nullopt);  // no file
  struct Case {
    std::string text;
    std::uint32_t layers;
    std::optional<KvCacheQuantizationManifest> expected;
  };
  const Case cases[] = {
      {R"({"other": 1})", 2, std::nullopt},
      {R"({"kv_cache": "fp8"})", 2, std::nullopt},
      {"{not json", 2, std::nullopt},
      {R"({"kv_cache": {"layer_bits": [8, 8], "layer_group_sizes": [64, 64]}})", 2,
       KvCacheQuantizationManifest{{8, 8}, {64, 64}, "unknown"}},
      {R"({"kv_cache": {"layer_bits": [16, 4], "layer_group_sizes": [0, 32], "allocation_basis": "sensitivity"}})", 2,
       KvCacheQuantizationManifest{{16, 4}, {0, 32}, "sensitivity"}},
      {R"({"kv_cache": {"layer_bits": [5, 8], "layer_group_sizes": [64, 64]}})", 2, std::nullopt},
      {R"({"kv_cache": {"layer_bits": [4, 8], "layer_group_sizes": [256, 64]}})", 2, std::nullopt},
      {R"({"kv_cache": {"layer_bits": [8, 8], "layer_group_sizes": [64, 64]}})", 3, std::nullopt},
      {R"({"kv_cache": {"layer_bits": [8.0, 8], "layer_group_sizes": [64, 64]}})", 2, std::nullopt},
      {R"({"kv_cache": {"layer_bits": [-4, 8], "layer_group_sizes": [64, 64]}})", 2, std::nullopt},
      {R"({"kv_cache": {"layer_bits": [], "layer_group_sizes": []}})", 0,
       KvCacheQuantizationManifest{{}, {}, "unknown"}},
  };
  for (const Case& c : cases) {
    dir.write(kZoquantRuntimeFileName, c.text);
    EXPECT_EQ(lift_zoquant_kv_cache_quantization(dir.path(), c.layers), c.expected) << c.text;
  }
}

TEST(KvCacheLift, U32Arrays) {
  auto arr = [](std::string_view text) {
    const auto v = base::json::parse(text).value();
    return json_u32_array(&v);
  };
  EXPECT_EQ(arr("[]"), std::vector<std::uint32_t>{});
  EXPECT_EQ(arr("[1, 4294967295]"), (std::vector<std::uint32_t>{1, 4294967295u}));
  EXPECT_EQ(arr("[4294967296]"), std::nullopt);
  EXPECT_EQ(arr("[1e2]"), std::nullopt);
  EXPECT_EQ(arr("{}"), std::nullopt);
  EXPECT_EQ(json_u32_array(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zo::core
