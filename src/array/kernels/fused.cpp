// One pass over a chain of element-wise operations (FusedElementwise, array/fused.h).
#include "array/fused.h"

#include <algorithm>

#include "array/kernels/utils.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

// Elements per block: every intermediate of a block stays in the L1 cache.
constexpr int64_t kBlock = 512;
constexpr size_t kAlign = 64;

size_t aligned(size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

}  // namespace

FusedElementwise::FusedElementwise(std::vector<Op> ops) : ops_(std::move(ops)) {
  for (const Op& op : ops_) {
    const size_t si = size_of(op.in_dtype), so = size_of(op.out_dtype);
    if (dynamic_cast<const Unary*>(op.primitive.get()) != nullptr) {
      kinds_.push_back(Kind::unary);
      cost_per_element_ += int64_t(si + so);
    } else if (dynamic_cast<const Binary*>(op.primitive.get()) != nullptr) {
      kinds_.push_back(Kind::binary);
      cost_per_element_ += int64_t(2 * si + so);
    } else {
      kinds_.push_back(Kind::astype);
      cost_per_element_ += int64_t(si + so);
    }
  }
}

bool FusedElementwise::fusible(const Primitive& p) {
  return dynamic_cast<const Unary*>(&p) != nullptr || dynamic_cast<const Binary*>(&p) != nullptr ||
         dynamic_cast<const AsType*>(&p) != nullptr;
}

void FusedElementwise::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  const size_t ni = inputs.size();
  // The output may take over a dense input's buffer, as the separate kernels' outputs do: every
  // input is read at the element being written, and a block's inputs are all read before the
  // last operation writes the block.
  std::vector<const Array*> donors;
  for (const Array& in : inputs) {
    if (donors.size() < 2 && in.dtype() == out.dtype() && in.size() == out.size() && kernels::is_dense_row(in))
      donors.push_back(&in);
  }
  if (donors.size() == 2) {
    kernels::set_output_maybe_donate(out, {donors[0], donors[1]});
  } else if (donors.size() == 1) {
    kernels::set_output_maybe_donate(out, {donors[0]});
  } else {
    out.set_data_new();
  }
  const int64_t n = int64_t(out.size());
  if (n == 0) return;
  // An input read in place (dense) or gathered block by block through its strides; the layout
  // tests the separate kernels make to pick their SIMD loops.
  std::vector<char> dense(ni), strided_rows(ni);
  for (size_t k = 0; k < ni; ++k) {
    int64_t row_stride = 0;
    dense[k] = kernels::is_dense_row(inputs[k]);
    strided_rows[k] = kernels::is_strided_rows(inputs[k], row_stride);
  }
  // Scratch of one block: each operation's result but the last (written to the output), then
  // each gathered input.
  std::vector<size_t> op_at(ops_.size()), in_at(ni);
  size_t scratch = 0;
  for (size_t k = 0; k + 1 < ops_.size(); ++k) {
    op_at[k] = scratch;
    scratch += aligned(size_t(kBlock) * size_of(ops_[k].out_dtype));
  }
  for (size_t k = 0; k < ni; ++k) {
    if (dense[k]) continue;
    in_at[k] = scratch;
    scratch += aligned(size_t(kBlock) * inputs[k].itemsize());
  }
  const size_t out_item = out.itemsize();
  char* const y = static_cast<char*>(out.raw_data());
  int64_t cost = cost_per_element_;
  for (const Array& in : inputs) cost += int64_t(in.itemsize());
  parallel_for(n, cost, [&](int64_t begin, int64_t end) {
    std::unique_ptr<char[]> owned(new char[scratch + kAlign]);
    char* buf = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(owned.get()) + kAlign - 1) / kAlign * kAlign);
    std::vector<const char*> in_ptr(ni), res(ops_.size());
    for (int64_t i0 = begin; i0 < end; i0 += kBlock) {
      const int64_t m = std::min(kBlock, end - i0);
      for (size_t k = 0; k < ni; ++k) {
        const Array& in = inputs[k];
        const size_t item = in.itemsize();
        const char* base = static_cast<const char*>(in.raw_data());
        if (dense[k]) {
          in_ptr[k] = base + i0 * int64_t(item);
          continue;
        }
        char* g = buf + in_at[k];
        kernels::dispatch_bytes(item, [&]<typename U>() {
          const U* src = reinterpret_cast<const U*>(base);
          U* dst = reinterpret_cast<U*>(g);
          std::array<const int64_t*, 1> st = {in.strides().data()};
          int64_t j = 0;
          kernels::strided_for<1>(in.shape(), st, i0, i0 + m,
                                  [&](const std::array<int64_t, 1>& off) { dst[j++] = src[off[0]]; });
        });
        in_ptr[k] = g;
      }
      for (size_t k = 0; k < ops_.size(); ++k) {
        const Op& op = ops_[k];
        auto arg = [&](size_t a) {
          return op.operands[a].external ? in_ptr[size_t(op.operands[a].index)] : res[size_t(op.operands[a].index)];
        };
        // Results of the chain are dense; an input keeps the layout test of its own kernel.
        auto layout_ok = [&](const std::vector<char>& test) {
          return !op.operands[0].external || test[size_t(op.operands[0].index)] != 0;
        };
        char* r = k + 1 == ops_.size() ? y + i0 * int64_t(out_item) : buf + op_at[k];
        switch (kinds_[k]) {
          case Kind::unary:
            static_cast<const Unary&>(*op.primitive).eval_dense(op.in_dtype, arg(0), r, m, layout_ok(strided_rows));
            break;
          case Kind::binary:
            static_cast<const Binary&>(*op.primitive).eval_dense(op.in_dtype, arg(0), arg(1), r, m);
            break;
          case Kind::astype: AsType::eval_dense(op.in_dtype, op.out_dtype, arg(0), r, m, layout_ok(dense)); break;
        }
        res[k] = r;
      }
    }
  });
}

}  // namespace zo::array
