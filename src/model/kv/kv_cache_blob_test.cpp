// KV caches through the KV blob: every layer kind comes back with the same logical contents
// and counters, continues appending like the original, and caches that are no portable
// snapshot are refused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>

#include "mlx_sys/ops.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using kv_test::failure_of;
using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kBlobHeads = 2;
constexpr int32_t kBlobDim = 8;

MlxKVCache blob_round_trip(const MlxKVCache& cache) {
  const std::vector<uint8_t> bytes = cache.serialize_to_bytes();
  kv_blob::SliceSource in(bytes);
  auto restored = MlxKVCache::try_deserialize_from_reader(in);
  if (!restored.ok()) ADD_FAILURE() << restored.error().to_string();
  return restored.ok() ? std::move(restored).value() : MlxKVCache(0);
}

std::vector<float> host_values(const MlxArray& a) {
  MlxArray f = ops::contiguous(ops::astype(a, MlxDtype::Float32));
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// Appends `t` random tokens to every layer of `caches` (the same tokens to each) and commits.
void append_same(std::vector<MlxKVCache*> caches, uint64_t t, std::mt19937& rng, bool window, uint64_t w) {
  Tokens unused;
  const size_t layers = caches[0]->layer_count();
  for (size_t l = 0; l < layers; ++l) {
    MlxArray k = random_tokens(kBlobHeads, kBlobDim, t, rng, &unused);
    MlxArray v = random_tokens(kBlobHeads, kBlobDim, t, rng, &unused);
    for (MlxKVCache* c : caches) c->append_with_retained_window(l, k, v, window, w);
  }
  for (MlxKVCache* c : caches) c->advance(t);
}

void expect_same_views(const MlxKVCache& a, const MlxKVCache& b, const std::string& what) {
  ASSERT_EQ(a.layer_count(), b.layer_count()) << what;
  for (size_t l = 0; l < a.layer_count(); ++l) {
    std::optional<KvPair> x = a.peek_layer_kv(l);
    std::optional<KvPair> y = b.peek_layer_kv(l);
    ASSERT_EQ(x.has_value(), y.has_value()) << what << " layer " << l;
    if (!x) continue;
    EXPECT_EQ(x->k.shape(), y->k.shape()) << what << " layer " << l;
    EXPECT_EQ(host_tokens(x->k), host_tokens(y->k)) << what << " layer " << l;
    EXPECT_EQ(host_tokens(x->v), host_tokens(y->v)) << what << " layer " << l;
  }
}

// Dense, quantised and ring caches: the restored cache holds the same views, keeps the
// counters, and after further appends of the same tokens still matches the original.
TEST(KvCacheBlobTest, AttentionLayersRoundTripAndContinue) {
  struct Case {
    const char* name;
    bool quantized;
    bool ring;
  };
  for (const Case& c : {Case{"dense", false, false}, Case{"quantized", true, false}, Case{"ring", false, true}}) {
    std::mt19937 rng(5);
    MlxKVCache original(3);
    constexpr uint64_t kWindow = 6;
    if (c.ring) original.set_rotating(true, 4);
    if (c.quantized) original.set_kv_quant_table({KvQuantSpec{8, 32}, std::nullopt, KvQuantSpec{4, 32}});
    append_same({&original}, 9, rng, c.ring, kWindow);
    for (int i = 0; i < 3; ++i) append_same({&original}, 1, rng, c.ring, kWindow);
    original.set_mrope_position_delta(-3);

    MlxKVCache restored = blob_round_trip(original);
    EXPECT_EQ(restored.seq_len(), 12u) << c.name;
    EXPECT_EQ(restored.growth_count(), original.growth_count()) << c.name;
    EXPECT_EQ(restored.mrope_position_delta(), -3) << c.name;
    EXPECT_EQ(restored.rotating_decode(), c.ring) << c.name;
    for (size_t l = 0; l < 3; ++l) {
      const ContiguousLayer* s = restored.contiguous_layer(l);
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->capacity, c.ring ? 10u : 12u) << c.name;
      EXPECT_EQ(s->rotating_window.has_value(), c.ring) << c.name;
    }
    // Quantised layers come back dense: compare with the dequantised tokens.
    for (size_t l = 0; l < 3; ++l) {
      std::optional<KvPair> want = original.logical_layer_kv(l);
      std::optional<KvPair> got = restored.logical_layer_kv(l);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(host_values(want->k), host_values(got->k)) << c.name << " layer " << l;
      EXPECT_EQ(host_values(want->v), host_values(got->v)) << c.name << " layer " << l;
    }
    if (c.quantized) continue;  // the original keeps quantising new tokens, the restored does not
    append_same({&original, &restored}, 1, rng, c.ring, kWindow);
    append_same({&original, &restored}, 2, rng, c.ring, kWindow);
    expect_same_views(original, restored, c.name);
    // A restored cache writes the same blob as the original (up to the growth counter).
    MlxKVCache again = blob_round_trip(restored);
    std::vector<uint8_t> a = again.serialize_to_bytes();
    std::vector<uint8_t> b = restored.serialize_to_bytes();
    EXPECT_EQ(a, b) << c.name;
    // The blob was sized once: a prefix cache keeps it whole, so no doubling slack rides along.
    EXPECT_LE(b.capacity(), b.size() + 3 * 96) << c.name;
  }
}

// The ring of window 4096 and capacity 4160 keeps its geometry.
TEST(KvCacheBlobTest, LongRingKeepsItsSlack) {
  MlxKVCache cache(1);
  cache.set_rotating(true, 64);
  std::mt19937 rng(3);
  Tokens unused;
  MlxArray k = random_tokens(1, 1, 4100, rng, &unused);
  cache.append_with_retained_window(0, k, k, true, 4096);
  cache.advance(4100);
  MlxArray one = random_tokens(1, 1, 1, rng, &unused);  // the first decode turns the layer into a ring
  cache.append_with_retained_window(0, one, one, true, 4096);
  cache.advance(1);
  MlxKVCache restored = blob_round_trip(cache);
  EXPECT_TRUE(restored.rotating_decode());
  EXPECT_EQ(restored.rotating_slack(), 64u);
  ASSERT_NE(restored.contiguous_layer(0), nullptr);
  EXPECT_EQ(restored.contiguous_layer(0)->capacity, 4160u);
  EXPECT_EQ(restored.contiguous_layer(0)->rotating_window, std::optional<uint64_t>(4096));
}

// MLA caches are trimmed to seq_len, linear states are stored as they are (including absent
// halves and bool elements), empty layers stay empty.
TEST(KvCacheBlobTest, MlaAndLinearStatesRoundTrip) {
  MlxKVCache cache(4);
  std::mt19937 rng(9);
  Tokens unused;
  GlmMlaLayerCache mla;
  mla.latent = random_tokens(1, 6, 10, rng, &unused);
  mla.rope_k = random_tokens(1, 2, 10, rng, &unused);
  mla.token_slots = 10;
  mla.kv_lora_rank = 6;
  mla.qk_rope_head_dim = 2;
  cache.mla_layer_mut(0) = mla;
  const std::vector<uint8_t> flags = {0, 1, 2, 255};
  MlxArray conv = ops::reshape(random_tokens(1, 12, 1, rng, &unused), {1, 3, 4});
  MlxArray recurrent = MlxArray::from_raw_data(flags, {2, 2}, MlxDtype::Bool);
  cache.set_linear_state(1, conv, recurrent);
  cache.linear_layer_state_mut(2).conv_state() = conv;
  cache.advance(7);

  MlxKVCache restored = blob_round_trip(cache);
  ASSERT_TRUE(restored.mla_layer(0).has_value());
  EXPECT_EQ(restored.mla_layer(0)->token_slots, 7u);
  EXPECT_EQ(restored.mla_layer(0)->kv_lora_rank, 6);
  EXPECT_EQ(restored.mla_layer(0)->qk_rope_head_dim, 2);
  const std::vector<float> latent = host_values(mla.latent);
  const std::vector<float> got = host_values(restored.mla_layer(0)->latent);
  EXPECT_EQ(got, std::vector<float>(latent.begin(), latent.begin() + 7 * 6));
  EXPECT_EQ(host_values(*restored.linear_state(1).conv), host_values(conv));
  EXPECT_EQ(host_values(*restored.linear_state(1).recurrent), (std::vector<float>{0, 1, 1, 1}));
  EXPECT_TRUE(restored.linear_state(2).conv.has_value());
  EXPECT_FALSE(restored.linear_state(2).recurrent.has_value());
  EXPECT_FALSE(restored.linear_layer_state(3).has_live_state());
  EXPECT_FALSE(restored.layer(3).has_value());
}

TEST(KvCacheBlobTest, EmptyCacheIsHeaderAndKindHeaders) {
  MlxKVCache cache(3);
  const std::vector<uint8_t> bytes = cache.serialize_to_bytes();
  EXPECT_EQ(bytes.size(), kv_blob::kHeaderBytes + 3 * kv_blob::kKindHeaderBytes);
  MlxKVCache restored = blob_round_trip(cache);
  EXPECT_EQ(restored.layer_count(), 3u);
  EXPECT_EQ(restored.seq_len(), 0u);
}

// Reading from a stream gives the same cache as reading from memory; a truncated stream and a
// corrupted blob give errors and no cache.
TEST(KvCacheBlobTest, StreamSourceAndFailures) {
  std::mt19937 rng(11);
  MlxKVCache cache(2);
  append_same({&cache}, 5, rng, false, 0);
  const std::vector<uint8_t> bytes = cache.serialize_to_bytes();
  std::istringstream s(std::string(bytes.begin(), bytes.end()));
  kv_blob::StreamSource in(s);
  auto restored = MlxKVCache::try_deserialize_from_reader(in);
  ASSERT_TRUE(restored.ok());
  expect_same_views(cache, *restored, "stream");

  std::istringstream cut(std::string(bytes.begin(), bytes.end() - 1));
  kv_blob::StreamSource cut_in(cut);
  auto truncated = MlxKVCache::try_deserialize_from_reader(cut_in);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().to_string(), "kv-cache payload truncated");
}

// Blobs cut short or with bytes changed, read into a cache: each is refused with an error of the
// format, or it gives a cache that can be written again, and what that writes reads back to
// the same bytes (nothing of an accepted blob is lost or half-read).
TEST(KvCacheBlobTest, MutatedBlobsAreRefusedOrReadWhole) {
  std::mt19937 rng(21);
  Tokens unused;
  // A dense layer, a ring, an MLA cache, a linear layer and an empty layer.
  MlxKVCache cache(5);
  cache.set_rotating(true, 2);
  for (uint64_t t : {6u, 1u}) {
    for (size_t l = 0; l < 2; ++l) {
      MlxArray k = random_tokens(1, 2, t, rng, &unused);
      cache.append_with_retained_window(l, k, ops::negative(k), l == 1, l == 1 ? 4 : 0);
    }
    cache.advance(t);
  }
  ASSERT_TRUE(cache.has_rotated_sliding_layers());
  GlmMlaLayerCache mla;
  mla.latent = random_tokens(1, 3, 7, rng, &unused);
  mla.rope_k = random_tokens(1, 2, 7, rng, &unused);
  mla.token_slots = 7;
  mla.kv_lora_rank = 3;
  mla.qk_rope_head_dim = 2;
  cache.mla_layer_mut(2) = mla;
  cache.set_linear_state(3, ops::reshape(random_tokens(1, 4, 1, rng, &unused), {1, 2, 2}),
                         ops::reshape(random_tokens(1, 4, 1, rng, &unused), {1, 1, 2, 2}));
  const std::vector<uint8_t> blob = cache.serialize_to_bytes();
  auto rewrite = [](std::span<const uint8_t> bytes) -> std::optional<std::vector<uint8_t>> {
    kv_blob::SliceSource in(bytes);
    auto restored = MlxKVCache::try_deserialize_from_reader(in);
    if (!restored.ok()) return std::nullopt;
    return restored->serialize_to_bytes();
  };
  ASSERT_EQ(rewrite(blob), blob);
  size_t accepted = 0;
  for (int round = 0; round < 600; ++round) {
    std::vector<uint8_t> bytes = blob;
    if (round % 5 == 0) {
      bytes.resize(std::uniform_int_distribution<size_t>(0, blob.size() - 1)(rng));
    } else {
      for (int n = 1 + round % 3; n > 0; --n) {
        const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
        bytes[at] = static_cast<uint8_t>(rng());
      }
    }
    std::optional<std::vector<uint8_t>> once;
    const std::string failure = failure_of([&] { once = rewrite(bytes); });
    ASSERT_EQ(failure, "") << "round " << round;
    if (!once) continue;
    ++accepted;
    EXPECT_EQ(rewrite(*once), once) << "round " << round;
  }
  EXPECT_GT(accepted, 0u);  // changed element bytes are still a blob
}

TEST(KvCacheBlobTest, RefusesCachesThatAreNoPortableSnapshot) {
  std::mt19937 rng(13);
  MlxKVCache prefix(1);
  append_same({&prefix}, 4, rng, false, 0);
  Tokens unused;
  MlxArray k = random_tokens(kBlobHeads, kBlobDim, 1, rng, &unused);
  prefix.append_with_protected_prefix_window_for_attention(0, k, k, 2);
  prefix.advance(1);
  EXPECT_NE(failure_of([&] {
              (void)prefix.serialize_to_bytes();
            }).find("protected-prefix decode caches are not portable prefix snapshots"),
            std::string::npos);

  MlxKVCache dsv4(1);
  DeepseekV4LayerCache layer;
  layer.attention = random_tokens(1, 4, 2, rng, &unused);
  dsv4.deepseek_v4_layer_mut(0) = layer;
  EXPECT_NE(failure_of([&] {
              (void)dsv4.serialize_to_bytes();
            }).find("cannot serialize a cache with DeepSeek V4 compressor layers"),
            std::string::npos);

  // A Deraz Ariz cache is written as its state's records only: a state that is no snapshot of
  // the cache, or other layer state beside it (which the blob would lose), is refused.
  auto deraz_ariz = [](size_t state_layers) {
    auto state = std::make_shared<Qwen4ExpState>();
    state->layers.resize(state_layers, Qwen4ExpLayerState{Qwen4ExpAttentionCache{}, std::nullopt});
    return std::shared_ptr<const Qwen4ExpState>(std::move(state));
  };
  MlxKVCache alone(1);
  set_qwen4_exp_state(alone, deraz_ariz(1), {});
  EXPECT_EQ(alone.serialize_to_bytes().size(), 40u + 8u + 8u + 4u);  // header, kind header, one empty record
  MlxKVCache misfit(1);
  set_qwen4_exp_state(misfit, deraz_ariz(2), {});
  EXPECT_NE(failure_of([&] {
              (void)misfit.serialize_to_bytes();
            }).find("cannot serialize Deraz Ariz cache: qwen4_exp snapshot layer count does not match the model"),
            std::string::npos);
  MlxKVCache mixed(2);
  set_qwen4_exp_state(mixed, deraz_ariz(2), {});
  mixed.set_linear_state(1, random_tokens(1, 4, 2, rng, &unused), random_tokens(1, 4, 2, rng, &unused));
  EXPECT_NE(failure_of([&] {
              (void)mixed.serialize_to_bytes();
            }).find("Deraz Ariz cannot serialize mixed-family cache state"),
            std::string::npos);
}

// A family's own state as the cache sees it: only through the state interface.
class StubFamilyState final : public KvFamilyState {
 public:
  StubFamilyState(uint64_t position, size_t layers) : position_(position), layers_(layers) {}
  std::string_view family_label() const override { return "Stub"; }
  uint64_t absorbed_tokens() const override { return position_; }
  std::vector<const MlxArray*> arrays() const override { return {}; }
  void add_usage(KvCacheUsage& u) const override { u.linear_state_layers += layers_; }
  base::Result<void, std::string> validate_snapshot(size_t layer_count, uint64_t position) const override {
    if (layer_count != layers_ || position != position_) return base::err(std::string("stub misfit"));
    return {};
  }
  // An attention record without keys, index keys or per-layer embeddings.
  void write_layer(size_t layer, std::vector<uint8_t>& out) const override {
    kv_blob::put_u64(out, 70 + layer);
    for (uint8_t b : {1, 0, 0, 0}) kv_blob::put_u8(out, b);
  }

 private:
  uint64_t position_;
  size_t layers_;
};

// The blob hands a family's records to the reader its module installed (and refuses them while
// none is), and the cache's advance, usage and trim go through the state it holds.
TEST(KvCacheBlobTest, FamilyStateGoesThroughItsInterfaceAndInstalledReader) {
  MlxKVCache cache(2);
  cache.set_family_state(std::make_shared<StubFamilyState>(5, 2), {std::make_shared<StubFamilyState>(3, 2)});
  EXPECT_NE(failure_of([&] { cache.advance(4); }).find("Stub cache advancement must match staged state (left: 4"),
            std::string::npos);
  cache.advance(5);
  EXPECT_EQ(cache.usage_snapshot_with_layer_windows({}).linear_state_layers, 2u);
  const std::vector<uint8_t> bytes = cache.serialize_to_bytes();

  const KvFamilyStateReader installed = kv_family_state_reader();
  auto read = [&bytes] {
    kv_blob::SliceSource in(bytes);
    return MlxKVCache::try_deserialize_from_reader(in);
  };
  install_kv_family_state_reader(nullptr);
  auto refused = read();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MlxKVCacheSerializeError::unknown_layer_kind(4));

  static std::vector<uint64_t> bindings;
  static uint64_t read_position = 0;
  bindings.clear();
  install_kv_family_state_reader(
      [](std::vector<kv_blob::DerazArizRecord> records,
         uint64_t position) -> base::Result<std::shared_ptr<const KvFamilyState>, MlxKVCacheSerializeError> {
        for (const kv_blob::DerazArizRecord& r : records) bindings.push_back(r.binding);
        read_position = position;
        return std::shared_ptr<const KvFamilyState>(std::make_shared<StubFamilyState>(position, records.size()));
      });
  auto restored = read();
  install_kv_family_state_reader(installed);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(bindings, (std::vector<uint64_t>{70, 71}));
  EXPECT_EQ(read_position, 5u);
  ASSERT_NE(restored->family_state(), nullptr);
  EXPECT_EQ(restored->family_state()->family_label(), "Stub");
  EXPECT_EQ(restored->seq_len(), 5u);

  // Only the positions the state's last forward passed through are reachable.
  EXPECT_FALSE(cache.trim_to(4));
  EXPECT_TRUE(cache.trim_to(3));
  EXPECT_EQ(cache.family_state()->absorbed_tokens(), 3u);
}

// Trims of a cache holding a family state: back to 0 is a reset, back to a position the last
// forward passed through restores that position's state, anything else is refused unchanged.
TEST(KvCacheBlobTest, FamilyStateTrimsGoOnlyToZeroOrAPassedPosition) {
  struct Case {
    uint64_t target;
    bool ok;
    uint64_t seq_len;                  // after the trim
    std::optional<uint64_t> state_at;  // the state's position after it; nullopt: no state
  };
  const Case cases[] = {
      {10, true, 10, 10},  // nothing to do
      {11, false, 10, 10},
      {5, false, 10, 10},  // not a position the last forward passed through
      {9, true, 9, 9},     // the decode step in flight taken back
      {7, true, 7, 7},     // the start of the last forward
      {0, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    MlxKVCache cache(2);
    cache.set_family_state(std::make_shared<StubFamilyState>(10, 2),
                           {std::make_shared<StubFamilyState>(0, 2), std::make_shared<StubFamilyState>(7, 2),
                            std::make_shared<StubFamilyState>(9, 2)});
    cache.advance(10);
    EXPECT_EQ(cache.trim_to(c.target), c.ok) << c.target;
    EXPECT_EQ(cache.seq_len(), c.seq_len) << c.target;
    if (c.state_at.has_value()) {
      ASSERT_NE(cache.family_state(), nullptr) << c.target;
      EXPECT_EQ(cache.family_state()->absorbed_tokens(), *c.state_at) << c.target;
    } else {
      EXPECT_EQ(cache.family_state(), nullptr) << c.target << ": trimming to 0 is a reset";
    }
  }
  // After one rollback the earlier passed positions stay reachable.
  MlxKVCache cache(2);
  cache.set_family_state(std::make_shared<StubFamilyState>(10, 2),
                         {std::make_shared<StubFamilyState>(7, 2), std::make_shared<StubFamilyState>(9, 2)});
  cache.advance(10);
  ASSERT_TRUE(cache.trim_to(9));
  ASSERT_TRUE(cache.trim_to(7));
  EXPECT_EQ(cache.family_state()->absorbed_tokens(), 7u);
  EXPECT_FALSE(cache.trim_to(5));
  EXPECT_EQ(cache.seq_len(), 7u);
}

}  // namespace
}  // namespace zo::model
