// Each fused entry against the very graph it stands for, built operation by operation with the
// ordinary wrappers in the same element type: the results must agree bit for bit, for every
// element type, for odd widths, broadcast operands and inputs that are strided views.
#include <functional>

#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/fused_test_util.h"
#include "mlx_sys/shim_fused_testing.h"

namespace mlx_sys {
namespace exact_graph_test {

using namespace fused_test;

// Handed to the entries and to the reference norms alike, since a different epsilon on one side
// would already change the low bits.
constexpr float kEps = 1e-5f;

// Rounds the constant to t before it meets any data. Left in Float32, it would promote the
// half-precision graphs to Float32, and neither type nor bits would match.
MlxArray scalar_in(float v, MlxDtype t) { return ops::astype(MlxArray::from_f32(v), t); }

// The tanh-GELU steps in their fixed order, constants in gate's type, then × up.
MlxArray gelu_graph(const MlxArray& gate, const MlxArray& up) {
  // Computes 0.5 * g * (1 + tanh(0.7978846 * (g + 0.044715 * g^3))) * up. For g = 1 the tanh
  // argument is 0.7978846 * 1.044715 = 0.8336, its tanh 0.6824, and act 0.5 * 1.6824 = 0.8412.
  const MlxDtype t = gate.dtype();
  MlxArray g2 = ops::multiply(gate, gate);
  // The cube is (g * g) * g. Each product rounds in t, so another grouping could differ in the
  // last bit.
  MlxArray g3 = ops::multiply(g2, gate);
  MlxArray s = ops::add(gate, ops::multiply(scalar_in(0.044715f, t), g3));
  MlxArray th = ops::tanh(ops::multiply(scalar_in(0.7978846f, t), s));
  // The half is applied to gate first and the bracket after it. Multiplying the bracket by 0.5
  // first is equal on paper but need not round alike in every case.
  MlxArray act = ops::multiply(ops::multiply(scalar_in(0.5f, t), gate), ops::add(scalar_in(1.0f, t), th));
  return ops::multiply(act, up);
}

// The sigmoid weighting acts on gate alone, and up is multiplied in last. Swapping the operands
// changes the result, and so can folding up in earlier, through rounding.
MlxArray silu_graph(const MlxArray& gate, const MlxArray& up) {
  return ops::multiply(ops::multiply(gate, ops::sigmoid(gate)), up);
}

// One operand layout: gate and up shapes (up may broadcast against gate), and whether gate is
// handed over as a transposed view instead of a dense array.
struct Layout {
  // Goes into the failure message, so a mismatch can be traced to its row of the table.
  const char* name;
  std::vector<int32_t> gate, up;
  bool gate_view;
};

// Widths 37 and 1027 are one and three past a multiple of four, so they leave a remainder for any
// even vector width. In each row both operands end in the same width, which the norm test relies
// on when it sizes its weight from gate.back(). The {5, 37} operand has no batch axis and is
// aligned from the right.
const Layout kLayouts[] = {
    {"one element", {1}, {1}, false},
    {"odd row", {37}, {37}, false},
    {"odd rows", {3, 5, 37}, {3, 5, 37}, false},
    {"wide odd row", {2, 1027}, {2, 1027}, false},
    {"up broadcast over rows", {3, 5, 37}, {1, 1, 37}, false},
    {"up broadcast over batch", {3, 5, 37}, {5, 37}, false},
    {"gate broadcast over rows", {1, 37}, {3, 5, 37}, false},
    {"gate view", {5, 37}, {5, 37}, true},
};

const MlxDtype kTypes[] = {MlxDtype::Float32, MlxDtype::Bfloat16, MlxDtype::Float16};

// Both branches return shape l.gate, so callers can treat a view and a dense array alike. With
// gate_view set, {5, 37} is drawn as {37, 5} and transposed back by the axes {1, 0}.
MlxArray make_gate(const Layout& l, MlxDtype t, uint32_t seed) {
  if (!l.gate_view) return random_array(l.gate, t, seed, 2.0f);
  // The same shape read from a transposed dense array: strided, not row-major.
  std::vector<int32_t> flipped(l.gate.rbegin(), l.gate.rend());
  std::vector<int32_t> axes;
  // Lists the axes from last to first, which undoes the flipped shape. The index is signed because
  // the loop ends by passing below zero.
  for (int32_t i = int32_t(l.gate.size()) - 1; i >= 0; --i) axes.push_back(i);
  return ops::transpose(random_array(flipped, t, seed, 2.0f), axes);
}

using Entry2 = std::function<int(mlx_array*, mlx_array, mlx_array)>;

// Runs three entries over three element types and eight layouts, 72 calls in all. Gate and up
// share one element type here, so mixed operand types are not exercised.
TEST(FusedExactGraph, GatedActivationsEqualTheirGraphs) {
  QuietCaptureScope quiet;
  EnvScope on("ZO_MLX_COMPILED_GEGLU_ACTIVATION", "1");
  // Entry2 has no room for the trailing argument of the first two entries, so lambdas pass {} for
  // it, while the compiled one fits as it is. The final cast in its graph ties the result to up's
  // type, which in this test equals gate's.
  struct Case {
    const char* name;
    Entry2 entry;
    std::function<MlxArray(const MlxArray&, const MlxArray&)> graph;
  } cases[] = {
      {"gelu_approx_mul", [](mlx_array* o, mlx_array g, mlx_array u) { return zo_mlx_gelu_approx_mul(o, g, u, {}); },
       gelu_graph},
      {"silu_mul", [](mlx_array* o, mlx_array g, mlx_array u) { return zo_mlx_silu_mul(o, g, u, {}); }, silu_graph},
      {"compiled geglu", zo_mlx_compiled_geglu_approx_activation,
       [](const MlxArray& g, const MlxArray& u) { return ops::astype(gelu_graph(g, u), u.dtype()); }},
  };
  uint32_t seed = 700;
  for (const Case& c : cases) {
    for (MlxDtype t : kTypes) {
      for (const Layout& l : kLayouts) {
        // Stepping the seed by two leaves room for the up array at seed + 1, so gate and up get
        // different seeds: 702 and 703 in the first round, 704 and 705 in the next.
        MlxArray gate = make_gate(l, t, seed += 2);
        MlxArray up = random_array(l.up, t, seed + 1);
        std::string what = std::string(c.name) + " " + debug_name(t) + " " + l.name;
        Outcome o = call_entry(1, [&](mlx_array* s) { return c.entry(s, gate.raw(), up.raw()); });
        // ASSERT leaves the test on a failed call, so out[0] is not read when the entry gave no
        // result.
        ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
        MlxArray want = c.graph(gate, up);
        EXPECT_EQ(o.out[0].dtype(), want.dtype()) << what;
        expect_equal_values(o.out[0], want, what);
      }
    }
  }
}

// Checks a two-output and a one-output norm fusion on the same a and w. The second is also run
// with gates of all three types, giving nine type pairs per layout.
TEST(FusedExactGraph, NormFusionsEqualTheirGraphs) {
  QuietCaptureScope quiet;
  uint32_t seed = 900;
  for (MlxDtype t : kTypes) {
    for (const Layout& l : kLayouts) {
      MlxArray a = make_gate(l, t, seed += 3);
      MlxArray b = random_array(l.up, t, seed + 1);
      // The norm weight needs one value per element of the last axis. For {3, 5, 37} that is 37,
      // which is also the last width of a + b after broadcasting.
      MlxArray w = random_array({l.gate.back()}, t, seed + 2, 0.5f);
      std::string what = std::string(debug_name(t)) + " " + l.name;

      Outcome pair = call_entry(
          2, [&](mlx_array* s) { return zo_mlx_add_rms_norm_pair(&s[0], &s[1], a.raw(), b.raw(), w.raw(), kEps, {}); });
      ASSERT_EQ(pair.rc, 0) << what << ": " << pair.error.value_or("");
      MlxArray sum = ops::add(a, b);
      expect_equal_values(pair.out[0], sum, "add_rms_norm_pair sum " + what);
      // The reference normalises sum as already rounded to t. An entry that kept the sum in higher
      // precision on its way into the norm could differ here while its first output still matched.
      expect_equal_values(pair.out[1], fast::rms_norm(sum, &w, kEps), "add_rms_norm_pair normed " + what);

      // The gated norm of linear attention: x's norm and gate, both in float32, cast back.
      for (MlxDtype gate_type : kTypes) {
        MlxArray gate = random_array(l.gate, gate_type, seed + 4, 2.0f);
        Outcome gated = call_entry(1, [&](mlx_array* s) {
          return zo_mlx_rms_norm_silu_mul_normed(s, a.raw(), gate.raw(), w.raw(), kEps, {});
        });
        std::string gw = "rms_norm_silu_mul_normed " + what + " gate " + debug_name(gate_type);
        ASSERT_EQ(gated.rc, 0) << gw << ": " << gated.error.value_or("");
        // The norm is taken in t and widened afterwards. Widening a before the norm would skip one
        // rounding and give other bits for the half types. The SiLU and the product then run in
        // Float32, and the cast to t comes last.
        MlxArray n32 = ops::astype(fast::rms_norm(a, &w, kEps), MlxDtype::Float32);
        MlxArray want = ops::astype(silu_graph(ops::astype(gate, MlxDtype::Float32), n32), t);
        EXPECT_EQ(gated.out[0].dtype(), t) << gw;
        expect_equal_values(gated.out[0], want, gw);
      }
    }
  }
}

// Covers the matmul on either side of its partner: after a gated activation, after a norm, and
// before a norm. Three types, five quantisations and two row counts make 30 settings with four
// checks in each.
TEST(FusedExactGraph, QuantisedMatmulFusionsEqualTheirGraphs) {
  QuietCaptureScope quiet;
  // 64 input columns divide evenly by all the group sizes below, giving one, two or four groups
  // per row. 37 output columns keep the result width odd.
  constexpr int32_t kIn = 64, kOut = 37;
  struct Quant {
    int32_t gs, bits;
    bool biases;
  } quants[] = {{64, 4, true}, {32, 8, true}, {32, 4, false}, {32, 8, false}, {16, 4, false}};
  uint32_t seed = 1100;
  for (MlxDtype t : kTypes) {
    for (const Quant& q : quants) {
      for (const std::vector<int32_t>& rows : {std::vector<int32_t>{1, 1, kIn}, std::vector<int32_t>{3, 5, kIn}}) {
        QW w = random_qw(kOut, kIn, q.gs, q.bits, q.biases, seed += 5);
        QW wn = random_qw(kIn, kIn, q.gs, q.bits, q.biases, seed + 1);  // square, for the norm after
        MlxArray gate = random_array(rows, t, seed + 2, 2.0f);
        MlxArray up = random_array(rows, t, seed + 3);
        // nw scales the matmul's input and nw_out its output. Both are kIn wide, the latter
        // because wn maps kIn to kIn.
        MlxArray nw = random_array({kIn}, t, seed + 4, 0.5f);
        MlxArray nw_out = random_array({kIn}, t, seed + 5, 0.5f);
        std::string what = std::string(debug_name(t)) + " gs " + std::to_string(q.gs) + " bits " +
                           std::to_string(q.bits) + (q.biases ? " biases" : " no biases") + " rows " +
                           std::to_string(rows[0] * rows[1]);
        // ASSERT inside a lambda returns from the lambda alone. A failed entry therefore skips its
        // own comparison but the remaining entries of this setting are still checked.
        auto check = [&](const char* name, const Outcome& o, const MlxArray& want) {
          ASSERT_EQ(o.rc, 0) << name << " " << what << ": " << o.error.value_or("");
          EXPECT_EQ(o.out[0].dtype(), want.dtype()) << name << " " << what;
          expect_equal_values(o.out[0], want, std::string(name) + " " + what);
        };
        check("gelu_approx_mul_quantized_matmul",
              call_entry(1,
                         [&](mlx_array* s) {
                           return zo_mlx_gelu_approx_mul_quantized_matmul(s, gate.raw(), up.raw(), w.w.raw(),
                                                                          w.scales.raw(), w.braw(), q.gs, q.bits,
                                                                          /*shared_rows=*/false, {});
                         }),
              ref_qmm(gelu_graph(gate, up), w, q.gs, q.bits));
        check("silu_mul_quantized_matmul",
              call_entry(1,
                         [&](mlx_array* s) {
                           return zo_mlx_silu_mul_quantized_matmul(s, gate.raw(), up.raw(), w.w.raw(), w.scales.raw(),
                                                                   w.braw(), q.gs, q.bits, /*shared_rows=*/false, {});
                         }),
              ref_qmm(silu_graph(gate, up), w, q.gs, q.bits));
        // gate serves here as the plain input to be normalised, with no activation involved, and
        // up takes no part.
        check("rms_norm_quantized_matmul",
              call_entry(1,
                         [&](mlx_array* s) {
                           return zo_mlx_rms_norm_quantized_matmul(s, gate.raw(), nw.raw(), w.w.raw(), w.scales.raw(),
                                                                   w.braw(), q.gs, q.bits, kEps, /*shared_rows=*/false,
                                                                   {});
                         }),
              ref_qmm(fast::rms_norm(gate, &nw, kEps), w, q.gs, q.bits));
        check("quantized_matmul_rms_norm",
              call_entry(1,
                         [&](mlx_array* s) {
                           return zo_mlx_quantized_matmul_rms_norm(s, gate.raw(), wn.w.raw(), wn.scales.raw(),
                                                                   wn.braw(), q.gs, q.bits, nw_out.raw(), kEps,
                                                                   /*shared_rows=*/false, {});
                         }),
              fast::rms_norm(ref_qmm(gate, wn, q.gs, q.bits), &nw_out, kEps));
      }
    }
  }
}

// Both routes must have succeeded before anything is compared, so two identical failures do not
// count as agreement. The size check comes before the loop because want.out is indexed by got's
// length.
void expect_all_equal(const Outcome& got, const Outcome& want, const std::string& what) {
  ASSERT_EQ(got.rc, 0) << what << ": " << got.error.value_or("");
  ASSERT_EQ(want.rc, 0) << what << " (plain route): " << want.error.value_or("");
  ASSERT_EQ(got.out.size(), want.out.size()) << what;
  for (size_t i = 0; i < got.out.size(); ++i) {
    EXPECT_EQ(got.out[i].dtype(), want.out[i].dtype()) << what << " output " << i;
    expect_equal_values(got.out[i], want.out[i], what + " output " + std::to_string(i));
  }
}

// The compiled graphs are keyed by configuration and shape only; a cached graph must still
// follow the element type of the inputs it is handed, and give what the plain route gives.
TEST(FusedExactGraph, CompiledRoutesEqualPlainRoutesForEveryElementType) {
  QuietCaptureScope quiet;
  uint32_t seed = 1500;
  // QK norm with rotary embedding: 3 heads of 10, base and frequency-table forms.
  for (int32_t rows : {2, 7}) {
    // Types vary inside the shape loop, so the same configuration and shape come round as Float32,
    // Bfloat16 and Float16 in turn. A cached graph tied to the first type would show up in the
    // second or third round.
    for (MlxDtype t : kTypes) {
      // The last axis is 3 heads * 10 = 30. The norm weight below covers one head, and the
      // frequency table has 10 / 2 = 5 values, one per rotated pair, kept in Float32 whatever t
      // is.
      MlxArray x = random_array({2, rows, 30}, t, seed += 3);
      MlxArray w = random_array({10}, t, seed + 1, 0.5f);
      MlxArray freqs = ops::astype(random_array({5}, MlxDtype::Float32, seed + 2), MlxDtype::Float32);
      for (bool with_freqs : {false, true}) {
        // The arguments are the same for both routes, and the environment variable alone picks
        // between them. The base form passes flag 1 and a null table, the table form flag 0 and
        // freqs.
        auto run = [&] {
          return call_entry(1, [&](mlx_array* o) {
            return zo_mlx_qk_norm_rope_bhsd_from_proj(o, x.raw(), w.raw(), 3, 10, 10, 0, with_freqs ? 0 : 1, kEps,
                                                      10000.0f, 4, with_freqs ? freqs.raw() : mlx_array{nullptr}, {});
          });
        };
        // The lambda is called on the spot so that its EnvScope ends with the plain run, before
        // the next scope sets the same variable to 1.
        Outcome plain = [&] {
          EnvScope off("ZO_MLX_COMPILED_QK_NORM_ROPE", std::nullopt);
          return run();
        }();
        EnvScope on("ZO_MLX_COMPILED_QK_NORM_ROPE", "1");
        const std::string what = std::string("qk_norm_rope ") + (with_freqs ? "freqs " : "base ") + debug_name(t) +
                                 " rows " + std::to_string(rows);
        Outcome compiled = run();
        // Without this check a fallback to the plain route would go unnoticed, because the results
        // would then agree trivially. It is read straight after the compiled run, before another
        // call can replace the recorded route.
        EXPECT_EQ(zo_shim::fused_thread_stats().last_route, with_freqs ? "compiled_freqs" : "compiled_base") << what;
        expect_all_equal(compiled, plain, what);
      }
    }
  }
  // Packed linear-attention inputs: Hk 2, Hv 4, Dk 3, Dv 5 (odd widths), with and without biases.
  constexpr int32_t kHidden = 64, kQkvz = 2 * 2 * (3 + 2 * 5), kBa = 8;
  for (bool biases : {true, false}) {
    // Group size follows the biases flag, so two pairings are run: 64 with biases and 32 without.
    // Both divide the hidden width of 64.
    const int32_t gs = biases ? 64 : 32, bits = 4;
    QW qkvz = random_qw(kQkvz, kHidden, gs, bits, biases, seed += 7);
    QW ba = random_qw(kBa, kHidden, gs, bits, biases, seed + 1);
    for (MlxDtype t : kTypes) {
      MlxArray x = random_array({1, 5, kHidden}, t, seed + 2);
      // Here the route is chosen by calling a different function, not by an environment variable,
      // so no route check is needed. The two share a signature, which the conditional expression
      // requires.
      auto run = [&](bool compiled) {
        auto entry =
            compiled ? zo_mlx_qwen_linear_attention_inputs_packed_compiled : zo_mlx_qwen_linear_attention_inputs_packed;
        return call_entry(4, [&](mlx_array* o) {
          return entry(&o[0], &o[1], &o[2], &o[3], x.raw(), qkvz.w.raw(), qkvz.scales.raw(), qkvz.braw(), ba.w.raw(),
                       ba.scales.raw(), ba.braw(), 2, 4, 3, 5, gs, bits, gs, bits, false, {});
        });
      };
      expect_all_equal(run(true), run(false),
                       std::string("packed inputs ") + debug_name(t) + (biases ? " biases" : " no biases"));
    }
  }
  // Linear-attention post-input: Hk 1, Dk 3, Hv 3, Dv 5, K 4 (conv_dim 21).
  for (MlxDtype t : kTypes) {
    // The carried state holds K - 1 = 3 steps. A chunk of 2 rows is shorter than that and one of 9
    // is longer, so both sides of the boundary are covered.
    for (int32_t rows : {2, 9}) {
      // 21 columns are 2 * Hk * Dk + Hv * Dv = 6 + 15. The convolution weight has one kernel of
      // length 4 for each of them, and the state uses the same width.
      MlxArray qkv = random_array({2, rows, 21}, t, seed += 5);
      MlxArray cw = random_array({21, 4, 1}, t, seed + 1, 0.5f);
      MlxArray state = random_array({2, 3, 21}, t, seed + 2);
      auto run = [&](bool compiled) {
        auto entry =
            compiled ? zo_mlx_qwen_linear_attention_post_input_compiled : zo_mlx_qwen_linear_attention_post_input;
        return call_entry(4, [&](mlx_array* o) {
          return entry(&o[0], &o[1], &o[2], &o[3], qkv.raw(), cw.raw(), state.raw(), 1, 3, 3, 5, 4, 0.57735f, 0.25f,
                       1e-6f, {});
        });
      };
      expect_all_equal(run(true), run(false),
                       std::string("post-input ") + debug_name(t) + " rows " + std::to_string(rows));
    }
  }
}

// The compiled feed-forward graphs and the Gemma 4 block against the operations they stand for.
TEST(FusedExactGraph, FeedForwardEntriesEqualTheirGraphs) {
  QuietCaptureScope quiet;
  EnvScope shaped("ZO_MLX_COMPILED_QGELU_PREFILL_SHAPED", "1");
  // kOut must equal kIn, because the block adds the output of down back onto its input.
  constexpr int32_t kIn = 64, kHid = 128, kOut = 64;
  uint32_t seed = 2100;
  for (int32_t gs : {64, 32}) {
    const int32_t bits = 4;
    QW gate = random_qw(kHid, kIn, gs, bits, true, seed += 11);
    QW up = random_qw(kHid, kIn, gs, bits, true, seed + 1);
    QW down = random_qw(kOut, kHid, gs, bits, true, seed + 2);
    // 2 * 128 = 256 output columns, gate first and up second. It is a fresh random weight and not
    // gate and up stacked, so the block's halves have nothing to do with g and u.
    QW gate_up = random_qw(2 * kHid, kIn, gs, bits, true, seed + 3);
    for (MlxDtype t : kTypes) {
      for (const std::vector<int32_t>& shape :
           {std::vector<int32_t>{1, 1, kIn}, std::vector<int32_t>{1, 3, kIn}, std::vector<int32_t>{2, 5, kIn}}) {
        MlxArray x = random_array(shape, t, seed + 4);
        std::string what =
            std::string(debug_name(t)) + " gs " + std::to_string(gs) + " rows " + std::to_string(shape[0] * shape[1]);
        MlxArray g = ref_qmm(x, gate, gs, bits), u = ref_qmm(x, up, gs, bits);
        Outcome mlp = call_entry(1, [&](mlx_array* o) {
          return zo_mlx_compiled_gelu_approx_split_mlp(o, x.raw(), gate.w.raw(), gate.scales.raw(), gate.braw(),
                                                       up.w.raw(), up.scales.raw(), up.braw(), down.w.raw(),
                                                       down.scales.raw(), down.braw(), gs, bits, /*shared_rows=*/false);
        });
        ASSERT_EQ(mlp.rc, 0) << "split mlp " << what << ": " << mlp.error.value_or("");
        expect_equal_values(mlp.out[0], ref_qmm(gelu_graph(g, u), down, gs, bits), "split mlp " + what);
        // The shape {1, 1, 64} is left out here. The dual entry is run with {1, 3, 64} and {2, 5,
        // 64}.
        if (shape[1] >= 2) {
          Outcome dual = call_entry(2, [&](mlx_array* o) {
            return zo_mlx_compiled_dual_gate_up_qmm_forced(&o[0], &o[1], x.raw(), gate.w.raw(), gate.scales.raw(),
                                                           gate.braw(), up.w.raw(), up.scales.raw(), up.braw(), gs,
                                                           bits, /*shared_rows=*/false);
          });
          ASSERT_EQ(dual.rc, 0) << "dual gate/up " << what << ": " << dual.error.value_or("");
          expect_equal_values(dual.out[0], g, "dual gate " + what);
          expect_equal_values(dual.out[1], u, "dual up " + what);
        }
        // Gemma 4 tail: residual + attention, norm, packed gate/up, GELU gating, down, post
        // norm, residual, layer scale.
        MlxArray attn = random_array(shape, t, seed + 5);
        MlxArray pre = random_array({kIn}, t, seed + 6, 0.5f), post = random_array({kOut}, t, seed + 7, 0.5f);
        MlxArray scale = random_array({1}, t, seed + 8);
        Outcome block = call_entry(1, [&](mlx_array* o) {
          return zo_mlx_gemma4_post_attn_ffn_block(o, x.raw(), attn.raw(), pre.raw(), post.raw(), scale.raw(),
                                                   gate_up.w.raw(), gate_up.scales.raw(), gate_up.braw(), down.w.raw(),
                                                   down.scales.raw(), down.braw(), gs, bits, kEps,
                                                   /*shared_rows=*/false, {});
        });
        // h is both the input of the first norm and the base of the second residual. Adding d to x
        // instead would lose the attention term.
        MlxArray h = ops::add(x, attn);
        // The split of the last axis gives two parts 128 wide. Their order matters because the
        // GELU acts on parts[0] and not on parts[1].
        std::vector<MlxArray> parts = ops::split(ref_qmm(fast::rms_norm(h, &pre, kEps), gate_up, gs, bits), 2, -1);
        MlxArray d = fast::rms_norm(ref_qmm(gelu_graph(parts[0], parts[1]), down, gs, bits), &post, kEps);
        ASSERT_EQ(block.rc, 0) << "gemma4 block " << what << ": " << block.error.value_or("");
        // The one-element scale multiplies the whole sum, residual included, and not just the
        // feed-forward term d.
        expect_equal_values(block.out[0], ops::multiply(ops::add(h, d), scale), "gemma4 block " + what);
      }
    }
  }
}

// Prefill attention: the whole split block against its graph, against its two halves, and the
// packed block with the three weights stacked into one, for every element type and a chunk of
// odd length with grouped heads (4 query heads on 1 key/value head of 8).
TEST(FusedExactGraph, PrefillAttentionEqualsItsGraph) {
  QuietCaptureScope quiet;
  // The projections are 4 * 8 = 32 and 1 * 8 = 8 columns wide. The output projection reads 32
  // columns, so a group size of 64 would not divide it, while 32 fits both it and the hidden
  // width.
  constexpr int32_t kHidden = 64, kH = 4, kHkv = 1, kD = 8, kGs = 32, kBits = 4;
  constexpr float kScale = 0.3162f, kBase = 10000.0f;
  uint32_t seed = 3300;
  for (MlxDtype t : kTypes) {
    for (bool biases : {true, false}) {
      std::string what = std::string(debug_name(t)) + (biases ? " biases" : " no biases");
      // The dense weights are kept so that they can be quantised twice, once apart and once
      // stacked. They stay in Float32 for every t, so the element type varies in the activations
      // and norm weights.
      MlxArray wq = random_array({kH * kD, kHidden}, MlxDtype::Float32, seed += 13, 0.2f);
      MlxArray wk = random_array({kHkv * kD, kHidden}, MlxDtype::Float32, seed + 1, 0.2f);
      MlxArray wv = random_array({kHkv * kD, kHidden}, MlxDtype::Float32, seed + 2, 0.2f);
      QW q = quantize_weight(wq, kGs, kBits, biases), k = quantize_weight(wk, kGs, kBits, biases),
         v = quantize_weight(wv, kGs, kBits, biases);
      QW o = random_qw(kHidden, kH * kD, kGs, kBits, biases, seed + 3);
      // Quantisation groups run along a row, so stacking 32 + 8 + 8 = 48 rows on axis 0 mixes no
      // groups. The packed weight thus keeps the scales and codes of the three parts, which lets
      // both blocks be compared bit for bit.
      QW qkv = quantize_weight(ops::concatenate({&wq, &wk, &wv}, 0), kGs, kBits, biases);
      MlxArray x = random_array({2, 5, kHidden}, t, seed + 4);
      MlxArray in_w = random_array({kHidden}, t, seed + 5, 0.5f), qn = random_array({kD}, t, seed + 6, 0.5f),
               kn = random_array({kD}, t, seed + 7, 0.5f), post = random_array({kHidden}, t, seed + 8, 0.5f);

      // The graph, operation by operation.
      MlxArray h = fast::rms_norm(x, &in_w, kEps);
      // Turns {2, 5, n * 8} into {2, n, 5, 8}. Queries go from {2, 5, 32} to {2, 4, 5, 8}, while
      // keys and values get a head axis of 1.
      auto heads = [](const MlxArray& p, int32_t n) {
        return ops::transpose(ops::reshape(p, {2, 5, n, kD}), {0, 2, 1, 3});
      };
      // Queries and keys are normalised per head before they are rotated, both from position 0.
      MlxArray rq = fast::rope(fast::rms_norm(heads(ref_qmm(h, q, kGs, kBits), kH), &qn, kEps), kD, false, kBase, 1.0f,
                               0, nullptr);
      MlxArray rk = fast::rope(fast::rms_norm(heads(ref_qmm(h, k, kGs, kBits), kHkv), &kn, kEps), kD, false, kBase,
                               1.0f, 0, nullptr);
      // Values take a norm without a weight and no rotation, unlike queries and keys.
      MlxArray rv = fast::rms_norm(heads(ref_qmm(h, v, kGs, kBits), kHkv), nullptr, kEps);
      MlxArray att = fast::scaled_dot_product_attention(rq, rk, rv, kScale, true);
      // The head axis goes back behind the positions before the reshape: {2, 4, 5, 8} to {2, 5, 4,
      // 8} to {2, 5, 32}. Reshaping directly would mix values from different positions into one
      // row.
      MlxArray merged = ops::reshape(ops::transpose(att, {0, 2, 1, 3}), {2, 5, kH * kD});
      MlxArray want = fast::rms_norm(ref_qmm(merged, o, kGs, kBits), &post, kEps);

      Outcome split = call_entry(3, [&](mlx_array* s) {
        return zo_mlx_fused_causal_prefill_attention_split(
            &s[0], &s[1], &s[2], x.raw(), in_w.raw(), kEps, q.w.raw(), q.scales.raw(), q.braw(), k.w.raw(),
            k.scales.raw(), k.braw(), v.w.raw(), v.scales.raw(), v.braw(), qn.raw(), kn.raw(), kEps, 1, 0, kH, kHkv, kD,
            kD, kBase, mlx_array{nullptr}, kScale, o.w.raw(), o.scales.raw(), o.braw(), kGs, kBits, post.raw(), false,
            {});
      });
      ASSERT_EQ(split.rc, 0) << what << ": " << split.error.value_or("");
      expect_equal_values(split.out[0], want, "split block output " + what);
      // The returned keys are those after the rotation, and the values those after their norm, not
      // the raw projections.
      expect_equal_values(split.out[1], rk, "split block keys " + what);
      expect_equal_values(split.out[2], rv, "split block values " + what);

      Outcome packed = call_entry(3, [&](mlx_array* s) {
        return zo_mlx_fused_causal_prefill_attention(&s[0], &s[1], &s[2], x.raw(), in_w.raw(), kEps, qkv.w.raw(),
                                                     qkv.scales.raw(), qkv.braw(), qn.raw(), kn.raw(), kEps, 1, kH,
                                                     kHkv, kD, kD, kBase, mlx_array{nullptr}, kScale, o.w.raw(),
                                                     o.scales.raw(), o.braw(), kGs, kBits, post.raw(), false, {});
      });
      // split has already been matched against the graph, so agreement with it ties the packed
      // block to the same graph.
      expect_all_equal(packed, split, "packed block " + what);

      // The queries are compared directly because the whole block does not return them. Keys and
      // values from this half are checked through the back half, which consumes them.
      Outcome front = call_entry(3, [&](mlx_array* s) {
        return zo_mlx_fused_qkv_rope_split(&s[0], &s[1], &s[2], x.raw(), in_w.raw(), kEps, q.w.raw(), q.scales.raw(),
                                           q.braw(), k.w.raw(), k.scales.raw(), k.braw(), v.w.raw(), v.scales.raw(),
                                           v.braw(), qn.raw(), kn.raw(), kEps, 1, 0, kH, kHkv, kD, kD, kBase,
                                           mlx_array{nullptr}, 0, kGs, kBits, false, {});
      });
      ASSERT_EQ(front.rc, 0) << what << ": " << front.error.value_or("");
      expect_equal_values(front.out[0], rq, "front half queries " + what);
      Outcome back = call_entry(1, [&](mlx_array* s) {
        return zo_mlx_fused_sdpa_oproj(s, front.out[0].raw(), front.out[1].raw(), front.out[2].raw(),
                                       mlx_array{nullptr}, o.w.raw(), o.scales.raw(), o.braw(), kScale, kGs, kBits,
                                       false, {});
      });
      ASSERT_EQ(back.rc, 0) << what << ": " << back.error.value_or("");
      // This half ends at the output projection, so it is compared with the product before the
      // post norm and not with want.
      expect_equal_values(back.out[0], ref_qmm(merged, o, kGs, kBits), "back half " + what);
    }
  }
}

// The gate/up cache is keyed by quantisation and input shape, not element type: one entry
// serves every element type and still gives each call the plain results in that call's type;
// shapes with the same dimensions in another order get entries of their own.
TEST(FusedExactGraph, OneCachedGraphServesEachCallItsOwnTypeAndShape) {
  QuietCaptureScope quiet;
  // The entry count at the end depends on this. If another test in the same process had compiled
  // this quantisation with these shapes, fewer than two entries would be added.
  constexpr int32_t kGs = 64, kBits = 6;  // a quantisation no other test compiles
  QW gate = random_qw(48, 64, kGs, kBits, true, 4100), up = random_qw(48, 64, kGs, kBits, true, 4101);
  // Earlier tests may have filled the cache, so the growth is measured and not the total.
  const size_t before = zo_shim::fused_cache_entries(zo_shim::FusedCache::kDualGateUp);
  uint32_t seed = 4200;
  // Both shapes hold six rows of 64. A key built from the row count or from sorted dimensions
  // would treat them as one.
  for (const std::vector<int32_t>& shape : {std::vector<int32_t>{2, 3, 64}, std::vector<int32_t>{3, 2, 64}}) {
    for (MlxDtype t : kTypes) {
      MlxArray x = random_array(shape, t, seed += 2);
      Outcome o = call_entry(2, [&](mlx_array* s) {
        return zo_mlx_compiled_dual_gate_up_qmm_forced(&s[0], &s[1], x.raw(), gate.w.raw(), gate.scales.raw(),
                                                       gate.braw(), up.w.raw(), up.scales.raw(), up.braw(), kGs, kBits,
                                                       /*shared_rows=*/false);
      });
      std::string what =
          std::string(debug_name(t)) + " [" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + ", 64]";
      ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
      MlxArray g = ref_qmm(x, gate, kGs, kBits), u = ref_qmm(x, up, kGs, kBits);
      EXPECT_EQ(o.out[0].dtype(), g.dtype()) << what;
      // Six rows laid out as [2, 3] and as [3, 2] can hold the same numbers, so the shape is
      // checked apart from the values.
      EXPECT_EQ(o.out[0].shape(), g.shape()) << what;
      expect_equal_values(o.out[0], g, "gate " + what);
      expect_equal_values(o.out[1], u, "up " + what);
    }
  }
  // Six calls must add two entries, one per shape. Growth of one would mean the shapes were
  // merged, and growth of six that the element type had entered the key.
  EXPECT_EQ(zo_shim::fused_cache_entries(zo_shim::FusedCache::kDualGateUp) - before, 2u);
}

}  // namespace exact_graph_test
}  // namespace mlx_sys
