// Handle, slot and error-reporting rules of the flat interface, entry family by entry family.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mlx_sys/error.h"
#include "mlx_sys/shim_error_capture.h"
#include "mlx_sys/zo_shim.h"

namespace {

using mlx_sys::make_f32_array;

// These tests call the flat C entries directly and check three things: the integer result, the
// text the error handler received, and what is left in the handles. The fixture installs a handler
// that appends messages to seen_, and last() reads the newest one. Since seen_ grows through a
// test, tables of cases clear it before each case so that an old message cannot satisfy a new
// check. Handles are plain structs around a ctx pointer, which lets a test put a box of one kind
// into a handle of another.
class ShimEntries : public mlx_sys::ShimErrorCapture {};

constexpr mlx_stream kDefault{nullptr};

// Every free entry refuses a box of another kind (reported, result 0, box intact) and
// accepts the empty handle silently.
TEST_F(ShimEntries, FreeOfAnotherKindIsRefusedByEveryFreeEntry) {
  // This one live array is the foreign box for the whole table. It must survive each refused free,
  // because the next case passes the same pointer again.
  mlx_array a = make_f32_array({1, 2}, {2});
  const std::string refused = "handle type mismatch in free: wrong magic number";
  struct Case {
    const char* entry;
    // Taking void* lets one pointer go through the table, with each lambda wrapping it in the
    // handle struct of its own kind.
    std::function<int(void*)> free;
  } cases[] = {
      {"mlx_stream_free", [](void* p) { return mlx_stream_free(mlx_stream{p}); }},
      {"mlx_device_free", [](void* p) { return mlx_device_free(mlx_device{p}); }},
      {"mlx_device_info_free", [](void* p) { return mlx_device_info_free(mlx_device_info{p}); }},
      {"mlx_vector_array_free", [](void* p) { return mlx_vector_array_free(mlx_vector_array{p}); }},
      {"mlx_vector_string_free", [](void* p) { return mlx_vector_string_free(mlx_vector_string{p}); }},
      {"mlx_closure_free", [](void* p) { return mlx_closure_free(mlx_closure{p}); }},
      {"mlx_map_string_to_array_free",
       [](void* p) { return mlx_map_string_to_array_free(mlx_map_string_to_array{p}); }},
      {"mlx_map_string_to_string_free",
       [](void* p) { return mlx_map_string_to_string_free(mlx_map_string_to_string{p}); }},
      {"mlx_map_string_to_array_iterator_free",
       [](void* p) { return mlx_map_string_to_array_iterator_free(mlx_map_string_to_array_iterator{p}); }},
      {"mlx_fast_metal_kernel_config_free",
       [](void* p) {
         // The lambda supplies the 0 itself so that this entry fits the table. For this row only
         // the reported message and the intact array say anything about the entry.
         mlx_fast_metal_kernel_config_free(mlx_fast_metal_kernel_config{p});
         return 0;
       }},
  };
  for (const Case& c : cases) {
    seen_.clear();
    EXPECT_EQ(c.free(nullptr), 0) << c.entry;
    EXPECT_TRUE(seen_.empty()) << c.entry;
    // A refused free still answers 0, so the result alone cannot tell it from a real one; the
    // message checked next does.
    EXPECT_EQ(c.free(a.ctx), 0) << c.entry;
    EXPECT_EQ(last(), refused) << c.entry;
    EXPECT_EQ(mlx_array_ndim(a), 1u) << c.entry;  // still a live array
  }
  // And the array entry refuses every other kind.
  mlx_device dev = mlx_device_new_type(0, 0);
  // The loop leaves the same refusal text in seen_. Without this clear, the check on last() below
  // would pass even if the array entry reported nothing.
  seen_.clear();
  EXPECT_EQ(mlx_array_free(mlx_array{dev.ctx}), 0);
  EXPECT_EQ(last(), refused);
  // The device was only borrowed by the refused call above, so it is still owned here and is freed
  // through its own entry.
  EXPECT_EQ(mlx_device_free(dev), 0);
  EXPECT_EQ(mlx_array_free(a), 0);
}

TEST_F(ShimEntries, NullOutputPointersNameTheirKind) {
  mlx_array a = make_f32_array({1, 2, 3, 4}, {4});
  mlx_vector_array v = mlx_vector_array_new();
  mlx_vector_array_append_value(v, a);
  // The compile case passes this empty closure together with a null output. The expected text
  // names the output, so that is the problem which must be reported when both are wrong.
  mlx_closure none{nullptr};
  mlx_map_string_to_array map = mlx_map_string_to_array_new();
  mlx_map_string_to_array_iterator it = mlx_map_string_to_array_iterator_new(map);
  mlx_device dev = mlx_device_new_type(1, 0);
  mlx_device_info info = mlx_device_info_new();
  ASSERT_EQ(mlx_device_info_get(&info, dev), 0);
  // key and value are usable outputs, so each of the two iterator cases has just one null pointer
  // and the message can be tied to it.
  const char* key = nullptr;
  mlx_array value = mlx_array_new();
  // Cases return 1 for the expected failure. Iterator next reports errors as 2, so its lambdas
  // turn 2 into 1 and anything else into 0, which fails the shared check.
  struct Case {
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {[&] { return mlx_exp(nullptr, a, kDefault); }, "expected a non-null mlx_array output"},
      {[&] { return mlx_split(nullptr, a, 2, 0, kDefault); }, "expected a non-null mlx_vector_array output"},
      {[&] { return mlx_compile(nullptr, none, false); }, "expected a non-null mlx_closure output"},
      {[&] { return mlx_device_info_get(nullptr, dev); }, "expected a non-null mlx_device_info output"},
      {[&] { return mlx_load_safetensors(nullptr, nullptr, "x", kDefault); }, "expected a non-null tensor-map output"},
      {[&] {
         // The slot is an empty handle but its address is not null. That gets the call past the
         // tensor-map check, and the metadata pointer is the one named.
         mlx_map_string_to_array t{nullptr};
         return mlx_load_safetensors(&t, nullptr, "x", kDefault);
       },
       "expected a non-null metadata-map output"},
      {[&] { return mlx_map_string_to_array_iterator_next(nullptr, &value, it) == 2 ? 1 : 0; },
       "expected a non-null key output"},
      {[&] { return mlx_map_string_to_array_iterator_next(&key, nullptr, it) == 2 ? 1 : 0; },
       "expected a non-null value output"},
      {[&] { return mlx_device_info_get_size(nullptr, info, "architecture"); }, "expected a non-null size_t output"},
      {[&] { return mlx_set_cache_limit(nullptr, 1); }, "expected a non-null size_t output"},
      {[&] { return mlx_device_info_get_string(nullptr, info, "architecture"); }, "expected a non-null string output"},
  };
  for (const Case& c : cases) {
    seen_.clear();
    EXPECT_EQ(c.call(), 1) << c.text;
    EXPECT_EQ(last(), c.text);
  }
  mlx_device_info_free(info);
  mlx_device_free(dev);
  mlx_map_string_to_array_iterator_free(it);
  mlx_map_string_to_array_free(map);
  mlx_vector_array_free(v);
  mlx_array_free(a);
}

TEST_F(ShimEntries, SlotOfTheRightKindIsReusedInPlace) {
  mlx_array a = make_f32_array({1, 2, 3, 4}, {4});
  // Vector slot: the parts replace the earlier contents of the same box.
  mlx_vector_array parts = mlx_vector_array_new();
  // One element is put in beforehand so that replacing and appending give different sizes: after a
  // split into 4 the size must be 4, not 5.
  mlx_vector_array_append_value(parts, a);
  // The address is noted before the call; comparing it afterwards shows that the box was refilled
  // rather than swapped for a new one.
  void* box = parts.ctx;
  ASSERT_EQ(mlx_split(&parts, a, 4, 0, kDefault), 0);
  EXPECT_EQ(parts.ctx, box);
  EXPECT_EQ(mlx_vector_array_size(parts), 4u);
  // A vector slot holding an array box is refused and left as it was.
  mlx_vector_array wrong{a.ctx};
  // wrong shares its box with a, so overwriting or freeing the slot here would also destroy a. The
  // two checks on ctx and ndim cover that.
  EXPECT_EQ(mlx_split(&wrong, a, 2, 0, kDefault), 1);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  EXPECT_EQ(wrong.ctx, a.ctx);
  EXPECT_EQ(mlx_array_ndim(a), 1u);
  // Array slot filled from a vector element keeps its box too.
  mlx_array slot = make_f32_array({9}, {1});
  void* slot_box = slot.ctx;
  // Index 3 is the last of the four parts. Splitting 4 values into 4 gives parts of one value
  // each, hence the dimension of 1.
  ASSERT_EQ(mlx_vector_array_get(&slot, parts, 3), 0);
  EXPECT_EQ(slot.ctx, slot_box);
  EXPECT_EQ(mlx_array_shape(slot)[0], 1);
  // Index 4 is one past the end. The whole message is compared, so a different wording for a bad
  // index fails here.
  EXPECT_EQ(mlx_vector_array_get(&slot, parts, 4), 1);
  EXPECT_EQ(last(), "vector");
  mlx_array_free(slot);
  mlx_vector_array_free(parts);
  mlx_array_free(a);
}

TEST_F(ShimEntries, RequiredInputsNameTheirKind) {
  // out stays an empty handle throughout and is shared by many cases; the check after the loop
  // uses it to show that none of the failed calls stored a result.
  mlx_array out = mlx_array_new();
  mlx_vector_array vout{nullptr};
  mlx_array a = make_f32_array({1}, {1});
  // As in the null-output table, 1 means the expected failure. Entries that return a handle are
  // mapped to 1 when ctx is null, and iterator next when it answers 2.
  struct Case {
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {[&] { return mlx_concatenate_axis(&out, mlx_vector_array{nullptr}, 0, kDefault); },
       "expected a non-empty mlx_vector_array"},
      {[&] { return mlx_closure_apply(&vout, mlx_closure{nullptr}, mlx_vector_array{nullptr}); },
       "expected a non-empty mlx_closure"},
      {[&] { return mlx_vector_string_append_value(mlx_vector_string{nullptr}, "x"); },
       "expected a non-empty mlx_vector_string"},
      {[&] { return mlx_device_info_get_size(reinterpret_cast<size_t*>(&out), mlx_device_info{nullptr}, "k"); },
       "expected a non-empty mlx_device_info"},
      {[&] { return mlx_stream_new_device(mlx_device{nullptr}).ctx == nullptr ? 1 : 0; },
       "expected a non-empty mlx_device"},
      {[&] { return mlx_map_string_to_array_iterator_new(mlx_map_string_to_array{nullptr}).ctx == nullptr ? 1 : 0; },
       "expected a non-empty mlx_map_string_to_array"},
      {[&] {
         // k and out are valid outputs, so the empty iterator is the only thing wrong. The
         // comparison yields a bool, which converts to the 1 that the table expects.
         const char* k = nullptr;
         return mlx_map_string_to_array_iterator_next(&k, &out, mlx_map_string_to_array_iterator{nullptr}) == 2;
       },
       "expected a non-empty mlx_map_string_to_array_iterator"},
      {[&] { return mlx_fast_metal_kernel_config_set_grid(mlx_fast_metal_kernel_config{nullptr}, 1, 1, 1); },
       "expected a non-empty mlx_fast_metal_kernel_config"},
      {[&] { return mlx_fast_metal_kernel_config_set_grid(mlx_fast_metal_kernel_config{a.ctx}, 1, 1, 1); },
       "handle type mismatch: wrong magic number"},
      {[&] { return mlx_pad(&out, a, nullptr, 0, nullptr, 0, nullptr, 0, mlx_array{nullptr}, "constant", kDefault); },
       "expected a non-empty mlx_array"},
  };
  for (const Case& c : cases) {
    seen_.clear();
    EXPECT_EQ(c.call(), 1) << c.text;
    EXPECT_EQ(last(), c.text);
  }
  // This also covers the size lookup above, which was given the address of out as its size_t
  // output: a write there would have made ctx non-null.
  EXPECT_EQ(out.ctx, nullptr);
  mlx_array_free(a);
}

TEST_F(ShimEntries, MapIteratorDeliversEveryEntryThenEnds) {
  mlx_map_string_to_array map = mlx_map_string_to_array_new();
  mlx_map_string_to_array_iterator it = mlx_map_string_to_array_iterator_new(map);
  // Address 1 is a marker that is compared and never read through. Unlike null, it shows the
  // difference between an output left alone and one that was cleared.
  const char* key = reinterpret_cast<const char*>(1);
  mlx_array value = mlx_array_new();
  // Iterator next has separate answers for the end (1) and for an error (2). Reaching the end is
  // not a failure, so seen_ must stay empty.
  EXPECT_EQ(mlx_map_string_to_array_iterator_next(&key, &value, it), 1);  // empty map: at the end
  EXPECT_EQ(key, reinterpret_cast<const char*>(1));                       // outputs untouched
  EXPECT_EQ(value.ctx, nullptr);
  EXPECT_TRUE(seen_.empty());
  mlx_device dev = mlx_device_new_type(0, 0);
  mlx_array wrong{dev.ctx};
  // The device box stands in for both the iterator and the value slot. The answer is 2 with a
  // message, not the 1 that would read as a normal end of the map.
  EXPECT_EQ(mlx_map_string_to_array_iterator_next(&key, &wrong, mlx_map_string_to_array_iterator{dev.ctx}), 2);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  mlx_device_free(dev);
  mlx_map_string_to_array_iterator_free(it);
  mlx_map_string_to_array_free(map);
}

TEST_F(ShimEntries, DeviceInfoLookupKinds) {
  mlx_device dev = mlx_device_new_type(1, 0);
  mlx_device_info info = mlx_device_info_new();
  ASSERT_EQ(mlx_device_info_get(&info, dev), 0);
  // A key holding a size looked up as text (and the other way round) answers 2, records nothing.
  const char* text = "untouched";
  // Both outputs start with recognisable values, so a lookup that fails but still writes an empty
  // text or a zero is caught.
  size_t size = 7;
  // Here 2 means that the key has no value of the requested kind, and it comes without a message.
  // That differs from iterator next, where 2 goes with a reported error.
  EXPECT_EQ(mlx_device_info_get_string(&text, info, "max_recommended_working_set_size"), 2);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(mlx_device_info_get_size(&size, info, "device_name"), 2);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(mlx_device_info_get_string(&text, info, "device_name"), 0);
  // The device name depends on the machine, so the test only requires that the text changed.
  EXPECT_NE(std::string(text), "untouched");
  EXPECT_TRUE(seen_.empty());
  // Refilling the same slot keeps its box.
  void* box = info.ctx;
  // text came from the earlier contents of info and is not read again after this refill.
  ASSERT_EQ(mlx_device_info_get(&info, dev), 0);
  EXPECT_EQ(info.ctx, box);
  mlx_device_info_free(info);
  mlx_device_free(dev);
}

TEST_F(ShimEntries, KernelConfigAndKernelBuildRules) {
  mlx_fast_metal_kernel_config cfg = mlx_fast_metal_kernel_config_new();
  ASSERT_NE(cfg.ctx, nullptr);
  int shape[] = {2, 3};
  // 10 is the type code that make_f32_array passes for float32. 14 in the next call is refused,
  // and that call differs in nothing else.
  EXPECT_EQ(mlx_fast_metal_kernel_config_add_output_arg(cfg, shape, 2, 10), 0);
  EXPECT_EQ(mlx_fast_metal_kernel_config_add_output_arg(cfg, shape, 2, 14), 1);
  EXPECT_EQ(last(), "invalid mlx_dtype value");
  // The name is null as well, yet the message is about the type. The int call below shows that a
  // null name alone is accepted.
  EXPECT_EQ(mlx_fast_metal_kernel_config_add_template_arg_dtype(cfg, nullptr, 14), 1);
  EXPECT_EQ(last(), "invalid mlx_dtype value");
  EXPECT_EQ(mlx_fast_metal_kernel_config_add_template_arg_int(cfg, nullptr, 3), 0);
  EXPECT_EQ(mlx_fast_metal_kernel_config_add_template_arg_bool(cfg, "b", true), 0);
  EXPECT_EQ(mlx_fast_metal_kernel_config_set_thread_group(cfg, 32, 1, 1), 0);
  // Applying without a kernel names the kernel kind; the configuration is checked first.
  mlx_vector_array out{nullptr};
  mlx_vector_array in = mlx_vector_array_new();
  // cfg is valid here, which leaves the kernel as the first problem. In the next call both handles
  // are empty and the configuration must be the one named.
  EXPECT_EQ(mlx_fast_metal_kernel_apply(&out, mlx_fast_metal_kernel{nullptr}, in, cfg, kDefault), 1);
  EXPECT_EQ(last(), "expected a non-empty mlx_fast_metal_kernel");
  EXPECT_EQ(mlx_fast_metal_kernel_apply(&out, mlx_fast_metal_kernel{nullptr}, in, mlx_fast_metal_kernel_config{nullptr},
                                        kDefault),
            1);
  EXPECT_EQ(last(), "expected a non-empty mlx_fast_metal_kernel_config");
  // Null texts are taken as empty: no kernel is registered under the empty name.
  mlx_vector_string names = mlx_vector_string_new();
  EXPECT_EQ(mlx_vector_string_append_value(names, nullptr), 0);
  // The name shows up between the quotes of the message, so a null name has to give two adjacent
  // quotes. Only that fragment is searched for, not the full text.
  EXPECT_EQ(mlx_fast_metal_kernel_new(nullptr, names, names, nullptr, nullptr, true, false).ctx, nullptr);
  EXPECT_NE(last().find("kernel ''"), std::string::npos) << last();
  // The second name list is live, so the message has to come from the empty handle given as the
  // first list.
  EXPECT_EQ(mlx_fast_metal_kernel_new("k", mlx_vector_string{nullptr}, names, "", "", true, false).ctx, nullptr);
  EXPECT_EQ(last(), "expected a non-empty mlx_vector_string");
  mlx_vector_string_free(names);
  mlx_vector_array_free(in);
  mlx_fast_metal_kernel_config_free(cfg);
}

TEST_F(ShimEntries, QuantisationOptionalInputs) {
  // Two rows of 64 values with a group size of 64 make exactly one quantisation group per row.
  std::vector<float> w(2 * 64);
  // The values cycle through -3 to 3: index 0 gives -3, index 6 gives 3 and index 7 gives -3
  // again. Both rows therefore hold a spread of values to quantise.
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(i % 7) - 3.0f;
  mlx_array wa = make_f32_array(w, {2, 64});
  mlx_vector_array q{nullptr};
  // The brace pairs are optional integers, value first and presence flag second. The empty array
  // handle means that the optional input is absent.
  ASSERT_EQ(mlx_quantize(&q, wa, {64, true}, {4, true}, "affine", mlx_array{nullptr}, kDefault), 0) << last();
  ASSERT_EQ(mlx_vector_array_size(q), 3u);
  mlx_array packed = mlx_array_new(), scales = mlx_array_new(), biases = mlx_array_new();
  // The three results are read by position: packed weights, then scales, then biases. The calls
  // below depend on this order.
  mlx_vector_array_get(&packed, q, 0);
  mlx_vector_array_get(&scales, q, 1);
  mlx_vector_array_get(&biases, q, 2);
  mlx_array x = make_f32_array(std::vector<float>(64, 1.0f), {1, 64});
  mlx_array out = mlx_array_new();
  // Gathered product with both index arrays absent is the plain quantised product.
  ASSERT_EQ(mlx_gather_qmm(&out, x, packed, scales, biases, mlx_array{nullptr}, mlx_array{nullptr}, true, {64, true},
                           {4, true}, "affine", false, kDefault),
            0)
      << last();
  // With the transposed product, x of shape 1 by 64 meets weights of 2 by 64 and gives 1 by 2. The
  // shape is read before out is passed as an output again.
  const int* shape = mlx_array_shape(out);
  EXPECT_EQ(mlx_array_ndim(out), 2u);
  EXPECT_EQ(shape[0], 1);
  EXPECT_EQ(shape[1], 2);
  mlx_device dev = mlx_device_new_type(0, 0);
  // Only an empty handle counts as an absent input. A device box in the place of the biases is an
  // error and is not quietly skipped.
  EXPECT_EQ(mlx_dequantize(&out, packed, scales, mlx_array{dev.ctx}, {64, true}, {4, true}, "affine",
                           mlx_array{nullptr}, {0, false}, kDefault),
            1);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  // The presence flag is set this time, so the type code 14 is looked at and refused.
  EXPECT_EQ(mlx_dequantize(&out, packed, scales, biases, {64, true}, {4, true}, "affine", mlx_array{nullptr},
                           {14, true}, kDefault),
            1);
  EXPECT_EQ(last(), "invalid mlx_dtype value");
  EXPECT_EQ(mlx_from_fp8(&out, packed, 14, kDefault), 1);
  EXPECT_EQ(last(), "invalid mlx_dtype value");
  mlx_device_free(dev);
  for (mlx_array h : {wa, packed, scales, biases, x, out}) mlx_array_free(h);
  mlx_vector_array_free(q);
}

// The destructor lambda must convert to a plain function pointer and cannot capture, so it counts
// in a global. The counter's address also serves as the non-null payload.
int g_closure_dtor_calls = 0;
TEST_F(ShimEntries, ClosurePayloadLivesUntilTheLastCopy) {
  g_closure_dtor_calls = 0;
  auto dtor = [](void*) { ++g_closure_dtor_calls; };
  // A refused closure leaves the payload with the caller.
  EXPECT_EQ(mlx_closure_new_func_payload(nullptr, &g_closure_dtor_calls, dtor).ctx, nullptr);
  EXPECT_EQ(last(), "closure callback is null");
  EXPECT_EQ(g_closure_dtor_calls, 0);
  // The callback builds a new vector and hands it over through out. Each element passes through a
  // temporary array handle, which is freed after the append because the vector does not depend on
  // that handle.
  auto identity = [](mlx_vector_array* out, mlx_vector_array in, void*) {
    mlx_vector_array v = mlx_vector_array_new();
    for (size_t i = 0; i < mlx_vector_array_size(in); ++i) {
      mlx_array a = mlx_array_new();
      mlx_vector_array_get(&a, in, i);
      mlx_vector_array_append_value(v, a);
      mlx_array_free(a);
    }
    *out = v;
    return 0;
  };
  mlx_closure c = mlx_closure_new_func_payload(identity, &g_closure_dtor_calls, dtor);
  mlx_closure compiled{nullptr};
  // Compiling makes a second holder of the payload, which is why freeing c below must leave the
  // count at 0 and the compiled closure must still run.
  ASSERT_EQ(mlx_compile(&compiled, c, true), 0);
  mlx_closure_free(c);
  EXPECT_EQ(g_closure_dtor_calls, 0);  // the compiled copy still holds the payload
  mlx_vector_array in = mlx_vector_array_new(), out{nullptr};
  mlx_array a = make_f32_array({1}, {1});
  mlx_vector_array_append_value(in, a);
  ASSERT_EQ(mlx_closure_apply(&out, compiled, in), 0);
  EXPECT_EQ(mlx_vector_array_size(out), 1u);
  // This was the last holder, so the destructor runs now, and exactly once.
  mlx_closure_free(compiled);
  EXPECT_EQ(g_closure_dtor_calls, 1);
  // A callback that stores another kind of box fails the call; the box it made stays its
  // maker's to free, since the shim cannot free a handle of a kind it did not expect.
  static mlx_device stray{nullptr};
  // The lambda can reach stray without a capture because it is static. The test needs that handle
  // afterwards to free the device.
  auto wrong_kind = [](mlx_vector_array* res, mlx_vector_array, void*) {
    stray = mlx_device_new_type(0, 0);
    res->ctx = stray.ctx;
    return 0;
  };
  mlx_closure w = mlx_closure_new_func_payload(wrong_kind, nullptr, nullptr);
  EXPECT_EQ(mlx_closure_apply(&out, w, in), 1);
  EXPECT_EQ(last(), "handle type mismatch: wrong magic number");
  mlx_device_free(stray);
  // The callback returns 3 but the entry answers 1: a nonzero callback result becomes the general
  // failure code and is not passed through.
  auto failing = [](mlx_vector_array*, mlx_vector_array, void*) { return 3; };
  mlx_closure f = mlx_closure_new_func_payload(failing, nullptr, nullptr);
  EXPECT_EQ(mlx_closure_apply(&out, f, in), 1);
  EXPECT_EQ(last(), "closure callback failed");
  mlx_closure_free(f);
  mlx_closure_free(w);
  mlx_array_free(a);
  mlx_vector_array_free(in);
  mlx_vector_array_free(out);
}

// A handler call in progress keeps its user data alive across a replacement.
std::promise<void>* g_entered = nullptr;
// The blocking handler is a plain function pointer without captures, so it reaches the test's
// local promise and future through these pointers. They are valid only while the test body runs.
std::shared_future<void>* g_release = nullptr;
// Atomic because the destructor runs on the worker thread while the test thread reads the count.
std::atomic<int> g_user_dtor{0};
TEST_F(ShimEntries, ReplacedHandlerDataOutlivesRunningCall) {
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  g_entered = &entered;
  g_release = &release_f;
  g_user_dtor = 0;
  auto blocking = [](const char*, void*) {
    // A promise can be fulfilled only once, so just one error may be reported while this handler
    // is installed; a second would make set_value throw.
    g_entered->set_value();
    g_release->wait();
  };
  static int data = 0;
  mlx_set_error_handler(blocking, &data, [](void*) { ++g_user_dtor; });
  std::thread t([] { zo_set_error("in flight"); });
  // Waiting until the handler has been entered guarantees that the worker already holds its own
  // reference to the user data. Otherwise the replacement could come first and the count would be
  // 1 too early.
  entered.get_future().wait();
  // This returns while the other call is still blocked, because zo_set_error runs the handler
  // after it has released the registration lock.
  mlx_set_error_handler(collect, nullptr, nullptr);
  EXPECT_EQ(g_user_dtor.load(), 0);
  release.set_value();
  // The worker drops the last reference when zo_set_error returns, so the count is certain to be 1
  // only after the join. The release has to come first, or the join would wait forever.
  t.join();
  EXPECT_EQ(g_user_dtor.load(), 1);
  // With no handler, failures are still recorded per thread but reported to nobody.
  mlx_set_error_handler(nullptr, nullptr, nullptr);
  zo_set_error("unseen");
  // The earlier message went to the blocking handler, which does not store it, so seen_ is empty
  // unless the last error was delivered.
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
