#include "array/gather_batch.h"

#include <stdexcept>
#include <string>

#include "array/ops.h"
#include "base/check.h"

namespace zo::array::detail {

namespace {

Shape batch_axes(const Array& a) { return Shape(a.shape().begin(), a.shape().end() - 2); }

int32_t count(const Shape& s) {
  int64_t n = 1;
  for (int32_t d : s) n *= d;
  return int32_t(n);
}

// Entries 0..n-1 laid out over `shape`, then broadcast to `target` and flattened. Shapes are
// known now, so the indices are computed here rather than by a chain of graph nodes (every
// matrix product of a decode step builds two of these).
Array iota_over(const Shape& shape, const Shape& target) {
  ZO_CHECK(shape.size() <= target.size() && broadcast_shapes(shape, target) == target);
  if (count(target) == 1) {
    // The single-batch plan (every product of a decode step) shares one read-only [0]; shared
    // handles are never donated, so no product writes into it.
    static const Array* const kFirst = new Array(Array::from_vector(std::vector<uint32_t>{0}, {1}));
    return *kFirst;
  }
  // Strides of `shape` aligned to the right of `target`; broadcast axes step by 0.
  const size_t nd = target.size(), off = nd - shape.size();
  std::vector<int64_t> stride(nd, 0);
  for (int64_t d = int64_t(shape.size()) - 1, s = 1; d >= 0; --d) {
    stride[off + size_t(d)] = shape[size_t(d)] == 1 ? 0 : s;
    s *= shape[size_t(d)];
  }
  std::vector<uint32_t> idx(size_t(count(target)));
  std::vector<int32_t> pos(nd, 0);
  for (size_t i = 0; i < idx.size(); ++i) {
    int64_t v = 0;
    for (size_t d = 0; d < nd; ++d) v += pos[d] * stride[d];
    idx[i] = uint32_t(v);
    for (size_t d = nd; d-- > 0;) {
      if (++pos[d] < target[d]) break;
      pos[d] = 0;
    }
  }
  return Array::from_vector(idx, {count(target)});
}

}  // namespace

BatchPlan plan_broadcast(const Array& x, const Array& w) {
  BatchPlan p;
  const Shape xb = batch_axes(x), wb = batch_axes(w);
  p.out_batch = broadcast_shapes(xb, wb);
  p.x_batches = count(xb);
  p.w_batches = count(wb);
  p.lhs = iota_over(xb, p.out_batch);
  p.rhs = iota_over(wb, p.out_batch);
  return p;
}

BatchPlan plan_gather(const char* op, const Array& x, const Array& w, const std::optional<Array>& lhs,
                      const std::optional<Array>& rhs) {
  BatchPlan p;
  const Shape xb = batch_axes(x), wb = batch_axes(w);
  p.x_batches = count(xb);
  p.w_batches = count(wb);
  auto indices = [&](const std::optional<Array>& given, const Shape& axes) {
    if (!given) return reshape(arange(0, count(axes), 1, Dtype::Uint32), axes);
    if (!is_integer(given->dtype()))
      throw std::invalid_argument(std::string("[") + op + "] Indices must be integers but have dtype " +
                                  dtype_short_name(given->dtype()) + ".");
    return astype(*given, Dtype::Uint32);
  };
  Array l = indices(lhs, xb), r = indices(rhs, wb);
  p.out_batch = broadcast_shapes(l.shape(), r.shape());
  p.lhs = contiguous(reshape(broadcast_to(l, p.out_batch), {count(p.out_batch)}));
  p.rhs = contiguous(reshape(broadcast_to(r, p.out_batch), {count(p.out_batch)}));
  return p;
}

void check_gather_indices(const char* op, const Array& lhs, int64_t x_batches, const Array& rhs, int64_t w_batches) {
  for (const auto& [idx, n] : {std::pair{&lhs, x_batches}, std::pair{&rhs, w_batches}}) {
    const uint32_t* v = idx->data<uint32_t>();
    for (size_t i = 0; i < idx->size(); ++i)
      if (int64_t(v[i]) >= n)
        throw std::out_of_range(std::string("[") + op + "] Index " + std::to_string(v[i]) +
                                " is out of range for a batch of " + std::to_string(n) + ".");
  }
}

}  // namespace zo::array::detail
