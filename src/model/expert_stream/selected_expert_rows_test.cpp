// The selected expert rows reader on generated expert packs: the rows it returns against the
// whole paged layer, the bytes it reads, its per-thread counters and the texts of the plans
// and packs it refuses.
#include "model/expert_stream/selected_expert_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "model/expert_stream/expert_pack_test_util.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

using RowsPack = expert_test::ExpertTestPack;

// Row `row` of an evaluated stack array of `experts` rows, as bytes.
std::vector<uint8_t> stack_row(const MlxArray& a, uint32_t experts, uint64_t row) {
  const std::span<const uint8_t> all = a.data_bytes();
  const std::size_t n = all.size() / experts;
  return {all.begin() + static_cast<std::ptrdiff_t>(row * n), all.begin() + static_cast<std::ptrdiff_t>((row + 1) * n)};
}

std::vector<const std::optional<QuantizedWeight>*> stack_slots(const LayerExpertStack& s) {
  return {&s.gate_up, &s.gate, &s.up, &s.down};
}

// Gathering [last, 1] returns those experts' rows of every paged array in list order, reads
// exactly the payload it reports and counts one gather of that payload on this thread; a
// failed gather counts nothing. The reader is built once per layer and never pages the layer.
TEST(SelectedExpertRows, ReadsOnlyTheListedExpertsInListOrder) {
  for (bool mxfp4 : {false, true}) {
    SCOPED_TRACE(mxfp4 ? "mxfp4" : "affine");
    RowsPack pack(mxfp4);
    const uint32_t experts = pack.plan->num_experts;
    ExpertStackPager pager(pack.dir.path(), pack.plan, 1, pack.mxfp4_bindings);
    auto reader = pager.selected_reader(2);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    auto again = pager.selected_reader(2);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(reader.value().get(), again.value().get());
    const SelectedExpertRows& rows = *reader.value();
    EXPECT_EQ(rows.expert_count(), experts);
    EXPECT_EQ(rows.byte_budget(), 268435456u);

    const std::vector<uint64_t> ids{experts - 1, 1};
    auto payload = rows.requested_payload_bytes(ids.size());
    ASSERT_TRUE(payload.ok());
    reset_selected_read_stats();
    auto got = rows.gather_validated(ids, *payload);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(rows.bytes_read(), *payload);
    const SelectedReadStats stats = take_selected_read_stats();
    EXPECT_EQ(stats.gathers, 1u);
    EXPECT_EQ(stats.bytes, *payload);
    EXPECT_EQ(pager.disk_loads(), 0u);

    auto whole = pager.ensure_layer(2);
    ASSERT_TRUE(whole.ok());
    uint64_t per_expert = 0;
    const auto got_slots = stack_slots(got.value());
    const auto whole_slots = stack_slots(whole.value());
    for (std::size_t s = 0; s < got_slots.size(); ++s) {
      ASSERT_EQ(got_slots[s]->has_value(), whole_slots[s]->has_value()) << s;
      if (!whole_slots[s]->has_value()) continue;
      const QuantizedWeight& g = **got_slots[s];
      const QuantizedWeight& w = **whole_slots[s];
      EXPECT_EQ(g.mode, mxfp4 ? "mxfp4" : "affine");
      EXPECT_EQ(g.bits, w.bits);
      EXPECT_EQ(g.group_size, w.group_size);
      ASSERT_EQ(g.biases.has_value(), !mxfp4);
      std::vector<std::pair<const MlxArray*, const MlxArray*>> arrays{{&g.weight, &w.weight}, {&*g.scales, &*w.scales}};
      if (!mxfp4) arrays.emplace_back(&*g.biases, &*w.biases);
      for (auto [ga, wa] : arrays) {
        std::vector<int32_t> want_shape = wa->shape();
        want_shape[0] = 2;
        EXPECT_EQ(ga->shape(), want_shape);
        EXPECT_EQ(ga->dtype(), wa->dtype());
        for (std::size_t k = 0; k < ids.size(); ++k) {
          EXPECT_EQ(stack_row(*ga, 2, k), stack_row(*wa, experts, ids[k])) << s << " row " << k;
        }
        per_expert += wa->nbytes() / experts;
      }
    }
    EXPECT_EQ(rows.per_expert_payload_bytes(), per_expert);
    EXPECT_EQ(*payload, 2 * per_expert);

    auto outside = rows.gather_validated({experts}, rows.per_expert_payload_bytes());
    ASSERT_FALSE(outside.ok());
    EXPECT_NE(outside.error().find("out of bounds"), std::string::npos) << outside.error();
    EXPECT_EQ(take_selected_read_stats().gathers, 0u);
    EXPECT_EQ(rows.requested_payload_bytes(UINT64_MAX).error(), "selected experts: output byte count overflow");
  }
}

// Plans and packs the reader refuses, each with its text behind the paging prefix; a refused
// layer stores no reader.
TEST(SelectedExpertRows, RefusesLayoutsItCannotRebuild) {
  RowsPack affine(false);
  RowsPack mxfp4(true);
  const ExpertStreamTensor* down = nullptr;
  for (const ExpertStreamTensor& t : affine.plan->tensors) {
    if (t.layer == 1 && t.parsed_proj == ExpertProj::Down) down = &t;
  }
  ASSERT_NE(down, nullptr);
  const std::string name = down->name;
  const std::string base = name.substr(0, name.size() - 7);
  auto edit_down = [&](auto&& change) {
    ExpertStreamManifest plan = *affine.plan;
    for (ExpertStreamTensor& t : plan.tensors) {
      if (t.name == name) change(t, plan);
    }
    return plan;
  };
  struct Case {
    const char* what;
    ExpertStreamManifest plan;
    std::shared_ptr<const ExpertQuantizationBindings> bindings;
    uint32_t layer;
    std::string error;
  };
  const std::shared_ptr<const ExpertQuantizationBindings> all_mxfp4 = affine.bind_all(mlx_sys::QuantMode::Mxfp4);
  ExpertStreamManifest listed_bias = *affine.plan;
  listed_bias.tensors.push_back(*down);
  listed_bias.tensors.back().name = base + ".biases";
  auto unbound = std::make_shared<ExpertQuantizationBindings>(*all_mxfp4);
  unbound->erase(name);
  const std::vector<Case> cases = {
      {"8 bits", edit_down([](ExpertStreamTensor& t, auto&) { t.bits = 8; }), nullptr, 1,
       "selected experts: unsupported quantized expert layout"},
      {"group 128", edit_down([](ExpertStreamTensor& t, auto&) { t.group_size = 128; }), nullptr, 1,
       "selected experts: unsupported quantized expert layout"},
      {"expert count", edit_down([](ExpertStreamTensor& t, auto&) { t.num_experts = 3; }), nullptr, 1,
       "selected experts: unsupported quantized expert layout"},
      {"2-bit groups of 32 over 4-bit words", edit_down([](ExpertStreamTensor& t, auto&) {
         t.bits = 2;
         t.group_size = 32;
       }),
       nullptr, 1, "selected experts: incompatible affine triplet " + name},
      {"no .weight", edit_down([](ExpertStreamTensor& t, auto&) { t.name += "_packed"; }), nullptr, 1,
       "selected experts: unsupported weight name " + name + "_packed"},
      {"no entries", *affine.plan, nullptr, 9, "selected experts: no projections for layer 9"},
      {"listed MXFP4 bias", listed_bias, all_mxfp4, 1, "selected experts: MXFP4 expert bias is unsupported"},
      {"unbound name", *affine.plan, unbound, 1, "expert quantization is not bound for " + name},
  };
  for (const Case& c : cases) {
    ExpertStackPager pager(affine.dir.path(), std::make_shared<const ExpertStreamManifest>(c.plan), 1, c.bindings);
    auto got = pager.selected_reader(c.layer);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().to_string(), "expert stream paging failed: " + c.error) << c.what;
  }

  // MXFP4 stacks read as affine look for biases the file does not hold.
  ExpertStackPager plain(mxfp4.dir.path(), mxfp4.plan, 1);
  auto missing = plain.selected_reader(0);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find(".biases\" not found in header"), std::string::npos)
      << missing.error().to_string();
  // An affine pack read as MXFP4: the biases in the header are forbidden.
  ExpertStackPager biased(affine.dir.path(), affine.plan, 1, all_mxfp4);
  auto forbidden = biased.selected_reader(0);
  ASSERT_FALSE(forbidden.ok());
  EXPECT_NE(forbidden.error().to_string().find("forbidden tensor"), std::string::npos) << forbidden.error().to_string();
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// A pack file cut short after the reader was built: the gather of rows past the new end fails
// with the reader's text, counts nothing and hands out no stack; once the file is whole again
// the same reader reads the same rows as before.
TEST(SelectedExpertRows, AFileCutShortAfterOpeningFailsTheGatherCleanly) {
  RowsPack pack;
  ExpertStackPager pager(pack.dir.path(), pack.plan, 1);
  auto reader = pager.selected_reader(3);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  const SelectedExpertRows& rows = *reader.value();
  const std::vector<uint64_t> ids{rows.expert_count() - 1, 0};
  const uint64_t payload = rows.requested_payload_bytes(ids.size()).value();
  auto before = rows.gather_validated(ids, payload);
  ASSERT_TRUE(before.ok()) << before.error();
  const auto want = before.value().down->weight.data_bytes();
  const std::vector<uint8_t> want_bytes(want.begin(), want.end());

  const std::filesystem::path file = pack.dir.path() / "model.safetensors";
  const std::string whole = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::filesystem::resize_file(file, whole.size() / 2);
  reset_selected_read_stats();
  auto cut = rows.gather_validated(ids, payload);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("file may be truncated"), std::string::npos) << cut.error();
  const SelectedReadStats stats = take_selected_read_stats();
  EXPECT_EQ(stats.gathers, 0u);
  EXPECT_EQ(stats.bytes, 0u);

  std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
  auto again = rows.gather_validated(ids, payload);
  ASSERT_TRUE(again.ok()) << again.error();
  const auto got = again.value().down->weight.data_bytes();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want_bytes);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// Layer 2's down stack of the pack's plan and its base name.
const ExpertStreamTensor& layer2_down(const ExpertStreamManifest& plan) {
  for (const ExpertStreamTensor& t : plan.tensors) {
    if (t.layer == 2 && t.parsed_proj == ExpertProj::Down) return t;
  }
  ADD_FAILURE() << "no down stack for layer 2";
  return plan.tensors.front();
}

std::vector<uint8_t> bytes_of(const MlxArray& a) {
  const auto b = a.data_bytes();
  return {b.begin(), b.end()};
}

// Companions listed in the plan: beside their weight in the same file they change nothing; in
// a file of their own the reader takes them from there, and the pager, which asks every file
// of the layer for every companion name, refuses the name found in two files. A layer that
// lists only companions pages nothing.
TEST(SelectedExpertRows, CompanionsListedInThePlan) {
  RowsPack pack;
  const ExpertStreamTensor down = layer2_down(*pack.plan);
  const std::string base = down.name.substr(0, down.name.size() - 7);
  ExpertStackPager plain(pack.dir.path(), pack.plan, 1);
  auto plain_stack = plain.ensure_layer(2);
  ASSERT_TRUE(plain_stack.ok()) << plain_stack.error().to_string();
  const MlxArray& plain_scales = *plain_stack.value().down->scales;

  ExpertStreamManifest same_file = *pack.plan;
  ExpertStreamTensor companion = down;
  companion.name = base + ".scales";
  same_file.tensors.push_back(companion);
  ExpertStackPager listed(pack.dir.path(), std::make_shared<const ExpertStreamManifest>(same_file), 1);
  auto listed_stack = listed.ensure_layer(2);
  ASSERT_TRUE(listed_stack.ok()) << listed_stack.error().to_string();
  EXPECT_EQ(bytes_of(*listed_stack.value().down->scales), bytes_of(plain_scales));
  EXPECT_EQ(bytes_of(listed_stack.value().down->weight), bytes_of(plain_stack.value().down->weight));
  auto listed_reader = listed.selected_reader(2);
  ASSERT_TRUE(listed_reader.ok()) << listed_reader.error().to_string();
  EXPECT_EQ(listed_reader.value()->per_expert_payload_bytes(),
            plain.selected_reader(2).value()->per_expert_payload_bytes());

  // The same scales, every byte flipped, in a file of their own.
  using D = mlx_sys::MlxDtype;
  const D t = plain_scales.dtype();
  const std::string dtype = t == D::Float16 ? "F16" : t == D::Float32 ? "F32" : "BF16";
  std::vector<uint8_t> flipped = bytes_of(plain_scales);
  for (uint8_t& b : flipped) b = static_cast<uint8_t>(b ^ 0x01);
  const std::vector<int32_t> dims = plain_scales.shape();
  const std::vector<int64_t> shape(dims.begin(), dims.end());
  std::ofstream(pack.dir.path() / "side.safetensors", std::ios::binary)
      << testing::safetensors_bytes({{companion.name, dtype, shape, std::string(flipped.begin(), flipped.end())}});
  ExpertStreamManifest own_file = same_file;
  own_file.tensors.back().file = "side.safetensors";
  ExpertStackPager side(pack.dir.path(), std::make_shared<const ExpertStreamManifest>(own_file), 1);
  auto reader = side.selected_reader(2);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  const uint32_t experts = reader.value()->expert_count();
  auto rows = reader.value()->gather_validated({experts - 1}, reader.value()->per_expert_payload_bytes());
  ASSERT_TRUE(rows.ok()) << rows.error();
  const std::size_t row = flipped.size() / experts;
  EXPECT_EQ(bytes_of(*rows.value().down->scales),
            std::vector<uint8_t>(flipped.end() - static_cast<std::ptrdiff_t>(row), flipped.end()));
  auto twice = side.ensure_layer(2);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().to_string(),
            "expert stream paging failed: tensor " + companion.name + " appears in multiple files for layer 2");

  ExpertStreamManifest only_companions = *pack.plan;
  only_companions.tensors = {companion};
  ExpertStackPager none(pack.dir.path(), std::make_shared<const ExpertStreamManifest>(only_companions), 1);
  auto paged = none.ensure_layer(2);
  ASSERT_FALSE(paged.ok());
  EXPECT_EQ(paged.error().to_string(), "expert stream paging failed: no expert tensors were paged for layer 2");
  auto no_reader = none.selected_reader(2);
  ASSERT_FALSE(no_reader.ok());
  EXPECT_EQ(no_reader.error().to_string(), "expert stream paging failed: selected experts: no projections for layer 2");
}

}  // namespace
}  // namespace zo::model
