// How failures surface through the wrappers: the version gate at installation, the echo on
// standard error, evaluation failures in and out of closure bodies, closures, vectors,
// quantisation, fast operations and the scalar cache.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "array/custom_kernel.h"
#include "array/primitive.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/closure.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fatal_testing.h"
#include "mlx_sys/metal.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/shim_version.h"
#include "mlx_sys/stream.h"

namespace mlx_sys {
namespace {

namespace za = zo::array;

MlxArray f32(std::vector<float> v) { return MlxArray::from_f32_slice(v); }

// A node that builds fine and fails only when evaluated.
class RefusedAtRunTime : public za::Primitive {
 public:
  const char* name() const override { return "RefusedAtRunTime"; }
  void eval_cpu(const std::vector<za::Array>&, std::vector<za::Array>&) override {
    throw std::runtime_error("[refused] no result at run time");
  }
};
// Must stay equal to the text thrown by eval_cpu above; the tests build their expected messages
// from it.
constexpr const char* kRunTimeText = "[refused] no result at run time";

// Returns an array that is built without complaint, with the shape and type of x, but whose
// evaluation throws. The registered callback wraps the input in a RefusedAtRunTime node instead of
// computing anything, so the error appears in eval and not in the call that creates the array.
MlxArray fails_at_eval(const MlxArray& x) {
  // The local static registers the callback once per process. It has to come before the kernel
  // below, because creating a kernel under an unregistered name fails.
  static const bool registered = [] {
    za::register_custom_kernel("zo_test_fails_at_eval", [](const za::CustomKernelCall& c) {
      return std::vector<za::Array>{
          za::Array(c.output_shapes[0], c.output_dtypes[0], std::make_shared<RefusedAtRunTime>(), {c.inputs[0]})};
    });
    return true;
  }();
  (void)registered;
  static const metal::MlxMetalKernel kernel =
      metal::MlxMetalKernel::new_kernel("zo_test_fails_at_eval", {"x"}, {"y"}, "", "", false);
  return kernel.apply_with_template({&x}, {{x.shape(), x.dtype()}}, {}, {1, 1, 1}, {1, 1, 1})[0];
}

TEST(Installation, RefusedVersionIsFatalForEveryLaterCall) {
  // Built while the version gate still accepts the library; after the reset below, creating an
  // array would itself be refused.
  MlxArray a = f32({1, 2});
  QuietCaptureScope quiet;
  zo_shim::set_runtime_version_for_testing("0.32.4");
  // The gate runs once per process, so without this reset an earlier successful installation would
  // stand and the changed version would go unnoticed.
  reset_installation_for_testing();
  const std::string first = fatal_text([&] { (void)ops::add(a, a); });
  EXPECT_EQ(first.rfind("MLX version mismatch: mlx-sys was compiled against MLX 0.32.3 headers but the loaded "
                        "libmlx reports 0.32.4",
                        0),
            0u)
      << first;
  // The refusal is final: even with a matching library later, on any thread.
  zo_shim::set_runtime_version_for_testing(nullptr);
  // The version matches again at this point, yet the same text must come back: the first outcome
  // is kept and the gate is not run a second time.
  EXPECT_EQ(fatal_text([] { prepare_error_capture(); }), first);
  std::string other;
  // The exception has to be caught inside the thread, since one that leaves a thread function ends
  // the process. The join below makes the write to other visible here.
  std::thread t([&] { other = fatal_text([] { (void)MlxArray::from_f32(1.0f); }); });
  t.join();
  EXPECT_EQ(other, first);
  // Clears the stored refusal, which would otherwise make later wrapper calls in this process
  // fail. The final add shows that a call gets through again.
  reset_installation_for_testing();
  EXPECT_EQ(fatal_text([&] { (void)ops::add(a, a); }), "<no fatal error>");
}

TEST(Echo, RecordedErrorsGoToStderrUnlessQuiet) {
  MlxArray a = f32({1, 2, 3});
  // One real failure followed by two consequences. Three elements cannot take shape {2, 2}, so
  // reshape gives an empty array; exp and add then fail on empty inputs. Inside a body each of
  // them records its text and returns, so the chain runs to its end.
  auto poisoned_chain = [&] {
    in_body([&] {
      MlxArray bad = ops::reshape(a, {2, 2});
      MlxArray b = ops::exp(bad);
      MlxArray c = ops::add(b, a);
      EXPECT_TRUE(c.is_empty());
    });
  };
  testing::internal::CaptureStderr();
  poisoned_chain();
  std::string echoed = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t p = echoed.find("mlx error: "); p != std::string::npos; p = echoed.find("mlx error: ", p + 1)) ++lines;
  // One line each for reshape, exp and add.
  EXPECT_EQ(lines, 3u) << echoed;
  EXPECT_NE(echoed.find("mlx error: expected a non-empty mlx_array\n"), std::string::npos);
  // The slot holds one text and a later failure replaces it, so the reshape message is gone and
  // the text from add remains. Taking it also empties the slot for the second half of the test.
  EXPECT_EQ(take_last_error(), std::optional<std::string>("expected a non-empty mlx_array"));

  testing::internal::CaptureStderr();
  {
    QuietCaptureScope quiet;
    poisoned_chain();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Being quiet suppresses only the echo; the text is stored as before.
  EXPECT_EQ(take_last_error(), std::optional<std::string>("expected a non-empty mlx_array"));
  EXPECT_FALSE(quiet_capture());
}

TEST(Echo, HandlerTextIsLossyUtf8) {
  QuietCaptureScope quiet;
  // Each row pairs the raw bytes with the text expected in the slot, where EF BF BD is the
  // replacement character. In the truncated case the z survives, because only the unfinished
  // sequence before it is replaced.
  struct Case {
    const char* raw;
    std::string stored;
  } cases[] = {
      {nullptr, "unknown MLX error"},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                          // truncated sequence: one replacement
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead byte and its tail
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) {
    // The handler is called directly, so the bytes reach it exactly as written and no library
    // prefix is involved.
    recording_error_handler(c.raw, nullptr);
    // The null check in the message is needed because a null char pointer must not be streamed.
    EXPECT_EQ(take_last_error(), std::optional<std::string>(c.stored)) << (c.raw ? c.raw : "null");
  }
}

TEST(Evaluation, RunTimeFailureSurfacesByMode) {
  QuietCaptureScope quiet;
  MlxArray x = f32({1, 2});
  MlxArray bad = fails_at_eval(x);
  // Both the error value and the fatal text consist of the entry's name followed by the library's
  // own text.
  const std::string full = std::string("mlx_eval failed: ") + kRunTimeText;
  auto r = try_eval({&bad});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), full);
  // The try_ form has moved the text from the slot into its result. Had it stayed there, an
  // enclosing closure call could take it for a failure of its own.
  EXPECT_FALSE(take_last_error().has_value());
  EXPECT_EQ(fatal_text([&] { eval({&bad}); }), full);
  // Inside a body the whole message replaces the library text in the slot, and eval returns.
  in_body([&] { eval({&bad}); });
  EXPECT_EQ(take_last_error(), std::optional<std::string>(full));
}

TEST(Closures, RecordedFailureWithCompleteOutputsFailsTheCall) {
  QuietCaptureScope quiet;
  MlxClosure c = MlxClosure::new_dyn([](const MlxVectorArray& in) {
    // The body returns a complete, usable output although an evaluation inside it failed. A check
    // for empty outputs would miss this; only the text left in the slot tells the caller.
    MlxArray x = in.get(0);
    MlxArray bad = fails_at_eval(x);
    eval({&bad});  // records, does not end the body
    return std::vector<MlxArray>{x};
  });
  MlxArray a = f32({1, 2});
  auto out = c.try_apply({&a});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, MlxClosureApplyError::Kind::Mlx);
  // The reported text is that of the inner failure. The closure entry appears only in op, so the
  // root cause is not hidden behind a general message.
  EXPECT_EQ(out.error().text(), std::string("mlx_eval failed: ") + kRunTimeText);
  EXPECT_EQ(out.error().op, "mlx_closure_apply");
  EXPECT_FALSE(take_last_error().has_value());
  // The closure is unchanged and can be applied again (with the same outcome).
  EXPECT_FALSE(c.try_apply({&a}).ok());
}

TEST(Closures, EmptyOutputListAndBodyExceptions) {
  // No outputs is a valid result and must not be mistaken for the empty result of a failure.
  MlxClosure none = MlxClosure::new_dyn([](const MlxVectorArray&) { return std::vector<MlxArray>{}; });
  auto out = none.try_apply({});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().empty());
  // Any exception in a body stays on this side of the flat interface.
  QuietCaptureScope quiet;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not match the body's signature.
  MlxClosure thrower =
      MlxClosure::new_dyn([](const MlxVectorArray&) -> std::vector<MlxArray> { throw std::logic_error("broken"); });
  auto failed = thrower.try_apply({});
  ASSERT_FALSE(failed.ok());
  // The exception's own text, "broken", is not passed on; the caller sees a fixed message.
  EXPECT_EQ(failed.error().text(), "mlx_closure_apply failed: closure callback failed");
  // The depth must drop back even when the body throws. If it stayed raised, later failures on
  // this thread would be recorded as poison instead of being fatal.
  EXPECT_EQ(closure_body_depth(), 0u);
}

TEST(Closures, WrongThreadChecksBeforeCounting) {
  MlxClosure c = MlxClosure::new_dyn([](const MlxVectorArray& in) { return std::vector<MlxArray>{in.get(0)}; });
  auto compiled = c.compile(true);
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  ASSERT_TRUE(compiled.value().compiled_on().has_value());
  // Compiling returns a new closure tied to this thread and leaves the original untied.
  EXPECT_FALSE(c.compiled_on().has_value());
  MlxArray a = f32({3});
  // The operation count is per thread, so both readings are taken inside the thread; a reading
  // here would not see what the call did there.
  uint64_t before = 0, after = 0;
  std::optional<MlxClosureApplyError> error;
  std::thread t([&] {
    before = op_count::get();
    auto r = compiled.value().try_apply({&a});
    after = op_count::get();
    if (!r.ok()) error = r.error();
  });
  t.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, MlxClosureApplyError::Kind::WrongThread);
  EXPECT_EQ(error->compiled_on, *compiled.value().compiled_on());
  EXPECT_NE(error->current, error->compiled_on);
  EXPECT_EQ(error->text(), "compiled MLX closure cannot be applied on thread ThreadId(" +
                               std::to_string(error->current) + "); it was compiled on ThreadId(" +
                               std::to_string(error->compiled_on) + ")");
  // Equal readings show that the thread check comes first: a call refused for its thread is not
  // counted as an operation.
  EXPECT_EQ(after, before);
  // On the compiling thread it runs and counts one operation.
  uint64_t here = op_count::get();
  EXPECT_TRUE(compiled.value().try_apply({&a}).ok());
  EXPECT_EQ(op_count::get(), here + 1);
}

TEST(Vectors, OutOfRangeElementByMode) {
  QuietCaptureScope quiet;
  MlxVectorArray v;
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(fatal_text([&] { (void)v.get(0); }), "mlx_vector_array_get failed: vector");
  // Starts out non-empty, so finding it empty afterwards proves that get returned an empty array
  // instead of leaving got untouched.
  MlxArray got = f32({1});
  in_body([&] { got = v.get(0); });
  EXPECT_TRUE(got.is_empty());
  EXPECT_EQ(take_last_error(), std::optional<std::string>("vector"));
  // A null handle stands for a vector that was never stored. The library refuses to read its size,
  // and len turns that into a fatal error.
  MlxVectorArray bogus(mlx_vector_array{nullptr});
  EXPECT_EQ(fatal_text([&] { (void)bogus.len(); }),
            "mlx_vector_array_size failed: expected a non-empty mlx_vector_array");
}

TEST(Quantize, RefusalByMode) {
  QuietCaptureScope quiet;
  MlxArray w = ops::zeros({2, 64}, MlxDtype::Float32);
  // The last axis has 64 elements, which is not a multiple of the group size 63.
  std::string outside = fatal_text([&] { (void)ops::quantize(w, 63, 4); });
  EXPECT_EQ(outside.rfind("mlx_quantize failed: ", 0), 0u) << outside;
  // In a body the refusal is recorded, and the size read of the never-stored result ends it.
  std::string inside;
  // The inner fatal_text catches the error within the body, so the body itself ends normally. The
  // size read is fatal even here, where the refusal of quantize is only recorded.
  in_body([&] { inside = fatal_text([&] { (void)ops::quantize(w, 63, 4); }); });
  EXPECT_EQ(inside, "mlx_vector_array_size failed: expected a non-empty mlx_vector_array");
  auto ok = ops::quantize(w, 64, 4);
  EXPECT_EQ(ok.size(), 3u);
  MlxArray deq = ops::dequantize_with_mode(ok[0], ok[1], &ok[2], 64, 4, QuantMode::Affine, MlxDtype::Float32);
  EXPECT_EQ(deq.dtype(), MlxDtype::Float32);
  EXPECT_EQ(deq.shape(), (std::vector<int32_t>{2, 64}));
  MlxArray bf = ops::astype(w, MlxDtype::Bfloat16);
  auto qb = ops::quantize(bf, 64, 4);
  // Without a requested type the result follows the array that was quantised, here Bfloat16.
  EXPECT_EQ(ops::dequantize_with_mode(qb[0], qb[1], &qb[2], 64, 4, QuantMode::Affine, std::nullopt).dtype(),
            MlxDtype::Bfloat16);
}

TEST(FastOps, GatedDeltaUpdateRefusesBeforeTheLibrary) {
  auto zeros = [](std::vector<int32_t> shape, MlxDtype t = MlxDtype::Float32) { return ops::zeros(shape, t); };
  // A consistent set: batch 1, 4 steps, 2 key heads of width 64 and 6 value heads of width 128. 6
  // is a multiple of 2, g and beta have one entry per value head, and state is {1, 6, 128, 64}.
  MlxArray q = zeros({1, 4, 2, 64}), k = zeros({1, 4, 2, 64}), v = zeros({1, 4, 6, 128});
  MlxArray g = zeros({1, 4, 6}), beta = zeros({1, 4, 6}), state = zeros({1, 6, 128, 64});
  // Each variant breaks a rule: 5 value heads are no multiple of 2, g_bf has the right shape but
  // the wrong type, q3 has rank three, and q0 has a zero length.
  MlxArray v5 = zeros({1, 4, 5, 128}), g_bf = zeros({1, 4, 6}, MlxDtype::Bfloat16), q3 = zeros({1, 4, 2});
  MlxArray q0 = zeros({1, 0, 2, 64});
  struct Case {
    const MlxArray *q, *v, *g;
    const char* error;  // null: reaches the library
  } cases[] = {
      {&q, &v, &g, nullptr},
      {&q, &v5, &g, "gated_delta_update has incompatible tensor shapes"},
      {&q, &v, &g_bf, "gated_delta_update binding requires float32 tensors"},
      {&q3, &v, &g, "gated_delta_update requires positive rank-four Q/K/V shapes"},
      {&q0, &v, &g, "gated_delta_update requires positive rank-four Q/K/V shapes"},
  };
  for (const Case& c : cases) {
    // The slot is filled beforehand so that a refusal can be shown to leave it alone. Together
    // with the unchanged count, this proves that the argument checks run before the library is
    // involved.
    poison_slot("earlier text");
    uint64_t before = op_count::get();
    auto r = fast::try_gated_delta_update(*c.q, k, *c.v, *c.g, beta, state);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(op_count::get(), before);
      EXPECT_EQ(take_last_error(), std::optional<std::string>("earlier text"));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().first.shape(), (std::vector<int32_t>{1, 4, 6, 128}));
      EXPECT_EQ(r.value().second.shape(), (std::vector<int32_t>{1, 6, 128, 64}));
      EXPECT_EQ(op_count::get(), before + 1);
      (void)take_last_error();
    }
  }
}

TEST(FastOps, AttentionTryFormNeverPoisons) {
  QuietCaptureScope quiet;
  // The last axes differ, 8 against 4, so queries and keys cannot be multiplied.
  MlxArray q = ops::zeros({1, 2, 3, 8}, MlxDtype::Float32), k = ops::zeros({1, 2, 3, 4}, MlxDtype::Float32);
  std::optional<std::string> inside;
  in_body([&] {
    auto r = fast::try_scaled_dot_product_attention(q, k, k, 1.0f, fast::MaskMode::causal(), nullptr);
    if (!r.ok()) inside = r.error();
  });
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->rfind("mlx_fast_scaled_dot_product_attention failed: ", 0), 0u) << *inside;
  // Although the call ran inside a body, its failure was handed back as a value and nothing stays
  // in the slot to fail an enclosing closure.
  EXPECT_FALSE(take_last_error().has_value());
  std::string fatal = fatal_text([&] { (void)fast::scaled_dot_product_attention(q, k, k, 1.0f, false); });
  EXPECT_EQ(fatal.rfind("mlx_fast_scaled_dot_product_attention failed: ", 0), 0u) << fatal;
  MlxArray ok = fast::scaled_dot_product_attention(q, q, q, 0.5f, true);
  EXPECT_EQ(ok.shape(), (std::vector<int32_t>{1, 2, 3, 8}));
}

TEST(Kernels, NulBytesAndApplyFailures) {
  QuietCaptureScope quiet;
  const std::string nul("a\0b", 3);
  struct Case {
    // Each entry places the NUL in a different argument, and the fatal text must name the argument
    // concerned.
    std::function<void()> call;
    const char* prefix;
  } cases[] = {
      {[&] { (void)metal::MlxMetalKernel::try_new("k", {nul}, {"y"}, "", "", true); },
       "Metal kernel argument names must not contain NUL bytes"},
      {[&] { (void)metal::MlxMetalKernel::try_new("k", {"x"}, {nul}, "", "", true); },
       "Metal kernel argument names must not contain NUL bytes"},
      {[&] { (void)metal::MlxMetalKernel::try_new("k", {"x"}, {"y"}, nul, "", true); },
       "Metal kernel source must not contain NUL bytes"},
      {[&] { (void)metal::MlxMetalKernel::try_new("k", {"x"}, {"y"}, "", nul, true); },
       "Metal kernel header must not contain NUL bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_text(c.call).rfind(c.prefix, 0), 0u) << c.prefix;

  // Returns its input unchanged, so the real output has the shape of x. With x of shape {2}, a
  // request for {5} below cannot be met.
  za::register_custom_kernel("zo_test_identity",
                             [](const za::CustomKernelCall& c) { return std::vector<za::Array>{c.inputs[0]}; });
  metal::LazyKernel lazy("zo_test_identity", {"x"}, {"y"}, "src", "", true);
  const metal::MlxMetalKernel* k = lazy.get();
  ASSERT_NE(k, nullptr);
  // The second call returns the same pointer, so callers may ask repeatedly without building
  // another kernel.
  EXPECT_EQ(lazy.get(), k);
  MlxArray x = f32({1, 2});
  // A NUL byte in a template argument name is fatal even with every other argument valid.
  EXPECT_EQ(fatal_text([&] {
              (void)k->try_apply_with_template_options({&x}, {{{2}, MlxDtype::Float32}}, {{nul, int32_t(1)}}, {2, 1, 1},
                                                       {2, 1, 1});
            }).rfind("Metal kernel template argument names must not contain NUL bytes", 0),
            0u);
  // The runtime refuses outputs that differ from the requested ones: an error value, or fatal.
  auto wrong = k->try_apply_with_template_options({&x}, {{{5}, MlxDtype::Float32}}, {}, {1, 1, 1}, {1, 1, 1});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("MLX Metal kernel 'zo_test_identity' apply failed: ", 0), 0u) << wrong.error();
  // The plain form must end with exactly the text that the try_ form returns.
  EXPECT_EQ(fatal_text([&] {
              (void)k->apply_with_template({&x}, {{{5}, MlxDtype::Float32}}, {}, {1, 1, 1}, {1, 1, 1});
            }),
            wrong.error());
  // An earlier failed apply leaves the kernel usable; the same object succeeds once the requested
  // shape is right.
  auto ok = k->try_apply_with_template_options({&x}, {{{2}, MlxDtype::Float32}}, {}, {1, 1, 1}, {1, 1, 1});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().size(), 1u);
}

TEST(Ops, FixedArgumentsOfTheWrappers) {
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  MlxArray u8 = MlxArray::from_raw_data(bytes, {2, 8}, MlxDtype::Uint8);
  // Four bytes form one Uint32, so the last axis shrinks from 8 to 2.
  MlxArray words = ops::view(u8);
  EXPECT_EQ(words.dtype(), MlxDtype::Uint32);
  EXPECT_EQ(words.shape(), (std::vector<int32_t>{2, 2}));
  MlxArray m = ops::reshape(f32({1, 5, 3, 2}), {2, 2});
  // topk works on the flattened array and leaves one element, while topk_axis keeps one per row.
  EXPECT_EQ(ops::topk(m, 1).shape(), (std::vector<int32_t>{1}));
  EXPECT_EQ(ops::topk_axis(m, 1).shape(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(ops::argsort_axis(m).shape(), (std::vector<int32_t>{2, 2}));
  MlxArray idx = ops::argmax(m);
  EXPECT_EQ(idx.shape(), (std::vector<int32_t>{2}));
  eval({&idx});
  EXPECT_EQ(idx.dtype(), MlxDtype::Uint32);
  // The rows are {1, 5} and {3, 2}; their largest elements sit at positions 1 and 0.
  EXPECT_EQ(std::vector<uint32_t>(idx.data_u32().begin(), idx.data_u32().end()), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(ops::slice_last_dim(ops::zeros({2, 5}, MlxDtype::Float32), 1, 3).shape(), (std::vector<int32_t>{2, 2}));
  std::string text;
  // The rank check is fatal even inside a body; it does not produce an empty array as a failed
  // library call would.
  in_body([&] { text = fatal_text([] { (void)ops::slice_last_dim(MlxArray::from_f32(1.0f), 0, 1); }); });
  EXPECT_EQ(text, "slice_last_dim requires at least 1-dimensional array");
}

// A thread-local whose destructor runs after the wrappers' slots of its thread are gone.
struct LateReporter {
  // Runs when the slot's storage may no longer be touched, so the handler can only echo the text.
  ~LateReporter() { recording_error_handler("reported while the thread ends", nullptr); }
};

TEST(Echo, ErrorDuringThreadExitIsEchoedNotStored) {
  testing::internal::CaptureStderr();
  std::thread t([] {
    // Thread-locals are destroyed in reverse order of construction. Using the slot before this
    // declaration would swap that order, and the test would no longer cover the late case.
    thread_local LateReporter late;  // constructed before the slots, so destroyed after them
    (void)&late;
    poison_slot("slot in use");
  });
  // Joining waits for the destructors of the thread's locals too, so the late message is written
  // before the capture is read.
  t.join();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mlx error: reported while the thread ends\n"),
            std::string::npos);
}

// A thread-local whose destructor records a failure through the flat interface after the
// thread's error text is gone.
struct LateShimReporter {
  ~LateShimReporter() { zo_set_error("recorded by the flat interface while the thread ends"); }
};

TEST(Echo, ShimFailureAfterTheThreadTextIsGoneStillReachesTheHandler) {
  // Without a registered handler nothing would be echoed. Doing it here also keeps the new thread
  // from creating its own state before late is constructed.
  prepare_error_capture();  // the recording handler is registered
  testing::internal::CaptureStderr();
  std::thread t([] {
    thread_local LateShimReporter late;  // constructed before the thread's error text
    (void)&late;
    // A text too long for the string object itself lives on the heap, so a late access to the
    // destroyed string would reach freed memory instead of passing by luck.
    zo_set_error("an earlier failure whose text does not fit a short string");
  });
  t.join();
  const std::string echoed = testing::internal::GetCapturedStderr();
  EXPECT_NE(echoed.find("mlx error: an earlier failure whose text does not fit a short string\n"), std::string::npos);
  EXPECT_NE(echoed.find("mlx error: recorded by the flat interface while the thread ends\n"), std::string::npos);
}

// Runs in a child process: fails a scalar build under the cache's lock, then checks that later
// calls still give correct scalars without adding entries. Exit code 0 on success.
void fail_build_then_use_cache() {
  QuietCaptureScope quiet;
  // The Complex64 scalar cannot be built, and the error leaves the build while the cache's lock is
  // held. Exit codes 2, 3 and 4 tell which of the following checks failed.
  std::string text = fatal_text([] { (void)ops::cached_scalar(MlxDtype::Complex64, 1.0f); });
  if (text.rfind("mlx_astype failed: ", 0) != 0) std::exit(2);
  size_t entries = ops::cached_scalar_count();
  MlxArray a = ops::cached_scalar(MlxDtype::Bfloat16, 3.0f);
  MlxArray b = ops::cached_scalar(MlxDtype::Bfloat16, 3.0f);
  // The same scalar was requested twice after the failure and the count has not moved, so both
  // were built outside the cache.
  if (ops::cached_scalar_count() != entries) std::exit(3);
  MlxArray f = ops::astype(b, MlxDtype::Float32);
  eval({&f});
  if (a.shape() != std::vector<int32_t>{1} || f.data_f32()[0] != 3.0f) std::exit(4);
  std::exit(0);
}

TEST(ScalarCache, FailedBuildUnderTheLockLeavesCallsWorkingUncached) {
  // In this style the child starts the test program afresh instead of continuing from a fork,
  // which matters because other tests start threads. The child also keeps the damaged cache away
  // from the remaining tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_build_then_use_cache(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mlx_sys
