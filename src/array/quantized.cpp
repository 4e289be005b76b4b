#include "array/quantized.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "array/elem_bridge.h"
#include "array/gather_batch.h"
#include "array/kernels/elementwise_fast.h"
#include "array/kernels/quantized.h"
#include "array/kernels/quantized_int8.h"
#include "array/kernels/quantized_prefill.h"
#include "array/kernels/scalar_io.h"
#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitive.h"
#include "array/primitives.h"
#include "array/quantized_internal.h"
#include "array/thread_pool.h"
#include "array/trace.h"

namespace zo::array {

namespace detail {

using kernels::QuantMode;

// Weight bytes per work item of a decode-sized product (see GatherQmm::item_work).
constexpr int64_t kDecodeItemBytes = 32 * 1024;

int64_t decode_column_block(int64_t K, int bits) {
  const int64_t row_bytes = std::max<int64_t>(1, K * bits / 8);
  return std::clamp<int64_t>(kDecodeItemBytes / row_bytes / 8 * 8, 8, kColumnBlock);
}

QuantParams resolve_quant(const char* op, const std::string& mode_text, std::optional<int> group_size,
                          std::optional<int> bits) {
  const auto mode = kernels::parse_quant_mode(mode_text);
  if (!mode) fail(op, "Invalid quantization mode \"" + mode_text + "\".");
  QuantParams p{*mode, group_size.value_or(kernels::default_group_size(*mode)),
                bits.value_or(kernels::default_bits(*mode))};
  const std::string e = kernels::check_quant_params(op, p.mode, p.group_size, p.bits);
  if (!e.empty()) throw std::invalid_argument(e);
  return p;
}

int64_t check_packed(const char* op, const QuantParams& p, const Array& w, const Array& scales,
                     const std::optional<Array>& biases) {
  if (w.dtype() != Dtype::Uint32) fail(op, "The weight must be a packed uint32 array.");
  if (w.ndim() < 2) fail(op, "The weight must have at least 2 dimensions.");
  const int64_t cols = int64_t(w.shape(-1)) * 32 / p.bits;
  Shape want = w.shape();
  want.back() = int32_t(cols / p.group_size);
  if (scales.shape() != want || cols % p.group_size != 0 || cols * p.bits != int64_t(w.shape(-1)) * 32)
    fail(op, "The shapes of the weight and scales are incompatible based on bits and group_size. w.shape() == " +
                 shape_text(w.shape()) + " and scales.shape() == " + shape_text(scales.shape()) +
                 " with group_size=" + std::to_string(p.group_size) + " and bits=" + std::to_string(p.bits) + ".");
  if (p.mode == QuantMode::affine) {
    check_kernel_float(scales, op, "scales");
    if (!biases) fail(op, "Biases must be provided for affine quantization.");
    if (biases->shape() != scales.shape() || biases->dtype() != scales.dtype())
      fail(op, "Biases must have the shape and dtype of the scales.");
  } else {
    if (scales.dtype() != Dtype::Uint8)
      fail(op, "Scales must be uint8 for the mode " + std::string(kernels::quant_mode_name(p.mode)) + ".");
    if (biases) fail(op, "Biases are only supported in the affine mode.");
  }
  return cols;
}

kernels::QuantMatrix quant_matrix(const QuantParams& p, const Array& w, const Array& scales, const Array* biases,
                                  float global_scale) {
  kernels::QuantMatrix m;
  m.mode = p.mode;
  m.bits = p.bits;
  m.group_size = p.group_size;
  m.w = w.data<uint32_t>();
  m.w_row_stride = w.shape(-1);
  m.scales = scales.raw_data();
  m.biases = biases ? biases->raw_data() : nullptr;
  m.scale_elem = elem_of(scales.dtype());
  m.s_row_stride = scales.shape(-1);
  m.s_col_stride = 1;
  m.global_scale = global_scale;
  return m;
}

Array kernel_x(const Array& x) {
  const Array* in = detail::pending_cast_input(x, Dtype::Bfloat16, Dtype::Float32);
  return in != nullptr ? *in : x;
}

// As qmm_impl types a product's output.
Dtype product_dtype(QuantMode mode, Dtype x, Dtype scales) {
  return mode == QuantMode::affine ? promote_types(x, scales) : x;
}

kernels::QmmArgs one_row_args(const void* x, Dtype xe, int64_t K, int64_t N, Dtype ye, const kernels::QuantMatrix& w) {
  kernels::QmmArgs a;
  a.x = x;
  a.x_elem = xe;
  a.x_row_stride = K;
  a.M = 1;
  a.N = N;
  a.K = K;
  a.transposed = true;
  a.y_elem = ye;
  a.y_row_stride = N;
  a.x_token = kernels::next_qmm_token();
  a.w = w;
  return a;
}

// Spins before a waiting item sleeps: pause instructions for a few microseconds, then a few
// tens of microseconds of yielding the CPU.
constexpr int kPauseSpins = 256, kYieldSpins = 64;

void wait_flag(std::atomic<int>& flag, const char* op) {
  int v = flag.load(std::memory_order_acquire);
  for (int spins = 0; v == 0 && spins < kPauseSpins + kYieldSpins; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
    if (spins < kPauseSpins) {
      _mm_pause();
    } else {
      sched_yield();
    }
#else
    sched_yield();
#endif
    v = flag.load(std::memory_order_acquire);
  }
  while (v == 0) {
    flag.wait(0, std::memory_order_acquire);
    v = flag.load(std::memory_order_acquire);
  }
  if (v == kFlagFailed) throw std::runtime_error("[" + std::string(op) + "] an earlier item failed");
}

void set_flag(std::atomic<int>& flag, int value) {
  flag.store(value, std::memory_order_release);
  flag.notify_all();
}

void fail_flags(std::atomic<int>* flags, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    int expected = 0;
    if (flags[i].compare_exchange_strong(expected, kFlagFailed)) flags[i].notify_all();
  }
}

RowBytes row_bytes(const kernels::QuantMatrix& m, int64_t n0, int64_t n1) {
  RowBytes r;
  // Affine scales are floats of the scales' type; the other modes' are bytes.
  const int64_t s_size = m.mode == kernels::QuantMode::affine ? int64_t(kernels::elem_size(m.scale_elem)) : 1;
  r.p[0] = reinterpret_cast<const char*>(m.w + n0 * m.w_row_stride);
  r.bytes[0] = (n1 - n0) * m.w_row_stride * int64_t(sizeof(uint32_t));
  r.p[1] = static_cast<const char*>(m.scales) + n0 * m.s_row_stride * s_size;
  r.bytes[1] = (n1 - n0) * m.s_row_stride * s_size;
  if (m.biases != nullptr) {
    r.p[2] = static_cast<const char*>(m.biases) + n0 * m.s_row_stride * s_size;
    r.bytes[2] = r.bytes[1];
  }
  return r;
}

// Cache lines requested between two looks at the flag.
constexpr int64_t kPrefetchLinesPerLook = 16;

bool prefetch_while_unset(const std::atomic<int>& flag, const RowBytes& r, int64_t& budget) {
#if defined(__x86_64__) || defined(__i386__)
  for (int k = 0; k < 3; ++k) {
    for (int64_t off = 0; off < r.bytes[k]; off += 64 * kPrefetchLinesPerLook) {
      if (budget <= 0 || flag.load(std::memory_order_acquire) != 0) return false;
      const int64_t end = std::min(r.bytes[k], off + 64 * kPrefetchLinesPerLook);
      for (int64_t o = off; o < end; o += 64) _mm_prefetch(r.p[k] + o, _MM_HINT_T1);
      budget -= end - off;
    }
  }
  return true;
#else
  (void)flag;
  (void)r;
  (void)budget;
  return false;
#endif
}

}  // namespace detail

namespace {

// Rows per work item of a prefill product: the dequantised weight tile of an item is shared
// by this many rows.
constexpr int64_t kPrefillRowBlock = 256;

// Rows and weight rows per work item of an int8 product (see GatherQmm::item_work).
constexpr int64_t kInt8RowBlock = 512;
constexpr int64_t kInt8ColumnBlock = 32;

using detail::elem_of;
using kernels::QuantMode;

using detail::check_packed;
using detail::decode_column_block;
using detail::fail;
using detail::kernel_x;
using detail::kFlagReady;
using detail::product_dtype;
using detail::quant_matrix;
using detail::QuantParams;
using detail::set_flag;

float read_global_scale(const std::vector<Array>& in, size_t k) {
  return k < in.size() ? in[k].data<float>()[0] : 1.0f;
}

// ---- quantize ------------------------------------------------------------------------------

class Quantize : public Primitive {
 public:
  Quantize(QuantParams p, bool has_global) : p_(p), has_global_(has_global) {}
  const char* name() const override { return "Quantize"; }

  // inputs: w (row-contiguous), [global scale float32 scalar]
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    for (Array& o : out) o.set_data_new();
    const Array& w = in[0];
    const int64_t cols = w.shape(-1);
    const int64_t rows = cols ? int64_t(w.size()) / cols : 0;
    const float global = has_global_ ? read_global_scale(in, 1) : 1.0f;
    void* biases = out.size() > 2 ? out[2].raw_data() : nullptr;
    parallel_for(rows, cols * 4, [&](int64_t b, int64_t e) {
      kernels::quantize_rows(p_.mode, p_.group_size, p_.bits, w.raw_data(), elem_of(w.dtype()), cols, b, e,
                             out[0].data<uint32_t>(), out[1].raw_data(), biases, global);
    });
  }

 private:
  QuantParams p_;
  bool has_global_;
};

// ---- dequantize ----------------------------------------------------------------------------

class Dequantize : public Primitive {
 public:
  Dequantize(QuantParams p, bool has_biases, bool has_global)
      : p_(p), has_biases_(has_biases), has_global_(has_global) {}
  const char* name() const override { return "Dequantize"; }

  // inputs: w, scales, [biases], [global scale] (row-contiguous)
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    if (y.size() == 0) return;
    const int64_t cols = y.shape(-1);
    const int64_t rows = int64_t(y.size()) / cols;
    const float global = has_global_ ? read_global_scale(in, has_biases_ ? 3 : 2) : 1.0f;
    const auto m = quant_matrix(p_, in[0], in[1], has_biases_ ? &in[2] : nullptr, global);
    const Dtype ye = elem_of(y.dtype());
    parallel_for(rows, cols * 4, [&](int64_t b, int64_t e) {
      std::vector<float> row(static_cast<size_t>(cols));
      for (int64_t r = b; r < e; ++r) {
        kernels::dequantize_row(m, r, cols, row.data());
        for (int64_t j = 0; j < cols; ++j) kernels::store_dyn(ye, y.raw_data(), r * cols + j, row[j]);
      }
    });
  }

 private:
  QuantParams p_;
  bool has_biases_, has_global_;
};

// ---- quantised product over gathered batches -----------------------------------------------

// inputs: x [Bx, M, K], w [Bw, rows, packed], scales, [biases] (row-contiguous),
//         lhs, rhs (uint32, flat, one entry per output matrix)
class GatherQmm : public Primitive {
 public:
  GatherQmm(QuantParams p, bool transpose, bool has_biases, bool shared_rows, bool grouped)
      : p_(p), transpose_(transpose), has_biases_(has_biases), shared_rows_(shared_rows), grouped_(grouped) {}
  const char* name() const override { return "GatherQMM"; }
  bool dense_row_major_output() const override { return true; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const std::unique_ptr<ItemWork> work = item_work(in, out);
    parallel_for(work->items, work->cost_per_item, [&](int64_t b, int64_t e) { work->run(b, e); });
  }

  bool has_item_work() const override { return true; }

  // Work items: (output matrix, block of rows, block of columns). A weight tile is unpacked
  // (or, for prefill, dequantised) once per item and applied to all its rows.
  std::unique_ptr<ItemWork> item_work(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    auto work = std::make_unique<Work>();
    if (y.size() == 0) return work;
    const Array& x = in[0];
    const Array& w = in[1];
    const Array& scales = in[2];
    const Array* biases = has_biases_ ? &in[3] : nullptr;
    const Array& lhs = in[has_biases_ ? 4 : 3];
    const Array& rhs = in[has_biases_ ? 5 : 4];
    const int64_t M = x.shape(1), K = x.shape(2), N = y.shape(-1);
    const int64_t batches = int64_t(lhs.size());
    // A single weight matrix may come without its batch axis ([rows, cols]).
    const int64_t w_batches = w.ndim() == 3 ? w.shape(0) : 1;
    const int64_t s_batches = scales.ndim() == 3 ? scales.shape(0) : 1;
    detail::check_gather_indices("gather_qmm", lhs, x.shape(0), rhs, w_batches);
    kernels::QmmArgs& base = work->base;
    base.x_elem = elem_of(x.dtype());
    base.x_row_stride = K;
    base.M = M;
    base.N = N;
    base.K = K;
    base.transposed = transpose_;
    base.y_elem = elem_of(y.dtype());
    base.y_row_stride = N;
    base.x_token = kernels::next_qmm_token();
    base.shared_rows = shared_rows_;
    base.w = quant_matrix(p_, w, scales, biases, 1.0f);
    if (grouped_ && M == 1 && batches >= kernels::kQmmPrefillRows && x.shape(0) == batches) {
      if (std::unique_ptr<ItemWork> grouped = grouped_work(x, w, scales, y, lhs, rhs, base)) return grouped;
    }
    work->x = static_cast<const char*>(x.raw_data());
    work->x_mat = M * K * int64_t(x.itemsize());
    work->y = static_cast<char*>(y.raw_data());
    work->y_mat = M * N * int64_t(y.itemsize());
    work->w_mat = int64_t(w.size()) / w_batches;
    work->s_mat = int64_t(scales.size()) / s_batches * int64_t(scales.itemsize());
    work->li = lhs.data<uint32_t>();
    work->ri = rhs.data<uint32_t>();
    // Decode-sized products keep all their rows in one item: the kernel takes them in tiles
    // against each weight block while it is in cache, where items of eight rows apiece would
    // each stream the whole matrix from memory.
    const bool prefill = M >= kernels::kQmmPrefillRows;
    work->row_block = prefill ? kPrefillRowBlock : std::max<int64_t>(M, 1);
    work->mb = (M + work->row_block - 1) / work->row_block;
    // Decode items hold about 32 KB of weights (8 to 64 weight rows): a small
    // product then splits into enough items that the threads finish close together, and each
    // item is still long next to its fixed cost.
    const int64_t row_bytes = std::max<int64_t>(1, K * p_.bits / 8);
    work->cb = prefill ? detail::kColumnBlock : decode_column_block(K, p_.bits);
    work->nb = (N + work->cb - 1) / work->cb;
    work->items = batches * work->mb * work->nb;
    work->cost_per_item = row_bytes * work->cb;
    // One x for every item of an int8 product: its rows are quantised once, shared by the
    // threads (each would otherwise quantise the row blocks of its own items). The items then
    // take up to kInt8RowBlock rows against kInt8ColumnBlock weight rows, whose int8 panel is
    // built once per item: the same number of items as the float tiles', half the panels.
    if (x.shape(0) == 1 && M >= kernels::QmmInt8Rows::kChunk && kernels::qmm_int8_supported(base)) {
      work->int8_rows = std::make_unique<kernels::QmmInt8Rows>(base);
      base.int8_rows = work->int8_rows.get();
      work->row_block = std::min<int64_t>(M, kInt8RowBlock);
      work->mb = (M + work->row_block - 1) / work->row_block;
      work->cb = kInt8ColumnBlock;
      work->nb = (N + work->cb - 1) / work->cb;
      work->items = batches * work->mb * work->nb;
      work->cost_per_item = row_bytes * work->cb;
    }
    return work;
  }

 private:
  struct Work : ItemWork {
    kernels::QmmArgs base;  // the arguments shared by every item
    std::unique_ptr<kernels::QmmInt8Rows> int8_rows;
    const char* x = nullptr;
    char* y = nullptr;
    int64_t x_mat = 0, y_mat = 0;  // bytes per matrix of x and y
    int64_t w_mat = 0, s_mat = 0;  // words per weight matrix, bytes per scale matrix
    int64_t nb = 0, mb = 0, row_block = 0;
    int64_t cb = detail::kColumnBlock;  // weight rows (output columns) per item
    const uint32_t* li = nullptr;
    const uint32_t* ri = nullptr;

    void run(int64_t begin, int64_t end) override {
      for (int64_t item = begin; item < end; ++item) {
        const int64_t i = item / (mb * nb), m = ((item / nb) % mb) * row_block, blk = item % nb;
        kernels::QmmArgs a = base;
        a.x = x + li[i] * x_mat;
        a.w.w += ri[i] * w_mat;
        a.w.scales = static_cast<const char*>(a.w.scales) + ri[i] * s_mat;
        if (a.w.biases) a.w.biases = static_cast<const char*>(a.w.biases) + ri[i] * s_mat;
        a.y = y + i * y_mat;
        const int64_t n0 = blk * cb;
        kernels::quantized_matmul(a, m, std::min(base.M, m + row_block), n0, std::min(base.N, n0 + cb));
      }
    }
  };

  // The one-row matrices of a gathered product whose rows are in expert order (each x row i
  // taken by output i, runs of one expert next to each other) as one product of all the rows:
  // every run of one expert is a block of consecutive rows against that expert's weights, so
  // each weight tile is read once per run instead of once per row, and the product takes the
  // many-row kernels (int8 dot products from qmm_int8_min_rows() rows in all, else dequantised
  // tiles) that a chunk's dense products take. Each row's result depends only on that row and
  // on the number of rows in the call, never on how the rows fall into runs.
  struct GroupedWork : ItemWork {
    kernels::QmmArgs base;  // all the rows as one matrix [rows, K]
    std::unique_ptr<kernels::QmmInt8Rows> int8_rows;
    struct Block {
      int64_t m0, m1;
      uint32_t expert;
    };
    std::vector<Block> blocks;
    int64_t nb = 0, cb = 0;
    int64_t w_mat = 0, s_mat = 0;

    void run(int64_t begin, int64_t end) override {
      for (int64_t item = begin; item < end; ++item) {
        const Block& b = blocks[size_t(item / nb)];
        const kernels::QmmArgs a = detail::at_expert(base, b.expert, w_mat, s_mat);
        const int64_t n0 = (item % nb) * cb;
        kernels::quantized_matmul(a, b.m0, b.m1, n0, std::min(base.N, n0 + cb));
      }
    }
  };

  // Nothing when the rows are not taken in order (x row i by output i).
  std::unique_ptr<ItemWork> grouped_work(const Array& x, const Array& w, const Array& scales, Array& y,
                                         const Array& lhs, const Array& rhs, const kernels::QmmArgs& base) const {
    const int64_t rows = int64_t(lhs.size());
    const uint32_t* li = lhs.data<uint32_t>();
    const uint32_t* ri = rhs.data<uint32_t>();
    for (int64_t i = 0; i < rows; ++i)
      if (li[i] != uint32_t(i)) return nullptr;
    auto work = std::make_unique<GroupedWork>();
    kernels::QmmArgs& a = work->base;
    a = base;
    a.M = rows;
    a.x = x.raw_data();
    a.y = y.raw_data();
    const int64_t w_batches = w.ndim() == 3 ? w.shape(0) : 1;
    const int64_t s_batches = scales.ndim() == 3 ? scales.shape(0) : 1;
    work->w_mat = int64_t(w.size()) / w_batches;
    work->s_mat = int64_t(scales.size()) / s_batches * int64_t(scales.itemsize());
    int64_t row_block = kPrefillRowBlock;
    work->cb = detail::kColumnBlock;
    if (kernels::qmm_int8_supported(a)) {
      work->int8_rows = std::make_unique<kernels::QmmInt8Rows>(a);
      a.int8_rows = work->int8_rows.get();
      row_block = kInt8RowBlock;
      work->cb = kInt8ColumnBlock;
    }
    for (int64_t r0 = 0; r0 < rows;) {
      int64_t r1 = r0 + 1;
      while (r1 < rows && ri[r1] == ri[r0]) ++r1;
      for (int64_t m = r0; m < r1; m += row_block) work->blocks.push_back({m, std::min(r1, m + row_block), ri[r0]});
      r0 = r1;
    }
    work->nb = (a.N + work->cb - 1) / work->cb;
    work->items = int64_t(work->blocks.size()) * work->nb;
    work->cost_per_item = std::max<int64_t>(1, a.K * p_.bits / 8) * work->cb;
    return work;
  }

  QuantParams p_;
  bool transpose_;
  bool has_biases_;
  bool shared_rows_;  // built with QmmRows::kShared
  bool grouped_;      // built with sorted indices (gather_qmm's sorted_indices)
};

Array qmm_impl(const char* op, const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
               const std::optional<Array>& lhs_indices, const std::optional<Array>& rhs_indices, bool gather,
               bool transpose, std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
               bool sorted = false, bool shared = false) {
  const QuantParams p = detail::resolve_quant(op, mode, group_size, bits);
  detail::check_kernel_float(x, op, "x");
  const int64_t cols = check_packed(op, p, w, scales, biases);
  if (x.ndim() < 2) fail(op, "x must have at least 2 dimensions but has shape " + shape_text(x.shape()) + ".");
  const int64_t K = transpose ? cols : w.shape(-2);
  const int64_t N = transpose ? w.shape(-2) : cols;
  if (x.shape(-1) != K)
    fail(op, "Last dimension of first input with shape " + shape_text(x.shape()) +
                 " must match the weight's inner dimension " + std::to_string(K) + ".");
  Dtype out = x.dtype();
  if (p.mode == QuantMode::affine) out = promote_types(out, scales.dtype());
  const int32_t M = x.shape(-2);
  detail::BatchPlan plan =
      gather ? detail::plan_gather(op, x, w, lhs_indices, rhs_indices) : detail::plan_broadcast(x, w);
  // Weights go in as [batches, rows, cols]; a single 2-D matrix goes in as it is.
  auto weight_input = [&](const Array& a) {
    if (plan.w_batches == 1 && a.ndim() == 2) return contiguous(a);
    return contiguous(reshape(a, {plan.w_batches, a.shape(-2), a.shape(-1)}));
  };
  std::vector<Array> inputs = {contiguous(reshape(kernel_x(x), {plan.x_batches, M, int32_t(K)})), weight_input(w),
                               weight_input(scales)};
  if (biases) inputs.push_back(weight_input(*biases));
  inputs.push_back(plan.lhs);
  inputs.push_back(plan.rhs);
  Shape out_shape = plan.out_batch;
  out_shape.push_back(M);
  out_shape.push_back(int32_t(N));
  return Array(out_shape, out, std::make_shared<GatherQmm>(p, transpose, biases.has_value(), shared, sorted),
               std::move(inputs));
}

// ---- one token's routed experts as one job --------------------------------------------------

// inputs: x [K] (row-contiguous), gate w, scales, [biases], up w, scales, [biases], down w,
//         scales, [biases] (row-contiguous [E, rows, cols]), indices uint32 [k], weights [k]
class MoeDecodeExperts : public Primitive {
 public:
  MoeDecodeExperts(QuantParams p, bool has_biases, Dtype act_dtype, Dtype y_dtype)
      : p_(p), has_biases_(has_biases), act_dtype_(act_dtype), y_dtype_(y_dtype) {}
  const char* name() const override { return "MoeDecodeExperts"; }
  bool dense_row_major_output() const override { return true; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& o = out[0];
    o.set_data_new();
    const size_t per = has_biases_ ? 3 : 2;
    const Array& x = in[0];
    auto stack = [&](size_t s) {
      const Array* b = has_biases_ ? &in[1 + s * per + 2] : nullptr;
      return quant_matrix(p_, in[1 + s * per], in[2 + s * per], b, 1.0f);
    };
    const Array& gw = in[1];
    const Array& dw = in[1 + 2 * per];
    const Array& idx = in[1 + 3 * per];
    const Array& wts = in[2 + 3 * per];
    const int64_t E = gw.shape(0), I = gw.shape(1), N = dw.shape(1), K = x.shape(-1);
    const int64_t k = int64_t(idx.size());
    if (k == 0 || o.size() == 0) {
      // No expert selected: the sum of nothing.
      for (int64_t c = 0; c < int64_t(o.size()); ++c) kernels::store_dyn(elem_of(o.dtype()), o.raw_data(), c, 0.0f);
      return;
    }
    detail::check_gather_indices("moe_decode_experts", idx, E, idx, E);
    const uint32_t* ids = idx.data<uint32_t>();
    const Dtype ae = elem_of(act_dtype_), ye = elem_of(y_dtype_);
    const int64_t asz = int64_t(size_of(act_dtype_)), ysz = int64_t(size_of(y_dtype_));
    // Stage outputs: gate, up and activation rows [k, I], down rows [k, N]. Every byte is
    // written by an item before any item reads it, so they start uninitialised.
    const size_t stage_bytes = size_t(k * I * asz);
    const auto g = std::make_unique_for_overwrite<char[]>(stage_bytes);
    const auto u = std::make_unique_for_overwrite<char[]>(stage_bytes);
    const auto act = std::make_unique_for_overwrite<char[]>(stage_bytes);
    const auto y = std::make_unique_for_overwrite<char[]>(size_t(k * N * ysz));

    const kernels::QmmArgs gate_args = detail::one_row_args(x.raw_data(), elem_of(x.dtype()), K, I, ae, stack(0));
    kernels::QmmArgs up_args = gate_args;
    up_args.w = stack(1);
    const kernels::QmmArgs down_args = detail::one_row_args(nullptr, ae, I, N, ye, stack(2));
    // Words per weight matrix and bytes per scale matrix of each stack.
    auto w_mat = [&](size_t s) { return int64_t(in[1 + s * per].size()) / in[1 + s * per].shape(0); };
    auto s_mat = [&](size_t s) {
      const Array& sc = in[2 + s * per];
      return int64_t(sc.size()) / sc.shape(0) * int64_t(sc.itemsize());
    };
    const int64_t gw_mat = w_mat(0), uw_mat = w_mat(1), dw_mat = w_mat(2);
    const int64_t gs_mat = s_mat(0), us_mat = s_mat(1), ds_mat = s_mat(2);

    // Two stages in one pool job: the gate and up blocks of every pair (pair-major), then the
    // down blocks (pair-major too, so the first claims need only the first pairs'
    // activations). A down item waits only for its own pair's activation, and asks for its
    // weight rows while it waits. The last pair to finish a column block of the down rows sums
    // that block, so no stage waits for every down block.
    const int64_t gcb = decode_column_block(K, p_.bits), gnb = (I + gcb - 1) / gcb;
    const int64_t dcb = decode_column_block(I, p_.bits), dnb = (N + dcb - 1) / dcb;
    const int64_t gate_items = k * 2 * gnb, down_items = k * dnb;
    const int64_t items = gate_items + down_items;

    std::vector<std::atomic<int64_t>> gate_done(static_cast<size_t>(k));
    std::vector<std::atomic<int>> act_ready(static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) {
      gate_done[size_t(j)].store(0, std::memory_order_relaxed);
      act_ready[size_t(j)].store(0, std::memory_order_relaxed);
    }
    std::vector<std::atomic<int64_t>> column_done(static_cast<size_t>(dnb));
    for (auto& c : column_done) c.store(0, std::memory_order_relaxed);
    const Dtype we = elem_of(wts.dtype()), oe = elem_of(o.dtype());

    // The activation of pair j, with the rounding of the separate ops: s = sigmoid(g),
    // h = g * s, a = h * u, each rounded to the activation type.
    auto activate = [&](int64_t j) {
      if (!kernels::silu_mul_dense_fast(ae, g.get() + j * I * asz, u.get() + j * I * asz, act.get() + j * I * asz, I))
        throw std::runtime_error("[moe_decode_experts] the SIMD element-wise loops are not available");
    };
    // The weighted sum of columns [c0, c1): float32, the pairs in ascending order.
    auto combine = [&](int64_t c0, int64_t c1) {
      float acc[detail::kColumnBlock];
      std::fill(acc, acc + (c1 - c0), 0.0f);
      for (int64_t j = 0; j < k; ++j) {
        const float f = kernels::load_dyn(we, wts.raw_data(), j);
        for (int64_t c = c0; c < c1; ++c) acc[c - c0] += kernels::load_dyn(ye, y.get(), j * N + c) * f;
      }
      for (int64_t c = c0; c < c1; ++c) kernels::store_dyn(oe, o.raw_data(), c, acc[c - c0]);
    };
    auto down_of = [&](int64_t d) { return detail::at_expert(down_args, ids[d / dnb], dw_mat, ds_mat); };
    auto down_rows = [&](int64_t item) {
      const int64_t d = item - gate_items, n0 = (d % dnb) * dcb;
      return detail::row_bytes(down_of(d).w, n0, std::min(N, n0 + dcb));
    };

    auto run_item = [&](int64_t item, int64_t end) {
      if (item < gate_items) {
        const int64_t j = item / (2 * gnb), r = item % (2 * gnb), blk = r % gnb;
        const bool is_up = r >= gnb;
        kernels::QmmArgs a = is_up ? detail::at_expert(up_args, ids[j], uw_mat, us_mat)
                                   : detail::at_expert(gate_args, ids[j], gw_mat, gs_mat);
        a.y = (is_up ? u.get() : g.get()) + j * I * asz;
        const int64_t n0 = blk * gcb;
        kernels::quantized_matmul(a, 0, 1, n0, std::min(I, n0 + gcb));
        // The pair's last gate or up block computes its activation.
        if (gate_done[size_t(j)].fetch_add(1, std::memory_order_acq_rel) + 1 == 2 * gnb) {
          activate(j);
          set_flag(act_ready[size_t(j)], kFlagReady);
        }
        return;
      }
      const int64_t d = item - gate_items, j = d / dnb, blk = d % dnb;
      detail::wait_flag_prefetching(act_ready[size_t(j)], item, end, down_rows, "moe_decode_experts");
      kernels::QmmArgs a = down_of(d);
      a.x = act.get() + j * I * asz;
      a.y = y.get() + j * N * ysz;
      const int64_t n0 = blk * dcb, n1 = std::min(N, n0 + dcb);
      kernels::quantized_matmul(a, 0, 1, n0, n1);
      if (column_done[size_t(blk)].fetch_add(1, std::memory_order_acq_rel) + 1 == k) combine(n0, n1);
    };

    const int64_t cost = std::max<int64_t>(1, K * p_.bits / 8 * gcb);
    const int64_t stage_ends[] = {gate_items, items};
    parallel_for_stages(items, cost, stage_ends, [&](int64_t b, int64_t e) {
      for (int64_t item = b; item < e; ++item) {
        try {
          run_item(item, e);
        } catch (...) {
          // Items waiting on what this one would have given stop waiting and fail too.
          detail::fail_flags(act_ready.data(), act_ready.size());
          throw;
        }
      }
    });
  }

 private:
  QuantParams p_;
  bool has_biases_;
  Dtype act_dtype_, y_dtype_;
};

// ---- fp8 -----------------------------------------------------------------------------------

class FromFp8 : public Primitive {
 public:
  const char* name() const override { return "FromFp8"; }
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    const uint8_t* x = in[0].data<uint8_t>();
    const Dtype ye = elem_of(y.dtype());
    parallel_for(int64_t(y.size()), 4, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) kernels::store_dyn(ye, y.raw_data(), i, kernels::e4m3_to_f32(x[i]));
    });
  }
};

}  // namespace

std::vector<Array> quantize(const Array& w, std::optional<int> group_size, std::optional<int> bits,
                            const std::string& mode, const std::optional<Array>& global_scale) {
  const char* op = "quantize";
  const QuantParams p = detail::resolve_quant(op, mode, group_size, bits);
  detail::check_kernel_float(w, op, "w");
  if (w.ndim() < 2)
    fail(op, "The matrix to be quantized must have at least 2 dimensions but it has only " + std::to_string(w.ndim()) +
                 ".");
  if (w.shape(-1) % p.group_size != 0)
    fail(op, "The last dimension of the matrix needs to be divisible by the quantization group size " +
                 std::to_string(p.group_size) + ". However the provided matrix has shape " + shape_text(w.shape()) +
                 ".");
  std::vector<Array> inputs = {contiguous(w)};
  if (global_scale) {
    if (p.mode != QuantMode::nvfp4) fail(op, "A global scale is only supported in the nvfp4 mode.");
    if (global_scale->size() != 1) fail(op, "The global scale must have one element.");
    inputs.push_back(contiguous(astype(reshape(*global_scale, {}), Dtype::Float32)));
  }
  Shape packed = w.shape(), scales = w.shape();
  packed.back() = int32_t(int64_t(w.shape(-1)) * p.bits / 32);
  scales.back() = w.shape(-1) / p.group_size;
  const bool affine = p.mode == QuantMode::affine;
  std::vector<Shape> shapes = {packed, scales};
  std::vector<Dtype> dtypes = {Dtype::Uint32, affine ? w.dtype() : Dtype::Uint8};
  if (affine) {
    shapes.push_back(scales);
    dtypes.push_back(w.dtype());
  }
  return Array::make_arrays(shapes, dtypes, std::make_shared<Quantize>(p, global_scale.has_value()), std::move(inputs));
}

Array dequantize(const Array& w, const Array& scales, const std::optional<Array>& biases, std::optional<int> group_size,
                 std::optional<int> bits, const std::string& mode, const std::optional<Array>& global_scale,
                 std::optional<Dtype> dtype) {
  const char* op = "dequantize";
  const QuantParams p = detail::resolve_quant(op, mode, group_size, bits);
  const int64_t cols = check_packed(op, p, w, scales, biases);
  const Dtype out = dtype.value_or(p.mode == QuantMode::affine ? scales.dtype() : Dtype::Bfloat16);
  if (!detail::is_kernel_float(out))
    fail(op,
         std::string("The output dtype must be float16, bfloat16 or float32 but is ") + dtype_short_name(out) + ".");
  std::vector<Array> inputs = {contiguous(w), contiguous(scales)};
  if (biases) inputs.push_back(contiguous(*biases));
  if (global_scale) {
    if (p.mode != QuantMode::nvfp4) fail(op, "A global scale is only supported in the nvfp4 mode.");
    if (global_scale->size() != 1) fail(op, "The global scale must have one element.");
    inputs.push_back(contiguous(astype(reshape(*global_scale, {}), Dtype::Float32)));
  }
  Shape shape = w.shape();
  shape.back() = int32_t(cols);
  return Array(shape, out, std::make_shared<Dequantize>(p, biases.has_value(), global_scale.has_value()),
               std::move(inputs));
}

int64_t quantized_matmul_invariant_rows() { return kernels::kQmmPrefillRows; }

Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                       bool transpose, std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                       QmmRows kind) {
  const bool shared = kind == QmmRows::kShared;
  // x [B..., M, K] against one weight matrix: the batches are rows of one product, so every
  // weight block is read once and applied to all of them (batched decode is [rows, 1, K]).
  // Only below the prefill paths, so that no row's result changes.
  if (x.ndim() > 2 && w.ndim() == 2 && scales.ndim() == 2 && (!biases || biases->ndim() == 2)) {
    int64_t rows = 1;
    for (int i = 0; i + 1 < x.ndim(); ++i) rows *= x.shape(i);
    if (x.shape(-2) < rows && rows < quantized_matmul_invariant_rows()) {
      const Array y = qmm_impl("quantized_matmul", reshape(x, {int32_t(rows), x.shape(-1)}), w, scales, biases,
                               std::nullopt, std::nullopt, false, transpose, group_size, bits, mode, false, shared);
      Shape shape = x.shape();
      shape.back() = y.shape(-1);
      return reshape(y, shape);
    }
  }
  return qmm_impl("quantized_matmul", x, w, scales, biases, std::nullopt, std::nullopt, false, transpose, group_size,
                  bits, mode, false, shared);
}

Array gather_qmm(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                 const std::optional<Array>& lhs_indices, const std::optional<Array>& rhs_indices, bool transpose,
                 std::optional<int> group_size, std::optional<int> bits, const std::string& mode, bool sorted_indices) {
  // Gathered (expert) products are never shared rows: their rows are routed tokens.
  return qmm_impl("gather_qmm", x, w, scales, biases, lhs_indices, rhs_indices, true, transpose, group_size, bits, mode,
                  sorted_indices && transpose);
}

namespace {

bool float_for_combine(Dtype t) { return t == Dtype::Float32 || t == Dtype::Bfloat16 || t == Dtype::Float16; }

}  // namespace

bool moe_decode_experts_supported(const Array& x, const QuantizedStack& gate, const QuantizedStack& up,
                                  const QuantizedStack& down, const Array& indices, const Array& weights,
                                  const std::string& mode, Dtype out_dtype) {
  const auto m = kernels::parse_quant_mode(mode);
  if (!m || !kernels::elementwise_fast_available()) return false;
  if (x.ndim() < 1 || x.size() != size_t(x.shape(-1)) || !float_for_combine(x.dtype())) return false;
  for (const QuantizedStack* s : {&gate, &up, &down}) {
    if (s->w.ndim() != 3 || s->w.dtype() != Dtype::Uint32 || s->scales.ndim() != 3) return false;
    if (s->biases.has_value() != gate.biases.has_value()) return false;
    if (s->scales.dtype() != gate.scales.dtype()) return false;
  }
  if (gate.w.shape() != up.w.shape() || gate.scales.shape() != up.scales.shape()) return false;
  const int32_t E = gate.w.shape(0);
  if (down.w.shape(0) != E || indices.dtype() != Dtype::Uint32 || indices.size() != weights.size()) return false;
  if (!float_for_combine(weights.dtype()) || !float_for_combine(out_dtype)) return false;
  const Dtype act = product_dtype(*m, x.dtype(), gate.scales.dtype());
  if (act != Dtype::Float32 && act != Dtype::Bfloat16) return false;
  return float_for_combine(product_dtype(*m, act, down.scales.dtype()));
}

Array moe_decode_experts(const Array& x, const QuantizedStack& gate, const QuantizedStack& up,
                         const QuantizedStack& down, const Array& indices, const Array& weights,
                         std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                         Dtype out_dtype) {
  const char* op = "moe_decode_experts";
  if (!moe_decode_experts_supported(x, gate, up, down, indices, weights, mode, out_dtype))
    fail(op, "Unsupported operands.");
  const QuantParams p = detail::resolve_quant(op, mode, group_size, bits);
  const int64_t K = check_packed(op, p, gate.w, gate.scales, gate.biases);
  const int64_t I = check_packed(op, p, down.w, down.scales, down.biases);
  check_packed(op, p, up.w, up.scales, up.biases);
  if (x.shape(-1) != K || gate.w.shape(1) != I)
    fail(op, "x " + shape_text(x.shape()) + ", gate " + shape_text(gate.w.shape()) + " and down " +
                 shape_text(down.w.shape()) + " do not chain.");
  const Dtype act = product_dtype(p.mode, x.dtype(), gate.scales.dtype());
  const Dtype yd = product_dtype(p.mode, act, down.scales.dtype());
  const Array xk = kernel_x(x);
  std::vector<Array> inputs = {contiguous(reshape(xk, {int32_t(K)}))};
  for (const QuantizedStack* s : {&gate, &up, &down}) {
    inputs.push_back(contiguous(s->w));
    inputs.push_back(contiguous(s->scales));
    if (s->biases) inputs.push_back(contiguous(*s->biases));
  }
  inputs.push_back(contiguous(reshape(indices, {int32_t(indices.size())})));
  inputs.push_back(contiguous(reshape(weights, {int32_t(weights.size())})));
  Shape out_shape = x.shape();
  out_shape.back() = down.w.shape(1);
  return Array(out_shape, out_dtype, std::make_shared<MoeDecodeExperts>(p, gate.biases.has_value(), act, yd),
               std::move(inputs));
}

Array from_fp8(const Array& x, Dtype dtype) {
  if (x.dtype() != Dtype::Uint8) fail("from_fp8", "The input must be uint8 (raw 8-bit float bytes).");
  if (!detail::is_kernel_float(dtype))
    fail("from_fp8",
         std::string("The output dtype must be float16, bfloat16 or float32 but is ") + dtype_short_name(dtype) + ".");
  return Array(x.shape(), dtype, std::make_shared<FromFp8>(), {contiguous(x)});
}

}  // namespace zo::array
