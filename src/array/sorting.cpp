/*
 * Builds index arrays for sorting and selection from one primitive that works on the last axis, so
 * the requested axis is moved to the end and the result moved back. Arguments are checked and made
 * non-negative before a node is built, because a negative kth tells the primitive to sort fully.
 * The top-k path gathers values through the tail of a partition's indices.
 */
#include "array/sorting.h"

#include <stdexcept>
#include <type_traits>

#include "array/kernels/sort.h"
#include "array/kernels/utils.h"
#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitive.h"
#include "array/thread_pool.h"

namespace zo::array {

namespace {

using detail::fail;

int check_axis(const char* op, int axis, int ndim) {
  if (axis < -ndim || axis >= ndim)
    fail(op, "Invalid axis " + std::to_string(axis) + " for array with " + std::to_string(ndim) + " dimensions.");
  // With 3 dimensions, -1 becomes 2 and -3 becomes 0.
  return axis < 0 ? axis + ndim : axis;
}

// Sorts or partitions the last axis of a row-contiguous input.
class SortLanes : public Primitive {
 public:
  explicit SortLanes(int kth) : kth_(kth) {}  // kth < 0: full sort
  const char* name() const override { return kth_ < 0 ? "ArgSort" : "ArgPartition"; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    const Array& x = in[0];
    // Must come before the division: shape {3, 0} gives n = 0.
    if (x.size() == 0) return;
    const int64_t n = x.shape(-1);
    const int64_t lanes = int64_t(x.size()) / n;
    const int kth = kth_;
    uint32_t* o = y.data<uint32_t>();
    // Keys are widened to a few types. uint64_t keeps its own, since values above INT64_MAX would
    // turn negative as int64_t and sort first.
    kernels::dispatch_real(x.dtype(), [&]<typename T>() {
      using Key = std::conditional_t<std::is_floating_point_v<T> || kernels::is_half_v<T>, float,
                                     std::conditional_t<std::is_same_v<T, uint64_t>, uint64_t, int64_t>>;
      const T* src = x.data<T>();
      // A lane is the pool's row, costed at 8 bytes per element: 16 lanes of 1024 make 128 KB,
      // enough for two threads. Each block has its own key buffer and writes only its own lanes.
      parallel_for(lanes, n * 8, [&](int64_t b, int64_t e) {
        std::vector<Key> keys(static_cast<size_t>(n));
        for (int64_t l = b; l < e; ++l) {
          for (int64_t i = 0; i < n; ++i) keys[i] = kernels::convert<Key>(src[l * n + i]);
          if (kth < 0) {
            kernels::argsort_lane(keys.data(), n, o + l * n);
          } else {
            kernels::argpartition_lane(keys.data(), n, kth, o + l * n);
          }
        }
      });
    });
  }

 private:
  int kth_;
};

// Runs the lane primitive over `axis` by moving it last and back.
Array on_axis(const Array& a, int axis, int kth) {
  const int nd = a.ndim();
  std::vector<int> perm;
  for (int d = 0; d < nd; ++d)
    if (d != axis) perm.push_back(d);
  perm.push_back(axis);
  // The primitive addresses lanes as l * n + i, which holds only for a row-contiguous input.
  Array moved = contiguous(transpose(a, perm));
  Array idx(moved.shape(), Dtype::Uint32, std::make_shared<SortLanes>(kth), {moved});
  std::vector<int> back(nd);
  // Inverts perm: for axis 0 of 3, perm {1, 2, 0} gives back {2, 0, 1}.
  for (int d = 0; d < nd; ++d) back[perm[d]] = d;
  return transpose(idx, back);
}

void check_sortable(const char* op, const Array& a) {
  if (is_complex(a.dtype())) fail(op, "Complex64 is not supported.");
  if (a.ndim() == 0) fail(op, "The input must have at least one dimension.");
}

}  // namespace

Array argsort(const Array& a, int axis) {
  check_sortable("argsort", a);
  return on_axis(a, check_axis("argsort", axis, a.ndim()), -1);
}

Array argpartition(const Array& a, int kth, int axis) {
  check_sortable("argpartition", a);
  axis = check_axis("argpartition", axis, a.ndim());
  const int n = a.shape(axis);
  if (kth < -n || kth >= n)
    fail("argpartition", "Received invalid kth " + std::to_string(kth) + " along axis " + std::to_string(axis) +
                             " for array with shape: " + shape_text(a.shape()) + ".");
  return on_axis(a, axis, kth < 0 ? kth + n : kth);
}

Array topk(const Array& a, int k, int axis) {
  check_sortable("topk", a);
  axis = check_axis("topk", axis, a.ndim());
  const int n = a.shape(axis);
  // Keeps n - k within [0, n - 1], a valid kth; an axis of length 0 rejects every k.
  if (k < 1 || k > n)
    fail("topk", "Received invalid k=" + std::to_string(k) + " along axis " + std::to_string(axis) +
                     " for array with shape: " + shape_text(a.shape()) + ".");
  // The k largest sit after position n - k of a partition.
  Array idx = argpartition(a, n - k, axis);
  // For n = 5 and k = 2 this keeps index positions 3 and 4.
  Shape start(a.ndim(), 0), stop = a.shape();
  start[axis] = n - k;
  return take_along_axis(a, slice(idx, start, stop), axis);
}

Array topk(const Array& a, int k) { return topk(reshape(a, {-1}), k, 0); }

}  // namespace zo::array
