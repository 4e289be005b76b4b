#include "core/convert/kv_cache_lift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/log.h"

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

// Each refusal names its check in one event of the conversion target; the silent cases (no
// file, no "kv_cache") and an accepted plan log nothing.
TEST(KvCacheLift, RefusalsAreLoggedWithTheirCheck) {
  convert_testing::TempDir dir;
  const std::string path = (dir.path() / kZoquantRuntimeFileName).string();
  struct Case {
    const char* text;  // null: no runtime file
    std::uint32_t layers;
    std::string event;  // empty: nothing logged
  };
  const Case cases[] = {
      {nullptr, 2, ""},
      {R"({"other": 1})", 2, ""},
      {R"({"kv_cache": {"layer_bits": [8, 8], "layer_group_sizes": [64, 64]}})", 2, ""},
      {"{not json", 2,
       "DEBUG zo_engine_core::convert: zoquant_runtime_json_unparseable_skipping_kv_cache_lift path=" + path},
      {R"({"kv_cache": "fp8"})", 2,
       "WARN zo_engine_core::convert: zoquant_runtime_kv_cache_missing_or_typed_arrays_skipping_lift path=" + path},
      {R"({"kv_cache": {"layer_bits": [8, 8], "layer_group_sizes": [64, 64]}})", 3,
       "WARN zo_engine_core::convert: zoquant_runtime_kv_cache_length_mismatch_skipping_lift path=" + path +
           " layer_bits=2 layer_group_sizes=2 layer_count=3"},
      {R"({"kv_cache": {"layer_bits": [5, 8], "layer_group_sizes": [64, 64]}})", 2,
       "WARN zo_engine_core::convert: zoquant_runtime_kv_cache_invalid_values_skipping_lift path=" + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "no file" : c.text);
    std::filesystem::remove(path);
    if (c.text != nullptr) dir.write(kZoquantRuntimeFileName, c.text);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    base::install_logging(*base::LogFilter::parse("zo_engine_core::convert=trace"),
                          {.stream = sink, .color = base::LogColor::kNever});
    (void)lift_zoquant_kv_cache_quantization(dir.path(), c.layers);
    base::shutdown_logging();
    std::rewind(sink);
    std::string logged;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) logged.append(buf, n);
    std::fclose(sink);
    if (c.event.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.event), std::string::npos) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
  }
}

}  // namespace
}  // namespace zo::core
