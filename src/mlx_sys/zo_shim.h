// zo_shim: the flat interface to the array runtime.
//
// Every entry takes and returns opaque handles (a struct holding one pointer to a box that
// starts with a 32-bit magic number naming its kind), returns 0 on success and 1 on failure,
// and records a failure as the calling thread's error text, which is then handed to the one
// registered error handler (mlx_set_error_handler). Nothing thrown leaves an entry.
//
// Handle rules shared by every entry:
//   - a required input that is empty fails with "expected a non-empty <type>", one of another
//     kind with "handle type mismatch: wrong magic number";
//   - an optional input may be empty (absent);
//   - an empty stream means the default stream of the default device;
//   - output slots are pointers to handle variables: an empty slot gets a new box, a slot of
//     the right kind keeps its box with the object replaced in place, a slot of another kind
//     fails; a null pointer fails with "expected a non-null <kind> output";
//   - free entries accept the empty handle, refuse (and report) a box of another kind, and
//     always return 0.
// This is the only code that includes the array runtime (src/array).
#pragma once

#include <cstddef>
#include <cstdint>

struct mlx_array {
  void* ctx;
};
struct mlx_stream {
  void* ctx;
};
struct mlx_vector_array {
  void* ctx;
};
struct mlx_vector_string {
  void* ctx;
};
struct mlx_device {
  void* ctx;
};
struct mlx_device_info {
  void* ctx;
};
struct mlx_closure {
  void* ctx;
};
struct mlx_map_string_to_array {
  void* ctx;
};
struct mlx_map_string_to_string {
  void* ctx;
};
struct mlx_fast_metal_kernel {
  void* ctx;
};
struct mlx_fast_metal_kernel_config {
  void* ctx;
};
struct mlx_map_string_to_array_iterator {
  void* ctx;
};

inline constexpr uint32_t kMagicArray = 0xa11a0001;
inline constexpr uint32_t kMagicStream = 0xa11a0002;
inline constexpr uint32_t kMagicVectorArray = 0xa11a0003;
inline constexpr uint32_t kMagicVectorString = 0xa11a0004;
inline constexpr uint32_t kMagicDevice = 0xa11a0005;
inline constexpr uint32_t kMagicDeviceInfo = 0xa11a0006;
inline constexpr uint32_t kMagicClosure = 0xa11a0007;
inline constexpr uint32_t kMagicMapStringToArray = 0xa11a0008;
inline constexpr uint32_t kMagicMapStringToString = 0xa11a0009;
inline constexpr uint32_t kMagicMetalKernel = 0xa11a000a;
inline constexpr uint32_t kMagicMetalKernelConfig = 0xa11a000b;
inline constexpr uint32_t kMagicMapIterator = 0xa11a000c;

// ---- errors and version -------------------------------------------------------------------
using mlx_error_handler_func = void (*)(const char* msg, void* data);
void zo_set_error(const char* msg);
void zo_set_current_error();
void mlx_set_error_handler(mlx_error_handler_func handler, void* data, void (*dtor)(void*));
int zo_shim_check_mlx_version();
const char* zo_shim_mlx_version();
// The gate's decision for a given reported version text (null allowed); records like the gate.
int zo_shim_check_version_text(const char* version);

// ---- arrays -------------------------------------------------------------------------------
mlx_array mlx_array_new();
mlx_array mlx_array_new_data(const void* data, const int* shape, int dim, int dtype);
mlx_array mlx_array_new_data_managed_payload(void* data, const int* shape, int dim, int dtype, void* payload,
                                             void (*release)(void*));
int mlx_array_set(mlx_array* arr, mlx_array src);
int mlx_array_free(mlx_array arr);
size_t mlx_array_ndim(mlx_array arr);
const int* mlx_array_shape(mlx_array arr);
int mlx_array_dtype(mlx_array arr);
// Identity of the runtime array behind a handle: equal for every handle sharing the array and
// distinct from every other live array (null on an invalid handle). Handles are separate boxes,
// so the layer caches that keep arrays derived from a weight (dequantised prefill copies,
// weight_keyed_cache.h) key them by this identity; a handle pointer would miss clones.
const void* zo_array_identity(mlx_array arr);
size_t mlx_array_nbytes(mlx_array arr);
// The array's buffer goes back to the system, past the reuse cache, once nothing uses it. The KV
// cache calls it on the buffers it outgrows: they never fit a later request, and the runtime's
// cache is sized from the host's memory (ARCHITECTURE.md, memory headroom), so keeping them cached
// would hold memory the next load counts as free.
int zo_mlx_array_hand_back_buffer(mlx_array arr);
const float* mlx_array_data_float32(mlx_array arr);
const uint32_t* mlx_array_data_uint32(mlx_array arr);
const int64_t* mlx_array_data_int64(mlx_array arr);
const uint8_t* mlx_array_data_uint8(mlx_array arr);

// ---- vectors ------------------------------------------------------------------------------
mlx_vector_array mlx_vector_array_new();
int mlx_vector_array_free(mlx_vector_array vec);
int mlx_vector_array_append_value(mlx_vector_array vec, mlx_array val);
size_t mlx_vector_array_size(mlx_vector_array vec);
int mlx_vector_array_get(mlx_array* res, mlx_vector_array vec, size_t idx);
int mlx_vector_string_free(mlx_vector_string vec);
mlx_vector_string mlx_vector_string_new();
int mlx_vector_string_append_value(mlx_vector_string vec, const char* text);

// ---- closures -----------------------------------------------------------------------------
// Host callback: fills *out with a new vector of results; 0 on success.
using mlx_closure_callback = int (*)(mlx_vector_array* out, mlx_vector_array input, void* payload);
mlx_closure mlx_closure_new_func_payload(mlx_closure_callback callback, void* payload, void (*dtor)(void*));
int mlx_closure_apply(mlx_vector_array* res, mlx_closure cls, mlx_vector_array input);
int mlx_closure_free(mlx_closure cls);
int mlx_compile(mlx_closure* res, mlx_closure cls, bool shapeless);

// ---- streams, devices, evaluation, memory -------------------------------------------------
mlx_stream mlx_stream_new_device(mlx_device dev);
int mlx_stream_free(mlx_stream s);
int mlx_set_default_stream(mlx_stream s);
mlx_stream mlx_default_cpu_stream_new();
mlx_stream mlx_default_gpu_stream_new();
mlx_device mlx_device_new_type(int type, int index);
int mlx_device_free(mlx_device dev);
mlx_device_info mlx_device_info_new();
int mlx_device_info_get(mlx_device_info* info, mlx_device dev);
int mlx_device_info_free(mlx_device_info info);
int mlx_device_info_get_size(size_t* value, mlx_device_info info, const char* key);
int mlx_device_info_get_string(const char** value, mlx_device_info info, const char* key);
int mlx_eval(mlx_vector_array outputs);
int mlx_async_eval(mlx_vector_array outputs);
int mlx_clear_cache();
int mlx_enable_compile();
int mlx_set_memory_limit(size_t* res, size_t limit);
int mlx_set_cache_limit(size_t* res, size_t limit);
int mlx_set_wired_limit(size_t* res, size_t limit);
int mlx_get_active_memory(size_t* res);
int mlx_get_peak_memory(size_t* res);
int mlx_get_cache_memory(size_t* res);
// This runtime's own memory facts, without an MLX counterpart: the cache limit applied (within
// the host's bound), the bytes of blocks emptied out of the cache that stay mapped for reuse,
// and the idle period in milliseconds after which free blocks go back to the system (0: never).
int zo_get_cache_limit(size_t* res);
int zo_get_retained_memory(size_t* res);
int zo_get_idle_release_ms(size_t* res);
// Hands every free block of the runtime (cached and retained) and the heap's free pages back to
// the system now; writes the runtime's bytes handed back.
int zo_release_free_memory(size_t* res);

// ---- safetensors --------------------------------------------------------------------------
int mlx_load_safetensors(mlx_map_string_to_array* tensors, mlx_map_string_to_string* metadata, const char* path,
                         mlx_stream s);
mlx_map_string_to_array mlx_map_string_to_array_new();
int mlx_map_string_to_array_free(mlx_map_string_to_array map);
int mlx_map_string_to_string_free(mlx_map_string_to_string map);
mlx_map_string_to_array_iterator mlx_map_string_to_array_iterator_new(mlx_map_string_to_array map);
// 0: next entry delivered; 1: end of map; 2: failure (recorded).
int mlx_map_string_to_array_iterator_next(const char** key, mlx_array* value, mlx_map_string_to_array_iterator it);
int mlx_map_string_to_array_iterator_free(mlx_map_string_to_array_iterator it);

// ---- fast operations ----------------------------------------------------------------------
struct mlx_optional_float {
  float value;
  bool has_value;
};
int mlx_fast_rms_norm(mlx_array* res, mlx_array x, mlx_array weight, float eps, mlx_stream s);
int mlx_fast_layer_norm(mlx_array* res, mlx_array x, mlx_array weight, mlx_array bias, float eps, mlx_stream s);
int mlx_fast_rope(mlx_array* res, mlx_array x, int dims, bool traditional, mlx_optional_float base, float scale,
                  int offset, mlx_array freqs, mlx_stream s);
int mlx_fast_rope_dynamic(mlx_array* res, mlx_array x, int dims, bool traditional, mlx_optional_float base, float scale,
                          mlx_array offset, mlx_array freqs, mlx_stream s);
int mlx_fast_scaled_dot_product_attention(mlx_array* res, mlx_array queries, mlx_array keys, mlx_array values,
                                          float scale, const char* mask_mode, mlx_array mask, mlx_array sinks,
                                          bool option, mlx_stream s);
int zo_mlx_gated_delta_update(mlx_array* out, mlx_array* state_out, mlx_array q, mlx_array k, mlx_array v, mlx_array g,
                              mlx_array beta, mlx_array state, mlx_stream s);
// The same, also writing the per-step deltas (v - S.k) * beta [B, T, Hv, Dv] to tape_out.
int zo_mlx_gated_delta_update_tape(mlx_array* out, mlx_array* state_out, mlx_array* tape_out, mlx_array q, mlx_array k,
                                   mlx_array v, mlx_array g, mlx_array beta, mlx_array state, mlx_stream s);

// ---- quantisation -------------------------------------------------------------------------
struct mlx_optional_int {
  int value;
  bool has_value;
};
struct mlx_optional_dtype {
  int value;
  bool has_value;
};
int mlx_quantize(mlx_vector_array* res, mlx_array w, mlx_optional_int group_size, mlx_optional_int bits,
                 const char* mode, mlx_array global_scale, mlx_stream s);
int mlx_dequantize(mlx_array* res, mlx_array w, mlx_array scales, mlx_array biases, mlx_optional_int group_size,
                   mlx_optional_int bits, const char* mode, mlx_array global_scale, mlx_optional_dtype dtype,
                   mlx_stream s);
int mlx_quantized_matmul(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases, bool transpose,
                         mlx_optional_int group_size, mlx_optional_int bits, const char* mode, mlx_stream s);
// mlx_quantized_matmul with the rows' relation given: `shared_rows` true for positions decoded
// together (a batched decode step, a verify window), false for rows that are each their own
// position. mlx_quantized_matmul takes its rows as each their own position.
int zo_mlx_quantized_matmul_rows(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases,
                                 bool transpose, mlx_optional_int group_size, mlx_optional_int bits, const char* mode,
                                 bool shared_rows, mlx_stream s);
int mlx_gather_mm(mlx_array* res, mlx_array a, mlx_array b, mlx_array lhs_indices, mlx_array rhs_indices,
                  bool sorted_indices, mlx_stream s);
int mlx_gather_qmm(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases, mlx_array lhs_indices,
                   mlx_array rhs_indices, bool transpose, mlx_optional_int group_size, mlx_optional_int bits,
                   const char* mode, bool sorted_indices, mlx_stream s);
int mlx_from_fp8(mlx_array* res, mlx_array x, int dtype, mlx_stream s);

// ---- custom kernels -----------------------------------------------------------------------
// Kernel handles have no free entry: kernels live until the process ends.
mlx_fast_metal_kernel mlx_fast_metal_kernel_new(const char* name, mlx_vector_string input_names,
                                                mlx_vector_string output_names, const char* source, const char* header,
                                                bool ensure_row_contiguous, bool atomic_outputs);
mlx_fast_metal_kernel_config mlx_fast_metal_kernel_config_new();
void mlx_fast_metal_kernel_config_free(mlx_fast_metal_kernel_config cfg);
int mlx_fast_metal_kernel_config_add_output_arg(mlx_fast_metal_kernel_config cfg, const int* shape, size_t size,
                                                int dtype);
int mlx_fast_metal_kernel_config_set_grid(mlx_fast_metal_kernel_config cfg, int x, int y, int z);
int mlx_fast_metal_kernel_config_set_thread_group(mlx_fast_metal_kernel_config cfg, int x, int y, int z);
int mlx_fast_metal_kernel_config_add_template_arg_dtype(mlx_fast_metal_kernel_config cfg, const char* name, int dtype);
int mlx_fast_metal_kernel_config_add_template_arg_int(mlx_fast_metal_kernel_config cfg, const char* name, int value);
int mlx_fast_metal_kernel_config_add_template_arg_bool(mlx_fast_metal_kernel_config cfg, const char* name, bool value);
int mlx_fast_metal_kernel_apply(mlx_vector_array* res, mlx_fast_metal_kernel kernel, mlx_vector_array inputs,
                                mlx_fast_metal_kernel_config cfg, mlx_stream s);

// ---- array operations ---------------------------------------------------------------------
#define ZO_SHIM_UNARY(name) int mlx_##name(mlx_array* res, mlx_array a, mlx_stream s);
#define ZO_SHIM_BINARY(name) int mlx_##name(mlx_array* res, mlx_array a, mlx_array b, mlx_stream s);
#include "mlx_sys/shim_op_list.inc"
#undef ZO_SHIM_UNARY
#undef ZO_SHIM_BINARY
int mlx_astype(mlx_array* res, mlx_array a, int dtype, mlx_stream s);
int mlx_view(mlx_array* res, mlx_array a, int dtype, mlx_stream s);
int mlx_contiguous(mlx_array* res, mlx_array a, bool allow_col_major, mlx_stream s);
int mlx_reshape(mlx_array* res, mlx_array a, const int* shape, size_t shape_num, mlx_stream s);
int mlx_broadcast_to(mlx_array* res, mlx_array a, const int* shape, size_t shape_num, mlx_stream s);
int mlx_transpose_axes(mlx_array* res, mlx_array a, const int* axes, size_t axes_num, mlx_stream s);
int mlx_expand_dims(mlx_array* res, mlx_array a, int axis, mlx_stream s);
int mlx_expand_dims_axes(mlx_array* res, mlx_array a, const int* axes, size_t axes_num, mlx_stream s);
int mlx_flatten(mlx_array* res, mlx_array a, int start_axis, int end_axis, mlx_stream s);
int mlx_as_strided(mlx_array* res, mlx_array a, const int* shape, size_t shape_num, const int64_t* strides,
                   size_t strides_num, size_t offset, mlx_stream s);
int mlx_concatenate_axis(mlx_array* res, mlx_vector_array arrays, int axis, mlx_stream s);
int mlx_stack_axis(mlx_array* res, mlx_vector_array arrays, int axis, mlx_stream s);
int mlx_split(mlx_vector_array* res, mlx_array a, int num_splits, int axis, mlx_stream s);
int mlx_slice(mlx_array* res, mlx_array a, const int* start, size_t start_num, const int* stop, size_t stop_num,
              const int* strides, size_t strides_num, mlx_stream s);
int mlx_slice_update(mlx_array* res, mlx_array src, mlx_array update, const int* start, size_t start_num,
                     const int* stop, size_t stop_num, const int* strides, size_t strides_num, mlx_stream s);
int mlx_slice_update_dynamic(mlx_array* res, mlx_array src, mlx_array update, mlx_array start, const int* axes,
                             size_t axes_num, mlx_stream s);
int mlx_repeat_axis(mlx_array* res, mlx_array a, int repeats, int axis, mlx_stream s);
int mlx_pad(mlx_array* res, mlx_array a, const int* axes, size_t axes_num, const int* low, size_t low_num,
            const int* high, size_t high_num, mlx_array pad_value, const char* mode, mlx_stream s);
int mlx_where(mlx_array* res, mlx_array condition, mlx_array x, mlx_array y, mlx_stream s);
int mlx_clip(mlx_array* res, mlx_array a, mlx_array a_min, mlx_array a_max, mlx_stream s);
int mlx_sum_axis(mlx_array* res, mlx_array a, int axis, bool keepdims, mlx_stream s);
int mlx_argmax_axis(mlx_array* res, mlx_array a, int axis, bool keepdims, mlx_stream s);
int mlx_argpartition_axis(mlx_array* res, mlx_array a, int kth, int axis, mlx_stream s);
int mlx_argsort_axis(mlx_array* res, mlx_array a, int axis, mlx_stream s);
int mlx_topk(mlx_array* res, mlx_array a, int k, mlx_stream s);
int mlx_topk_axis(mlx_array* res, mlx_array a, int k, int axis, mlx_stream s);
int mlx_take_axis(mlx_array* res, mlx_array a, mlx_array indices, int axis, mlx_stream s);
int mlx_take_along_axis(mlx_array* res, mlx_array a, mlx_array indices, int axis, mlx_stream s);
int mlx_put_along_axis(mlx_array* res, mlx_array a, mlx_array indices, mlx_array values, int axis, mlx_stream s);
int mlx_cumsum(mlx_array* res, mlx_array a, int axis, bool reverse, bool inclusive, mlx_stream s);
int mlx_softmax_axis(mlx_array* res, mlx_array a, int axis, bool precise, mlx_stream s);
int mlx_zeros(mlx_array* res, const int* shape, size_t shape_num, int dtype, mlx_stream s);
int mlx_arange(mlx_array* res, double start, double stop, double step, int dtype, mlx_stream s);
int mlx_random_categorical(mlx_array* res, mlx_array logits, int axis, mlx_array key, mlx_stream s);
int mlx_conv1d(mlx_array* res, mlx_array input, mlx_array weight, int stride, int padding, int dilation, int groups,
               mlx_stream s);
int mlx_conv2d(mlx_array* res, mlx_array input, mlx_array weight, int stride, int padding, int dilation, int groups,
               mlx_stream s);
