// CPU implementation of the paged decode attention kernel (model/kv/paged_attention.h): one
// task per query head, each walking the keys in order with an online softmax in float32.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "array/custom_kernel.h"
#include "array/elem_bridge.h"
#include "array/kernels/scalar_io.h"
#include "array/primitive.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"
#include "array/thread_pool.h"

namespace zo::array::registered::internal {
namespace {

// The output's element type selects one run instantiation, and queries, keys and values are all
// read as that type. Keys and values sit in blocks reached through the table input, so a
// sequence's blocks need not be adjacent.
class PagedDecodeAttention : public Primitive {
 public:
  PagedDecodeAttention(int hq, int hkv, int d, int b) : hq_(hq), hkv_(hkv), d_(d), b_(b) {}
  const char* name() const override { return "PagedDecodeAttention"; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& outputs) override {
    Array& out = outputs[0];
    out.set_data_new();
    const Dtype e = detail::elem_of(out.dtype());
    kernels::dispatch_elem(e, [&](auto tag) { run<decltype(tag)::value>(in, out); });
  }

 private:
  template <Dtype E>
  void run(const std::vector<Array>& in, Array& out) {
    using kernels::load;
    using kernels::store;
    const void* q = in[0].raw_data();
    const void* k = in[1].raw_data();
    const void* v = in[2].raw_data();
    const auto* table = static_cast<const uint32_t*>(in[3].raw_data());
    const float scale = *static_cast<const float*>(in[4].raw_data());
    const int64_t key_len = *static_cast<const int32_t*>(in[5].raw_data());
    void* y = out.raw_data();
    const int64_t d = d_;
    // Consecutive query heads share a key/value head: with hq_ 8 and hkv_ 2, heads 0 to 3 read
    // head 0 and heads 4 to 7 read head 1.
    const int64_t group = hq_ / hkv_;
    parallel_for(hq_, 1, [&](int64_t h0, int64_t h1) {
      std::vector<float> qf(d), acc(d), prod(d);
      for (int64_t h = h0; h < h1; ++h) {
        const int64_t g = h / group;
        for (int64_t l = 0; l < d; ++l) qf[l] = load<E>(q, h * d + l);
        std::fill(acc.begin(), acc.end(), 0.0f);
        float m = -std::numeric_limits<float>::max();
        float s = 0.0f;
        for (int64_t t = 0; t < key_len; ++t) {
          const int64_t blk = t / b_;
          const int64_t o = t - blk * b_;
          const int64_t p = table[blk];
          // Layout is block, token, head, channel. With b_ 4, hkv_ 2, d 8, token 6 of head 1 is
          // slot 2 of table[1]; if that is 5, base is ((5 * 4 + 2) * 2 + 1) * 8 = 360.
          const int64_t base = ((p * b_ + o) * hkv_ + g) * d;
          for (int64_t l = 0; l < d; ++l) prod[l] = qf[l] * load<E>(k, base + l);
          // The pairwise tree of the kernel's threadgroup reduction.
          for (int64_t stride = d / 2; stride >= 1; stride /= 2) {
            // Folding the upper half onto the lower reaches every lane when d is a power of two;
            // another order could change the low bits.
            for (int64_t l = 0; l < stride; ++l) prod[l] += prod[l + stride];
          }
          const float score = prod[0] * scale;
          const float m2 = std::fmax(m, score);
          // Earlier sums are rescaled to the new maximum, so neither exponent exceeds zero. Scores
          // 1 then 3 give alpha exp(-2), beta 1 and s about 1.135. m still holds the old maximum
          // here.
          const float alpha = std::exp(m - m2);
          const float beta = std::exp(score - m2);
          for (int64_t l = 0; l < d; ++l) acc[l] = acc[l] * alpha + load<E>(v, base + l) * beta;
          s = s * alpha + beta;
          m = m2;
        }
        for (int64_t l = 0; l < d; ++l) store<E>(y, h * d + l, acc[l] / s);
      }
    });
  }

  int hq_, hkv_, d_, b_;
};

}  // namespace

void register_paged_attention_kernel() {
  register_custom_kernel(kPagedDecodeAttentionKernel, [](const CustomKernelCall& call) {
    const int hq = template_int(call, "Hq");
    const int hkv = template_int(call, "Hkv");
    const int d = template_int(call, "HeadDim");
    // These values fix the offsets in run, so they must match the layout of the key and value
    // inputs.
    const int b = template_int(call, "BlockSize");
    return std::vector<Array>{Array(call.output_shapes[0], call.output_dtypes[0],
                                    std::make_shared<PagedDecodeAttention>(hq, hkv, d, b), call.inputs)};
  });
}

}  // namespace zo::array::registered::internal
