// Embeddings of generated packs against the double-precision reference, pooling and
// normalisation, batch invariance, the batching rules (buckets, affinity groups, masks), and the
// compiled-closure caches (the same bits as the plain forwards; which requests compile; eviction;
// fallbacks when a cached closure fails).
#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "model/embedding/embed_batching.h"
#include "model/embedding/embed_compile.h"
#include "model/embedding/embed_forward.h"
#include "model/embedding/embed_ops.h"
#include "model/fastpath/switch_cell.h"
#include "model/forward/forward_test_util.h"
#include "model/profile/forward_profile.h"

namespace zo::model::embedding {
namespace {

using forward::testing::LoadedPack;
using forward::testing::prompt_ids;
using forward::testing::relative_error;
using mlx_sys::MlxDtype;
namespace ops = mlx_sys::ops;

// An environment value for the duration of a scope, with the execution switches read again.
class ScopedSwitch {
 public:
  // env_ is initialised before the body runs, so the cells are cleared with the new value already
  // in place and the next read picks it up. Resetting before the override could let an old reading
  // survive.
  ScopedSwitch(std::string name, std::optional<std::string> value) : env_(std::move(name), std::move(value)) {
    fastpath::reset_switch_cells_for_testing();
  }
  // The body runs before env_ is destroyed. Clearing the cells here means the first read after the
  // scope sees the restored environment rather than the value cached inside it.
  ~ScopedSwitch() { fastpath::reset_switch_cells_for_testing(); }

 private:
  base::ScopedEnvOverride env_;
};

// bfloat16 activations through two layers, and the int8 rounding of the inputs of 4-bit
// products of 32 rows or more: a few percent of the vector's norm is rounding; a wrong position,
// mask or pooling gives O(1).
constexpr double kEmbedTolerance = 0.05;
// A row embedded alone and in a batch: bit-identical, except where the batch's products are
// large enough for the int8 prefill path and the lone sequence's are not (then within its
// rounding).
constexpr double kBatchTolerance = 0.02;
// A padded Gemma row against the text alone: the masked keys add exact zeros, but the padded
// products and attention may round in another order.
constexpr double kGemmaBatchTolerance = 1e-2;

// Whether every product of a quantised pack keeps its float path whatever its row count.
bool int8_prefill_off() {
  // Only the exact text 0 counts. The batch tests use this to choose between demanding equal bits
  // and allowing the int8 rounding.
  const std::optional<std::string> v = base::env_var("ZO_MLX_INT8_PREFILL_ROWS");
  return v && *v == "0";
}

std::vector<double> as_doubles(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The sum runs in double, so the check of unit length measures the vector's own float error and
// not that of the summation.
double l2(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

tools::RefPooling ref_pooling(core::EmbeddingPooling p) {
  switch (p) {
    case core::EmbeddingPooling::Mean: return tools::RefPooling::Mean;
    case core::EmbeddingPooling::Last: return tools::RefPooling::Last;
    case core::EmbeddingPooling::Cls: return tools::RefPooling::Cls;
  }
  // Reached only for a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when an enumerator is added without a case.
  return tools::RefPooling::Last;
}

// The packs are loaded once for the suite and shared by its tests, so a test must not modify them.
// A pack that failed to load is a null entry, which is why the loops assert each pointer before
// use. Some tests pick packs by position, so the loading order matters.
class EmbedPackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    packs_.push_back(forward::testing::load_pack("qwen3 q4", o));
    // The family set above carries over, so this pack differs from the first only in its bits.
    o.bits = 16;
    packs_.push_back(forward::testing::load_pack("qwen3 bf16", o));
    // Resetting the options also drops the Qwen3 family, so the last pack uses the default one.
    o = {};
    o.bits = 8;
    packs_.push_back(forward::testing::load_pack("llama3 q8", o));
  }
  // Without this the packs and their arrays would live until static destruction at process exit.
  static void TearDownTestSuite() { packs_.clear(); }

  static std::vector<std::unique_ptr<LoadedPack>> packs_;
};
std::vector<std::unique_ptr<LoadedPack>> EmbedPackTest::packs_;

TEST_F(EmbedPackTest, SingleSequenceMatchesReferenceForEveryPooling) {
  const core::EmbeddingPooling poolings[] = {core::EmbeddingPooling::Last, core::EmbeddingPooling::Cls,
                                             core::EmbeddingPooling::Mean};
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    // With one token the three poolings read the same position; 9 stays under the 32 rows at which
    // 4-bit products round their inputs to int8, and 40 goes over it.
    for (size_t len : {1, 9, 40}) {
      const std::vector<uint32_t> tokens = prompt_ids(len, static_cast<uint32_t>(len) + 3);
      for (core::EmbeddingPooling pool : poolings) {
        for (bool normalize : {false, true}) {
          auto got = embed(p->config, *p->weights, tokens, pool, normalize);
          ASSERT_TRUE(got.ok()) << got.error();
          const std::vector<double> ref =
              tools::reference_embedding(p->reference, tokens, ref_pooling(pool), normalize);
          // The projected or pooled vector keeps the model's hidden size, whatever the length of
          // the sequence.
          ASSERT_EQ(got->size(), p->options.hidden);
          EXPECT_LT(relative_error(as_doubles(*got), ref), kEmbedTolerance)
              << p->name << " len " << len << " pooling " << int(pool) << " normalize " << normalize;
          if (normalize) {
            EXPECT_NEAR(l2(*got), 1.0, 1e-5);
          }
        }
      }
    }
  }
}

TEST_F(EmbedPackTest, BatchRowsMatchReferenceAndTheSequenceAlone) {
  // Lengths that fall into several affinity groups and, inside a group, differ (so the rows'
  // targets differ and the batch runs full attention).
  const size_t lengths[] = {5, 64, 7, 6, 33, 1, 40};
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    TokenRows seqs;
    for (size_t i = 0; i < std::size(lengths); ++i) {
      // The second argument varies the ids from row to row, so a result returned in the wrong
      // place would not match its reference.
      seqs.push_back(prompt_ids(lengths[i], static_cast<uint32_t>(100 + i)));
    }
    for (core::EmbeddingPooling pool :
         {core::EmbeddingPooling::Last, core::EmbeddingPooling::Mean, core::EmbeddingPooling::Cls}) {
      // This overload carries no closure caches, so the comparison concerns pooling, padding and
      // the length split, not compilation.
      auto batch = embed_batch_flat(p->config, *p->weights, seqs, pool, true);
      ASSERT_TRUE(batch.ok()) << batch.error();
      ASSERT_EQ(batch->rows, seqs.size());
      ASSERT_EQ(batch->dim, p->options.hidden);
      for (size_t i = 0; i < seqs.size(); ++i) {
        const std::vector<float> row = batch->row(i);
        const std::vector<double> ref = tools::reference_embedding(p->reference, seqs[i], ref_pooling(pool), true);
        EXPECT_LT(relative_error(as_doubles(row), ref), kEmbedTolerance) << p->name << " row " << i;
        // A batch of one skips the length split and has no longer neighbour, so it shows what the
        // row gives when no other row influences its padding.
        auto alone = embed_batch_flat(p->config, *p->weights, TokenRows{seqs[i]}, pool, true);
        ASSERT_TRUE(alone.ok());
        // With bf16 weights, or with the int8 path off, batch size must not change a single bit.
        // Otherwise a 5-token row alone stays below the int8 row count while its batch may exceed
        // it, so only closeness can be asked.
        if (p->options.bits == 16 || int8_prefill_off()) {
          EXPECT_EQ(alone->data, row) << p->name << " row " << i << " pooling " << int(pool);
        } else {
          EXPECT_LT(relative_error(as_doubles(alone->data), as_doubles(row)), kBatchTolerance)
              << p->name << " row " << i;
        }
      }
    }
  }
}

// ZO_MLX_EMBED_PROFILE counts each batch whose longest input has two tokens or more (layers,
// inputs, padded tokens) and evaluates its stages one by one, which leaves the values as they are.
TEST_F(EmbedPackTest, EmbedProfileCountsBatchesAndKeepsTheValues) {
  // Index 1 is the bf16 Qwen3 pack, as loaded by SetUpTestSuite.
  const auto& p = packs_.at(1);
  ASSERT_TRUE(p);
  const TokenRows ragged = {prompt_ids(5, 11), prompt_ids(3, 12), prompt_ids(5, 13)};
  const TokenRows single_tokens = {prompt_ids(1, 14), prompt_ids(1, 15)};
  // Converts to float32 and evaluates before reading, since data_f32 needs computed float32 data.
  // The copy lets the vector outlive the array.
  auto floats = [](const MlxArray& a) {
    MlxArray f = ops::astype(a, MlxDtype::Float32);
    mlx_sys::eval({&f});
    const std::span<const float> v = f.data_f32();
    return std::vector<float>(v.begin(), v.end());
  };
  std::vector<float> plain_ragged, plain_uniform;
  {
    // The switch is removed for the baseline, even if the surrounding environment sets it.
    base::ScopedEnvOverride off(std::string(kEmbedProfileSwitch), std::nullopt);
    plain_ragged = floats(forward_for_embedding_batch(p->config, *p->weights, ragged, nullptr).hidden);
    plain_uniform = floats(forward_for_embedding_batch(p->config, *p->weights, TokenRows{ragged[0]}, nullptr).hidden);
  }
  // The snapshot taken next is discarded, so that counts left by earlier work do not enter the
  // figures checked below.
  base::ScopedEnvOverride on(std::string(kEmbedProfileSwitch), "1");
  (void)take_embed_profile_snapshot();
  EXPECT_EQ(floats(forward_for_embedding_batch(p->config, *p->weights, ragged, nullptr).hidden), plain_ragged);
  EXPECT_EQ(floats(forward_for_embedding_batch(p->config, *p->weights, TokenRows{ragged[0]}, nullptr).hidden),
            plain_uniform);
  (void)forward_for_embedding_batch(p->config, *p->weights, single_tokens, nullptr);
  const EmbedProfileSnapshot s = take_embed_profile_snapshot();
  EXPECT_EQ(s.enabled, 1u);
  // Three forwards run under profiling, but the one whose rows hold a single token each is not
  // counted.
  EXPECT_EQ(s.batches, 2u);
  EXPECT_EQ(s.layers, 2u * p->weights->layers.size());
  // The ragged batch brings 3 sequences and the uniform one brings 1.
  EXPECT_EQ(s.sequences, 4u);
  // The ragged rows of 5, 3 and 5 tokens are padded to the longest, giving 3 x 5 = 15, and the
  // single row adds 5, so 20 in total. The shorter row counts with its padding.
  EXPECT_EQ(s.padded_tokens, 3u * 5u + 5u);
}

TEST_F(EmbedPackTest, EmptyInputsAndEmptyBatches) {
  const LoadedPack& p = *packs_.front();
  EXPECT_EQ(embed(p.config, *p.weights, {}, core::EmbeddingPooling::Last, true).error(), "token_ids must not be empty");
  // No rows is a valid request: it succeeds before any forward runs, so even the dimension is 0. A
  // batch that contains an empty row is an error instead.
  auto empty = embed_batch_flat(p.config, *p.weights, {}, core::EmbeddingPooling::Last, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->dim, 0u);
  EXPECT_EQ(embed_batch_flat(p.config, *p.weights, {{1, 2}, {}}, core::EmbeddingPooling::Mean, true).error(),
            "token_ids must not be empty");
}

TEST_F(EmbedPackTest, TokenIdsOutsideTheVocabularyAreRefused) {
  const LoadedPack& p = *packs_.front();
  // The first refused id, because valid ids run from 0 to v - 1.
  const auto v = static_cast<uint32_t>(p.config.vocab_size);
  const std::string beyond =
      "token id " + std::to_string(v + 5) + " is outside the model vocabulary of " + std::to_string(v) + " tokens";
  // The first id is valid and the second is not, so the message has to name the offending id and
  // not simply the first one.
  EXPECT_EQ(embed(p.config, *p.weights, std::vector<uint32_t>{1, v + 5}, core::EmbeddingPooling::Last, true).error(),
            beyond);
  // The boundary itself: v is refused here and v - 1 is accepted just below.
  EXPECT_EQ(embed(p.config, *p.weights, std::vector<uint32_t>{v}, core::EmbeddingPooling::Mean, false).error(),
            "token id " + std::to_string(v) + " is outside the model vocabulary of " + std::to_string(v) + " tokens");
  EXPECT_TRUE(embed(p.config, *p.weights, std::vector<uint32_t>{v - 1}, core::EmbeddingPooling::Last, true).ok());
  // One bad row fails the whole batch, split or not; an empty row is reported first.
  for (const char* split : {"1", "0"}) {
    ScopedSwitch env("ZO_EMBED_LENGTH_SPLIT", split);
    // The bad id sits in the last row, next to a row of 50 tokens. Validation covers the whole
    // batch before any grouping, so the error is the same with the split on and off.
    const TokenRows seqs{{1, 2}, prompt_ids(50, 3), {v - 1, v + 5}};
    EXPECT_EQ(embed_batch_flat(p.config, *p.weights, seqs, core::EmbeddingPooling::Mean, true).error(), beyond);
    // Row 0 has a bad id and row 1 is empty. The empty row wins although it comes later, because
    // emptiness is checked over all rows first.
    EXPECT_EQ(embed_batch_flat(p.config, *p.weights, {{v + 5}, {}}, core::EmbeddingPooling::Mean, true).error(),
              "token_ids must not be empty");
  }
}

TEST_F(EmbedPackTest, ClsOfOneTokenEqualsLast) {
  const LoadedPack& p = *packs_.front();
  // For n = 1, Cls selects position 0 and Last selects n - 1 = 0. The two calls are the same
  // computation, so equality is exact.
  const std::vector<uint32_t> one{42};
  EXPECT_EQ(embed(p.config, *p.weights, one, core::EmbeddingPooling::Cls, false).value(),
            embed(p.config, *p.weights, one, core::EmbeddingPooling::Last, false).value());
}

// The Gemma 3 bidirectional encoder ("embeddinggemma"): mean pooling whatever is asked, the
// sentence projections, padded rows that see only their own tokens.
class EmbedGemmaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::EmbeddingGemma;
    o.bits = 16;
    o.layers = 3;
    packs_.push_back(forward::testing::load_pack("embeddinggemma bf16", o));
    // Only the float type changes. Float16 has a far smaller range than bfloat16, with a maximum
    // of 65504, so this pack also exercises the clipping of residual sums.
    o.float_dtype = tools::TestPackFloat::F16;
    packs_.push_back(forward::testing::load_pack("embeddinggemma f16", o));
  }
  static void TearDownTestSuite() { packs_.clear(); }

  static std::vector<std::unique_ptr<LoadedPack>> packs_;
};
std::vector<std::unique_ptr<LoadedPack>> EmbedGemmaTest::packs_;

TEST_F(EmbedGemmaTest, SingleTextMatchesTheReferenceWhateverThePooling) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    for (size_t len : {1, 9, 40}) {
      const std::vector<uint32_t> tokens = prompt_ids(len, static_cast<uint32_t>(len) + 11);
      for (bool normalize : {false, true}) {
        // The reference takes no pooling argument: one expected vector serves every pooling
        // requested in the loop below.
        const std::vector<double> ref = tools::reference_encoder_embedding(p->encoder, tokens, normalize);
        for (core::EmbeddingPooling pool : {core::EmbeddingPooling::Last, core::EmbeddingPooling::Mean}) {
          auto got = embed(p->config, *p->weights, tokens, pool, normalize);
          ASSERT_TRUE(got.ok()) << got.error();
          ASSERT_EQ(got->size(), p->options.hidden);
          EXPECT_LT(relative_error(as_doubles(*got), ref), kEmbedTolerance)
              << p->name << " len " << len << " pooling " << int(pool) << " normalize " << normalize;
          if (normalize) {
            EXPECT_NEAR(l2(*got), 1.0, 1e-5);
          }
        }
      }
    }
  }
}

TEST_F(EmbedGemmaTest, PaddedBatchRowsMatchTheReferenceAndTheTextAlone) {
  const size_t lengths[] = {5, 64, 7, 6, 33, 1, 40};
  for (const char* split : {"1", "0"}) {  // grouped by length, or all padded to the longest
    // The switch keeps its first reading, so a plain environment override would not be noticed on
    // the second pass; ScopedSwitch clears that reading.
    ScopedSwitch env("ZO_EMBED_LENGTH_SPLIT", split);
    for (const auto& p : packs_) {
      ASSERT_TRUE(p) << "pack failed to load";
      TokenRows seqs;
      for (size_t i = 0; i < std::size(lengths); ++i)
        seqs.push_back(prompt_ids(lengths[i], static_cast<uint32_t>(7 + i)));
      auto batch = embed_batch_flat(p->config, *p->weights, seqs, core::EmbeddingPooling::Last, true);
      ASSERT_TRUE(batch.ok()) << batch.error();
      ASSERT_EQ(batch->rows, seqs.size());
      for (size_t i = 0; i < seqs.size(); ++i) {
        const std::vector<float> row = batch->row(i);
        const std::vector<double> ref = tools::reference_encoder_embedding(p->encoder, seqs[i], true);
        EXPECT_LT(relative_error(as_doubles(row), ref), kEmbedTolerance)
            << p->name << " split " << split << " row " << i;
        // The batch asked for Last and this call asks for Mean. They can agree only because the
        // family averages whatever is requested.
        auto alone = embed_batch_flat(p->config, *p->weights, TokenRows{seqs[i]}, core::EmbeddingPooling::Mean, true);
        ASSERT_TRUE(alone.ok());
        EXPECT_LT(relative_error(as_doubles(alone->data), as_doubles(row)), kGemmaBatchTolerance)
            << p->name << " split " << split << " row " << i;
      }
    }
  }
}

TEST_F(EmbedGemmaTest, TheEncoderSeesEveryTokenOfItsText) {
  // A bidirectional encoder: changing the last token moves the first position's hidden state
  // (a causal decoder would leave it alone).
  const LoadedPack& p = *packs_.front();
  std::vector<uint32_t> a = prompt_ids(6, 3), b = a;
  // The sequences differ in their last id alone, so any change at position 0 must have travelled
  // backwards through attention.
  b.back() = a.back() + 1;
  auto first_row = [&](const std::vector<uint32_t>& t) {
    // Passing no targets keeps the hidden states of all positions, from which the slice below
    // takes position 0 of row 0.
    EmbeddingBatchForward f = forward_for_embedding_batch(p.config, *p.weights, TokenRows{t}, nullptr);
    mlx_sys::MlxArray row =
        ops::astype(ops::slice(f.hidden, {0, 0, 0}, {1, 1, int32_t(p.options.hidden)}, {1, 1, 1}), MlxDtype::Float32);
    mlx_sys::eval({&row});
    return std::vector<float>(row.data_f32().begin(), row.data_f32().end());
  };
  EXPECT_NE(first_row(a), first_row(b));
  // Being different is not enough to be right, so the first position is also compared with the
  // reference encoder.
  const std::vector<std::vector<double>> ra = tools::reference_encoder_hidden(p.encoder, a);
  EXPECT_LT(relative_error(as_doubles(first_row(a)), ra.front()), kEmbedTolerance);
}

// The Nemotron embedding encoder ("nemotron_embed"): a dense decoder's layers with every
// position attending to every position of its own sequence, mean-pooled whatever is asked. The
// packs are generated llama3 decoders loaded under that family.
class EmbedBidirectionalDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::TestPackOptions o;
    o.bits = 16;
    packs_.push_back(forward::testing::load_pack("nemotron_embed bf16", o));
    o.bits = 4;
    packs_.push_back(forward::testing::load_pack("nemotron_embed q4", o));
    // The family name changes after loading, so the weights stay those of the decoder while the
    // traits taken from the configuration select bidirectional attention and mean pooling.
    for (auto& p : packs_) {
      // A null pack is skipped here and reported by the tests, which assert each pointer.
      if (p) p->config.model_family = "nemotron_embed";
    }
  }
  static void TearDownTestSuite() { packs_.clear(); }

  static std::vector<std::unique_ptr<LoadedPack>> packs_;
};
std::vector<std::unique_ptr<LoadedPack>> EmbedBidirectionalDecoderTest::packs_;

std::vector<double> ref_matvec(const tools::RefMatrix& m, const std::vector<double>& x) {
  // A plain row-by-column product: x must hold at least m.cols values, and the result has m.rows.
  std::vector<double> y(m.rows, 0.0);
  for (size_t r = 0; r < m.rows; ++r) {
    for (size_t c = 0; c < m.cols; ++c) y[r] += m.row(r)[c] * x[c];
  }
  return y;
}

// The mean of the final-normalised rows of `tokens` through the pack's layers without a causal
// mask (grouped-query attention, rotate-half rotation at positions 0.., SwiGLU feed-forward), in
// double precision; unit length when `normalize`.
std::vector<double> bidirectional_mean_embedding(const tools::ReferenceWeights& w, std::span<const uint32_t> tokens,
                                                 bool normalize) {
  // group is the number of query heads that share one key/value head. The head count must be a
  // multiple of kv_heads for the mapping further down to hold.
  const size_t n = tokens.size(), hd = w.head_dim, group = w.heads / w.kv_heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  std::vector<std::vector<double>> x(n);
  for (size_t t = 0; t < n; ++t) x[t].assign(w.embed.row(tokens[t]), w.embed.row(tokens[t]) + w.hidden);
  for (const tools::RefLayer& layer : w.layers) {
    // Queries, keys and values of all positions are computed before any x is updated. The loop
    // after this one changes x in place, and a position must attend to its neighbours as they were
    // on entry to the layer.
    std::vector<std::vector<double>> q(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      const std::vector<double> h = tools::reference_rms_norm(x[t], layer.attn_norm, w.rms_norm_eps);
      q[t] = ref_matvec(layer.q, h);
      k[t] = ref_matvec(layer.k, h);
      v[t] = ref_matvec(layer.v, h);
      // Rotation works on each head's own slice of hd values, with the token index as position.
      // Queries and keys need the same positions, so that their dot product depends on the
      // distance between tokens.
      for (size_t i = 0; i < w.heads; ++i) tools::reference_rope({q[t].data() + i * hd, hd}, t, w.rope_theta);
      for (size_t i = 0; i < w.kv_heads; ++i) tools::reference_rope({k[t].data() + i * hd, hd}, t, w.rope_theta);
    }
    for (size_t t = 0; t < n; ++t) {
      std::vector<double> attended(w.heads * hd, 0.0);
      for (size_t head = 0; head < w.heads; ++head) {
        // With 8 heads and 2 key/value heads, group is 4, so heads 0 to 3 read key/value head 0
        // and heads 4 to 7 read head 1.
        const size_t kv = head / group;
        std::vector<double> p(n);
        double top = -std::numeric_limits<double>::infinity(), total = 0;
        // s runs over all n positions, not up to t. That is the whole difference from a causal
        // decoder.
        for (size_t s = 0; s < n; ++s) {
          double dot = 0;
          for (size_t d = 0; d < hd; ++d) dot += q[t][head * hd + d] * k[s][kv * hd + d];
          p[s] = dot * scale;
          top = std::max(top, p[s]);
        }
        // Subtracting the largest score keeps exp from overflowing and cancels in the quotient:
        // scores 1000 and 999 become 1 and about 0.368, giving weights of about 0.731 and 0.269.
        // The loop also replaces each score with its exponential while adding up the total.
        for (double& e : p) total += (e = std::exp(e - top));
        for (size_t s = 0; s < n; ++s) {
          for (size_t d = 0; d < hd; ++d) attended[head * hd + d] += p[s] / total * v[s][kv * hd + d];
        }
      }
      const std::vector<double> o = ref_matvec(layer.o, attended);
      // The attention output has to be added before the feed-forward norm reads x[t], since that
      // norm takes the updated state.
      for (size_t i = 0; i < w.hidden; ++i) x[t][i] += o[i];
      const std::vector<double> f = tools::reference_rms_norm(x[t], layer.ffn_norm, w.rms_norm_eps);
      std::vector<double> gate = ref_matvec(layer.gate, f);
      const std::vector<double> up = ref_matvec(layer.up, f);
      // SwiGLU: z / (1 + exp(-z)) is the SiLU of the gate, multiplied by the parallel up
      // projection. A gate of 0 passes nothing, and a large positive gate passes nearly gate * up.
      for (size_t j = 0; j < gate.size(); ++j) gate[j] = gate[j] / (1.0 + std::exp(-gate[j])) * up[j];
      const std::vector<double> down = ref_matvec(layer.down, gate);
      for (size_t i = 0; i < w.hidden; ++i) x[t][i] += down[i];
    }
  }
  std::vector<double> out(w.hidden, 0.0);
  for (const auto& row : x) {
    // Each row is normalised before it enters the average. Averaging first and normalising
    // afterwards would give another vector.
    const std::vector<double> normed = tools::reference_rms_norm(row, w.final_norm, w.rms_norm_eps);
    for (size_t i = 0; i < w.hidden; ++i) out[i] += normed[i] / static_cast<double>(n);
  }
  // The division by the root of the summed squares gives unit length; the sum is complete before
  // any element changes.
  if (normalize) {
    double sum = 0;
    for (double e : out) sum += e * e;
    for (double& e : out) e /= std::sqrt(sum);
  }
  return out;
}

TEST_F(EmbedBidirectionalDecoderTest, SingleSequenceIsTheBidirectionalMeanWhateverThePooling) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    // The reference's plain layers are the pack's: no q/k norms, no embedding norm.
    ASSERT_TRUE(p->reference.layers.front().q_norm.empty());
    ASSERT_FALSE(p->reference.embedding_norm);
    for (size_t len : {1, 9, 40}) {
      const std::vector<uint32_t> tokens = prompt_ids(len, static_cast<uint32_t>(len) + 5);
      for (bool normalize : {false, true}) {
        const std::vector<double> ref = bidirectional_mean_embedding(p->reference, tokens, normalize);
        // A single token can attend only to itself, so the causal and bidirectional results
        // coincide and there is no gap to demand.
        if (len > 1) {
          // A causal forward would be far off: the reference tells the two apart.
          const std::vector<double> causal =
              tools::reference_embedding(p->reference, tokens, tools::RefPooling::Mean, normalize);
          // The gap must exceed 4 x 0.05 = 0.2. A causal result could then not pass the 0.05 check
          // below by being merely close.
          ASSERT_GT(relative_error(causal, ref), 4 * kEmbedTolerance) << p->name << " len " << len;
        }
        auto mean = embed(p->config, *p->weights, tokens, core::EmbeddingPooling::Mean, normalize);
        ASSERT_TRUE(mean.ok()) << mean.error();
        ASSERT_EQ(mean->size(), p->options.hidden);
        EXPECT_LT(relative_error(as_doubles(*mean), ref), kEmbedTolerance)
            << p->name << " len " << len << " normalize " << normalize;
        for (core::EmbeddingPooling pool : {core::EmbeddingPooling::Last, core::EmbeddingPooling::Cls}) {
          // Equality is exact because the requested pooling is overridden before the forward,
          // which leaves the same computation for all three requests.
          EXPECT_EQ(embed(p->config, *p->weights, tokens, pool, normalize).value(), *mean)
              << p->name << " len " << len << " pooling " << int(pool);
        }
      }
    }
  }
}

TEST_F(EmbedBidirectionalDecoderTest, BatchRowsSeeOnlyTheirOwnTokens) {
  // Several length groups, rows of different lengths inside a group (padded keys masked).
  const size_t lengths[] = {5, 64, 7, 6, 33, 1, 40};
  for (const char* split : {"1", "0"}) {
    ScopedSwitch env("ZO_EMBED_LENGTH_SPLIT", split);
    for (const auto& p : packs_) {
      ASSERT_TRUE(p) << "pack failed to load";
      TokenRows seqs;
      for (size_t i = 0; i < std::size(lengths); ++i) {
        seqs.push_back(prompt_ids(lengths[i], static_cast<uint32_t>(50 + i)));
      }
      // Either request must give the same averaged rows, so both are held to one reference.
      for (core::EmbeddingPooling pool : {core::EmbeddingPooling::Last, core::EmbeddingPooling::Mean}) {
        auto batch = embed_batch_flat(p->config, *p->weights, seqs, pool, true);
        ASSERT_TRUE(batch.ok()) << batch.error();
        ASSERT_EQ(batch->rows, seqs.size());
        ASSERT_EQ(batch->dim, p->options.hidden);
        for (size_t i = 0; i < seqs.size(); ++i) {
          const std::vector<float> row = batch->row(i);
          // The reference sees the row's own tokens only. With the split off, the row of 1 token
          // is padded along with the one of 64, so a leak from masked keys would show most clearly
          // there.
          EXPECT_LT(relative_error(as_doubles(row), bidirectional_mean_embedding(p->reference, seqs[i], true)),
                    kEmbedTolerance)
              << p->name << " split " << split << " row " << i;
          auto alone = embed_batch_flat(p->config, *p->weights, TokenRows{seqs[i]}, core::EmbeddingPooling::Mean, true);
          ASSERT_TRUE(alone.ok());
          // As for the causal packs, bits must match unless the int8 path can apply to the large
          // batch and not to the short sequence.
          if (p->options.bits == 16 || int8_prefill_off()) {
            EXPECT_EQ(alone->data, row) << p->name << " split " << split << " row " << i;
          } else {
            EXPECT_LT(relative_error(as_doubles(alone->data), as_doubles(row)), kBatchTolerance)
                << p->name << " split " << split << " row " << i;
          }
        }
      }
    }
  }
}

// Generation families embed through the dense path, the Gemma backbones among them; layers the
// dense path cannot run (linear and latent attention) keep a refusal.
TEST(EmbedGenerationModelTest, DensePathServesGemmaBackbonesAndRefusesOtherAttention) {
  // One family per case. A non-empty refusal is the exact text expected from
  // embedding_graph_refusal, and such a case stops before any forward.
  struct Case {
    const char* name;
    tools::TestPackFamily family;
    const char* refusal;  // empty: embeds
    std::uint32_t kv_shared_layers = 0;
  };
  const Case cases[] = {
      {"gemma4", tools::TestPackFamily::Gemma4, ""},
      {"gemma4_kv_shared", tools::TestPackFamily::Gemma4, "embedding with KV-shared layers is not supported yet", 1},
      {"qwen3", tools::TestPackFamily::Qwen3, ""},
      {"qwen3_5", tools::TestPackFamily::Qwen35, "embedding with linear-attention layers is not supported yet"},
      {"glm4_moe_lite", tools::TestPackFamily::Glm4MoeLite,
       "embedding with latent-attention layers is not supported yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::TestPackOptions o;
    o.family = c.family;
    // The case with a shared layer gets three layers, the others two.
    o.layers = c.kv_shared_layers > 0 ? 3 : 2;
    o.kv_shared_layers = c.kv_shared_layers;
    if (c.family == tools::TestPackFamily::Glm4MoeLite) o.experts = 4;  // two router groups
    // Declared inside the loop, so each case writes its pack into a directory of its own.
    forward::testing::ForwardTempDir dir;
    ModelConfig config;
    std::shared_ptr<const ModelWeights> weights;
    ASSERT_TRUE(forward::testing::write_and_load_engine_pack(dir.path(), c.name, o, config, weights));
    const std::optional<std::string> refusal = embedding_graph_refusal(config, *weights);
    // A refused model must not go on to embed: a forward failure is fatal rather than a returned
    // error, so the refusal is the only thing checked.
    if (*c.refusal != '\0') {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
      continue;
    }
    EXPECT_EQ(refusal, std::nullopt);
    const std::vector<uint32_t> tokens = prompt_ids(9, 5);
    auto alone = embed(config, *weights, tokens, core::EmbeddingPooling::Mean, true);
    ASSERT_TRUE(alone.ok()) << alone.error();
    ASSERT_EQ(alone->size(), config.hidden_size);
    // A NaN or infinity is caught here by name, before the norm and the comparison use the values.
    for (float x : *alone) ASSERT_TRUE(std::isfinite(x));
    EXPECT_NEAR(l2(*alone), 1.0, 1e-5);
    // The rows have 9 and 4 tokens. The first repeats the sequence embedded alone above, so the
    // batch can be checked without a reference model.
    auto batch = embed_batch_flat(config, *weights, {tokens, prompt_ids(4, 2)}, core::EmbeddingPooling::Mean, true);
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ(batch->rows, 2u);
    // Rows come back in input order, so the first dim values belong to the 9-token sequence.
    const std::vector<float> first(batch->data.begin(), batch->data.begin() + static_cast<std::ptrdiff_t>(batch->dim));
    EXPECT_LT(relative_error(as_doubles(first), as_doubles(*alone)), kBatchTolerance);
  }
}

// A Gemma 4 layer that carries both a packed query/key/value weight and the separate ones
// projects a single text of 127 to 511 rows through the separate weights, and other lengths
// through the packed one. The packed weight here holds values and keys in swapped places, so
// the route taken shows in the embedding.
TEST(EmbedGenerationModelTest, Gemma4TextsOfMidLengthProjectThroughTheSeparateWeights) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  o.layers = 2;
  forward::testing::ForwardTempDir dir;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> loaded;
  ASSERT_TRUE(forward::testing::write_and_load_engine_pack(dir.path(), "gemma4", o, config, loaded));
  ASSERT_EQ(config.model_family, "gemma4");
  // The loaded weights are const and serve as the baseline, so the packed projection goes into a
  // copy and the original keeps only the separate ones.
  auto swapped = std::make_shared<ModelWeights>(*loaded);
  for (LayerWeights& l : swapped->layers) {
    ASSERT_TRUE(l.q_proj && l.k_proj && l.v_proj);
    // Joins one optional field of the three projections along the rows, in the same query, value,
    // key order as the packed weight, so that scales and biases stay aligned with their rows. A
    // field missing from the query projection stays missing.
    auto rows = [&](auto field) -> std::optional<MlxArray> {
      const std::optional<MlxArray>& q = (*l.q_proj).*field;
      const std::optional<MlxArray>& k = (*l.k_proj).*field;
      const std::optional<MlxArray>& v = (*l.v_proj).*field;
      if (!q) return std::nullopt;
      return ops::concatenate({&*q, &*v, &*k}, 0);
    };
    // Starting from a copy of the query projection carries over its remaining settings; the arrays
    // are then replaced one by one.
    QuantizedWeight packed = *l.q_proj;
    // Values come second and keys third, the reverse of the usual order. A forward that splits
    // this weight therefore uses keys as values and values as keys, which changes the result.
    packed.weight = ops::concatenate({&l.q_proj->weight, &l.v_proj->weight, &l.k_proj->weight}, 0);
    packed.scales = rows(&QuantizedWeight::scales);
    packed.biases = rows(&QuantizedWeight::biases);
    // These two were copied from the query projection and cover its rows alone, so they cannot
    // stay with a weight of three times the rows.
    packed.bias = std::nullopt;
    packed.weight_t = std::nullopt;
    l.qkv_proj = std::move(packed);
  }
  struct Case {
    std::size_t rows;
    bool separate;  // the packed weight's presence changes nothing
  };
  // The cases stand on both sides of each limit: 126 and 512 take the packed weight, while 127 and
  // 511 are the first and last lengths that take the separate ones.
  const Case cases[] = {{126, false}, {127, true}, {300, true}, {511, true}, {512, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::vector<uint32_t> tokens = prompt_ids(c.rows, 7);
    MlxArray plain = ops::astype(forward_for_embedding(config, *loaded, tokens, false, 0), MlxDtype::Float32);
    MlxArray with_packed = ops::astype(forward_for_embedding(config, *swapped, tokens, false, 0), MlxDtype::Float32);
    mlx_sys::eval({&plain, &with_packed});
    const std::span<const float> pa = plain.data_f32(), pb = with_packed.data_f32();
    const std::vector<float> a(pa.begin(), pa.end()), b(pb.begin(), pb.end());
    ASSERT_EQ(a.size(), b.size());
    if (c.separate) {
      // Equal bits show that the packed weight was not read at all; had it been, the swapped parts
      // would have changed the vector.
      EXPECT_EQ(a, b);
    } else {
      // A lower bound: outside the range the swapped weight must visibly distort the result, which
      // also proves that the swap can be detected.
      EXPECT_GT(relative_error(as_doubles(b), as_doubles(a)), 0.05);
    }
  }
}

TEST(EmbedFlatTest, NormalisationOnHostAndDevice) {
  // Three rows of two: {3, 4} has norm 5, {0, 0} checks the division by zero, and {1, 1} has norm
  // sqrt(2), so each value becomes about 0.7071.
  const std::vector<float> values{3, 4, 0, 0, 1, 1};
  const mlx_sys::MlxArray a = ops::reshape(mlx_sys::MlxArray::from_f32_slice(values), {3, 2});
  auto [raw, cols] = post_pool_to_flat(a, false);
  EXPECT_EQ(cols, 2u);
  EXPECT_EQ(raw, values);
  auto [host, cols2] = post_pool_to_flat(a, true);
  EXPECT_EQ(cols2, 2u);
  EXPECT_NEAR(host[0], 0.6f, 1e-6);
  EXPECT_NEAR(host[1], 0.8f, 1e-6);
  EXPECT_EQ(host[2], 0.0f);  // an all-zero row stays zero
  EXPECT_EQ(host[3], 0.0f);
  EXPECT_NEAR(host[4], 1 / std::sqrt(2.0f), 1e-6);
  // The blanks and the capital letter check that the value is trimmed and that letter case is
  // ignored. The switch is read on each call, so no cell needs a reset.
  base::ScopedEnvOverride gpu("ZO_EMBED_GPU_NORMALIZE", " On ");
  auto [dev, cols3] = post_pool_to_flat(a, true);
  // The host multiplies by a reciprocal while the device divides, so the last bits may differ and
  // a small tolerance is allowed.
  for (size_t i = 0; i < host.size(); ++i) EXPECT_NEAR(dev[i], host[i], 1e-6) << i;
}

TEST(EmbedBatchingTest, BucketListsFromTheEnvironment) {
  const std::vector<uint64_t> builtin(default_embed_length_buckets().begin(), default_embed_length_buckets().end());
  EXPECT_EQ(builtin.size(), 20u);
  struct Case {
    std::optional<std::string_view> value;
    std::vector<uint64_t> want;
  };
  // Lists come back sorted, without duplicates, zeros or entries that are no number: the second
  // case reduces to {32, 64}. A text without any usable number gives no buckets, while default and
  // TRUE select the built-in list. In the last case 18446744073709551616 is 2 to the 64th, one
  // more than uint64_t holds, so it is dropped and only 7 remains.
  const Case cases[] = {
      {std::nullopt, builtin},
      {" 64, +32, abc, 0 , 32 ", {32, 64}},
      {"off", {}},
      {"letters", {}},
      {"", {}},
      {"default", builtin},
      {"TRUE", builtin},
      {"-5, +, -, 7,18446744073709551616", {7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_embed_length_buckets(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(EmbedBatchingTest, PaddedLengthSkipsWastefulBuckets) {
  const auto b = default_embed_length_buckets();
  struct Case {
    uint64_t longest, want;
  };
  // The answer is either a bucket or the length itself. 49, 50 and 120 are raised to 64, 64 and
  // 128, while 100 and 9000 stay as they are. Even length 0 gives the smallest bucket, 8.
  const Case cases[] = {{100, 100}, {120, 128}, {9000, 9000}, {8, 8}, {1, 8}, {0, 8}, {50, 64}, {49, 64}};
  for (const Case& c : cases) EXPECT_EQ(embed_padded_length(c.longest, b), c.want) << c.longest;
  // Without buckets there is nothing to round up to, so the length is returned unchanged.
  EXPECT_EQ(embed_padded_length(50, {}), 50u);
}

TEST(EmbedBatchingTest, AffinityGroups) {
  using Groups = std::vector<std::vector<size_t>>;
  struct Case {
    std::vector<uint64_t> lengths;
    Groups want;
  };
  // Groups hold input indexes, not lengths: in the first case 10, 14 and 15 sit at 0, 2 and 3, and
  // 40 and 60 at 1 and 4. 40 goes with 60 but not with 61. The gap alone does not decide, since 0
  // and 32 share a group while 8 and 40 do not.
  const Case cases[] = {
      {{10, 40, 14, 15, 60}, {{0, 2, 3}, {1, 4}}},
      {{0, 33}, {{0}, {1}}},
      {{0, 32}, {{0, 1}}},
      {{10, 12, 50}, {{0, 1}, {2}}},
      {{40, 59}, {{0, 1}}},
      {{40, 61}, {{0}, {1}}},
      {{100, 140}, {{0}, {1}}},
      {{8, 40}, {{0}, {1}}},
      {{5, 5, 5}, {{0, 1, 2}}},
      {{7}, {{0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(embed_length_affinity_groups(c.lengths), c.want);
}

TEST(EmbedBatchingTest, LengthSplitSwitch) {
  // The split is on by default; this holds only when the surrounding environment leaves the
  // variable unset.
  EXPECT_TRUE(embed_length_split_enabled());
  {
    ScopedSwitch off("ZO_EMBED_LENGTH_SPLIT", "0");
    EXPECT_FALSE(embed_length_split_enabled());
  }
  ScopedSwitch on("ZO_EMBED_LENGTH_SPLIT", " yes ");
  EXPECT_TRUE(embed_length_split_enabled());
}

// Both switches keep their first reading for the process: a later value is not seen.
TEST(EmbedBatchingTest, SwitchesAreReadOnce) {
  const std::vector<uint64_t> builtin(default_embed_length_buckets().begin(), default_embed_length_buckets().end());
  struct Case {
    std::optional<std::string> first, later;
    std::vector<uint64_t> buckets;
    bool split;
  };
  const Case cases[] = {
      {"off", "64", {}, false},
      {"16, 8", "off", {8, 16}, false},
      {std::nullopt, "32", builtin, true},
  };
  for (const Case& c : cases) {
    // Both overrides are in place and the cells cleared before the first read, so the first values
    // are the ones that get cached.
    ScopedSwitch buckets("ZO_EMBED_MAX_LEN_BUCKETS", c.first);
    // An empty optional removes the variable, which leaves the default of on; 0 turns the split
    // off.
    ScopedSwitch split("ZO_EMBED_LENGTH_SPLIT", c.split ? std::optional<std::string>() : "0");
    // These reads fill the cells. They have to come before the later overrides, or the later
    // values would become the first reading.
    EXPECT_EQ(embed_length_bucket(), c.buckets);
    EXPECT_EQ(embed_length_split_enabled(), c.split);
    // A plain override changes the environment without clearing the cells, unlike ScopedSwitch, so
    // the checks below can tell a cached value from a fresh one.
    base::ScopedEnvOverride later_buckets("ZO_EMBED_MAX_LEN_BUCKETS", c.later);
    base::ScopedEnvOverride later_split("ZO_EMBED_LENGTH_SPLIT", c.split ? "0" : "1");
    EXPECT_EQ(embed_length_bucket(), c.buckets);
    EXPECT_EQ(embed_length_split_enabled(), c.split);
  }
}

TEST(EmbedMaskTest, PaddingMaskHidesKeysBeyondEachRow) {
  for (MlxDtype t : {MlxDtype::Bfloat16, MlxDtype::Float16, MlxDtype::Float32}) {
    // The second row has 2 real tokens out of 4, so its keys 2 and 3 must be hidden from all
    // queries, padded ones included.
    mlx_sys::MlxArray m = build_bidirectional_padding_mask(2, 4, {4, 2}, t);
    EXPECT_EQ(m.dtype(), t);
    // Batch, one axis of size 1 that broadcasts over the attention heads, queries, keys.
    EXPECT_EQ(m.shape(), (std::vector<int32_t>{2, 1, 4, 4}));
    mlx_sys::MlxArray f = ops::astype(m, MlxDtype::Float32);
    mlx_sys::eval({&f});
    const auto v = f.data_f32();
    for (int r = 0; r < 2; ++r) {
      const int len = r == 0 ? 4 : 2;
      for (int q = 0; q < 4; ++q) {
        for (int k = 0; k < 4; ++k) {
          // The axis of size 1 adds nothing to the offset: row 1, query 2, key 3 is (1 * 4 + 2) *
          // 4 + 3 = 27.
          const float x = v[(r * 4 + q) * 4 + k];
          if (k < len) {
            EXPECT_EQ(x, 0.0f);
          } else {
            // The mask is added to the attention scores: 0 leaves a score alone, and minus
            // infinity makes its softmax weight exactly 0.
            EXPECT_TRUE(std::isinf(x) && x < 0);
          }
        }
      }
    }
    // A repeated key is answered from the per-thread cache.
    mlx_sys::MlxArray again = build_bidirectional_padding_mask(2, 4, {4, 2}, t);
    // Equal identity means the same array was handed out again, not another one with equal
    // contents.
    EXPECT_EQ(again.identity(), m.identity());
  }
}

TEST(EmbedMaskTest, RowLongerThanThePaddedLengthIsABoundsError) {
  // The second length, 5, does not fit into 4 padded positions. Refusing it keeps the mask from
  // being written outside its row.
  EXPECT_THROW(build_bidirectional_padding_mask(2, 4, {4, 5}, MlxDtype::Float32), std::out_of_range);
}

TEST(EmbedMaskTest, Float16ResidualIsClippedOthersAreNot) {
  // 60000 + 10000 is 70000, beyond the largest finite float16 value of 65504. Each operand fits by
  // itself, so only the sum needs clipping; the third pair, 1 + 2, checks that ordinary sums are
  // left alone.
  const std::vector<float> a{60000.0f, -60000.0f, 1.0f}, b{10000.0f, -10000.0f, 2.0f};
  auto run = [&](MlxDtype t) {
    mlx_sys::MlxArray x = ops::astype(mlx_sys::MlxArray::from_f32_slice(a), t);
    mlx_sys::MlxArray y = ops::astype(mlx_sys::MlxArray::from_f32_slice(b), t);
    mlx_sys::MlxArray s = ops::astype(gemma3_clip_residual(x, y), MlxDtype::Float32);
    mlx_sys::eval({&s});
    return std::vector<float>(s.data_f32().begin(), s.data_f32().end());
  };
  EXPECT_EQ(run(MlxDtype::Float16), (std::vector<float>{65504.0f, -65504.0f, 3.0f}));
  const std::vector<float> f32 = run(MlxDtype::Float32);
  // Float32 represents the sum exactly, so no clipping may happen there.
  EXPECT_EQ(f32[0], 70000.0f);
}

// --- Compiled-closure caches ---

using core::EmbeddingPooling;
using mlx_sys::MlxClosure;

// Entry counts of the closure caches, compared as a whole: a closure that lands in the wrong cache
// fails the test as surely as a missing one. The brace lists below follow this field order.
struct Sizes {
  size_t single, batch, mean_pool, gemma;
  bool operator==(const Sizes&) const = default;
};
Sizes sizes_of(EmbedClosureCaches& c) { return {c.single.size(), c.batch.size(), c.mean_pool.size(), c.gemma.size()}; }
std::ostream& operator<<(std::ostream& os, const Sizes& s) {
  return os << "{single " << s.single << ", batch " << s.batch << ", mean " << s.mean_pool << ", gemma " << s.gemma
            << "}";
}

// A pack with the runner's shared handles and a fresh set of caches.
struct Model {
  std::unique_ptr<LoadedPack> pack;
  std::shared_ptr<const ModelConfig> config;
  std::shared_ptr<const ModelWeights> weights;
  std::unique_ptr<EmbedClosureCaches> caches = std::make_unique<EmbedClosureCaches>();
  // The result holds a plain pointer to the caches, so it has to be built after caches is replaced
  // and must not be used once the set is gone.
  EmbedModel compiled() const { return {config, weights, caches.get()}; }
};

// A dense bfloat16 [rows, cols] projection of small random values.
QuantizedWeight random_projection(int32_t rows, int32_t cols, uint32_t seed) {
  // The fixed seed gives the same projection on every run.
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> v(static_cast<size_t>(rows) * cols);
  for (float& x : v) x = dist(rng);
  QuantizedWeight w;
  w.weight = ops::astype(ops::reshape(mlx_sys::MlxArray::from_f32_slice(v), {rows, cols}), MlxDtype::Bfloat16);
  // Evaluated now, so that the weight is finished data and not a pending graph by the time
  // closures capture it.
  mlx_sys::eval({&w.weight});
  return w;
}

// `dense`: the sentence projections embedding_dense_0 [2H, H] and embedding_dense_1 [H, 2H].
Model load(const std::string& name, tools::TestPackFamily family, const char* rename = nullptr, bool dense = false) {
  tools::TestPackOptions o;
  o.family = family;
  o.bits = 16;
  o.layers = 2;
  Model m;
  m.pack = forward::testing::load_pack(name, o);
  // Returns without a configuration or weights; SetUp then reports the null pack.
  if (!m.pack) return m;
  // The rename has to precede the copy into m.config on the next line, or the two configurations
  // would name different families.
  if (rename) m.pack->config.model_family = rename;
  m.config = std::make_shared<const ModelConfig>(m.pack->config);
  if (dense) {
    // The loaded weights are const, so the projections go into a copy. It also replaces the pack's
    // own weights, so a plain call through the pack and a compiled one through the model project
    // alike.
    auto w = std::make_shared<ModelWeights>(*m.pack->weights);
    const auto h = static_cast<int32_t>(o.hidden);
    // The first matrix widens H to 2H and the second brings it back, so the output keeps the
    // hidden size and the size checks hold with projections too.
    w->embedding_dense_0 = random_projection(2 * h, h, 1);
    w->embedding_dense_1 = random_projection(h, 2 * h, 2);
    m.pack->weights = w;
  }
  m.weights = m.pack->weights;
  return m;
}

class EmbedCompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_.push_back(load("qwen3 bf16", tools::TestPackFamily::Qwen3));
    models_.push_back(load("llama3 bf16", tools::TestPackFamily::Llama3));
    models_.push_back(load("nemotron_embed bf16", tools::TestPackFamily::Llama3, "nemotron_embed"));
    models_.push_back(load("embeddinggemma bf16", tools::TestPackFamily::EmbeddingGemma));
    models_.push_back(load("qwen3 bf16 projected", tools::TestPackFamily::Qwen3, nullptr, true));
  }
  static void TearDownTestSuite() { models_.clear(); }
  void SetUp() override {
    for (Model& m : models_) {
      ASSERT_TRUE(m.pack) << "pack failed to load";
      // The models are shared by the suite, so each test begins with empty caches; otherwise the
      // expected counts would depend on which tests ran before.
      m.caches = std::make_unique<EmbedClosureCaches>();
    }
  }
  static Model& model(const std::string& name) {
    for (Model& m : models_) {
      if (m.pack && m.pack->name == name) return m;
    }
    // A function returning a reference cannot use ASSERT, so an unknown name is recorded as a
    // failure and some existing model is returned to let the test finish.
    ADD_FAILURE() << name;
    return models_.front();
  }

  static std::vector<Model> models_;
};
std::vector<Model> EmbedCompileTest::models_;

TEST_F(EmbedCompileTest, CompiledAndPlainGiveTheSameBits) {
  // Every batch path compiles, the mean-pool one included.
  ScopedSwitch threshold("ZO_EMBED_MEAN_COMPILE_THRESHOLD", "0");
  struct Case {
    const char* model;
    EmbeddingPooling pooling;
    Sizes cached;  // after one single call and one batch call
  };
  // The single call adds one closure and the batch call one for each of its two length groups,
  // hence 1 and 2. Targeted poolings fill the batch cache and the mean fills the mean-pool cache.
  const Case cases[] = {
      {"qwen3 bf16", EmbeddingPooling::Last, {1, 2, 0, 0}},
      {"qwen3 bf16", EmbeddingPooling::Cls, {1, 2, 0, 0}},
      {"qwen3 bf16", EmbeddingPooling::Mean, {1, 0, 2, 0}},
      {"llama3 bf16", EmbeddingPooling::Last, {1, 2, 0, 0}},
      {"llama3 bf16", EmbeddingPooling::Mean, {1, 0, 2, 0}},
      // The sentence projections inside the targeted closures, after the pooling otherwise.
      {"qwen3 bf16 projected", EmbeddingPooling::Last, {1, 2, 0, 0}},
      {"qwen3 bf16 projected", EmbeddingPooling::Mean, {1, 0, 2, 0}},
      // Always mean-pooled; batches run plain, single sequences compile.
      {"nemotron_embed bf16", EmbeddingPooling::Last, {1, 0, 0, 0}},
      // One Pooled closure per length group; the single sequence runs its Hidden closure.
      {"embeddinggemma bf16", EmbeddingPooling::Mean, {0, 0, 0, 3}},
  };
  // Two length groups ({5, 7, 6} and {33, 40}), rows of different lengths in each.
  const TokenRows seqs = {prompt_ids(5, 1), prompt_ids(33, 2), prompt_ids(7, 3), prompt_ids(6, 4), prompt_ids(40, 5)};
  const std::vector<uint32_t> single = prompt_ids(9, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " pooling " + std::to_string(int(c.pooling)));
    Model& m = model(c.model);
    // Fresh caches for each case, since several cases use the same model. compiled() comes
    // afterwards because it takes the pointer to the new set.
    m.caches = std::make_unique<EmbedClosureCaches>();
    const EmbedModel em = m.compiled();
    std::vector<float> plain_one, compiled_one;
    std::vector<float> plain_batch, compiled_batch;
    {
      // The value 0 turns compilation off here too, as the empty caches checked at the end of this
      // scope show.
      ScopedSwitch off("ZO_EMBED_NO_COMPILE", "0");
      plain_one = embed(em, single, c.pooling, false).value();
      plain_batch = embed_batch_flat(em, seqs, c.pooling, false).value().data;
      EXPECT_EQ(sizes_of(*m.caches), (Sizes{0, 0, 0, 0}));
    }
    for (int round = 0; round < 2; ++round) {  // a miss, then a hit
      // The first round builds the closures. The second must find them, so the counts stay the
      // same, and the vectors must match the plain ones both times.
      compiled_one = embed(em, single, c.pooling, false).value();
      compiled_batch = embed_batch_flat(em, seqs, c.pooling, false).value().data;
      EXPECT_EQ(sizes_of(*m.caches), c.cached) << "round " << round;
      EXPECT_EQ(compiled_batch, plain_batch) << "round " << round;
      if (c.cached.gemma == 0) {
        EXPECT_EQ(compiled_one, plain_one) << "round " << round;
      } else {
        // The Hidden closure hands float32 states to the pooling, the plain encoder bfloat16.
        EXPECT_LT(relative_error(as_doubles(compiled_one), as_doubles(plain_one)), 1e-2);
      }
    }
  }
}

// The EmbeddingGemma closures hold the masks of their rows' lengths, so the lengths are part
// of their key: batches of one padded shape but other row lengths compile closures of their
// own, a batch with the same lengths again is a hit, and every one gives the plain bits.
TEST_F(EmbedCompileTest, EmbeddingGemmaClosuresAreKeyedByRowLengths) {
  Model& m = model("embeddinggemma bf16");
  const EmbedModel em = m.compiled();
  // Three rows padded to 8 positions each time.
  struct Case {
    const char* name;
    TokenRows seqs;
    size_t gemma_after;  // cached EmbeddingGemma closures afterwards
  };
  // All cases pad to the same 3 x 8 shape. The count grows by one for each new list of lengths and
  // stays at 3 for the last case, whose lengths are known but whose tokens are new. Reusing a
  // closure across different lengths would apply the masks of other rows.
  const Case cases[] = {
      {"lengths 5, 6, 7", {prompt_ids(5, 1), prompt_ids(6, 2), prompt_ids(7, 3)}, 1},
      {"lengths 7, 6, 6", {prompt_ids(7, 4), prompt_ids(6, 5), prompt_ids(6, 6)}, 2},
      {"lengths 8, 8, 8", {prompt_ids(8, 7), prompt_ids(8, 8), prompt_ids(8, 9)}, 3},
      {"lengths 5, 6, 7 again, other tokens", {prompt_ids(5, 10), prompt_ids(6, 11), prompt_ids(7, 12)}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> plain;
    {
      ScopedSwitch off("ZO_EMBED_NO_COMPILE", "0");
      plain = embed_batch_flat(em, c.seqs, EmbeddingPooling::Mean, false).value().data;
    }
    // Only this call can add a closure; the plain run just before it goes through the same caches
    // but does not compile.
    EXPECT_EQ(embed_batch_flat(em, c.seqs, EmbeddingPooling::Mean, false).value().data, plain);
    EXPECT_EQ(sizes_of(*m.caches), (Sizes{0, 0, 0, c.gemma_after}));
  }
}

TEST_F(EmbedCompileTest, MeanPoolThresholdDecidesWhichBatchesCompile) {
  ScopedSwitch buckets("ZO_EMBED_MAX_LEN_BUCKETS", "off");  // padded length = longest length
  ScopedSwitch threshold("ZO_EMBED_MEAN_COMPILE_THRESHOLD", "64");
  Model& m = model("qwen3 bf16");
  const EmbedModel em = m.compiled();
  // 1 x 63 = 63 positions, one short of the threshold of 64. With buckets on, the row could be
  // padded to 64 and reach it, so they are switched off above.
  const std::vector<float> below = embed_batch_flat(em, {prompt_ids(63, 1)}, EmbeddingPooling::Mean, true)->data;
  EXPECT_EQ(m.caches->mean_pool.size(), 0u) << "1 x 63 is below the threshold";
  const std::vector<float> at =
      embed_batch_flat(em, {prompt_ids(32, 1), prompt_ids(32, 2)}, EmbeddingPooling::Mean, true)->data;
  EXPECT_EQ(m.caches->mean_pool.size(), 1u) << "2 x 32 is at the threshold";
  EXPECT_EQ(below.size(), m.pack->options.hidden);
  EXPECT_EQ(at.size(), 2 * m.pack->options.hidden);
  // Taken through the overload without caches, so it is a plain result for the compiled one to
  // match.
  const std::vector<float> single_plain =
      embed(m.pack->config, *m.pack->weights, prompt_ids(8, 3), EmbeddingPooling::Last, true).value();
  {
    // Under profiling every batch runs plain, while a single sequence still takes its compiled
    // closure (and gives the plain forward's vector).
    ScopedSwitch profile("ZO_MLX_EMBED_PROFILE", "1");
    // Without profiling, 1 x 64 would reach the threshold and compile, so the unchanged count
    // below is due to the profile switch.
    ASSERT_TRUE(embed_batch_flat(em, {prompt_ids(64, 3)}, EmbeddingPooling::Mean, true).ok());
    ASSERT_TRUE(embed_batch_flat(em, {prompt_ids(8, 3), prompt_ids(8, 4)}, EmbeddingPooling::Last, true).ok());
    EXPECT_EQ(sizes_of(*m.caches), (Sizes{0, 0, 1, 0})) << "profiled batches compile nothing";
    EXPECT_EQ(embed(em, prompt_ids(8, 3), EmbeddingPooling::Last, true).value(), single_plain);
    EXPECT_EQ(sizes_of(*m.caches), (Sizes{1, 0, 1, 0})) << "a profiled single sequence compiles";
  }
  ASSERT_TRUE(embed(em, prompt_ids(8, 3), EmbeddingPooling::Last, true).ok());
  EXPECT_EQ(sizes_of(*m.caches), (Sizes{1, 0, 1, 0})) << "the same sequence later is a cache hit";
  // Without caches (a caller's own configuration and weights) nothing compiles.
  ASSERT_TRUE(embed(m.pack->config, *m.pack->weights, prompt_ids(8, 3), EmbeddingPooling::Cls, true).ok());
  EXPECT_EQ(sizes_of(*m.caches), (Sizes{1, 0, 1, 0}));
}

TEST_F(EmbedCompileTest, EveryThreadCompilesItsOwnClosures) {
  Model& m = model("llama3 bf16");
  const EmbedModel em = m.compiled();
  const std::vector<uint32_t> tokens = prompt_ids(12, 9);
  const std::vector<float> here = embed(em, tokens, EmbeddingPooling::Last, true).value();
  std::vector<float> there;
  // Joined at once, so there is fully written before it is read and the two threads do not use the
  // caches at the same time.
  std::thread([&] { there = embed(em, tokens, EmbeddingPooling::Last, true).value(); }).join();
  EXPECT_EQ(here, there);
  // The same tokens and pooling give two entries because the thread number is part of the key. A
  // compiled closure belongs to the thread that compiled it.
  EXPECT_EQ(m.caches->single.size(), 2u);
}

TEST(EmbedCompileEvictionTest, AFullMapLosesItsFirstQuarter) {
  std::map<int, int> entries;
  // 255 entries are one short of full, so the first call removes nothing. The 256th triggers the
  // eviction of 256 / 4 = 64 entries, which leaves 192, and key 64 becomes the first.
  for (int i = 0; i < 255; ++i) entries.emplace(i, i);
  embed_compile_cache_evict_if_full(entries);
  EXPECT_EQ(entries.size(), 255u);
  entries.emplace(255, 255);
  embed_compile_cache_evict_if_full(entries);
  ASSERT_EQ(entries.size(), 192u);
  EXPECT_EQ(entries.begin()->first, 64);
}

TEST_F(EmbedCompileTest, AnInsertIntoAFullCacheEvictsFirst) {
  Model& m = model("qwen3 bf16");
  {
    // The entries are touched directly here, so the cache's mutex has to be held.
    std::lock_guard<std::mutex> lock(m.caches->single.mu);
    for (uint64_t i = 0; i < kEmbedCompileCacheCapacity; ++i) {
      m.caches->single.entries.emplace(
          EmbedSingleKey{std::numeric_limits<uint64_t>::max() - i, 1, 0, false},
          MlxClosure::new_dyn([](const mlx_sys::MlxVectorArray&) { return std::vector<mlx_sys::MlxArray>{}; }));
    }
  }
  ASSERT_TRUE(embed(m.compiled(), prompt_ids(4, 1), EmbeddingPooling::Last, true).ok());
  // A full cache of 256 drops 64 and then takes the new closure: 192 + 1 = 193.
  EXPECT_EQ(m.caches->single.size(), 193u);
}

// A closure placed under the key the next call looks up, compiled on this thread.
template <class Key>
void plant(EmbedClosureCache<Key>& cache, const Key& key, MlxClosure::GraphFn body) {
  std::lock_guard<std::mutex> lock(cache.mu);
  // emplace keeps an entry that already exists under the key, so the key must be free beforehand.
  // Compilation happens on the calling thread, which must be the one that makes the embedding
  // call.
  cache.entries.emplace(key, MlxClosure::new_dyn(std::move(body)).compile(false).value());
}

// The runner's warnings written to a temporary file while alive.
class WarningCapture {
 public:
  WarningCapture() {
    // file_ has a default initialiser and is therefore open before this body runs. The filter lets
    // through warnings of the runner's target only.
    base::install_logging(base::LogFilter::parse("zo_mlx::runner=warn").value(),
                          {.stream = file_, .color = base::LogColor::kNever});
  }
  ~WarningCapture() {
    // Logging has to stop before the file is closed, because the logger holds the same stream.
    base::shutdown_logging();
    std::fclose(file_);
  }
  // The events' messages (the text after the target), one per line.
  std::vector<std::string> messages() {
    // Buffered events are flushed before rewinding to read from the start. The position then
    // stands at the end of what was read, so call this once the events of interest have been
    // logged.
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char line[4096];
    while (std::fgets(line, sizeof line, file_)) {
      std::string text(line);
      const size_t at = text.find("zo_mlx::runner: ");
      // The target with its colon and blank is 16 characters long. The count stops at the last
      // character that is not a newline: with the target at 10 and that character at 40, the
      // message starts at 26 and takes 40 - 10 - 15 = 15 characters.
      if (at != std::string::npos) out.push_back(text.substr(at + 16, text.find_last_not_of('\n') - at - 15));
    }
    return out;
  }

 private:
  std::FILE* file_ = std::tmpfile();
};

TEST_F(EmbedCompileTest, FailingClosuresFallBackToThePlainForward) {
  WarningCapture warnings;
  Model& m = model("qwen3 bf16");
  const EmbedModel em = m.compiled();
  const uint64_t thread = base::current_thread_number();
  const std::vector<uint32_t> tokens = prompt_ids(6, 2);
  // The overload without caches gives the plain vector that each fallback below must reproduce.
  const std::vector<float> plain =
      embed(m.pack->config, *m.pack->weights, tokens, EmbeddingPooling::Last, true).value();
  const TokenRows rows = {prompt_ids(32, 1), prompt_ids(32, 2)};
  const std::vector<float> plain_rows =
      embed_batch_flat(m.pack->config, *m.pack->weights, rows, EmbeddingPooling::Mean, true)->data;
  auto empty = [](const mlx_sys::MlxVectorArray&) { return std::vector<mlx_sys::MlxArray>{}; };
  // The reshape asks for 7 x 7 x 7 = 343 elements, which the input does not have, so the callback
  // fails and the failure surfaces when the closure is applied.
  auto broken = [](const mlx_sys::MlxVectorArray& in) {
    return std::vector<mlx_sys::MlxArray>{mlx_sys::ops::reshape(in.get(0), {7, 7, 7})};
  };

  // Single path: a failed or empty application removes the entry and runs plain.
  for (const MlxClosure::GraphFn& body : {MlxClosure::GraphFn(empty), MlxClosure::GraphFn(broken)}) {
    // The key must be the one embed looks up for this call: the current thread, 6 tokens and, for
    // Last, position 5. With another key the planted closure would be passed over and no fallback
    // would run.
    plant(m.caches->single, EmbedSingleKey{thread, 6, 5, false}, body);
    EXPECT_EQ(embed(em, tokens, EmbeddingPooling::Last, true).value(), plain);
    std::lock_guard<std::mutex> lock(m.caches->single.mu);
    // The entry is gone, so a later call does not run into the same failing closure again, and the
    // next body can be planted under the same key.
    EXPECT_EQ(m.caches->single.entries.size(), 0u);
  }
  // Mean-pool path: an empty application keeps its entry, a failed one loses it.
  ScopedSwitch threshold("ZO_EMBED_MEAN_COMPILE_THRESHOLD", "64");
  ScopedSwitch buckets("ZO_EMBED_MAX_LEN_BUCKETS", "off");
  // 2 rows of 32 positions: 64 reaches the threshold set above, and with buckets off the padded
  // length stays 32, as the key says.
  const EmbedMeanPoolKey key{thread, 2, 32};
  plant(m.caches->mean_pool, key, empty);
  EXPECT_EQ(embed_batch_flat(em, rows, EmbeddingPooling::Mean, true)->data, plain_rows);
  EXPECT_EQ(m.caches->mean_pool.size(), 1u);
  // The empty closure is still cached, and planting does not overwrite an existing entry, so it is
  // removed by hand first.
  m.caches->mean_pool.entries.clear();
  plant(m.caches->mean_pool, key, broken);
  EXPECT_EQ(embed_batch_flat(em, rows, EmbeddingPooling::Mean, true)->data, plain_rows);
  EXPECT_EQ(m.caches->mean_pool.size(), 0u);

  // No event for the empty mean-pool application; a failed application names the library's error.
  const std::string failed = "reason=\"mlx_closure_apply failed: closure callback failed\"";
  // The events are in call order: the empty and the broken closure on the single path, then the
  // broken one on the mean-pool path.
  EXPECT_EQ(warnings.messages(),
            (std::vector<std::string>{
                "compiled_closure_apply_failed target=\"vi_vazare_rur\" path=\"embed_single\" reason=\"empty_output\"",
                "compiled_closure_apply_failed target=\"vi_vazare_rur\" path=\"embed_single\" " + failed,
                "compiled_closure_apply_failed target=\"vi_vazare_rur\" path=\"embed_mean_pool\" " + failed}));
}

TEST_F(EmbedCompileTest, TheDenseSingleClosureRefusesTheGemmaEncoder) {
  const Model& m = model("embeddinggemma bf16");
  // Called directly, past the choice of path that embed makes, so the builder's own check is what
  // answers. The refusal comes back as an error result.
  auto built = build_embedding_forward_closure(m.config, m.pack->weights, std::nullopt, false);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "embeddinggemma must use gemma3 bidirectional embed path, not dense embed closure");
}

}  // namespace
}  // namespace zo::model::embedding
