/*
 * Exercises the C entry points as a caller sees them: return codes, exact error texts, and what
 * becomes of handles and output slots when a call fails. A typical test provokes a failure, checks
 * the code, then reads the message with last(), which the shared capture fixture supplies from the
 * error handler. Handles are plain structs around a ctx pointer, so type mismatches are made by
 * wrapping one kind's ctx in another kind's struct. Messages are mostly compared word for word, so
 * rewording an error in the shim means changing the expectation here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "array/device.h"
#include "mlx_sys/error.h"
#include "mlx_sys/shim_error_capture.h"
#include "mlx_sys/zo_shim.h"

namespace {

using mlx_sys::make_f32_array;

// Collects the handler's messages for one test.
class ShimTest : public mlx_sys::ShimErrorCapture {};

// Freeing a null handle succeeds silently, which lets other tests free results that were never
// created.
TEST_F(ShimTest, FreeRules) {
  EXPECT_EQ(mlx_array_free(mlx_array{nullptr}), 0);
  EXPECT_TRUE(seen_.empty());
  mlx_array a = make_f32_array({1, 2}, {2});
  // Freeing through another kind's entry is refused, reported, and leaves the array usable.
  EXPECT_EQ(mlx_stream_free(mlx_stream{a.ctx}), 0);
  // The refused free still returned 0, so the message is the only sign of the mistake.
  EXPECT_EQ(last(), "handle type mismatch in free: wrong magic number");
  EXPECT_EQ(mlx_array_ndim(a), 1u);
  EXPECT_EQ(mlx_array_free(a), 0);
}

TEST_F(ShimTest, InputHandleRules) {
  mlx_array out = mlx_array_new();
  // A live device box gives the kind check real memory to read, and its mark is simply that of
  // another kind.
  mlx_device dev = mlx_device_new_type(1, 0);
  struct Case {
    mlx_array a;
    const char* text;
  } cases[] = {
      {mlx_array{nullptr}, "expected a non-empty mlx_array"},
      {mlx_array{dev.ctx}, "handle type mismatch: wrong magic number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mlx_exp(&out, c.a, mlx_stream{nullptr}), 1);
    EXPECT_EQ(last(), c.text);
  }
  // The slot started out null, and neither failed call may have put a box in it.
  EXPECT_EQ(out.ctx, nullptr);
  mlx_device_free(dev);
}

TEST_F(ShimTest, OutputSlotRules) {
  mlx_array a = make_f32_array({1, 2}, {2});
  // A slot already holding an array keeps its handle value and shows the new result.
  mlx_array slot = make_f32_array({7}, {1});
  // Callers may have copied the handle, so its address must survive when the content is replaced.
  void* before = slot.ctx;
  ASSERT_EQ(mlx_add(&slot, a, a, mlx_stream{nullptr}), 0);
  EXPECT_EQ(slot.ctx, before);
  // The slot held one element before and the sum has two, so the new shape proves the content
  // changed.
  EXPECT_EQ(mlx_array_shape(slot)[0], 2);
  // A slot holding another kind fails and keeps its box.
  mlx_device dev = mlx_device_new_type(0, 0);
  // This shares the device's ctx rather than owning a second box, so the single mlx_device_free
  // below covers both.
  mlx_array wrong{dev.ctx};
  EXPECT_EQ(mlx_add(&wrong, a, a, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  EXPECT_EQ(wrong.ctx, dev.ctx);
  // Null output pointers, one per kind of slot.
  EXPECT_EQ(mlx_add(nullptr, a, a, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "expected a non-null mlx_array output");
  // The device is null as well, so the expected message also pins the order: the output pointer is
  // checked before the device is unwrapped.
  EXPECT_EQ(mlx_device_info_get(nullptr, mlx_device{nullptr}), 1);
  EXPECT_EQ(last(), "expected a non-null mlx_device_info output");
  EXPECT_EQ(mlx_get_peak_memory(nullptr), 1);
  EXPECT_EQ(last(), "expected a non-null size_t output");
  mlx_map_string_to_string meta{nullptr};
  // The path "x" is never opened, because the output checks run before the load.
  EXPECT_EQ(mlx_load_safetensors(nullptr, &meta, "x", mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "expected a non-null tensor-map output");
  mlx_map_string_to_array tensors{nullptr};
  EXPECT_EQ(mlx_load_safetensors(&tensors, nullptr, "x", mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "expected a non-null metadata-map output");
  // A stream argument of another kind.
  EXPECT_EQ(mlx_add(&slot, a, a, mlx_stream{dev.ctx}), 1);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  mlx_device_free(dev);
  mlx_array_free(slot);
  mlx_array_free(a);
}

// A suffix after the patch number is accepted, while a version with only two components cannot be
// parsed.
TEST_F(ShimTest, VersionGate) {
  struct Case {
    const char* version;
    int result;
    std::string text;
  } cases[] = {
      {"0.32.3", 0, "<none>"},
      {"0.32.3rc1", 0, "<none>"},
      {"0.32", 1, "could not parse runtime MLX version '0.32'"},
      {nullptr, 1, "libmlx returned a null version string"},
  };
  for (const Case& c : cases) {
    seen_.clear();
    EXPECT_EQ(zo_shim_check_version_text(c.version), c.result) << (c.version ? c.version : "null");
    EXPECT_EQ(last(), c.text);
  }
  // Even a patch-level difference, 0.32.4 against 0.32.3, is refused.
  for (const char* v : {"0.32.4", "1.0.0"}) {
    EXPECT_EQ(zo_shim_check_version_text(v), 1);
    // Calling rfind with position 0 tests for a prefix, so the wording after the reported version
    // is left open.
    EXPECT_EQ(last().rfind(std::string("MLX version mismatch: mlx-sys was compiled against MLX 0.32.3 headers but "
                                       "the loaded libmlx reports ") +
                               v,
                           0),
              0u);
  }
  EXPECT_STREQ(zo_shim_mlx_version(), "0.32.3");
  EXPECT_EQ(zo_shim_check_mlx_version(), 0);
}

TEST_F(ShimTest, SetErrorAndCurrentError) {
  zo_set_error(nullptr);
  EXPECT_EQ(last(), "");
  // No exception is being handled at this point, so there is nothing to describe and a fixed text
  // is expected.
  zo_set_current_error();
  EXPECT_EQ(last(), "unknown error (no active exception)");
  try {
    // An int is not a std::exception and has no what(), which forces the generic message.
    throw 42;
  } catch (...) {
    zo_set_current_error();
  }
  EXPECT_EQ(last(), "unknown MLX exception");
}

// A global, because the callback must be a captureless lambda to convert to a C function pointer.
int g_dtor_calls = 0;
TEST_F(ShimTest, HandlerUserDataReleasedOnReplace) {
  int data = 0;
  g_dtor_calls = 0;
  mlx_set_error_handler(collect, &data, [](void*) { ++g_dtor_calls; });
  EXPECT_EQ(g_dtor_calls, 0);
  // Replacing the handler is what releases the old user data. It also drops the reference to the
  // local variable before the test returns.
  mlx_set_error_handler(collect, nullptr, nullptr);
  EXPECT_EQ(g_dtor_calls, 1);
}

TEST_F(ShimTest, ArrayCreationChecks) {
  int shape2[] = {3, 4};
  // The shape {3, 0} has 3 * 0 = 0 elements, so null data is allowed; {3, 4} needs 12 and is
  // refused without data.
  int shape_empty[] = {3, 0};
  int huge[] = {1 << 30, 1 << 30, 1 << 30};
  int neg[] = {-1};
  float one = 1.0f;
  struct Case {
    const void* data;
    const int* shape;
    int dim;
    int dtype;
    const char* text;  // null: success
  } cases[] = {
      {&one, nullptr, 0, 10, nullptr},
      {nullptr, shape_empty, 2, 10, nullptr},
      {nullptr, shape2, 2, 10, "mlx_array_new_data: data pointer is null for a non-empty array"},
      {&one, nullptr, -1, 10, "mlx_array_new_data: dim must be non-negative"},
      {&one, nullptr, 1, 10, "shape pointer is null for a non-empty shape"},
      {&one, nullptr, 0, 14, "invalid mlx_dtype value"},
      {&one, neg, 1, 10, "shape dimension must be non-negative"},
      {&one, huge, 3, 10, nullptr},  // overflow only past 2^64; see below
  };
  for (const Case& c : cases) {
    if (c.shape == huge) continue;
    mlx_array a = mlx_array_new_data(c.data, c.shape, c.dim, c.dtype);
    if (c.text) {
      EXPECT_EQ(a.ctx, nullptr);
      EXPECT_EQ(last(), c.text);
    } else {
      EXPECT_NE(a.ctx, nullptr);
    }
    // This also runs for the refused rows, whose handle is null.
    mlx_array_free(a);
  }
  // Four factors of 2^30 make 2^120 elements, beyond a 64-bit count. The refusal must come before
  // any data is read, since the pointer covers a single float.
  int over[] = {1 << 30, 1 << 30, 1 << 30, 1 << 30};
  EXPECT_EQ(mlx_array_new_data(&one, over, 4, 10).ctx, nullptr);
  EXPECT_EQ(last(), "shape element count overflows");
  int s1[] = {1};
  EXPECT_EQ(mlx_array_new_data_managed_payload(&one, s1, 1, 14, nullptr, nullptr).ctx, nullptr);
  EXPECT_EQ(last(), "invalid mlx_dtype value");
}

int g_released = 0;
// The payload changes owner only when creation succeeds: a refused call must not run the release
// function, and the caller still owns the payload.
TEST_F(ShimTest, ManagedPayloadReleaseRules) {
  g_released = 0;
  static float buf[4] = {1, 2, 3, 4};
  int shape[] = {4};
  // Adds the payload's value, 1, so the total shows both that the right pointer arrived and that
  // release ran once; a second run would give 2.
  auto release = [](void* p) { g_released += *static_cast<int*>(p); };
  static int payload = 1;
  mlx_array bad = mlx_array_new_data_managed_payload(nullptr, shape, 1, 10, &payload, release);
  EXPECT_EQ(bad.ctx, nullptr);
  EXPECT_EQ(last(), "mlx_array_new_data_managed_payload: data pointer is null for a non-empty array");
  EXPECT_EQ(g_released, 0);
  mlx_array a = mlx_array_new_data_managed_payload(buf, shape, 1, 10, &payload, release);
  ASSERT_NE(a.ctx, nullptr);
  EXPECT_EQ(mlx_array_data_float32(a)[2], 3.0f);
  mlx_array_free(a);
  EXPECT_EQ(g_released, 1);
}

// Any nonzero byte must be stored as 1, so 7 reads back as 1.
TEST_F(ShimTest, BoolBytesNormalised) {
  uint8_t bytes[] = {0, 1, 7};
  int shape[] = {3};
  mlx_array a = mlx_array_new_data(bytes, shape, 1, 0);
  const uint8_t* p = mlx_array_data_uint8(a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(p[2], 1);
  mlx_array_free(a);
}

TEST_F(ShimTest, RawDataRefusals) {
  mlx_array m = make_f32_array({1, 2, 3, 4, 5, 6}, {2, 3});
  mlx_array t = mlx_array_new();
  // The operation only records work, so its result has no data to read until it is evaluated.
  ASSERT_EQ(mlx_add(&t, m, m, mlx_stream{nullptr}), 0);
  EXPECT_EQ(mlx_array_data_float32(t), nullptr);
  EXPECT_EQ(last(), "mlx_array_data_float32: array not evaluated; call eval()/async_eval() before reading");
  int axes[] = {1, 0};
  ASSERT_EQ(mlx_transpose_axes(&t, m, axes, 2, mlx_stream{nullptr}), 0);
  mlx_vector_array v = mlx_vector_array_new();
  mlx_vector_array_append_value(v, t);
  ASSERT_EQ(mlx_eval(v), 0);
  // Evaluation succeeded, so the refusal is now about layout: in row order the transpose reads 1,
  // 4, 2, 5, 3, 6, while the source lies in memory as 1 to 6.
  EXPECT_EQ(mlx_array_data_float32(t), nullptr);
  EXPECT_EQ(last(),
            "mlx_array_data_float32: array is not row-contiguous; materialize a contiguous copy before reading raw "
            "data");
  // The source is evaluated and contiguous, which leaves the element type as the only reason to
  // refuse.
  EXPECT_EQ(mlx_array_data_uint32(m), nullptr);
  EXPECT_EQ(last(), "mlx_array_data_uint32: dtype mismatch");
  mlx_vector_array_free(v);
  mlx_array_free(t);
  mlx_array_free(m);
}

TEST_F(ShimTest, ListArgumentRules) {
  mlx_array a = make_f32_array({1, 2}, {2});
  mlx_array out = mlx_array_new();
  EXPECT_EQ(mlx_reshape(&out, a, nullptr, 1, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "shape pointer is null for a non-empty shape");
  EXPECT_EQ(mlx_transpose_axes(&out, a, nullptr, 1, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "axes pointer is null for a non-empty axis list");
  int shape[] = {2};
  EXPECT_EQ(mlx_as_strided(&out, a, shape, 1, nullptr, 1, 0, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "strides pointer is null for a non-empty stride list");
  EXPECT_EQ(mlx_astype(&out, a, 14, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "invalid mlx_dtype value");
  EXPECT_EQ(mlx_astype(&out, a, 12, mlx_stream{nullptr}), 0);
  mlx_device dev = mlx_device_new_type(1, 0);
  // The lower bound carries the wrong kind and the upper is null; the mismatch is the error
  // expected.
  EXPECT_EQ(mlx_clip(&out, a, mlx_array{dev.ctx}, mlx_array{nullptr}, mlx_stream{nullptr}), 1);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  mlx_device_free(dev);
  mlx_array_free(out);
  mlx_array_free(a);
}

TEST_F(ShimTest, DeviceInfoLookups) {
  EXPECT_EQ(mlx_device_new_type(2, 0).ctx, nullptr);
  EXPECT_EQ(last(), "invalid mlx_device_type");
  mlx_device dev = mlx_device_new_type(1, 0);
  mlx_device_info info = mlx_device_info_new();
  ASSERT_EQ(mlx_device_info_get(&info, dev), 0);
  // A recognisable starting value shows that a lookup returning 2 leaves the output alone.
  size_t size = 123;
  EXPECT_EQ(mlx_device_info_get_size(&size, info, "device_name"), 2);
  EXPECT_EQ(size, 123u);
  EXPECT_EQ(mlx_device_info_get_size(&size, info, "absent"), 2);
  const char* text = nullptr;
  EXPECT_EQ(mlx_device_info_get_string(&text, info, "absent"), 2);
  ASSERT_EQ(mlx_device_info_get_string(&text, info, "architecture"), 0);
  EXPECT_EQ(std::string(text), zo::array::cpu_architecture());
  EXPECT_EQ(mlx_device_info_get_size(&size, info, "max_recommended_working_set_size"), 0);
  EXPECT_GT(size, 0u);
  mlx_device_info_free(info);
  mlx_device_free(dev);
}

}  // namespace
