/*
 * Checks the fused feed-forward entries against the same arithmetic built from ordinary
 * operations, and pins down which inputs they decline, which stream route they take and how their
 * compiled graphs are cached. A random layer from make_ffn goes through a thin caller per entry,
 * and the resulting Outcome (return code, error text, output arrays) is compared with a reference.
 * Switches are environment variables that EnvScope sets for one block. Compiled-graph caches and
 * the feed-forward switch live as long as the process, so cache tests compare counts before and
 * after their calls, and the switch test runs in child processes.
 */
#include <atomic>
#include <functional>
#include <thread>

#include "mlx_sys/fused_ops.h"
#include "mlx_sys/fused_test_util.h"
#include "mlx_sys/shim_fused_testing.h"

namespace mlx_sys {
namespace {

using namespace fused_test;
using zo_shim::fused_cache_entries;
using zo_shim::FusedCache;

// Reference for GELU(gate) × up with the tanh form of GELU. For a gate value of 1, inner is
// 0.7978846 × 1.044715 ≈ 0.8336, its tanh is about 0.682, and act is 0.5 × 1.682 ≈ 0.841 before
// the product with up.
MlxArray ref_gelu_mul_cast(const MlxArray& gate, const MlxArray& up) {
  // Widening before the cube keeps Bfloat16 rounding out of the intermediate steps.
  MlxArray g = ops::astype(gate, MlxDtype::Float32);
  MlxArray g3 = ops::multiply(g, ops::multiply(g, g));
  MlxArray inner =
      ops::multiply(MlxArray::from_f32(0.7978846f), ops::add(g, ops::multiply(MlxArray::from_f32(0.044715f), g3)));
  MlxArray act =
      ops::multiply(ops::multiply(MlxArray::from_f32(0.5f), g), ops::add(MlxArray::from_f32(1.0f), ops::tanh(inner)));
  // up is widened as well, so the only narrowing is this last cast back to the gate's type.
  return ops::astype(ops::multiply(act, ops::astype(up, MlxDtype::Float32)), gate.dtype());
}
// Same scheme for SiLU: gate × sigmoid(gate) × up in Float32, narrowed once at the end.
MlxArray ref_silu_mul_cast(const MlxArray& gate, const MlxArray& up) {
  MlxArray g = ops::astype(gate, MlxDtype::Float32);
  MlxArray r = ops::multiply(ops::multiply(g, ops::sigmoid(g)), ops::astype(up, MlxDtype::Float32));
  return ops::astype(r, gate.dtype());
}

// x [.., K], gate/up [F, K], down [K, F].
struct Ffn {
  MlxDtype dtype;
  MlxArray x;
  QW gate, up, down;
  // One group size and bit width serve all three projections; setting gs to 0 on a copy is how the
  // tests form an invalid call with otherwise valid arrays.
  int32_t gs, bits;
};
// Builds a layer from four consecutive seeds, seed to seed + 3, so callers that step the seed by
// 10 never reuse one. The down projection is given biases in every case; only those of gate and up
// can be left out.
Ffn make_ffn(MlxDtype t, std::vector<int32_t> shape, int32_t gs, int32_t bits, bool gate_biases, bool up_biases,
             uint32_t seed) {
  // The hidden width F equals the input width K, so a shape ending in 64 gives three 64 × 64
  // projections and an output shaped like x.
  int32_t k = shape.back(), f = k;
  return Ffn{t,
             random_array(shape, t, seed),
             random_qw(f, k, gs, bits, gate_biases, seed + 1),
             random_qw(f, k, gs, bits, up_biases, seed + 2),
             random_qw(k, f, gs, bits, true, seed + 3),
             gs,
             bits};
}

// Argument run shared by the pair entries: input, gate triple, up triple, group size, bits, row
// flag. Output slots go before it and a stream, where the entry takes one, after it. The parameter
// is expanded many times, so pass a plain variable.
#define ZO_PAIR_ARGS(p)                                                                                              \
  p.x.raw(), p.gate.w.raw(), p.gate.scales.raw(), p.gate.braw(), p.up.w.raw(), p.up.scales.raw(), p.up.braw(), p.gs, \
      p.bits, /*shared_rows=*/false

// The one caller that also passes the down projection, so its single output is the finished layer
// and not a gate/up product. The entry takes no stream.
Outcome split_mlp(const Ffn& p) {
  return call_entry(1, [&](mlx_array* o) {
    return zo_mlx_compiled_gelu_approx_split_mlp(
        o, p.x.raw(), p.gate.w.raw(), p.gate.scales.raw(), p.gate.braw(), p.up.w.raw(), p.up.scales.raw(), p.up.braw(),
        p.down.w.raw(), p.down.scales.raw(), p.down.braw(), p.gs, p.bits, /*shared_rows=*/false);
  });
}
Outcome swiglu(const Ffn& p) {
  return call_entry(1, [&](mlx_array* o) { return zo_mlx_dual_qmm_swiglu(o, ZO_PAIR_ARGS(p), mlx_stream{nullptr}); });
}
Outcome geglu(const Ffn& p) {
  return call_entry(1, [&](mlx_array* o) { return zo_mlx_dual_qmm_geglu(o, ZO_PAIR_ARGS(p), mlx_stream{nullptr}); });
}
// The stream defaults to a null handle; the routing test passes a real stream and a wrong-kind
// handle through this parameter.
Outcome dual_affine(const Ffn& p, mlx_stream s = {nullptr}) {
  return call_entry(2, [&](mlx_array* o) { return zo_mlx_dual_affine_qmm(&o[0], &o[1], ZO_PAIR_ARGS(p), s); });
}
// No stream can be given here, because the entry runs its two halves on a stream pair of its own.
Outcome dual_stream(const Ffn& p) {
  return call_entry(2, [&](mlx_array* o) { return zo_mlx_dual_stream_affine_qmm(&o[0], &o[1], ZO_PAIR_ARGS(p)); });
}
Outcome dual_forced(const Ffn& p) {
  return call_entry(2, [&](mlx_array* o) {
    return zo_mlx_dual_affine_qmm_forced(&o[0], &o[1], ZO_PAIR_ARGS(p), mlx_stream{nullptr});
  });
}
// Depends on ZO_MLX_COMPILED_DUAL_GATE_UP; with the switch unset the entry declines, which
// Declines checks.
Outcome compiled_pair(const Ffn& p) {
  return call_entry(2, [&](mlx_array* o) { return zo_mlx_compiled_dual_gate_up_qmm(&o[0], &o[1], ZO_PAIR_ARGS(p)); });
}
// Needs no switch, yet still declines a single row, a missing bias or group size 0.
Outcome compiled_pair_forced(const Ffn& p) {
  return call_entry(
      2, [&](mlx_array* o) { return zo_mlx_compiled_dual_gate_up_qmm_forced(&o[0], &o[1], ZO_PAIR_ARGS(p)); });
}

// The gate/up pair of every pair entry equals the two plain quantised matmuls, whatever
// route (caller stream, stream pair, compiled) produced it.
TEST(FusedMlp, PairEntriesMatchPlainMatmuls) {
  QuietCaptureScope quiet;
  // Two of the five entries below decline while their switch is unset, so both switches are on for
  // the whole table. The forced and dual-stream entries do not need them.
  EnvScope sw("ZO_MLX_COMPILED_DUAL_GATE_UP", "1");
  EnvScope a("ZO_MLX_DUAL_AFFINE_QMM", "1");
  struct Entry {
    const char* name;
    // dual_affine is wrapped in a lambda because its default stream argument is lost through a
    // function pointer; the other callers convert directly.
    std::function<Outcome(const Ffn&)> call;
  } entries[] = {{"dual_affine_qmm", [](const Ffn& p) { return dual_affine(p); }},
                 {"dual_stream_affine_qmm", dual_stream},
                 {"dual_affine_qmm_forced", dual_forced},
                 {"compiled_dual_gate_up_qmm", compiled_pair},
                 {"compiled_dual_gate_up_qmm_forced", compiled_pair_forced}};
  uint32_t seed = 100;
  for (const Entry& e : entries) {
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      // Both shapes have more than one row (2 and 5), since the compiled pair declines a single
      // row.
      for (std::vector<int32_t> shape : {std::vector<int32_t>{1, 2, 64}, std::vector<int32_t>{2, 5, 64}}) {
        // The seed is advanced before the call, so the first layer uses 110 to 113 and the next
        // 120 to 123.
        Ffn p = make_ffn(t, shape, 64, 4, true, true, seed += 10);
        Outcome o = e.call(p);
        std::string what = std::string(e.name) + " " + debug_name(t) + " rows " + std::to_string(shape[1]);
        // Stops the test on failure, as the output slots below mean something only after return
        // code 0.
        ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
        expect_close(o.out[0], ref_qmm(p.x, p.gate, 64, 4), tol_for(t), what + " gate");
        expect_close(o.out[1], ref_qmm(p.x, p.up, 64, 4), tol_for(t), what + " up");
      }
    }
  }
}

// The two-stream route runs its halves one after the other and gives exactly the values of
// the single-stream route.
TEST(FusedMlp, DualStreamRouteIsIdenticalToSingleStream) {
  QuietCaptureScope quiet;
  Ffn p = make_ffn(MlxDtype::Bfloat16, {1, 7, 64}, 64, 4, true, true, 7);
  // Switches play no part in the forced entry, so its values serve as the single-stream baseline
  // for the rest of the test.
  Outcome single = dual_forced(p);
  Outcome pair = dual_stream(p);
  ASSERT_EQ(single.rc, 0);
  ASSERT_EQ(pair.rc, 0);
  // Exact equality, not a tolerance: both routes must do the same arithmetic and differ only in
  // where it is scheduled.
  expect_equal_values(pair.out[0], single.out[0], "gate");
  expect_equal_values(pair.out[1], single.out[1], "up");
  // The switch-enabled entry picks its streams from the switches, ignoring the caller's.
  MlxStream own = MlxStream::new_gpu();
  {
    // Scoped to this block so that the next one sees the stream-pair switch restored and can
    // observe the other route.
    EnvScope s("ZO_MLX_DUAL_STREAM_GATE_UP", "ON");
    Outcome o = dual_affine(p, own.raw());
    ASSERT_EQ(o.rc, 0);
    // last_route belongs to the calling thread and describes its latest call, so read it before
    // making another.
    EXPECT_EQ(zo_shim::fused_thread_stats().last_route, "dual_stream");
    expect_equal_values(o.out[0], single.out[0], "gate via switch");
  }
  {
    EnvScope s("ZO_MLX_DUAL_AFFINE_QMM", "true");
    ASSERT_EQ(dual_affine(p, own.raw()).rc, 0);
    EXPECT_EQ(zo_shim::fused_thread_stats().last_route, "caller_stream");
  }
  // A wrong-kind stream fails even when the stream pair would replace it.
  EnvScope s("ZO_MLX_DUAL_STREAM_GATE_UP", "1");
  // A device handle whose pointer is placed in a stream struct gives a live object of the wrong
  // kind, which the entry must recognise by its magic number.
  mlx_device dev = mlx_device_new_type(1, 0);
  Outcome bad = dual_affine(p, mlx_stream{dev.ctx});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.error, std::optional<std::string>("handle type mismatch: wrong magic number"));
  // Freed only after the call, since the entry reads the object to find out its kind.
  mlx_device_free(dev);
}

TEST(FusedMlp, ActivationEntriesMatchPlainOperations) {
  QuietCaptureScope quiet;
  // Lets the compiled feed-forward entry use graphs made for a given shape, so this test does not
  // hinge on the shapeless case alone.
  EnvScope shaped("ZO_MLX_COMPILED_QGELU_PREFILL_SHAPED", "1");
  struct Quant {
    int32_t gs, bits;
    // The rows below cover both biases, neither, and gate only, because the two activation entries
    // must work with any of these.
    bool gate_biases, up_biases;
  } quants[] = {{64, 4, true, true}, {32, 4, false, false}, {32, 4, true, false}, {32, 8, false, false}};
  uint32_t seed = 300;
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    for (std::vector<int32_t> shape : {std::vector<int32_t>{1, 1, 64}, std::vector<int32_t>{2, 3, 64}}) {
      for (const Quant& q : quants) {
        Ffn p = make_ffn(t, shape, q.gs, q.bits, q.gate_biases, q.up_biases, seed += 10);
        std::string what = std::string(debug_name(t)) + " rows " + std::to_string(shape[1]) + " " +
                           std::to_string(q.gs) + "/" + std::to_string(q.bits) + (q.gate_biases ? " gb" : "") +
                           (q.up_biases ? " ub" : "");
        // Both reference products are computed once and reused for all the comparisons of this
        // layer.
        MlxArray g = ref_qmm(p.x, p.gate, q.gs, q.bits), u = ref_qmm(p.x, p.up, q.gs, q.bits);
        Outcome s = swiglu(p);
        ASSERT_EQ(s.rc, 0) << what << s.error.value_or("");
        expect_close(s.out[0], ref_silu_mul_cast(g, u), tol_for(t), "swiglu " + what);
        Outcome e = geglu(p);
        ASSERT_EQ(e.rc, 0) << what << e.error.value_or("");
        expect_close(e.out[0], ref_gelu_mul_cast(g, u), tol_for(t), "geglu " + what);
        // The feed-forward entry declines when a bias is missing, so of the four settings only
        // 64/4 with both biases gets here.
        if (q.gate_biases && q.up_biases) {
          Outcome m = split_mlp(p);
          ASSERT_EQ(m.rc, 0) << what << m.error.value_or("");
          // The reference activation is already back in the layer's type before it meets the down
          // projection.
          expect_close(m.out[0], ref_qmm(ref_gelu_mul_cast(g, u), p.down, q.gs, q.bits), tol_for(t),
                       "split mlp " + what);
        }
      }
    }
  }
}

TEST(FusedMlp, Declines) {
  QuietCaptureScope quiet;
  // Clears every switch that could turn a decline into a result, so that the environment the tests
  // are started in cannot change the outcome.
  EnvScope no_shaped("ZO_MLX_COMPILED_QGELU_PREFILL_SHAPED", std::nullopt);
  EnvScope no_p128("ZO_MLX_COMPILED_QGELU_ZOQ_P128", std::nullopt);
  EnvScope no_pair("ZO_MLX_COMPILED_DUAL_GATE_UP", std::nullopt);
  EnvScope no_a("ZO_MLX_DUAL_AFFINE_QMM", std::nullopt);
  EnvScope no_q("ZO_MLX_QWEN_PREFILL_DUAL_AFFINE_QMM", std::nullopt);
  EnvScope no_s("ZO_MLX_DUAL_STREAM_GATE_UP", std::nullopt);
  // The baseline layer; each variant below breaks a condition of some entry: row count, biases,
  // bit width or group size.
  Ffn p = make_ffn(MlxDtype::Float32, {1, 3, 64}, 64, 4, true, true, 5);
  Ffn one_row = make_ffn(MlxDtype::Float32, {1, 1, 64}, 64, 4, true, true, 6);
  Ffn no_bias = make_ffn(MlxDtype::Float32, {1, 3, 64}, 32, 4, false, true, 8);
  Ffn bits8 = make_ffn(MlxDtype::Float32, {1, 3, 64}, 64, 8, true, true, 9);
  // One row past 128, the count CompileCacheKeys shows being accepted at 32/4 when the P128 switch
  // is on.
  Ffn p129 = make_ffn(MlxDtype::Float32, {1, 129, 64}, 32, 4, true, true, 10);
  Ffn gs0 = p;
  gs0.gs = 0;
  struct Case {
    const char* name;
    std::function<Outcome()> call;
  } cases[] = {
      {"pair: switch off", [&] { return compiled_pair(p); }},
      {"pair forced: single row", [&] { return compiled_pair_forced(one_row); }},
      {"pair forced: bias missing", [&] { return compiled_pair_forced(no_bias); }},
      {"pair forced: group size 0", [&] { return compiled_pair_forced(gs0); }},
      {"dual affine: no switch", [&] { return dual_affine(p); }},
      {"dual stream: bias missing", [&] { return dual_stream(no_bias); }},
      {"dual forced: group size 0", [&] { return dual_forced(gs0); }},
      {"swiglu: group size 0", [&] { return swiglu(gs0); }},
      {"split mlp: bias missing", [&] { return split_mlp(no_bias); }},
      {"split mlp: bits 8, 3 rows, no shape switch", [&] { return split_mlp(bits8); }},
      {"split mlp: 129 rows with 4 bits group 32", [&] { return split_mlp(p129); }},
      {"split mlp: group size 0", [&] { return split_mlp(gs0); }},
  };
  for (const Case& c : cases) {
    Outcome o = c.call();
    EXPECT_TRUE(declined(o)) << c.name << ": rc " << o.rc << " " << o.error.value_or("");
  }
  // The GELU pair entry leaves group size 0 to the library: a failure with text.
  Outcome g = geglu(gs0);
  EXPECT_EQ(g.rc, 1);
  EXPECT_NE(g.error, std::optional<std::string>("<earlier>"));
  // Wrappers give nothing and leave no text.
  EXPECT_FALSE(ops::compiled_dual_gate_up_qmm(p.x, p.gate.w, p.gate.scales, p.gate.b(), p.up.w, p.up.scales, p.up.b(),
                                              64, 4, ops::QmmRows::kAlone));
  // Covers the failing entry, where the call above covers a declining one; the caller sees an
  // empty result in both cases.
  EXPECT_FALSE(ops::dual_qmm_geglu(p.x, p.gate.w, p.gate.scales, p.gate.b(), p.up.w, p.up.scales, p.up.b(), 0, 4,
                                   ops::QmmRows::kAlone));
  // Must follow both wrapper calls, as it proves that neither left an error text behind on this
  // thread.
  EXPECT_FALSE(take_last_error().has_value());
}

// Which calls share a compiled graph: the cache grows by the expected count per call.
TEST(FusedMlp, CompileCacheKeys) {
  QuietCaptureScope quiet;
  EnvScope no_shaped("ZO_MLX_COMPILED_QGELU_PREFILL_SHAPED", std::nullopt);
  // The seed is fixed because cache keys depend on shape, group size and bits, not on weight
  // values. Width 128 keeps these shapes apart from the 64-wide ones of the other tests.
  auto ffn = [](std::vector<int32_t> shape, int32_t gs, int32_t bits) {
    return make_ffn(MlxDtype::Float32, shape, gs, bits, true, true, 11);
  };
  // The steps form a sequence: several expect 0 added entries only because an earlier step created
  // the one they reuse.
  struct Step {
    const char* name;
    std::vector<int32_t> shape;
    int32_t gs, bits;
    const char* p128;  // value of ZO_MLX_COMPILED_QGELU_ZOQ_P128 (null: unset)
    int rc;
    int added;  // -1: 0 or 1 (an earlier test may have made the shapeless 64/4 entry)
  } steps[] = {
      {"one row, 128/4: shapeless", {1, 1, 128}, 128, 4, nullptr, 0, 1},
      {"4 batches of one row: same shapeless entry", {4, 1, 128}, 128, 4, nullptr, 0, 0},
      {"64/4 with 300 rows: shapeless", {1, 300, 128}, 64, 4, nullptr, 0, -1},
      {"64/4 with 7 rows: same entry", {1, 7, 128}, 64, 4, nullptr, 0, 0},
      {"128 rows, 32/4, p128 switch: shaped", {1, 128, 128}, 32, 4, "1", 0, 1},
      {"same shape again", {1, 128, 128}, 32, 4, "YES", 0, 0},
      {"128 rows, p128 switch off: declined", {1, 128, 128}, 32, 4, nullptr, 1, 0},
      {"129 rows with p128 switch: declined", {1, 129, 128}, 32, 4, "1", 1, 0},
  };
  for (const Step& s : steps) {
    // Rebuilt on each pass, so a step with a null value really runs with the variable unset,
    // whatever the step before it used.
    EnvScope p128("ZO_MLX_COMPILED_QGELU_ZOQ_P128", s.p128 ? std::optional<std::string>(s.p128) : std::nullopt);
    size_t before = fused_cache_entries(FusedCache::kSplitMlp);
    Outcome o = split_mlp(ffn(s.shape, s.gs, s.bits));
    EXPECT_EQ(o.rc, s.rc) << s.name << " " << o.error.value_or("");
    // An unsigned difference: a shrinking cache would wrap to a huge number and fail the check.
    size_t added = fused_cache_entries(FusedCache::kSplitMlp) - before;
    if (s.added < 0) {
      EXPECT_LE(added, 1u) << s.name;
    } else {
      EXPECT_EQ(added, size_t(s.added)) << s.name;
    }
  }
  // The compiled pair: one entry per (group size, bits, input shape).
  size_t before = fused_cache_entries(FusedCache::kDualGateUp);
  // Four calls, three keys: 2 rows at 64/4, the same again, 3 rows at 64/4, 3 rows at 32/4. Each
  // call must succeed or the count would prove nothing.
  ASSERT_EQ(compiled_pair_forced(ffn({1, 2, 128}, 64, 4)).rc, 0);
  ASSERT_EQ(compiled_pair_forced(ffn({1, 2, 128}, 64, 4)).rc, 0);
  ASSERT_EQ(compiled_pair_forced(ffn({1, 3, 128}, 64, 4)).rc, 0);
  ASSERT_EQ(compiled_pair_forced(ffn({1, 3, 128}, 32, 4)).rc, 0);
  EXPECT_EQ(fused_cache_entries(FusedCache::kDualGateUp) - before, 3u);
}

TEST(FusedMlp, ConcurrentFirstCallsCompileOnce) {
  QuietCaptureScope quiet;
  // 11 rows appear in no other test, so the graph is not cached yet and all four threads compete
  // to create it.
  Ffn p = make_ffn(MlxDtype::Float32, {1, 11, 64}, 64, 4, true, true, 12);
  size_t before = fused_cache_entries(FusedCache::kDualGateUp);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The threads share p by reference and only read it; joining them before the test ends keeps
    // it alive long enough.
    threads.emplace_back([&] {
      if (compiled_pair_forced(p).rc == 0) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(fused_cache_entries(FusedCache::kDualGateUp) - before, 1u);
}

TEST(FusedMlp, ShapeHash) {
  // Same dimensions in swapped order, so a hash that ignored position would fail. An empty shape
  // hashes to 0 because the hash starts from the number of dimensions.
  const int a[] = {1, 4096}, b[] = {4096, 1};
  EXPECT_NE(zo_shim::fused_shape_hash(a, 2), zo_shim::fused_shape_hash(b, 2));
  EXPECT_EQ(zo_shim::fused_shape_hash(nullptr, 0), 0u);
  // h = 2; h = h * 1315423911 + 1; h = h * 1315423911 + 4096 (mod 2^64).
  uint64_t h = 2;
  // Gives 2630847823; the next step reaches about 3.46e18, still below 2^64, so no wrap occurs for
  // this shape.
  h = h * 1315423911ull + 1;
  h = h * 1315423911ull + 4096;
  EXPECT_EQ(zo_shim::fused_shape_hash(a, 2), h);
}

// The feed-forward switch is read once per process; a fresh process started with it off
// declines every call, even after the variable is removed.
TEST(FusedMlpDeathTest, SplitMlpSwitchIsReadOnce) {
  // This style starts the test binary anew for each child, so the switch has not been read there
  // yet. A plain fork would inherit a value that earlier tests had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ZO_MLX_COMPILED_QGELU_MLP", "OFF", 1);
        Ffn p = make_ffn(MlxDtype::Float32, {1, 1, 64}, 64, 4, true, true, 13);
        bool first = declined(split_mlp(p));
        unsetenv("ZO_MLX_COMPILED_QGELU_MLP");
        bool second = declined(split_mlp(p));
        std::exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Values that keep it on.
  for (const char* v : {"", "disabled"}) {
    // The child exits with the entry's own return code, so exit code 0 means the layer was
    // computed and the switch stayed on.
    EXPECT_EXIT(
        {
          setenv("ZO_MLX_COMPILED_QGELU_MLP", v, 1);
          Ffn p = make_ffn(MlxDtype::Float32, {1, 1, 64}, 64, 4, true, true, 13);
          std::exit(split_mlp(p).rc);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(FusedMlp, WrappersReturnResults) {
  QuietCaptureScope quiet;
  Ffn p = make_ffn(MlxDtype::Float32, {1, 2, 64}, 64, 4, true, true, 14);
  uint64_t before = op_count::get();
  auto pair = ops::dual_affine_qmm_forced(p.x, p.gate.w, p.gate.scales, p.gate.b(), p.up.w, p.up.scales, p.up.b(), 64,
                                          4, ops::QmmRows::kAlone);
  ASSERT_TRUE(pair);
  // A wrapper with two outputs still counts as one operation. The check comes before the reference
  // product so that whatever that adds cannot affect it.
  EXPECT_EQ(op_count::get(), before + 1);
  expect_close(pair->first, ref_qmm(p.x, p.gate, 64, 4), tol_for(MlxDtype::Float32), "gate");
  auto h = ops::dual_qmm_swiglu(p.x, p.gate.w, p.gate.scales, p.gate.b(), p.up.w, p.up.scales, p.up.b(), 64, 4,
                                ops::QmmRows::kAlone);
  ASSERT_TRUE(h);
  auto y = ops::compiled_gelu_approx_split_mlp(p.x, p.gate.w, p.gate.scales, p.gate.b(), p.up.w, p.up.scales, p.up.b(),
                                               p.down.w, p.down.scales, p.down.b(), 64, 4, ops::QmmRows::kAlone);
  ASSERT_TRUE(y);
  // The down projection brings the hidden width back to that of x, so the input shape returns.
  EXPECT_EQ(y->shape(), (std::vector<int32_t>{1, 2, 64}));
}

}  // namespace
}  // namespace mlx_sys
