// DeepSeek V4 experts streamed from disk: the pager joins each layer's split gate and up stacks
// into the packed stack the resident layers carry, and the streamed model decodes exactly as the
// resident one.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/stream_mode.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/kv/kv_cache.h"

namespace zo::model::forward {
namespace {

// Writes two packs from one set of options, loads one with expert streaming forced off and the
// other with it forced on, and compares them. The test first asks the pager for each layer's
// stacks and checks their form and shape against the resident layer, then runs the same greedy
// decode on both models. The decode helper feeds each model its own argmax, so a difference at one
// step can carry into the steps after it.
struct Dsv4StreamModel {
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
};

// Logits of the prompt, then of `steps` greedy tokens.
std::vector<std::vector<double>> dsv4_greedy_logits(const Dsv4StreamModel& m, const std::vector<uint32_t>& prompt,
                                                    int steps) {
  MlxKVCache cache(m.weights->layers.size());
  std::vector<std::vector<double>> out{
      testing::to_doubles(forward_and_logits_mode(m.config, *m.weights, prompt, cache, 0, kLogitsModeSampling))};
  // The forward is given its start position and the cache length is moved here, so this must
  // follow the prompt's forward and precede the first step. With a 19-token prompt the first step
  // runs at position 19, the next at 20.
  cache.advance(prompt.size());
  for (int step = 0; step < steps; ++step) {
    const std::vector<double>& last = out.back();
    // On equal logits max_element returns the first, so the lowest token id wins and ties resolve
    // alike for both models.
    const auto tok = static_cast<uint32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    out.push_back(testing::to_doubles(forward_and_logits_mode(m.config, *m.weights, std::span<const uint32_t>(&tok, 1),
                                                              cache, cache.seq_len(), kLogitsModeSampling)));
    cache.advance(1);
  }
  return out;
}

TEST(DeepseekV4Streaming, PagedSplitStacksAreFusedAndDecodeAsResident) {
  testing::ForwardTempDir resident_dir, dir;  // the streamed model pages from `dir`
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DeepseekV4;
  o.bits = 4;
  o.layers = 3;
  o.hidden = 64;
  o.heads = 4;
  o.head_dim = 32;
  o.q_lora_rank = 64;
  o.qk_rope_head_dim = 16;
  o.experts = 8;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  Dsv4StreamModel resident, streamed;
  // The override has to be in place before each load, since the load decides whether the weights
  // get a pager.
  set_stream_experts_override(StreamExpertsMode::Off);
  const bool loaded_resident =
      testing::write_and_load_engine_pack(resident_dir.path(), "resident", o, resident.config, resident.weights);
  set_stream_experts_override(StreamExpertsMode::On);
  const bool loaded_streamed =
      testing::write_and_load_engine_pack(dir.path(), "streamed", o, streamed.config, streamed.weights);
  // Cleared before the assertion below, which would otherwise leave the test with the override
  // still set.
  set_stream_experts_override(std::nullopt);
  ASSERT_TRUE(loaded_resident && loaded_streamed);
  ASSERT_EQ(resident.weights->expert_pager, nullptr);
  ASSERT_NE(streamed.weights->expert_pager, nullptr);

  ExpertStackPager& pager = *streamed.weights->expert_pager;
  for (uint32_t l = 0; l < o.layers; ++l) {
    const LayerWeights& r = resident.weights->layers[l];
    ASSERT_TRUE(r.gate_up_exps) << l;
    // The streamed layers hold no expert stacks themselves, so the decode below has to get them
    // from the pager.
    EXPECT_FALSE(streamed.weights->layers[l].gate_up_exps || streamed.weights->layers[l].down_exps) << l;
    auto stack = pager.ensure_layer(l);
    ASSERT_TRUE(stack.ok()) << stack.error().to_string();
    ASSERT_TRUE(stack.value().gate_up) << l;
    EXPECT_FALSE(stack.value().gate || stack.value().up) << l;
    EXPECT_EQ(stack.value().gate_up->weight.shape(), r.gate_up_exps->weight.shape()) << l;
  }
  // Without the join the same plan pages split stacks.
  ExpertStackPager split(dir.path(), std::make_shared<const ExpertStreamManifest>(pager.plan()), 1);
  auto plain = split.ensure_layer(0);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value().gate && plain.value().up && !plain.value().gate_up);

  const std::vector<uint32_t> prompt = testing::prompt_ids(19, 11);
  const auto want = dsv4_greedy_logits(resident, prompt, 16);
  const auto got = dsv4_greedy_logits(streamed, prompt, 16);
  ASSERT_EQ(got.size(), want.size());
  // Exact equality, with no tolerance: 17 rows, index 0 for the prompt and 1 to 16 for the greedy
  // steps.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "step " << i;
}

}  // namespace
}  // namespace zo::model::forward
