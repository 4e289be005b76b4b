#include "array/linalg.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "array/elem_bridge.h"
#include "array/gather_batch.h"
#include "array/kernels/conv.h"
#include "array/kernels/matmul.h"
#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitive.h"
#include "array/thread_pool.h"

namespace zo::array {

namespace {

using detail::elem_of;

using detail::fail;

// inputs: a [Ba, M, K], b [Bb, K, N] (row-contiguous), lhs, rhs (uint32 flat)
class GatherMatmul : public Primitive {
 public:
  explicit GatherMatmul(const char* op) : op_(op) {}
  const char* name() const override { return "GatherMM"; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    if (y.size() == 0) return;
    const Array& a = in[0];
    const Array& b = in[1];
    detail::check_gather_indices(op_, in[2], a.shape(0), in[3], b.shape(0));
    const int64_t M = a.shape(1), K = a.shape(2), N = b.shape(2);
    kernels::MatmulArgs base;
    base.a_elem = elem_of(a.dtype());
    base.a_row_stride = K;
    base.b_elem = elem_of(b.dtype());
    // b is row-major [K, N], or (one matrix only) the transposed view of a row-major [N, K]
    // weight, read in place.
    const bool b_transposed = !b.flags().row_contiguous;
    base.b_row_stride = b_transposed ? 1 : N;
    base.b_col_stride = b_transposed ? K : 1;
    base.M = M;
    base.N = N;
    base.K = K;
    base.y_elem = elem_of(y.dtype());
    base.y_row_stride = N;
    // The inputs stay as they are for the whole product: its column blocks may share one
    // float copy of a block of rows per thread.
    base.a_token = kernels::next_matmul_token();
    const uint32_t* li = in[2].data<uint32_t>();
    const uint32_t* ri = in[3].data<uint32_t>();
    // Work items: (output matrix, block of rows, block of columns). A block of rows shares
    // each weight vector it loads; wide columns blocks for many rows keep the float copy of
    // the rows' inputs reused. Many rows against a transposed weight run the blocked kernel,
    // which packs each slice of the block's weights once for all its rows: tall blocks.
    const bool tall = M >= 32 && b_transposed;
    const int64_t row_block = tall ? 256 : M >= 32 ? 32 : M;
    int64_t col_block = M >= 32 && !tall ? 4 * detail::kColumnBlock : detail::kColumnBlock;
    // A few rows against a plain [K, N] weight (a head kept transposed): the block's columns
    // are runs of each of b's rows, so wide blocks (up to 16 times as wide, while every
    // thread still gets four or more) read b in long runs rather than 128-byte pieces.
    if (M < 32 && !b_transposed) {
      const int64_t wide = N / (detail::kColumnBlock * 4 * int64_t(std::max(1, num_threads())));
      col_block = detail::kColumnBlock * std::clamp<int64_t>(wide, 1, 16);
    }
    // A few rows against a transposed weight (a decode step's products): every thread streams
    // its own columns from memory, and the job ends when the last block does. Blocks of 64
    // give the narrow products of a small model (960 or 1600 columns) two or three blocks per
    // thread, so one late block leaves the others idle: narrower blocks (down to 16 columns,
    // still whole four-column tiles) until every thread has four or more. Each column is
    // computed alone, so the split never changes a result.
    if (M < 32 && b_transposed) {
      const int64_t want = 4 * int64_t(std::max(1, num_threads()));
      while (col_block > 16 && (N + col_block - 1) / col_block < want) col_block /= 2;
    }
    const int64_t mb = (M + row_block - 1) / row_block, nb = (N + col_block - 1) / col_block;
    parallel_for(int64_t(in[2].size()) * mb * nb, K * col_block * 2 * row_block, [&](int64_t s, int64_t e) {
      for (int64_t item = s; item < e; ++item) {
        const int64_t i = item / (mb * nb), m = ((item / nb) % mb) * row_block, blk = item % nb;
        kernels::MatmulArgs p = base;
        p.a = static_cast<const char*>(a.raw_data()) + li[i] * M * K * a.itemsize();
        p.b = static_cast<const char*>(b.raw_data()) + ri[i] * K * N * b.itemsize();
        p.y = static_cast<char*>(y.raw_data()) + i * M * N * y.itemsize();
        const int64_t n0 = blk * col_block;
        kernels::matmul(p, m, std::min(M, m + row_block), n0, std::min(N, n0 + col_block));
      }
    });
  }

 private:
  const char* op_;
};

Array matmul_impl(const char* op, Array a, Array b, const std::optional<Array>& lhs, const std::optional<Array>& rhs,
                  bool gather) {
  detail::check_kernel_float(a, op, "a");
  detail::check_kernel_float(b, op, "b");
  if (a.ndim() == 0 || b.ndim() == 0) fail(op, "Got 0 dimension input. Inputs must have at least one dimension.");
  const bool vec_a = a.ndim() == 1, vec_b = b.ndim() == 1;
  if (vec_a) a = reshape(a, {1, a.shape(0)});
  if (vec_b) b = reshape(b, {b.shape(0), 1});
  if (a.shape(-1) != b.shape(-2))
    fail(op, "Last dimension of first input with shape " + shape_text(a.shape()) +
                 " must match second to last dimension of second input with shape " + shape_text(b.shape()) + ".");
  const Dtype out = promote_types(a.dtype(), b.dtype());
  // a [B..., M, K] against one matrix b: the batches are rows of one product, so each block
  // of b is read once for all of them (batched decode is [rows, 1, K]). Every output element
  // is summed in an order of its own, so no row's result changes.
  if (!gather && !vec_a && !vec_b && a.ndim() > 2 && b.ndim() == 2) {
    int64_t rows = 1;
    for (int i = 0; i + 1 < a.ndim(); ++i) rows *= a.shape(i);
    if (rows > a.shape(-2) && rows <= std::numeric_limits<int32_t>::max()) {
      Shape shape = a.shape();
      shape.back() = b.shape(-1);
      return reshape(matmul_impl(op, reshape(a, {int32_t(rows), a.shape(-1)}), b, lhs, rhs, false), shape);
    }
  }
  const detail::BatchPlan plan = gather ? detail::plan_gather(op, a, b, lhs, rhs) : detail::plan_broadcast(a, b);
  const int32_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  Shape shape = plan.out_batch;
  shape.push_back(M);
  shape.push_back(N);
  Array y(
      shape, out, std::make_shared<GatherMatmul>(op),
      {contiguous(reshape(a, {plan.x_batches, M, K})),
       contiguous(reshape(b, {plan.w_batches, K, N}), /*allow_col_major=*/plan.w_batches == 1), plan.lhs, plan.rhs});
  if (vec_a && !gather) y = squeeze(y, {-2});
  if (vec_b && !gather) y = squeeze(y, {-1});
  return y;
}

// inputs: x [N, H, W, Cin], w [Cout, KH, KW, Cin / groups] (row-contiguous)
class Conv : public Primitive {
 public:
  explicit Conv(kernels::ConvArgs shape) : shape_(shape) {}
  const char* name() const override { return "Convolution"; }
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    if (y.size() == 0) return;
    kernels::ConvArgs p = shape_;
    p.x = in[0].raw_data();
    p.x_elem = elem_of(in[0].dtype());
    p.w = in[1].raw_data();
    p.w_elem = elem_of(in[1].dtype());
    p.y = y.raw_data();
    p.y_elem = elem_of(y.dtype());
    parallel_for(p.N * p.Ho * p.Wo, p.Cout * p.KH * p.KW * (p.Cin / p.groups) * 4,
                 [&](int64_t b, int64_t e) { kernels::conv2d(p, b, e); });
  }

 private:
  kernels::ConvArgs shape_;
};

Array conv_impl(const char* op, const Array& x, const Array& w, int stride, int padding, int dilation, int groups,
                bool one_d) {
  detail::check_kernel_float(x, op, "input");
  detail::check_kernel_float(w, op, "weight");
  const int rank = one_d ? 3 : 4;
  if (x.ndim() != rank || w.ndim() != rank)
    fail(op, "input and weight must have " + std::to_string(rank) + " dimensions but have shapes " +
                 shape_text(x.shape()) + " and " + shape_text(w.shape()) + ".");
  if (stride < 1 || dilation < 1 || padding < 0 || groups < 1)
    fail(op, "stride and dilation must be positive, padding non-negative and groups positive.");
  const int cin = x.shape(-1), cout = w.shape(0);
  if (cin % groups != 0 || cout % groups != 0)
    fail(op, "The number of input channels " + std::to_string(cin) + " and output channels " + std::to_string(cout) +
                 " must be divisible by groups " + std::to_string(groups) + ".");
  if (w.shape(-1) != cin / groups)
    fail(op, "Expected weight with " + std::to_string(cin / groups) +
                 " input channels per group but got weight shape " + shape_text(w.shape()) + ".");
  kernels::ConvArgs p;
  p.N = x.shape(0);
  p.Cin = cin;
  p.Cout = cout;
  p.groups = groups;
  p.W = x.shape(-2);
  p.KW = w.shape(-2);
  p.stride_w = stride;
  p.pad_w = padding;
  p.dil_w = dilation;
  if (!one_d) {
    p.H = x.shape(1);
    p.KH = w.shape(1);
    p.stride_h = stride;
    p.pad_h = padding;
    p.dil_h = dilation;
  }
  p.Ho = kernels::conv_out_size(p.H, p.KH, p.stride_h, p.pad_h, p.dil_h);
  p.Wo = kernels::conv_out_size(p.W, p.KW, p.stride_w, p.pad_w, p.dil_w);
  if (p.Ho < 1 || p.Wo < 1)
    fail(op, "The kernel " + shape_text(w.shape()) + " with dilation " + std::to_string(dilation) +
                 " does not fit the padded input " + shape_text(x.shape()) + ".");
  Shape shape = one_d ? Shape{x.shape(0), int32_t(p.Wo), cout} : Shape{x.shape(0), int32_t(p.Ho), int32_t(p.Wo), cout};
  return Array(shape, promote_types(x.dtype(), w.dtype()), std::make_shared<Conv>(p), {contiguous(x), contiguous(w)});
}

}  // namespace

Array matmul(const Array& a, const Array& b) { return matmul_impl("matmul", a, b, std::nullopt, std::nullopt, false); }

Array gather_mm(const Array& a, const Array& b, const std::optional<Array>& lhs, const std::optional<Array>& rhs,
                bool) {
  return matmul_impl("gather_mm", a, b, lhs, rhs, true);
}

Array conv1d(const Array& x, const Array& w, int stride, int padding, int dilation, int groups) {
  return conv_impl("conv1d", x, w, stride, padding, dilation, groups, true);
}

Array conv2d(const Array& x, const Array& w, int stride, int padding, int dilation, int groups) {
  return conv_impl("conv2d", x, w, stride, padding, dilation, groups, false);
}

}  // namespace zo::array
