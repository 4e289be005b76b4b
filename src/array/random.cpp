/*
 * Draws random category indices from logits. The public function validates its arguments, settles
 * the key and moves the sampled axis last, then hands the result to a primitive that samples on
 * evaluation. Because the key is fixed while the op is built, evaluation order does not change
 * which key an op uses. Evaluation splits the work by rows, or by spans within rows when rows are
 * too few to occupy the threads.
 */
#include "array/random.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/random.h"
#include "array/ops.h"
#include "array/primitive.h"
#include "array/thread_pool.h"

namespace zo::array::random {

namespace {

// inputs: logits [rows, V] (row-contiguous float), key uint32 [2]
class Categorical : public Primitive {
 public:
  const char* name() const override { return "Categorical"; }
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    const Array& logits = in[0];
    const int64_t V = logits.shape(-1);
    const int64_t rows = int64_t(y.size());
    if (rows == 0 || V == 0) return;
    const uint32_t* k = in[1].data<uint32_t>();
    const kernels::RandomKey key = {k[0], k[1]};
    const Dtype e = detail::elem_of(logits.dtype());
    uint32_t* o = y.data<uint32_t>();
    // Rows of a vocabulary are split into fixed spans when there are fewer rows than threads
    // (a sampled decode step has one): each span's pick is computed on its own and the picks
    // are merged in span order, which gives the whole row's pick whatever the thread count.
    constexpr int64_t kSpan = 8192;
    // Rounds up, so the last span may be short: V = 151936 gives 19 spans, the last starting at
    // 147456 with 4480 entries.
    const int64_t spans = (V + kSpan - 1) / kSpan;
    if (rows < int64_t(num_threads()) && spans > 1) {
      std::vector<kernels::GumbelPick> picks(size_t(rows * spans));
      parallel_for(rows * spans, kSpan * 16, [&](int64_t b, int64_t end) {
        for (int64_t t = b; t < end; ++t) {
          // Tasks are numbered row by row: with 19 spans, t = 20 is row 1 starting at column 8192.
          const int64_t r = t / spans, j0 = (t % spans) * kSpan;
          picks[size_t(t)] = kernels::gumbel_max(logits.raw_data(), e, V, key, r, j0, std::min(V, j0 + kSpan));
        }
      });
      for (int64_t r = 0; r < rows; ++r) {
        kernels::GumbelPick pick = picks[size_t(r * spans)];
        for (int64_t c = 1; c < spans; ++c) kernels::gumbel_merge(pick, picks[size_t(r * spans + c)]);
        // Stored without adding a span offset, so a pick's index must already count from the start
        // of the row.
        o[r] = pick.index;
      }
      return;
    }
    parallel_for(rows, V * 16,
                 [&](int64_t b, int64_t end) { kernels::categorical(logits.raw_data(), e, V, key, o, b, end); });
  }
};

}  // namespace

void seed(uint64_t s) { kernels::global_seed(s); }

Array key(uint64_t s) {
  const kernels::RandomKey k = kernels::key_from_seed(s);
  return Array::from_data(k.data(), {2}, Dtype::Uint32);
}

Array categorical(const Array& logits, int axis, const std::optional<Array>& key_in) {
  const char* op = "categorical";
  detail::check_kernel_float(logits, op, "logits");
  const int nd = logits.ndim();
  if (nd == 0 || axis < -nd || axis >= nd)
    throw std::invalid_argument("[categorical] Invalid axis " + std::to_string(axis) + " for logits with shape " +
                                shape_text(logits.shape()) + ".");
  if (axis < 0) axis += nd;
  Array k;
  if (key_in) {
    if (key_in->dtype() != Dtype::Uint32 || key_in->shape() != Shape{2})
      throw std::invalid_argument("[categorical] The key must be a uint32 array of shape (2).");
    // Evaluation reads the two key words through a raw pointer, so a strided view has to be packed
    // first.
    k = contiguous(*key_in);
  } else {
    const kernels::RandomKey g = kernels::global_next_key();
    k = Array::from_data(g.data(), {2}, Dtype::Uint32);
  }
  std::vector<int> perm;
  for (int d = 0; d < nd; ++d)
    if (d != axis) perm.push_back(d);
  // Sampled axis goes last: shape [2, 5, 3] with axis 1 gives perm {0, 2, 1}, hence 6 rows of 5
  // logits and output shape [2, 3].
  perm.push_back(axis);
  Shape out_shape;
  for (int d = 0; d < nd; ++d)
    if (d != axis) out_shape.push_back(logits.shape(d));
  return Array(out_shape, Dtype::Uint32, std::make_shared<Categorical>(), {contiguous(transpose(logits, perm)), k});
}

}  // namespace zo::array::random
