// The expert stack pager on generated expert packs: residency order, disk reads and the
// failure texts of missing or damaged files.
#include "model/expert_stream/expert_stack_pager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;

class PagerTempDir : public base::TempDir {
 public:
  PagerTempDir() : base::TempDir("zo-pager") {}
};

// A four-layer qwen3 expert pack and the plan inferred from its manifest.
struct PagerPack {
  PagerTempDir dir;
  std::shared_ptr<const ExpertStreamManifest> plan;

  PagerPack() {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.layers = 4;
    o.experts = 4;
    EXPECT_TRUE(tools::write_test_pack(dir.path(), o).ok());
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    EXPECT_TRUE(art.ok());
    auto inferred = infer_layer_stack_manifest(art.value().manifest.tensors, 2);
    EXPECT_TRUE(inferred.ok());
    plan = std::make_shared<const ExpertStreamManifest>(std::move(inferred).value());
  }
};

std::deque<uint32_t> order(std::initializer_list<uint32_t> l) { return std::deque<uint32_t>(l); }

TEST(ExpertStackPager, KeepsTheMostRecentlyUsedLayersWithinTheBudget) {
  PagerPack pack;
  {
    ExpertStackPager pager(pack.dir.path(), pack.plan, 1);
    for (uint32_t l : {3u, 2u, 3u}) ASSERT_TRUE(pager.ensure_layer(l).ok());
    EXPECT_EQ(pager.disk_loads(), 3u);  // budget 1: layer 3 is read twice
    EXPECT_EQ(pager.cached_layers(), order({3}));
  }
  ExpertStackPager pager(pack.dir.path(), pack.plan, 2);
  for (uint32_t l : {1u, 2u, 1u, 3u}) ASSERT_TRUE(pager.ensure_layer(l).ok());
  EXPECT_EQ(pager.cached_layers(), order({1, 3}));  // the hit on 1 kept it over 2
  EXPECT_EQ(pager.disk_loads(), 3u);
  auto stack = pager.ensure_layer(1);
  ASSERT_TRUE(stack.ok());
  EXPECT_EQ(pager.disk_loads(), 3u);
  const LayerExpertStack& s = stack.value();
  EXPECT_FALSE(s.gate_up);
  ASSERT_TRUE(s.gate && s.up && s.down);
  EXPECT_EQ(s.gate->weight.shape(), (std::vector<int32_t>{4, 64, 8}));  // [E, I, hidden * 4 / 32]
  EXPECT_TRUE(s.down->scales && s.down->biases);
  EXPECT_EQ(s.down->bits, 4);
}

TEST(ExpertStackPager, FailuresNameTheLayerOrFileAndCacheNothing) {
  PagerPack pack;
  ExpertStackPager pager(pack.dir.path(), pack.plan, 2);
  auto none = pager.ensure_layer(9);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "expert stream paging failed: manifest has no streamed tensors for layer 9");

  ExpertStreamManifest renamed = *pack.plan;
  for (ExpertStreamTensor& t : renamed.tensors) {
    if (t.layer == 0 && t.parsed_proj == ExpertProj::Down) t.name = "model.layers.0.mlp.nothing.weight";
  }
  ExpertStackPager missing(pack.dir.path(), std::make_shared<const ExpertStreamManifest>(renamed), 2);
  auto lost = missing.ensure_layer(0);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(
      lost.error().to_string(),
      "expert stream paging failed: tensor model.layers.0.mlp.nothing.weight missing from shard model.safetensors");

  // A truncated file fails every read of it; the layer is not cached and is read again later.
  const fs::path file = pack.dir.path() / "model.safetensors";
  const auto size = fs::file_size(file);
  fs::resize_file(file, size / 2);
  auto cut = pager.ensure_layer(3);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string().rfind("expert stream paging failed: ", 0), 0u) << cut.error().to_string();
  EXPECT_TRUE(pager.cached_layers().empty());
  fs::remove(file);
  EXPECT_FALSE(pager.ensure_layer(2).ok());
}

}  // namespace
}  // namespace zo::model
