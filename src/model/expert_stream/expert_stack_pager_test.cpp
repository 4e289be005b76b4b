// The expert stack pager on generated expert packs: residency order, disk reads and the
// failure texts of missing or damaged files.
#include "model/expert_stream/expert_stack_pager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "model/expert_stream/expert_pack_test_util.h"
#include "model/expert_stream/selected_expert_rows.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;

using PagerPack = expert_test::ExpertTestPack;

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

// A plan whose file name holds a NUL byte fails its layer with a paging error, in the pager
// and in the selected-rows reader alike; neither opens the file named by the part before it.
TEST(ExpertStackPager, AFileNameWithANulByteFailsTheLayer) {
  PagerPack pack;
  ExpertStreamManifest plan = *pack.plan;
  const std::string bad = std::string("model.safetensors") + '\0' + "x";
  for (ExpertStreamTensor& t : plan.tensors) {
    if (t.layer == 1) t.file = bad;
  }
  ExpertStackPager pager(pack.dir.path(), std::make_shared<const ExpertStreamManifest>(plan), 2);
  auto paged = pager.ensure_layer(1);
  ASSERT_FALSE(paged.ok());
  EXPECT_EQ(paged.error().to_string(),
            "expert stream paging failed: file \"model.safetensors\\0x\" of layer 1 contains a NUL byte");
  EXPECT_TRUE(pager.cached_layers().empty());
  auto reader = pager.selected_reader(1);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().to_string(),
            "expert stream paging failed: selected experts: file \"model.safetensors\\0x\" contains a NUL byte");
  EXPECT_TRUE(pager.ensure_layer(0).ok());  // the other layers page as before
}

// Several threads paging and gathering through one pager (as models sharing their weights do):
// every stack handed out holds its own layer's bytes, the cache stays within its budget, and
// every thread gets the one reader of a layer and the same rows from it.
TEST(ExpertStackPager, ConcurrentCallersGetTheirLayersIntact) {
  PagerPack pack;
  std::vector<std::vector<uint8_t>> want;
  {
    ExpertStackPager reference(pack.dir.path(), pack.plan, 4);
    for (uint32_t l = 0; l < 4; ++l) {
      auto s = reference.ensure_layer(l);
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      const auto bytes = s.value().down->weight.data_bytes();
      want.emplace_back(bytes.begin(), bytes.end());
    }
  }
  for (std::size_t l = 1; l < want.size(); ++l) ASSERT_NE(want[l], want[0]);  // the layers differ

  ExpertStackPager pager(pack.dir.path(), pack.plan, 2);
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::vector<std::string> failures(kThreads);
  std::vector<const SelectedExpertRows*> readers(kThreads, nullptr);
  std::vector<std::vector<uint8_t>> rows(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
        const uint32_t layer = static_cast<uint32_t>((t + r * (t + 1)) % 4);
        auto s = pager.ensure_layer(layer);
        if (!s.ok()) {
          failures[t] = s.error().to_string();
          break;
        }
        const auto bytes = s.value().down->weight.data_bytes();
        if (std::vector<uint8_t>(bytes.begin(), bytes.end()) != want[layer]) {
          failures[t] = "layer " + std::to_string(layer) + " came back with other bytes";
        }
      }
      auto reader = pager.selected_reader(2);
      if (!reader.ok()) {
        failures[t] = reader.error().to_string();
        return;
      }
      readers[t] = reader.value().get();
      auto got = reader.value()->gather_validated({3, 0}, reader.value()->per_expert_payload_bytes() * 2);
      if (!got.ok()) {
        failures[t] = got.error();
        return;
      }
      const auto bytes = got.value().down->weight.data_bytes();
      rows[t].assign(bytes.begin(), bytes.end());
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(readers[t], readers[0]) << "thread " << t;
    EXPECT_EQ(rows[t], rows[0]) << "thread " << t;
  }
  EXPECT_LE(pager.cached_layers().size(), 2u);
  // Rows 3 and 0 of layer 2's down stack, in that order.
  const std::size_t row = want[2].size() / 4;
  std::vector<uint8_t> expected(want[2].begin() + 3 * row, want[2].begin() + 4 * row);
  expected.insert(expected.end(), want[2].begin(), want[2].begin() + row);
  EXPECT_EQ(rows[0], expected);
}

TEST(ExpertQuantization, ModesAndMxfp4Pairs) {
  using M = mlx_sys::QuantMode;
  EXPECT_EQ(quantization::mode_for(nullptr, "w").value(), M::Affine);
  const ExpertQuantizationBindings bound{{"w", M::Mxfp4}, {"a", M::Affine}};
  EXPECT_EQ(quantization::mode_for(&bound, "w").value(), M::Mxfp4);
  EXPECT_EQ(quantization::mode_for(&bound, "a").value(), M::Affine);
  EXPECT_EQ(quantization::mode_for(&bound, "x").error(), "expert quantization is not bound for x");
  const ExpertQuantizationBindings empty;
  EXPECT_EQ(quantization::mode_for(&empty, "w").error(), "expert quantization is not bound for w");

  using D = mlx_sys::MlxDtype;
  struct Case {
    std::vector<int32_t> w;
    D wt;
    std::vector<int32_t> s;
    D st;
    uint32_t experts;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{32, 5760, 720}, D::Uint32, {32, 5760, 180}, D::Uint8, 32, nullptr},
      {{32, 5760, 720},
       D::Uint32,
       {32, 5760, 181},
       D::Uint8,
       32,
       "incompatible MXFP4 expert weight/scale pair: Uint32 [32, 5760, 720], Uint8 [32, 5760, 181]"},
      {{32, 5760, 720},
       D::Uint32,
       {32, 5760, 180},
       D::Uint8,
       31,
       "incompatible MXFP4 expert weight/scale pair: Uint32 [32, 5760, 720], Uint8 [32, 5760, 180]"},
      {{32, 5760, 720},
       D::Uint32,
       {32, 5760, 180},
       D::Bfloat16,
       32,
       "incompatible MXFP4 expert weight/scale pair: Uint32 [32, 5760, 720], Bfloat16 [32, 5760, 180]"},
      {{5760, 720},
       D::Uint32,
       {5760, 180},
       D::Uint8,
       5760,
       "incompatible MXFP4 expert weight/scale pair: Uint32 [5760, 720], Uint8 [5760, 180]"},
      {{32, 0, 0},
       D::Uint32,
       {32, 0, 0},
       D::Uint8,
       32,
       "incompatible MXFP4 expert weight/scale pair: Uint32 [32, 0, 0], Uint8 [32, 0, 0]"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = quantization::validate_mxfp4_pair(c.w, c.wt, c.s, c.st, c.experts);
    if (c.error == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("accepted"), c.error);
    }
  }
}

// MXFP4 stacks page only under bindings: unbound they are refused by their u8 scales, bound
// they come back as MXFP4; an unbound name or an affine pair bound as MXFP4 fails the layer.
TEST(ExpertStackPager, Mxfp4StacksPageUnderBindings) {
  PagerPack mxfp4(true);
  const auto& dir = mxfp4.dir;
  const auto& plan = mxfp4.plan;
  const auto& bindings = mxfp4.mxfp4_bindings;

  ExpertStackPager unbound(dir.path(), plan, 2);
  auto refused = unbound.ensure_layer(0);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(
      refused.error().to_string().find(
          ": u8 scales on an affine-bound pager look like MXFP4; bind quantization modes explicitly for this pack"),
      std::string::npos)
      << refused.error().to_string();

  ExpertStackPager bound(dir.path(), plan, 2, bindings);
  auto stack = bound.ensure_layer(1);
  ASSERT_TRUE(stack.ok()) << stack.error().to_string();
  for (const auto* slot : {&stack.value().gate, &stack.value().up, &stack.value().down}) {
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->mode, "mxfp4");
    ASSERT_TRUE((*slot)->scales);
    EXPECT_EQ((*slot)->scales->dtype(), mlx_sys::MlxDtype::Uint8);
  }

  auto partial = std::make_shared<ExpertQuantizationBindings>(*bindings);
  const std::string dropped = plan->tensors.front().name;
  partial->erase(dropped);
  ExpertStackPager gap(dir.path(), plan, 2, partial);
  auto unbound_name = gap.ensure_layer(plan->tensors.front().layer);
  ASSERT_FALSE(unbound_name.ok());
  EXPECT_EQ(unbound_name.error().to_string(),
            "expert stream paging failed: expert quantization is not bound for " + dropped);

  // An affine pack bound as MXFP4: its stacks carry biases.
  PagerPack affine;
  ExpertStackPager wrong(affine.dir.path(), affine.plan, 2, affine.bind_all(mlx_sys::QuantMode::Mxfp4));
  auto biased = wrong.ensure_layer(0);
  ASSERT_FALSE(biased.ok());
  EXPECT_EQ(biased.error().to_string(), "expert stream paging failed: MXFP4 expert bias is unsupported");
}

}  // namespace
}  // namespace zo::model
