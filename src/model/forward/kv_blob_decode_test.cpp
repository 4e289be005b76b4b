// A request written into a KV blob mid-decode and read back into a new cache continues with
// the same tokens and logits as the uninterrupted request.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::to_doubles;

// Greedy decode of `steps` tokens from `cache`, which holds the request up to `last`;
// returns the tokens and appends every step's logits to `logits`.
std::vector<uint32_t> blob_decode_greedy(const ModelConfig& config, const LoadedPack& p, MlxKVCache& cache,
                                         uint32_t last, int steps, std::vector<std::vector<double>>* logits) {
  std::vector<uint32_t> out;
  for (int i = 0; i < steps; ++i) {
    std::vector<double> l = to_doubles(forward_and_logits_mode(config, *p.weights, std::span<const uint32_t>(&last, 1),
                                                               cache, cache.seq_len(), kLogitsModeGreedy));
    cache.advance(1);
    logits->push_back(l);
    last = static_cast<uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    out.push_back(last);
  }
  return out;
}

TEST(KvBlobDecodeTest, RestoredCacheContinuesLikeTheOriginal) {
  struct Case {
    const char* name;
    bool ring;
    bool quantized;
  };
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.head_dim = 32;
  std::unique_ptr<LoadedPack> p = testing::load_pack("qwen3 q4", o);
  ASSERT_NE(p, nullptr);
  for (const Case& c : {Case{"dense", false, false}, Case{"ring", true, false}, Case{"quantized", false, true}}) {
    ModelConfig config = p->config;
    const size_t layers = p->weights->layers.size();
    MlxKVCache original(layers);
    if (c.ring) {
      for (LayerConfig& row : config.layers) row.sliding_window = 6;
      original.set_rotating(true, 8);
    }
    std::vector<std::optional<KvQuantSpec>> table(layers, KvQuantSpec{8, 32});
    if (c.quantized) original.set_kv_quant_table(table);
    const std::vector<uint32_t> prompt = prompt_ids(11, 3);
    std::vector<double> first =
        to_doubles(forward_and_logits_mode(config, *p->weights, prompt, original, 0, kLogitsModeGreedy));
    original.advance(prompt.size());
    const auto next = static_cast<uint32_t>(std::max_element(first.begin(), first.end()) - first.begin());
    std::vector<std::vector<double>> head_logits;
    const std::vector<uint32_t> head = blob_decode_greedy(config, *p, original, next, 4, &head_logits);

    const std::vector<uint8_t> blob = original.serialize_to_bytes();
    kv_blob::SliceSource in(blob);
    auto restored = MlxKVCache::try_deserialize_from_reader(in);
    ASSERT_TRUE(restored.ok()) << c.name << ": " << restored.error().to_string();
    if (c.quantized) restored->set_kv_quant_table(table);

    std::vector<std::vector<double>> want_logits, got_logits;
    const std::vector<uint32_t> want = blob_decode_greedy(config, *p, original, head.back(), 12, &want_logits);
    const std::vector<uint32_t> got = blob_decode_greedy(config, *p, *restored, head.back(), 12, &got_logits);
    EXPECT_EQ(got, want) << c.name;
    if (!c.quantized) {
      EXPECT_EQ(got_logits, want_logits) << c.name;
      continue;
    }
    // The restored layers hold the dequantised tokens densely while the original keeps them
    // quantised, so attention rounds differently: close, not identical.
    for (size_t i = 0; i < want_logits.size(); ++i) {
      EXPECT_LT(testing::relative_error(got_logits[i], want_logits[i]), 0.02) << c.name << " step " << i;
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
