/*
 * Checks the array wrappers, the error slot, the operation counter and closures through their
 * visible results. A failing library call leaves its text in a slot owned by the calling thread;
 * outside a closure body the wrapper then ends in a fatal error, while inside one it returns an
 * empty array and the body runs on. fatal_text hands back the text of such a fatal error, in_body
 * runs a lambda in poison mode, and take_last_error reads what the slot holds. Tests share the
 * slot, the counter and the default stream, so several of them rely on starting with an empty
 * slot.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "mlx_sys/error.h"
#include "mlx_sys/fatal_testing.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace mlx_sys {
namespace {

// Runs `f` as a compiled-closure body would run (poison mode).

TEST(Wrappers, FailingOperationIsFatalAndTakesTheSlot) {
  QuietCaptureScope quiet;
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2, 3});
  // Three elements cannot fill a 2 × 2 shape, so the library refuses the call.
  std::string text = fatal_text([&] { ops::reshape(a, {2, 2}); });
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // library's own wording after the prefix stays free to change.
  EXPECT_EQ(text.rfind("mlx_reshape failed: ", 0), 0u) << text;
  // The fatal path has already moved the text out of the slot, so a later failure cannot report it
  // a second time.
  EXPECT_FALSE(take_last_error().has_value());
}

TEST(Wrappers, PoisonModeKeepsLastLibraryText) {
  QuietCaptureScope quiet;
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2, 3});
  in_body([&] {
    MlxArray bad = ops::reshape(a, {2, 2});
    EXPECT_TRUE(bad.is_empty());
    // The empty result is passed on as an ordinary input; exp fails on it in turn, and its text
    // replaces the one reshape left.
    MlxArray b = ops::exp(bad);
    MlxArray c = ops::add(b, a);
    EXPECT_TRUE(c.is_empty());
  });
  // The slot holds the complaint about an empty input, not reshape's shape error: in a chain of
  // failures the latest text wins.
  EXPECT_EQ(take_last_error(), std::optional<std::string>("expected a non-empty mlx_array"));
}

TEST(Wrappers, PrepareErrorCaptureKeepsTextOnlyInsideBodies) {
  poison_slot("earlier");
  in_body([] { prepare_error_capture(); });
  EXPECT_EQ(take_last_error(), std::optional<std::string>("earlier"));
  poison_slot("earlier");
  // Outside a body the same call drops the stale text, so the next failure cannot be blamed on an
  // earlier one.
  prepare_error_capture();
  EXPECT_FALSE(take_last_error().has_value());
}

TEST(Wrappers, ErrorSlotTexts) {
  // With an empty slot the message falls back to a generic text that still names the operation.
  EXPECT_EQ(last_error_message("mlx_add"), "mlx_add failed with an unreported MLX error");
  ensure_error_slot("mlx_add");
  EXPECT_EQ(take_last_error(),
            std::optional<std::string>("mlx_add failed inside a compiled-closure body (poison mode)"));
  poison_slot("kept");
  // A slot that is already filled is left alone, so the generic text never hides a more precise
  // one.
  ensure_error_slot("mlx_add");
  EXPECT_EQ(take_last_error(), std::optional<std::string>("kept"));
}

TEST(Wrappers, OpCountSaturatesAndCountsFailures) {
  QuietCaptureScope quiet;
  MlxArray a = MlxArray::from_f32(2.0f);
  uint64_t before = op_count::get();
  (void)ops::add(a, a);
  (void)fatal_text([&] { ops::reshape(a, {3}); });
  // One add that succeeds and one reshape that fails make two: calls are counted whatever their
  // outcome.
  EXPECT_EQ(op_count::get(), before + 2);
  op_count::set_for_testing(std::numeric_limits<uint64_t>::max());
  (void)ops::add(a, a);
  // One more call at the maximum stays there; wrapping round would give 0.
  EXPECT_EQ(op_count::get(), std::numeric_limits<uint64_t>::max());
  // Moves the counter off its ceiling, where a later comparison of the form before + 2 could not
  // hold.
  op_count::set_for_testing(0);
}

TEST(Wrappers, FromRawDataChecks) {
  std::vector<uint8_t> ten(10), sixteen(16);
  // Three Float32 values need 3 × 4 = 12 bytes, two more than the buffer has.
  EXPECT_EQ(fatal_text([&] { MlxArray::from_raw_data(ten, {3}, MlxDtype::Float32); }),
            "raw data byte length 10 is smaller than required 12");
  EXPECT_EQ(fatal_text([&] { MlxArray::from_raw_data(ten, {-1}, MlxDtype::Float32); }),
            "shape dimensions must be non-negative and fit in usize");
  // A buffer longer than needed is accepted: of the 16 bytes the array takes 12, as its shape
  // asks.
  MlxArray ok = MlxArray::from_raw_data(sixteen, {3}, MlxDtype::Float32);
  EXPECT_EQ(ok.nbytes(), 12u);
  EXPECT_EQ(ok.shape(), (std::vector<int32_t>{3}));
}

TEST(Wrappers, DataReaders) {
  QuietCaptureScope quiet;
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(fatal_text([&] { a.data_u32(); }).find("data_u32 requires Uint32 dtype") != std::string::npos, true);
  MlxArray sum = ops::add(a, a);
  // Operations are lazy, so the sum has no data to read until eval has run.
  EXPECT_EQ(fatal_text([&] { sum.data_f32(); }),
            "mlx_array_data_float32 failed: mlx_array_data_float32: array not evaluated; call eval()/async_eval() "
            "before reading");
  eval({&sum});
  ASSERT_EQ(sum.data_f32().size(), 4u);
  EXPECT_EQ(sum.data_f32()[3], 8.0f);
  MlxArray m = ops::reshape(a, {2, 2});
  MlxArray t = ops::transpose(m, {1, 0});
  eval({&t});
  // Swapping the axes leaves the elements out of row order even after evaluation. A flat read in
  // memory order could give 1, 2, 3, 4 where the transposed rows are 1, 3, 2, 4, so the reader
  // refuses.
  EXPECT_NE(fatal_text([&] { t.data_f32(); }).find("is not row-contiguous"), std::string::npos);
  // Cloning and dropping the source leaves the clone readable.
  MlxArray clone;
  {
    MlxArray src = ops::multiply(a, a);
    eval({&src});
    clone = src;
  }
  EXPECT_EQ(clone.data_f32()[2], 9.0f);
}

TEST(Wrappers, ArgmaxOfScalarIsFatalEvenInBodies) {
  MlxArray s = MlxArray::from_f32(1.0f);
  std::string text;
  // This is a check on the caller's argument, not a library failure, so poison mode does not
  // soften it into an empty array.
  in_body([&] { text = fatal_text([&] { ops::argmax(s); }); });
  EXPECT_EQ(text, "argmax requires at least 1-dimensional array");
  MlxArray v = MlxArray::from_f32_slice(std::vector<float>{1, 5, 2});
  MlxArray i = ops::argmax(v);
  EXPECT_EQ(i.ndim(), 0u);
}

// Each entry computes what it is given (the values, not only the status, are checked); empty
// lists are no-ops. Run-time failures are covered by the failure-rule tests.
TEST(Wrappers, EvalAndTryEval) {
  QuietCaptureScope quiet;
  eval({});
  async_eval({});
  EXPECT_TRUE(try_eval({}).ok());
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2});
  MlxArray b = ops::add(a, a);
  MlxArray c = ops::multiply(b, a);
  // c depends on b, and one call evaluates both: b = {1+1, 2+2} = {2, 4}, then c = {2×1, 4×2} =
  // {2, 8}.
  ASSERT_TRUE(try_eval({&b, &c}).ok());
  EXPECT_EQ(std::vector<float>(b.data_f32().begin(), b.data_f32().end()), (std::vector<float>{2, 4}));
  EXPECT_EQ(std::vector<float>(c.data_f32().begin(), c.data_f32().end()), (std::vector<float>{2, 8}));
  MlxArray d = ops::add(c, a);
  eval({&d});
  EXPECT_EQ(std::vector<float>(d.data_f32().begin(), d.data_f32().end()), (std::vector<float>{3, 10}));
  MlxArray e = ops::add(d, d);
  async_eval({&e});
  // async_eval may return before the work is done; this eval makes sure the values are there
  // before they are read.
  eval({&e});
  EXPECT_EQ(std::vector<float>(e.data_f32().begin(), e.data_f32().end()), (std::vector<float>{6, 20}));
}

TEST(Wrappers, StreamsAndDeviceFacts) {
  MlxStream s = MlxStream::new_gpu();
  mlx_stream before = default_gpu_raw();
  (void)before;
  MlxStream::set_as_default(s);
  EXPECT_NE(default_gpu_raw().ctx, nullptr);
  // The CPU's own architecture, the same text on every call.
  auto arch = gpu_device_architecture();
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(arch.ok()) << arch.error();
  EXPECT_EQ(arch->rfind("cpu:", 0), 0u) << *arch;
  EXPECT_NE(arch->find(":simd"), std::string::npos) << *arch;
  EXPECT_EQ(*arch, *gpu_device_architecture());
  EXPECT_GT(max_recommended_working_set_size(), 0u);
  EXPECT_TRUE(mempressure::device_active_bytes().has_value());
}

TEST(Wrappers, SplitAndConcatenate) {
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2, 3, 4});
  std::vector<MlxArray> parts = ops::split(a, 2, 0);
  ASSERT_EQ(parts.size(), 2u);
  // The halves {1, 2} and {3, 4} are joined in reverse order, giving {3, 4, 1, 2}, so the first
  // element shows that the order of the list is kept.
  MlxArray back = ops::concatenate({&parts[1], &parts[0]}, 0);
  eval({&back});
  EXPECT_EQ(back.data_f32()[0], 3.0f);
  // Unlike concatenate, stack adds an axis: two arrays of shape [2] become [2, 2].
  MlxArray st = ops::stack({&parts[0], &parts[1]}, 0);
  EXPECT_EQ(st.shape(), (std::vector<int32_t>{2, 2}));
  // The uncopied shape agrees with shape(), including a scalar's empty one.
  const std::span<const int32_t> view = st.shape_view();
  EXPECT_EQ(std::vector<int32_t>(view.begin(), view.end()), st.shape());
  // The slice keeps one element with shape [1]; reshaping to an empty shape then removes the last
  // axis.
  MlxArray scalar = ops::reshape(ops::slice(a, {0}, {1}, {1}), {});
  EXPECT_TRUE(scalar.shape_view().empty());
  EXPECT_TRUE(scalar.shape().empty());
}

TEST(Wrappers, SlotsArePerThread) {
  poison_slot("main thread");
  std::optional<std::string> other;
  std::thread t([&] { other = take_last_error(); });
  // The join must come before other is read, since the thread writes it.
  t.join();
  EXPECT_FALSE(other.has_value());
  EXPECT_EQ(take_last_error(), std::optional<std::string>("main thread"));
}

}  // namespace
}  // namespace mlx_sys

#include "mlx_sys/closure.h"

namespace mlx_sys {
namespace {

// A compiled closure is bound to the thread that compiled it, and applying it elsewhere returns an
// error instead of ending in a fatal one. Compiling leaves the source closure usable, as the last
// call on c shows.
TEST(Closures, ApplyCompileAndThreadBinding) {
  MlxClosure c = MlxClosure::new_dyn([](const MlxVectorArray& in) {
    MlxArray x = in.get(0);
    return std::vector<MlxArray>{ops::add(x, x)};
  });
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2});
  auto out = c.try_apply({&a});
  ASSERT_TRUE(out.ok());
  MlxArray& r = out.value()[0];
  eval({&r});
  EXPECT_EQ(r.data_f32()[1], 4.0f);
  auto compiled = c.compile(false);
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  EXPECT_TRUE(compiled.value().try_apply({&a}).ok());
  std::string text;
  std::thread t([&] {
    auto other = compiled.value().try_apply({&a});
    if (!other.ok()) text = other.error().text();
  });
  t.join();
  EXPECT_EQ(text.rfind("compiled MLX closure cannot be applied on thread ThreadId(", 0), 0u) << text;
  EXPECT_NE(text.find("; it was compiled on ThreadId("), std::string::npos);
  // An uncompiled closure runs on any thread.
  bool ok = false;
  std::thread u([&] { ok = c.try_apply({&a}).ok(); });
  u.join();
  EXPECT_TRUE(ok);
}

TEST(Closures, PoisonedBodyFailsTheCall) {
  QuietCaptureScope quiet;
  MlxClosure c = MlxClosure::new_dyn([](const MlxVectorArray& in) {
    MlxArray x = in.get(0);
    // Two elements cannot take shape {5}, so the body goes on with an empty array and returns a
    // poisoned result.
    MlxArray bad = ops::reshape(x, {5});
    return std::vector<MlxArray>{ops::exp(bad)};
  });
  MlxArray a = MlxArray::from_f32_slice(std::vector<float>{1, 2});
  auto out = c.try_apply({&a});
  ASSERT_FALSE(out.ok());
  // The caller sees the failure of the apply call itself, not the text of the operation that
  // failed inside the body.
  EXPECT_EQ(out.error().text(), "mlx_closure_apply failed: closure callback failed");
  // The depth must return to zero after a failed body too; otherwise later failures on this thread
  // would be taken as poison instead of being fatal.
  EXPECT_EQ(closure_body_depth(), 0u);
  // A fatal error inside the body is caught by the trampoline, and the closure stays usable.
  MlxClosure f = MlxClosure::new_dyn([](const MlxVectorArray&) -> std::vector<MlxArray> { fatal("boom"); });
  EXPECT_EQ(f.try_apply({}).error().text(), "mlx_closure_apply failed: closure callback failed");
  // The second call on the same closure shows that the first failure did not spoil it.
  EXPECT_EQ(f.try_apply({}).error().op, "mlx_closure_apply");
}

TEST(Closures, ShimCallbackRules) {
  QuietCaptureScope quiet;
  install_recoverable_error_handler();  // the entries below report through the wrappers' handler
  EXPECT_EQ(mlx_closure_new_func_payload(nullptr, nullptr, nullptr).ctx, nullptr);
  EXPECT_EQ(take_last_error(), std::optional<std::string>("closure callback is null"));
  auto no_output = [](mlx_vector_array*, mlx_vector_array, void*) { return 0; };
  mlx_closure c = mlx_closure_new_func_payload(no_output, nullptr, nullptr);
  mlx_vector_array in = mlx_vector_array_new(), out{nullptr};
  // The callback reports success but leaves its output slot empty; apply treats that as a failure
  // rather than passing on an empty vector.
  EXPECT_EQ(mlx_closure_apply(&out, c, in), 1);
  EXPECT_EQ(take_last_error(), std::optional<std::string>("closure callback produced no output vector"));
  mlx_closure dummy{nullptr};
  EXPECT_EQ(mlx_compile(nullptr, c, false), 1);
  EXPECT_EQ(take_last_error(), std::optional<std::string>("expected a non-null mlx_closure output"));
  // Compiling succeeds even with this callback, whose missing output only shows when the closure
  // is applied.
  EXPECT_EQ(mlx_compile(&dummy, c, false), 0);
  mlx_closure_free(dummy);
  mlx_array slot = mlx_array_new();
  // The vector is empty, so index 0 is already out of range; the recorded text is the single word
  // checked below.
  EXPECT_EQ(mlx_vector_array_get(&slot, in, 0), 1);
  EXPECT_EQ(take_last_error(), std::optional<std::string>("vector"));
  mlx_vector_array_free(in);
  mlx_closure_free(c);
}

}  // namespace
}  // namespace mlx_sys
