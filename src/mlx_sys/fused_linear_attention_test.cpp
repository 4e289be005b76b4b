/*
 * Checks how the plain and compiled packed-input entries of linear attention split two
 * projections, qkvz and ba, into the outputs qkv, z, a and b. The expected values come from
 * projecting the input with Packed::project and picking columns by the index lists that columns
 * builds, so the layout is worked out separately from the entries. inputs_entry makes the calls
 * and expect_split does the comparison. Other tests cover errors and declines, the routes for long
 * chunks, the keys of the compile cache, the choice of kernel for shared rows, and the C++
 * wrappers.
 */
#include <cstring>
#include <functional>

#include "array/kernels/quantized_int8.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/fused_test_util.h"
#include "mlx_sys/shim_fused_testing.h"

namespace mlx_sys {
namespace {

using namespace fused_test;
using zo_shim::fused_cache_entries;
using zo_shim::FusedCache;

// Each weight row holds one quantization group of 64 or two groups of 32.
constexpr int32_t kLinHidden = 64;

struct Geo {
  int32_t hk, hv, dk, dv;
  // Integer division turns 3 value heads over 2 key heads into 1, and hk must not be zero here.
  // The invalid geometries in the error tests go to the entries as plain fields and never reach
  // this method.
  int32_t nv() const { return hv / hk; }
  // For Geo{2, 4, 2, 3} this is 2 * (2 + 2 * 3) = 16 columns per key head.
  int32_t w() const { return 2 * (dk + nv() * dv); }
};

// Column indices of the packed projections, from the documented layout: per key head h a
// block of W columns holding q (Dk), k (Dk), v of its nv value heads, z of the same heads;
// ba blocks of 2·nv columns holding b of the nv value heads, then a.
struct Columns {
  std::vector<int32_t> qkv, z, a, b;
};
// For Geo{2, 4, 2, 3}, head 0 has q at 0-1, k at 2-3, v at 4-9 and z at 10-15, and head 1 starts
// again at 16. In ba, b is at 0-1 and 4-5, and a at 2-3 and 6-7.
Columns columns(const Geo& g) {
  Columns c;
  std::vector<int32_t> q, k, v;
  for (int32_t h = 0; h < g.hk; ++h) {
    int32_t base = h * g.w();
    for (int32_t i = 0; i < g.dk; ++i) q.push_back(base + i);
    for (int32_t i = 0; i < g.dk; ++i) k.push_back(base + g.dk + i);
    for (int32_t i = 0; i < g.nv() * g.dv; ++i) v.push_back(base + 2 * g.dk + i);
    for (int32_t i = 0; i < g.nv() * g.dv; ++i) c.z.push_back(base + 2 * g.dk + g.nv() * g.dv + i);
    for (int32_t i = 0; i < g.nv(); ++i) c.b.push_back(h * 2 * g.nv() + i);
    for (int32_t i = 0; i < g.nv(); ++i) c.a.push_back(h * 2 * g.nv() + g.nv() + i);
  }
  // The qkv output is grouped by kind, not by head: q of all heads, then k, then v. In the example
  // that is 4 + 4 + 12 = 20 columns.
  c.qkv = q;
  c.qkv.insert(c.qkv.end(), k.begin(), k.end());
  c.qkv.insert(c.qkv.end(), v.begin(), v.end());
  return c;
}

MlxArray index_array(const std::vector<int32_t>& idx) {
  std::vector<uint8_t> bytes(idx.size() * 4);
  std::memcpy(bytes.data(), idx.data(), bytes.size());
  return MlxArray::from_raw_data(bytes, {int32_t(idx.size())}, MlxDtype::Int32);
}
MlxArray take_cols(const MlxArray& a, const std::vector<int32_t>& idx) { return ops::take(a, index_array(idx), -1); }

// A packed projection: dense, affine with biases (64/4) or mxfp4 without (32/4).
enum class Kind { kDense, kAffine, kMxfp4 };
// The accessors return references and pointers into this object, so it has to outlive their use.
// For the dense kind they report no scales and no biases, which is how the entries are told that
// the weight is not quantized.
struct Packed {
  Kind kind;
  MlxArray dense;  // the float weight (dense kind)
  QW q;
  int32_t gs, bits;
  const MlxArray* scales() const { return kind == Kind::kDense ? nullptr : &q.scales; }
  const MlxArray& weight() const { return kind == Kind::kDense ? dense : q.w; }
  const MlxArray* biases() const { return kind == Kind::kDense ? nullptr : q.b(); }
  MlxArray project(const MlxArray& x) const {
    // The weight is stored as [rows, hidden], so it is transposed to map the hidden width of x to
    // the packed columns.
    if (kind == Kind::kDense) return ops::matmul(x, ops::transpose(dense, {1, 0}));
    // The mode follows from the presence of biases together with group size and bits, so affine
    // and mxfp4 weights share this call.
    return ops::quantized_matmul_with_mode(x, q.w, q.scales, q.b(), gs, bits,
                                           ops::quant_mode_index(q.biases.has_value(), gs, bits), ops::QmmRows::kAlone);
  }
};
Packed make_packed(Kind kind, int32_t rows, MlxDtype t, uint32_t seed, int32_t affine_gs = 64) {
  MlxArray w = random_array({rows, kLinHidden}, t, seed, 0.2f);
  // The dense kind fills q only because the member needs a value; weight(), scales() and project()
  // do not read it for this kind.
  if (kind == Kind::kDense) return Packed{kind, w, QW{w, w, std::nullopt}, 0, 0};
  // affine_gs applies to the affine kind alone; mxfp4 keeps groups of 32.
  int32_t gs = kind == Kind::kAffine ? affine_gs : 32;
  return Packed{kind, w, quantize_weight(ops::astype(w, MlxDtype::Float32), gs, 4, kind == Kind::kAffine), gs, 4};
}

Outcome inputs_entry(bool compiled, const MlxArray& x, const Packed& qkvz, const Packed& ba, const Geo& g,
                     int32_t ba_gs = -1, int32_t ba_bits = -1, mlx_stream s = {nullptr}, bool shared_rows = false) {
  auto raw = [](const MlxArray* a) { return a ? a->raw() : mlx_array{nullptr}; };
  // A negative value means the ba projection's own setting. Zero is passed on as it is, so that
  // tests can reach the entries' handling of values below 1.
  int32_t bgs = ba_gs < 0 ? ba.gs : ba_gs, bbits = ba_bits < 0 ? ba.bits : ba_bits;
  return call_entry(4, [&](mlx_array* o) {
    auto entry =
        compiled ? zo_mlx_qwen_linear_attention_inputs_packed_compiled : zo_mlx_qwen_linear_attention_inputs_packed;
    return entry(&o[0], &o[1], &o[2], &o[3], x.raw(), qkvz.weight().raw(), raw(qkvz.scales()), raw(qkvz.biases()),
                 ba.weight().raw(), raw(ba.scales()), raw(ba.biases()), g.hk, g.hv, g.dk, g.dv, qkvz.gs, qkvz.bits, bgs,
                 bbits, shared_rows, s);
  });
}

void expect_split(const Outcome& o, const MlxArray& x, const Packed& qkvz, const Packed& ba, const Geo& g, MlxDtype t,
                  const std::string& what) {
  ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
  std::vector<int32_t> s = x.shape();
  Columns c = columns(g);
  // The expected projections treat rows as kAlone, which matches the default shared_rows = false
  // of inputs_entry.
  MlxArray p = qkvz.project(x), pb = ba.project(x);
  expect_close(o.out[0], take_cols(p, c.qkv), tol_for(t), what + " qkv");
  expect_close(o.out[1], ops::reshape(take_cols(p, c.z), {s[0], s[1], g.hv, g.dv}), tol_for(t), what + " z");
  // The outputs return a before b, although each packed ba block stores b first.
  expect_close(o.out[2], take_cols(pb, c.a), tol_for(t), what + " a");
  expect_close(o.out[3], take_cols(pb, c.b), tol_for(t), what + " b");
}

TEST(FusedLinearAttention, InputsMatchTheDocumentedLayout) {
  QuietCaptureScope quiet;
  const Geo g{2, 4, 2, 3};  // nv 2, W 16: qkvz width 32, ba width 8, qkv width 20
  uint32_t seed = 500;
  for (Kind kind : {Kind::kDense, Kind::kAffine, Kind::kMxfp4}) {
    for (bool compiled : {false, true}) {
      // The compiled entry declines a projection without scales, so the dense kind has only a
      // plain run.
      if (compiled && kind == Kind::kDense) continue;
      for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
        for (std::vector<int32_t> shape :
             {std::vector<int32_t>{1, 3, kLinHidden}, std::vector<int32_t>{2, 2, kLinHidden}}) {
          // Each round uses seeds x, x + 1 and x + 2; the step of 7 keeps the rounds from sharing
          // an array.
          MlxArray x = random_array(shape, t, seed += 7);
          Packed qkvz = make_packed(kind, g.hk * g.w(), t, seed + 1);
          Packed ba = make_packed(kind, 2 * g.hv, t, seed + 2);
          std::string what = std::string(compiled ? "compiled " : "") + debug_name(t) + " kind " +
                             std::to_string(int(kind)) + " B " + std::to_string(shape[0]);
          expect_split(inputs_entry(compiled, x, qkvz, ba, g), x, qkvz, ba, g, t, what);
        }
      }
    }
  }
}

TEST(FusedLinearAttention, InputErrorsAndDeclines) {
  QuietCaptureScope quiet;
  const Geo g{2, 4, 2, 3};
  MlxArray x = random_array({1, 3, kLinHidden}, MlxDtype::Float32, 1);
  MlxArray x1 = random_array({1, 1, kLinHidden}, MlxDtype::Float32, 2);
  Packed qkvz = make_packed(Kind::kAffine, 32, MlxDtype::Float32, 3);
  Packed ba = make_packed(Kind::kAffine, 8, MlxDtype::Float32, 4);
  // The geometry calls for 2 * hv = 8 ba columns, so 6 fails the width check.
  Packed narrow_ba = make_packed(Kind::kAffine, 6, MlxDtype::Float32, 6);
  Packed dense_qkvz = make_packed(Kind::kDense, 32, MlxDtype::Float32, 7);
  // The case using this passes group size 64 and 4 bits for it, the settings of qkvz, so the two
  // projections as described differ only in their biases.
  Packed mx_ba = make_packed(Kind::kMxfp4, 8, MlxDtype::Float32, 8);
  struct Case {
    const char* name;
    std::function<Outcome()> call;
    const char* text;  // null: a decline
  } cases[] = {
      {"3 value heads over 2 key heads",
       [&] {
         return inputs_entry(false, x, qkvz, ba, Geo{2, 3, 2, 3});
       },
       "num_value_heads must be divisible by num_key_heads"},
      {"compiled: 3 value heads over 2",
       [&] {
         // The same geometry is an error in the plain entry but a decline in the compiled one.
         return inputs_entry(true, x, qkvz, ba, Geo{2, 3, 2, 3});
       },
       nullptr},
      {"zero key heads",
       [&] {
         // Zero key heads must be caught as a non-positive dimension, ahead of the divisibility
         // check that would divide by it.
         return inputs_entry(false, x, qkvz, ba, Geo{0, 4, 2, 3});
       },
       "linear attention packed inputs require positive dimensions"},
      {"qkvz width",
       [&] {
         // With dv = 2, W is 2 * (2 + 2 * 2) = 12, so two key heads need 24 columns while the
         // weight gives 32.
         return inputs_entry(false, x, qkvz, ba, Geo{2, 4, 2, 2});
       },
       "packed qkvz width does not match linear attention config"},
      {"ba width", [&] { return inputs_entry(false, x, qkvz, narrow_ba, g); },
       "packed ba width does not match linear attention config"},
      {"compiled: single row", [&] { return inputs_entry(true, x1, qkvz, ba, g); }, nullptr},
      {"compiled: qkvz scales absent", [&] { return inputs_entry(true, x, dense_qkvz, ba, g); }, nullptr},
      {"compiled: only qkvz biases", [&] { return inputs_entry(true, x, qkvz, mx_ba, g, 64, 4); }, nullptr},
      {"compiled: ba group size 0", [&] { return inputs_entry(true, x, qkvz, ba, g, 0, 0); }, nullptr},
  };
  // The lambdas capture the arrays above by reference, so they have to run while those are still
  // in scope.
  for (const Case& c : cases) {
    Outcome o = c.call();
    if (c.text == nullptr) {
      EXPECT_TRUE(declined(o)) << c.name << ": " << o.rc << " " << o.error.value_or("");
    } else {
      EXPECT_EQ(o.rc, 1) << c.name;
      EXPECT_EQ(o.error, std::optional<std::string>(c.text)) << c.name;
    }
  }
  // ba group size and bits below 1 stand for the qkvz ones in the plain entry.
  expect_split(inputs_entry(false, x, qkvz, ba, g, 0, 0), x, qkvz, ba, g, MlxDtype::Float32, "ba defaults");
  // The compiled entry never reads its stream argument.
  mlx_device dev = mlx_device_new_type(1, 0);
  // A device handle stands in the stream's place, and the outputs must still match in full.
  expect_split(inputs_entry(true, x, qkvz, ba, g, -1, -1, mlx_stream{dev.ctx}), x, qkvz, ba, g, MlxDtype::Float32,
               "compiled with a wrong-kind stream");
  mlx_device_free(dev);
}

// Long chunks may take the stream-pair and flat routes; the results are identical.
TEST(FusedLinearAttention, LongChunkRoutesGiveIdenticalResults) {
  QuietCaptureScope quiet;
  const Geo g{2, 4, 2, 3};
  Packed qkvz = make_packed(Kind::kAffine, 32, MlxDtype::Bfloat16, 9);
  Packed ba = make_packed(Kind::kAffine, 8, MlxDtype::Bfloat16, 10);
  // The two lengths sit on either side of the switch: 1023 rows stay on the caller's stream even
  // with both variables set, and 1024 take the other routes.
  for (int32_t rows : {1023, 1024}) {
    MlxArray x = random_array({1, rows, kLinHidden}, MlxDtype::Bfloat16, 11);
    Outcome plain = inputs_entry(false, x, qkvz, ba, g);
    ASSERT_EQ(plain.rc, 0);
    // The variables are set only after the plain run and last until the end of this pass, so the
    // next length starts again with a run under the earlier environment.
    EnvScope a("ZO_MLX_QWEN_LA_DUAL_STREAM_QKVZ_BA", "1");
    EnvScope b("ZO_MLX_QWEN_LA_FLAT_INPUTS", "1");
    Outcome routed = inputs_entry(false, x, qkvz, ba, g);
    ASSERT_EQ(routed.rc, 0);
    // The route record describes the latest call on this thread, so it is read before another
    // entry call.
    EXPECT_EQ(zo_shim::fused_thread_stats().last_route, rows == 1024 ? "dual_stream+flat" : "caller_stream") << rows;
    // The comparison is exact, with no tolerance, because a route may change how the work is
    // scheduled but not a single value.
    for (size_t i = 0; i < 4; ++i) expect_equal_values(routed.out[i], plain.out[i], "output " + std::to_string(i));
  }
  MlxArray x = random_array({1, 1024, kLinHidden}, MlxDtype::Bfloat16, 12);
  // The value "True" does not turn the routes on, unlike "1", even at 1024 rows.
  EnvScope a("ZO_MLX_QWEN_LA_DUAL_STREAM_QKVZ_BA", "True");
  EnvScope b("ZO_MLX_QWEN_LA_FLAT_INPUTS", "True");
  ASSERT_EQ(inputs_entry(false, x, qkvz, ba, g).rc, 0);
  EXPECT_EQ(zo_shim::fused_thread_stats().last_route, "caller_stream");
}

TEST(FusedLinearAttention, InputsCompileCacheKeys) {
  QuietCaptureScope quiet;
  const Geo g{2, 4, 2, 3};
  // Groups of 32 replace the default 64 so that the affine pair has the same group size and bits
  // as the mxfp4 pair. The "no biases" step then shows that the key also tells the two kinds
  // apart. It also keeps the first key distinct from the affine graphs of the tests above.
  Packed qkvz = make_packed(Kind::kAffine, 32, MlxDtype::Float32, 13, 32);
  Packed ba = make_packed(Kind::kAffine, 8, MlxDtype::Float32, 14, 32);
  Packed mx_qkvz = make_packed(Kind::kMxfp4, 32, MlxDtype::Float32, 15);
  Packed mx_ba = make_packed(Kind::kMxfp4, 8, MlxDtype::Float32, 16);
  MlxArray x5 = random_array({1, 5, kLinHidden}, MlxDtype::Float32, 17);
  MlxArray x6 = random_array({1, 6, kLinHidden}, MlxDtype::Float32, 18);
  struct Step {
    const char* name;
    std::function<Outcome()> call;
    size_t added;
  } steps[] = {
      {"first", [&] { return inputs_entry(true, x5, qkvz, ba, g); }, 1},
      {"same again", [&] { return inputs_entry(true, x5, qkvz, ba, g); }, 0},
      {"more rows", [&] { return inputs_entry(true, x6, qkvz, ba, g); }, 1},
      {"no biases, same group sizes", [&] { return inputs_entry(true, x5, mx_qkvz, mx_ba, g); }, 1},
      {"shared rows", [&] { return inputs_entry(true, x5, qkvz, ba, g, -1, -1, {nullptr}, true); }, 1},
      {"shared rows again", [&] { return inputs_entry(true, x5, qkvz, ba, g, -1, -1, {nullptr}, true); }, 0},
  };
  for (const Step& s : steps) {
    // Growth is measured per call, since earlier tests may have filled the cache. Each "again"
    // step relies on the one before it having added the entry.
    size_t before = fused_cache_entries(FusedCache::kPackedLaInputs);
    Outcome o = s.call();
    EXPECT_EQ(o.rc, 0) << s.name << ": " << o.error.value_or("");
    EXPECT_EQ(fused_cache_entries(FusedCache::kPackedLaInputs) - before, s.added) << s.name;
  }
}

// With shared rows switched to the int8 kernel from 2 rows, the packed projections are the
// product of the relation given, bit for bit: shared rows take the int8 kernel, rows alone the
// float one, through the plain entry and through compiled graphs applied in turn for each.
TEST(FusedLinearAttention, InputsTakeTheRowsRelationGiven) {
  if (zo::array::kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  QuietCaptureScope quiet;
  const Geo g{2, 4, 2, 3};
  const Columns c = columns(g);
  const Packed qkvz = make_packed(Kind::kAffine, g.hk * g.w(), MlxDtype::Bfloat16, 31);
  const Packed ba = make_packed(Kind::kAffine, 2 * g.hv, MlxDtype::Bfloat16, 32);
  const MlxArray x = random_array({1, 4, kLinHidden}, MlxDtype::Bfloat16, 33);
  // The lowered threshold lasts as long as this object, so it has to stay in scope for the
  // expected products and the entry calls alike. The input's 4 rows are above the threshold of 2.
  const zo::array::kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
  auto product = [&](const Packed& p, ops::QmmRows rows) {
    return ops::quantized_matmul_with_mode(x, p.q.w, p.q.scales, p.q.b(), p.gs, p.bits, QuantMode::Affine, rows);
  };
  const MlxArray qkv_alone = take_cols(product(qkvz, ops::QmmRows::kAlone), c.qkv);
  const MlxArray qkv_shared = take_cols(product(qkvz, ops::QmmRows::kShared), c.qkv);
  const MlxArray a_alone = take_cols(product(ba, ops::QmmRows::kAlone), c.a);
  const MlxArray a_shared = take_cols(product(ba, ops::QmmRows::kShared), c.a);
  // If both kernels gave equal values, the comparisons below could not tell which one had run.
  ASSERT_NE(values(qkv_shared), values(qkv_alone)) << "the int8 kernel is not taken";
  for (bool compiled : {false, true}) {
    // The second false and true pass comes after both compiled graphs exist, so it would expose a
    // graph reused for the wrong relation.
    for (bool shared : {false, true, false, true}) {
      const std::string what = std::string(compiled ? "compiled, " : "plain, ") + (shared ? "shared" : "alone");
      const Outcome o = inputs_entry(compiled, x, qkvz, ba, g, -1, -1, {nullptr}, shared);
      ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
      // One output from each projection is enough to show its kernel: qkv comes from qkvz and a
      // comes from ba.
      expect_equal_values(o.out[0], shared ? qkv_shared : qkv_alone, what + " qkv");
      expect_equal_values(o.out[2], shared ? a_shared : a_alone, what + " a");
    }
  }
}

TEST(FusedLinearAttention, InputWrappers) {
  QuietCaptureScope quiet;
  MlxArray x = random_array({1, 4, kLinHidden}, MlxDtype::Float32, 19);
  Packed qkvz = make_packed(Kind::kAffine, 32, MlxDtype::Float32, 20);
  Packed ba = make_packed(Kind::kAffine, 8, MlxDtype::Float32, 21);
  // A compiled call counts as one operation however much its graph does. The count is read just
  // before the call so that quantizing the weights stays out of it.
  uint64_t before = op_count::get();
  auto r =
      ops::qwen_linear_attention_inputs_packed_compiled(x, qkvz.q.w, qkvz.q.scales, qkvz.q.b(), ba.q.w, ba.q.scales,
                                                        ba.q.b(), 2, 4, 2, 3, 64, 4, 64, 4, ops::QmmRows::kAlone);
  ASSERT_TRUE(r);
  EXPECT_EQ(op_count::get(), before + 1);
  EXPECT_EQ(r->qkv.shape(), (std::vector<int32_t>{1, 4, 20}));
  // Three value heads over 2 key heads make the plain entry fail. The wrapper has to turn that
  // into an empty result.
  EXPECT_FALSE(ops::qwen_linear_attention_inputs_packed(x, qkvz.q.w, &qkvz.q.scales, qkvz.q.b(), ba.q.w, &ba.q.scales,
                                                        ba.q.b(), 2, 3, 2, 3, 64, 4, 64, 4, ops::QmmRows::kAlone));
  // The failure above must not leave its message behind, where a later caller could take it for
  // its own.
  EXPECT_FALSE(take_last_error().has_value());
}

}  // namespace
}  // namespace mlx_sys
