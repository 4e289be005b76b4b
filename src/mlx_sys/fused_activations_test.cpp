/*
 * Checks the fused activation, norm and quantised-product entries against the same computation
 * built from plain operations. A table pairs each fused call with its reference, and one loop runs
 * both on the same random operands over element types, shapes and quantisation forms. The later
 * tests cover what numbers alone do not show: result types, constants kept per thread, declines
 * against failures, wrapper fallbacks, the int8 choice for shared rows, and the debug line.
 * Failure texts pass through a last-error slot that persists between calls, so tests take the text
 * out after a direct call. Environment switches are set by scope objects and hold only while these
 * live.
 */
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "array/kernels/quantized_int8.h"
#include "array/quantized.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/fused_test_util.h"
#include "mlx_sys/shim_fused_testing.h"

namespace mlx_sys {
namespace {

using namespace fused_test;

// Both sides of a comparison get this same epsilon, so a difference between them cannot come from
// it.
constexpr float kEps = 1e-5f;

// Plain-operation reference of tanh-GELU(gate) × up, computed in float32.
MlxArray ref_gelu_mul(const MlxArray& gate, const MlxArray& up) {
  // Both operands are widened before any arithmetic, so a Bfloat16 case is compared with a
  // reference that rounds as Float32. The result stays Float32, whatever the inputs were.
  MlxArray g = ops::astype(gate, MlxDtype::Float32);
  MlxArray u = ops::astype(up, MlxDtype::Float32);
  // The cubic goes inside the tanh. For g = 1 it is 0.7978846 × (1 + 0.044715) = 0.83356.
  MlxArray inner =
      ops::multiply(MlxArray::from_f32(0.7978846f),
                    ops::add(g, ops::multiply(MlxArray::from_f32(0.044715f), ops::multiply(g, ops::multiply(g, g)))));
  // Continuing with g = 1: tanh(0.83356) is about 0.6824, so the activation is 0.5 × 1 × 1.6824 =
  // 0.8412, which the last step multiplies by up.
  MlxArray act =
      ops::multiply(ops::multiply(MlxArray::from_f32(0.5f), g), ops::add(MlxArray::from_f32(1.0f), ops::tanh(inner)));
  return ops::multiply(act, u);
}
// Only the first argument goes through the activation g × sigmoid(g); the second is a plain
// factor. The order therefore matters to callers: the normed SiLU case below passes up first and
// the normed gate second.
MlxArray ref_silu_mul(const MlxArray& gate, const MlxArray& up) {
  MlxArray g = ops::astype(gate, MlxDtype::Float32);
  return ops::multiply(ops::multiply(g, ops::sigmoid(g)), ops::astype(up, MlxDtype::Float32));
}
// Widens the weight as well as x and returns Float32. A caller that feeds the result to a
// quantised product has to cast it back to the input type first.
MlxArray ref_rms(const MlxArray& x, const MlxArray& w) {
  MlxArray x32 = ops::astype(x, MlxDtype::Float32);
  MlxArray w32 = ops::astype(w, MlxDtype::Float32);
  return fast::rms_norm(x32, &w32, kEps);
}

// One set of operands serves all entries, so gate and up change roles: they are the two addends
// for add_rms_norm_pair, and gate alone is the x of the norm and product entries.
struct Inputs {
  MlxDtype dtype;
  std::vector<int32_t> shape;  // [..., 64]
  // gate and up have the full shape; norm_w has one element per position of the last axis.
  MlxArray gate, up, norm_w;
  QW down;  // [32, 64]
  int32_t gs, bits;
};

// Uses the four seeds from seed to seed + 3, so callers must step by at least 4 to get fresh data.
Inputs make_inputs(MlxDtype t, std::vector<int32_t> shape, bool biases, uint32_t seed) {
  // Biases with groups of 64 select the Affine mode; no biases with groups of 32 and 4 bits select
  // Mxfp4. Groups of 64 without biases would be Affine again and leave Mxfp4 untested. The last
  // axis of 64 divides evenly by both group sizes.
  int32_t gs = biases ? 64 : 32, bits = 4;
  return Inputs{t,
                shape,
                random_array(shape, t, seed),
                random_array(shape, t, seed + 1),
                random_array({shape.back()}, t, seed + 2, 0.5f),
                random_qw(32, shape.back(), gs, bits, biases, seed + 3),
                gs,
                bits};
}

// One entry: the fused flat call and the same computation with plain operations.
struct EntryCase {
  const char* name;
  // Both functions get the same Inputs and return one array. An entry with more outputs has to
  // check the others inside its own function.
  std::function<MlxArray(const Inputs&)> fused;
  std::function<MlxArray(const Inputs&)> reference;
};

// Unwraps a call with a single result. EXPECT is used because ASSERT cannot appear in a function
// that returns a value, so a failed call is reported here and execution still goes on to the
// output.
MlxArray one(const Outcome& o) {
  EXPECT_EQ(o.rc, 0) << (o.error ? *o.error : "");
  return o.out.at(0);
}

// The lambdas capture nothing from outside and work from their Inputs alone, so the table can
// outlive this call. The quantised entries pass shared_rows false, which keeps them on the plain
// product that ref_qmm is compared with.
std::vector<EntryCase> entry_cases() {
  return {
      {"gelu_approx_mul",
       [](const Inputs& in) {
         return one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_gelu_approx_mul(o, in.gate.raw(), in.up.raw(), mlx_stream{nullptr});
         }));
       },
       [](const Inputs& in) { return ref_gelu_mul(in.gate, in.up); }},
      {"silu_mul",
       [](const Inputs& in) {
         return one(call_entry(
             1, [&](mlx_array* o) { return zo_mlx_silu_mul(o, in.gate.raw(), in.up.raw(), mlx_stream{nullptr}); }));
       },
       [](const Inputs& in) { return ref_silu_mul(in.gate, in.up); }},
      {"compiled_geglu_approx_activation",
       [](const Inputs& in) {
         // This entry declines unless the switch is on. The scope ends with the lambda, so the
         // setting does not reach the entries that follow.
         EnvScope on("ZO_MLX_COMPILED_GEGLU_ACTIVATION", "1");
         return one(call_entry(
             1, [&](mlx_array* o) { return zo_mlx_compiled_geglu_approx_activation(o, in.gate.raw(), in.up.raw()); }));
       },
       [](const Inputs& in) { return ref_gelu_mul(in.gate, in.up); }},
      {"gelu_approx_mul_quantized_matmul",
       [](const Inputs& in) {
         return one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_gelu_approx_mul_quantized_matmul(o, in.gate.raw(), in.up.raw(), in.down.w.raw(),
                                                          in.down.scales.raw(), in.down.braw(), in.gs, in.bits,
                                                          /*shared_rows=*/false, mlx_stream{nullptr});
         }));
       },
       [](const Inputs& in) {
         // The activation is computed in Float32 and cast back to the input type before the
         // product, so the reference product also runs on activations of that type.
         return ref_qmm(ops::astype(ref_gelu_mul(in.gate, in.up), in.dtype), in.down, in.gs, in.bits);
       }},
      {"silu_mul_quantized_matmul",
       [](const Inputs& in) {
         return one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_silu_mul_quantized_matmul(o, in.gate.raw(), in.up.raw(), in.down.w.raw(), in.down.scales.raw(),
                                                   in.down.braw(), in.gs, in.bits, /*shared_rows=*/false,
                                                   mlx_stream{nullptr});
         }));
       },
       [](const Inputs& in) {
         return ref_qmm(ops::astype(ref_silu_mul(in.gate, in.up), in.dtype), in.down, in.gs, in.bits);
       }},
      {"add_rms_norm_pair (normed)",
       [](const Inputs& in) {
         // This entry fills two slots, the sum and then its norm. The table compares only the
         // norm, so the sum is compared here.
         Outcome o = call_entry(2, [&](mlx_array* s) {
           return zo_mlx_add_rms_norm_pair(&s[0], &s[1], in.gate.raw(), in.up.raw(), in.norm_w.raw(), kEps,
                                           mlx_stream{nullptr});
         });
         EXPECT_EQ(o.rc, 0);
         expect_close(o.out[0], ops::add(in.gate, in.up), tol_for(in.dtype), "add_rms_norm_pair sum");
         return o.out.at(1);
       },
       [](const Inputs& in) { return ref_rms(ops::add(in.gate, in.up), in.norm_w); }},
      {"rms_norm_silu_mul_normed",
       [](const Inputs& in) {
         // The roles are reversed against silu_mul: gate is the x that gets normed, and up goes
         // through the SiLU. The reference therefore computes silu(up) × rms(gate).
         MlxArray r = one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_rms_norm_silu_mul_normed(o, in.gate.raw(), in.up.raw(), in.norm_w.raw(), kEps,
                                                  mlx_stream{nullptr});
         }));
         // The reference is Float32 in each case, so the element type of the result is checked
         // here on its own.
         EXPECT_EQ(r.dtype(), in.dtype);
         return r;
       },
       [](const Inputs& in) { return ref_silu_mul(in.up, ref_rms(in.gate, in.norm_w)); }},
      {"quantized_matmul_rms_norm",
       [](const Inputs& in) {
         // This norm follows the product, so its weight needs the product's 32 outputs and not the
         // 64 inputs that norm_w fits. The reference rebuilds the same array from the same seed,
         // 77; change both together.
         MlxArray nw = random_array({32}, in.dtype, 77, 0.5f);
         return one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_quantized_matmul_rms_norm(o, in.gate.raw(), in.down.w.raw(), in.down.scales.raw(),
                                                   in.down.braw(), in.gs, in.bits, nw.raw(), kEps,
                                                   /*shared_rows=*/false, mlx_stream{nullptr});
         }));
       },
       [](const Inputs& in) {
         // Norms the product's output, with the weight drawn from the same shape, type, seed and
         // scale as in the fused call.
         return ref_rms(ref_qmm(in.gate, in.down, in.gs, in.bits), random_array({32}, in.dtype, 77, 0.5f));
       }},
      {"rms_norm_quantized_matmul",
       [](const Inputs& in) {
         return one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_rms_norm_quantized_matmul(o, in.gate.raw(), in.norm_w.raw(), in.down.w.raw(),
                                                   in.down.scales.raw(), in.down.braw(), in.gs, in.bits, kEps,
                                                   /*shared_rows=*/false, mlx_stream{nullptr});
         }));
       },
       [](const Inputs& in) {
         // Here the norm comes first, so norm_w with its 64 elements fits, and the Float32 norm is
         // cast back before the product.
         return ref_qmm(ops::astype(ref_rms(in.gate, in.norm_w), in.dtype), in.down, in.gs, in.bits);
       }},
  };
}

// Runs 9 entries × 2 types × 2 shapes × 2 quantisation forms, 72 comparisons in all.
TEST(FusedActivations, EntriesMatchPlainOperations) {
  QuietCaptureScope quiet;
  // The first shape has a single row; the second has two batches of three, so an entry that
  // handles only one row or one batch fails.
  const std::vector<std::vector<int32_t>> shapes = {{1, 1, 64}, {2, 3, 64}};
  uint32_t seed = 1;
  for (const EntryCase& c : entry_cases()) {
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      for (const auto& shape : shapes) {
        for (bool biases : {true, false}) {
          // The step of 10 exceeds the four seeds one set of inputs uses: the first set takes 11
          // to 14, the next 21 to 24.
          Inputs in = make_inputs(t, shape, biases, seed += 10);
          std::string what = std::string(c.name) + " " + debug_name(t) + " rows " + std::to_string(shape[1]) +
                             (biases ? " affine" : " mxfp4");
          expect_close(c.fused(in), c.reference(in), tol_for(t), what);
        }
      }
    }
  }
}

TEST(FusedActivations, ElementTypesOfResults) {
  QuietCaptureScope quiet;
  // gate and up differ in type on purpose, because with equal types promotion and a cast to up's
  // type would give the same answer.
  MlxArray g32 = random_array({2, 8}, MlxDtype::Float32, 5);
  MlxArray ub16 = random_array({2, 8}, MlxDtype::Bfloat16, 6);
  // The plain route keeps the library's promotion; the compiled one casts to up's type.
  Outcome plain = call_entry(1, [&](mlx_array* o) { return zo_mlx_gelu_approx_mul(o, g32.raw(), ub16.raw(), {}); });
  ASSERT_EQ(plain.rc, 0);
  EXPECT_EQ(plain.out[0].dtype(), MlxDtype::Float32);
  EnvScope on("ZO_MLX_COMPILED_GEGLU_ACTIVATION", "yes");
  Outcome compiled =
      call_entry(1, [&](mlx_array* o) { return zo_mlx_compiled_geglu_approx_activation(o, g32.raw(), ub16.raw()); });
  ASSERT_EQ(compiled.rc, 0);
  EXPECT_EQ(compiled.out[0].dtype(), MlxDtype::Bfloat16);
  EXPECT_EQ(zo_shim::fused_geglu_compiled_count(), 1u);
  // The gated norm works in float32 and returns x's type.
  MlxArray x16 = random_array({2, 8}, MlxDtype::Float16, 7);
  // x, up and the weight have three different types, so a Float16 result can only have followed x.
  MlxArray w = random_array({8}, MlxDtype::Float32, 8);
  Outcome normed = call_entry(
      1, [&](mlx_array* o) { return zo_mlx_rms_norm_silu_mul_normed(o, x16.raw(), ub16.raw(), w.raw(), kEps, {}); });
  ASSERT_EQ(normed.rc, 0);
  EXPECT_EQ(normed.out[0].dtype(), MlxDtype::Float16);
}

TEST(FusedActivations, GeluConstantsArePerThreadAndPerType) {
  QuietCaptureScope quiet;
  // The count is kept per thread, so a new thread gives a start that calls made earlier on the
  // test's own thread have not touched.
  std::thread([] {
    auto run = [](MlxDtype t) {
      MlxArray g = random_array({4}, t, 1), u = random_array({4}, t, 2);
      Outcome o = call_entry(1, [&](mlx_array* s) { return zo_mlx_gelu_approx_mul(s, g.raw(), u.raw(), {}); });
      EXPECT_EQ(o.out[0].dtype(), t);
    };
    run(MlxDtype::Bfloat16);
    // The second call with the same type must reuse the constants, which keeps the count at 1;
    // only the new type below raises it to 2.
    run(MlxDtype::Bfloat16);
    EXPECT_EQ(zo_shim::fused_thread_stats().gelu_constant_builds, 1u);
    run(MlxDtype::Float16);
    EXPECT_EQ(zo_shim::fused_thread_stats().gelu_constant_builds, 2u);
  }).join();
}

// Keeps two outcomes apart. A decline means the entry does not apply and the caller should take
// another route; a failure returns 1 and leaves a text that says why.
TEST(FusedActivations, DeclinesAndFailures) {
  QuietCaptureScope quiet;
  Inputs in = make_inputs(MlxDtype::Float32, {1, 2, 64}, true, 3);
  {
    EnvScope off("ZO_MLX_COMPILED_GEGLU_ACTIVATION", std::nullopt);
    EXPECT_TRUE(declined(call_entry(
        1, [&](mlx_array* o) { return zo_mlx_compiled_geglu_approx_activation(o, in.gate.raw(), in.up.raw()); })));
  }
  // Near misses of an accepted value also decline: a capital letter, a leading space, another word
  // and the empty string. The value is matched as written, with no trimming.
  for (const char* v : {"True", " 1", "enabled", ""}) {
    EnvScope off("ZO_MLX_COMPILED_GEGLU_ACTIVATION", v);
    EXPECT_TRUE(declined(call_entry(1, [&](mlx_array* o) {
      return zo_mlx_compiled_geglu_approx_activation(o, in.gate.raw(), in.up.raw());
    }))) << v;
  }
  // Bits 0: the SiLU entry declines, the GELU entry leaves it to the library (a failure).
  Outcome silu = call_entry(1, [&](mlx_array* o) {
    return zo_mlx_silu_mul_quantized_matmul(o, in.gate.raw(), in.up.raw(), in.down.w.raw(), in.down.scales.raw(),
                                            in.down.braw(), 64, 0, /*shared_rows=*/false, {});
  });
  EXPECT_TRUE(declined(silu));
  Outcome gelu = call_entry(1, [&](mlx_array* o) {
    return zo_mlx_gelu_approx_mul_quantized_matmul(o, in.gate.raw(), in.up.raw(), in.down.w.raw(), in.down.scales.raw(),
                                                   in.down.braw(), 64, 0, /*shared_rows=*/false, {});
  });
  EXPECT_EQ(gelu.rc, 1);
  ASSERT_TRUE(gelu.error);
  // The text must differ from "<earlier>", so a leftover of that name cannot pass for the entry's
  // own message.
  EXPECT_NE(*gelu.error, "<earlier>");
  // Required inputs and handle kinds.
  mlx_device dev = mlx_device_new_type(1, 0);
  struct HandleCase {
    mlx_array weight;
    mlx_stream stream;
    const char* text;
  } handle_cases[] = {
      {mlx_array{nullptr}, mlx_stream{nullptr}, "expected a non-empty mlx_array"},
      {mlx_array{dev.ctx}, mlx_stream{nullptr}, "handle type mismatch: wrong magic number"},
      {in.norm_w.raw(), mlx_stream{dev.ctx}, "handle type mismatch: wrong magic number"},
  };
  // The three cases cover an empty weight, a weight of the wrong kind, and a good weight with a
  // stream of the wrong kind, so the stream handle is checked as well as the arrays.
  for (const HandleCase& c : handle_cases) {
    Outcome o = call_entry(2, [&](mlx_array* s) {
      return zo_mlx_add_rms_norm_pair(&s[0], &s[1], in.gate.raw(), in.up.raw(), c.weight, kEps, c.stream);
    });
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.error, std::optional<std::string>(c.text));
  }
  // Called directly because a missing slot is the point of the test. The text for a null output
  // differs from the one for an empty input, so a reader can tell which side was wrong.
  EXPECT_EQ(zo_mlx_silu_mul(nullptr, in.gate.raw(), in.up.raw(), {}), 1);
  EXPECT_EQ(take_last_error(), std::optional<std::string>("expected a non-null mlx_array output"));
  // The handle cases above use this device, so it is freed only after the last of them.
  mlx_device_free(dev);
}

TEST(FusedActivations, WrappersCountSuccessAndFallBack) {
  QuietCaptureScope quiet;
  Inputs in = make_inputs(MlxDtype::Float32, {1, 2, 64}, true, 4);
  uint64_t before = op_count::get();
  auto [sum, normed] = ops::add_rms_norm_pair(in.gate, in.up, in.norm_w, kEps);
  // The pair counts as two operations although it is one call; silu_mul below counts as one.
  EXPECT_EQ(op_count::get(), before + 2);
  expect_close(normed, ref_rms(ops::add(in.gate, in.up), in.norm_w), tol_for(MlxDtype::Float32), "pair");
  // Read again because the check above ran operations of its own to build the reference.
  before = op_count::get();
  MlxArray h = ops::silu_mul(in.gate, in.up);
  EXPECT_EQ(op_count::get(), before + 1);

  // Mismatched gate/up shapes: the fused entry fails, the wrapper drops its text and the
  // separate operations run (and fail with their own fatal message).
  MlxArray small = random_array({1, 2, 32}, MlxDtype::Float32, 9);
  try {
    (void)ops::gelu_approx_mul(in.gate, small);
    // Reached only when nothing was thrown, that is, when a product of last axes 64 and 32 was
    // accepted.
    ADD_FAILURE() << "expected the fallback to fail";
  } catch (const MlxFatalError& e) {
    // rfind with position 0 tests for a prefix. The prefix names the plain multiply, which shows
    // that the fallback ran and raised the error, not the fused entry.
    EXPECT_EQ(std::string(e.what()).rfind("mlx_multiply failed: ", 0), 0u) << e.what();
  }
  // The wrappers without a fallback return nothing and leave no text behind.
  EXPECT_FALSE(ops::silu_mul_quantized_matmul(in.gate, in.up, in.down.w, in.down.scales, in.down.b(), 64, 0,
                                              ops::QmmRows::kAlone));
  EXPECT_FALSE(take_last_error().has_value());

  // Fallback results equal the fused results.
  MlxArray fused = ops::rms_norm_quantized_matmul(in.gate, in.norm_w, in.down.w, in.down.scales, in.down.b(), 64, 4,
                                                  kEps, ops::QmmRows::kAlone);
  // No cast is needed between the norm and the product, since these inputs are Float32 already.
  expect_close(fused, ref_qmm(ref_rms(in.gate, in.norm_w), in.down, 64, 4), tol_for(MlxDtype::Float32), "rms+qmm");
}

// With shared rows switched to the int8 kernel from 2 rows, each fused product takes int8
// activations exactly where its caller's word shares the rows; rows alone keep the plain
// product's result, and a compiled graph built for one choice never serves the other.
TEST(FusedActivations, ProductsTakeTheRowsRelationGiven) {
  // Without such a kernel both row relations would use the same product, and the check that they
  // differ would fail for no good reason.
  if (zo::array::kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  // x has 4 rows, above the threshold of 2 set below, and 320 inputs make 5 groups of 64 in each
  // weight row.
  const int32_t k = 320, n = 64;
  const MlxArray x = random_array({1, 4, k}, MlxDtype::Bfloat16, 81);
  const MlxArray up = random_array({1, 4, k}, MlxDtype::Bfloat16, 82);
  const MlxArray norm_w = random_array({k}, MlxDtype::Bfloat16, 83, 0.5f);
  const MlxArray out_norm_w = random_array({n}, MlxDtype::Bfloat16, 85, 0.5f);
  const QW w = random_qw(n, k, 64, 4, true, 84);
  const QW w2 = random_qw(n, k, 64, 4, true, 86);
  // Maps the 64 activations back to the width of 320, as the blocks with a second product need.
  const QW down = random_qw(k, n, 64, 4, true, 87);
  // Holds gate and up stacked: 128 outputs that the block splits into two halves of 64, the input
  // width of down.
  const QW gate_up = random_qw(2 * n, k, 64, 4, true, 88);
  using Product = std::function<MlxArray(ops::QmmRows)>;
  // Each function reduces its product to one array, so the loop can treat them alike. Where a
  // wrapper returns nothing, value() fails the test instead of letting the product go unchecked.
  // The lambdas capture the operands by reference and must run while these are in scope.
  const std::pair<const char*, Product> products[] = {
      {"rms_norm_quantized_matmul",
       [&](ops::QmmRows r) { return ops::rms_norm_quantized_matmul(x, norm_w, w.w, w.scales, w.b(), 64, 4, kEps, r); }},
      {"quantized_matmul_rms_norm",
       [&](ops::QmmRows r) {
         return ops::quantized_matmul_rms_norm(x, w.w, w.scales, w.b(), 64, 4, out_norm_w, kEps, r);
       }},
      {"gelu_approx_mul_quantized_matmul",
       [&](ops::QmmRows r) { return ops::gelu_approx_mul_quantized_matmul(x, up, w.w, w.scales, w.b(), 64, 4, r); }},
      {"silu_mul_quantized_matmul",
       [&](ops::QmmRows r) { return ops::silu_mul_quantized_matmul(x, up, w.w, w.scales, w.b(), 64, 4, r).value(); }},
      {"dual_qmm_swiglu",
       [&](ops::QmmRows r) {
         return ops::dual_qmm_swiglu(x, w.w, w.scales, w.b(), w2.w, w2.scales, w2.b(), 64, 4, r).value();
       }},
      {"dual_qmm_geglu",
       [&](ops::QmmRows r) {
         return ops::dual_qmm_geglu(x, w.w, w.scales, w.b(), w2.w, w2.scales, w2.b(), 64, 4, r).value();
       }},
      {"dual_affine_qmm_forced",
       [&](ops::QmmRows r) {
         // Only one of the pair is compared: the first here, the second for
         // dual_stream_affine_qmm.
         return ops::dual_affine_qmm_forced(x, w.w, w.scales, w.b(), w2.w, w2.scales, w2.b(), 64, 4, r).value().first;
       }},
      {"dual_stream_affine_qmm",
       [&](ops::QmmRows r) {
         return ops::dual_stream_affine_qmm(x, w.w, w.scales, w.b(), w2.w, w2.scales, w2.b(), 64, 4, r).value().second;
       }},
      {"compiled_dual_gate_up_qmm_forced",
       [&](ops::QmmRows r) {
         return ops::compiled_dual_gate_up_qmm_forced(x, w.w, w.scales, w.b(), w2.w, w2.scales, w2.b(), 64, 4, r)
             .value()
             .first;
       }},
      {"gemma4_post_attn_ffn_block",
       [&](ops::QmmRows r) {
         // This product is called through its C entry, so the row relation has to be turned into
         // the shared_rows flag. The two null handles leave out the post norm and the scale.
         return one(call_entry(1, [&](mlx_array* o) {
           return zo_mlx_gemma4_post_attn_ffn_block(o, x.raw(), up.raw(), norm_w.raw(), mlx_array{nullptr},
                                                    mlx_array{nullptr}, gate_up.w.raw(), gate_up.scales.raw(),
                                                    gate_up.braw(), down.w.raw(), down.scales.raw(), down.braw(), 64, 4,
                                                    kEps, ops::shared_rows_of(r), mlx_stream{nullptr});
         }));
       }},
      {"compiled_gelu_approx_split_mlp",
       [&](ops::QmmRows r) {
         return ops::compiled_gelu_approx_split_mlp(x, w.w, w.scales, w.b(), w2.w, w2.scales, w2.b(), down.w,
                                                    down.scales, down.b(), 64, 4, r)
             .value();
       }},
  };
  struct Case {
    const char* name;
    ops::QmmRows rows;
    // True when the result must differ from the product taken with rows alone.
    bool int8;
  };
  const Case cases[] = {
      {"shared", ops::QmmRows::kShared, true},
      {"alone", ops::QmmRows::kAlone, false},
  };
  // Must stay alive through both loops: the lowered threshold holds for its lifetime, and with it
  // the 4 rows of x qualify.
  const zo::array::kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
  for (const auto& [name, product] : products) {
    // Each product runs alone, then shared, then alone again. A graph kept from the first run and
    // reused for the shared one would fail the inequality; one kept from the shared run would fail
    // the last equality.
    const std::vector<float> alone = values(product(ops::QmmRows::kAlone));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      const std::vector<float> got = values(product(c.rows));
      if (c.int8) {
        // The vectors are compared exactly, so one differing element is enough to show that
        // another kernel ran.
        EXPECT_NE(got, alone);
      } else {
        // No tolerance here, since the same kernel on the same operands has to repeat its result
        // bit for bit.
        EXPECT_EQ(got, alone);
      }
    }
  }
}

// With biases the mode is Affine whatever the group size. Without them, 32/4, 32/8 and 16/4 each
// have a mode of their own, and the other pairs listed, 16/8 and 64/4, fall back to Affine.
TEST(FusedActivations, ModeRule) {
  struct Case {
    bool biases;
    int32_t gs, bits;
    QuantMode mode;
  } cases[] = {{true, 32, 4, QuantMode::Affine}, {false, 32, 4, QuantMode::Mxfp4},  {false, 32, 8, QuantMode::Mxfp8},
               {false, 16, 4, QuantMode::Nvfp4}, {false, 16, 8, QuantMode::Affine}, {false, 64, 4, QuantMode::Affine},
               {true, 16, 4, QuantMode::Affine}};
  for (const Case& c : cases) {
    EXPECT_EQ(ops::quant_mode_index(c.biases, c.gs, c.bits), c.mode) << c.gs << "/" << c.bits;
  }
}

TEST(FusedActivations, DebugLine) {
  QuietCaptureScope quiet;
  struct Case {
    // No value means the variable is unset. The empty string and "0" both turn printing on, so its
    // presence counts and not its content.
    std::optional<std::string> env;
    // The text placed in the error slot before the call; no value leaves the slot empty, and then
    // nothing is printed even with the variable set.
    std::optional<std::string> recorded;
    std::string printed;
  } cases[] = {
      {std::nullopt, "boom", ""},
      {"", std::nullopt, ""},
      {"", "boom", "ZO_PREFILL_TIME_DEBUG fused shim error [fused_sdpa_oproj]: boom\n"},
      {"0", "bad", "ZO_PREFILL_TIME_DEBUG fused shim error [fused_sdpa_oproj]: bad\n"},
  };
  for (const Case& c : cases) {
    EnvScope env("ZO_MLX_PREFILL_TIME_DEBUG", c.env);
    (void)take_last_error();
    // The slot was emptied just before, so the cases without a text do not see one left by an
    // earlier call.
    if (c.recorded) poison_slot(*c.recorded);
    testing::internal::CaptureStderr();
    ops::fused_debug_error("fused_sdpa_oproj");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    // The slot must be empty in each case, including the first, where the text is dropped without
    // being printed.
    EXPECT_FALSE(take_last_error().has_value());
  }
}

}  // namespace
}  // namespace mlx_sys
