// The one-launch post-input kernels of the linear-attention layers: causal depthwise
// convolution of the mixed q/k/v stream with the cached tail, SiLU, the split into heads and
// the weightless RMS norm of query and key heads times their scales.
//
// One work item serves the HeadDim channels of one head of one batch row (query heads, then
// key heads, then value heads) and walks the tokens in order. Each channel keeps its rolling
// tail of the last ConvKernelDim - 1 raw inputs:
//   c         = T(sum_t tail[t] * w[c][t] + x[token][c] * w[c][K-1])   taps oldest first
//   activated = T(c * T(sigmoid(c)))
//   q, k      = T(T(activated * inv) * T(scale)),  inv = 1 / sqrt(sum(activated²) / HeadDim + eps)
//   v         = activated
// The tail after token 0 is the prefix state, after the last token the new state.
//
// Every step rounds as the runtime's own operation for it does (its convolution's tap order,
// its sigmoid, its row norm with the norm's order of summation), so a window gives bit for bit
// what the separate operations give: a row's states and outputs do not depend on the route
// that computed them (decode step, verify window, replay, batched step, prefill). The simd32
// variant of verify windows differs on GPUs only in how lanes share a head; here it is the same
// computation.
#include <cstring>
#include <memory>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/norm.h"
#include "array/kernels/scalar_io.h"
#include "array/primitive.h"
#include "array/primitives.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"
#include "array/thread_pool.h"
#include "base/check.h"

namespace zo::array::registered::internal {
namespace {

using kernels::load_dyn;
using kernels::round_to;
using kernels::store_dyn;

constexpr int kMaxHeadDim = 256;
constexpr int kSimdLanes = 32;

class PostInputKernel : public Primitive {
 public:
  PostInputKernel(bool simd32, int hk, int hv, int head_dim, int conv_kernel, int seq)
      : simd32_(simd32), hk_(hk), hv_(hv), d_(head_dim), k_(conv_kernel), seq_(seq) {}
  const char* name() const override { return simd32_ ? "PostInputSimd32" : "PostInputV3"; }

  // inputs: qkv [B, Seq, C], conv weight [C, K, 1], conv state [B, K-1, C], q_scale, k_scale,
  // eps (float32 [1]); outputs q, k, v, new conv state, prefix conv state.
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    for (Array& o : out) o.set_data_new();
    const Dtype t = detail::elem_of(out[0].dtype());
    const Dtype xe = detail::elem_of(in[0].dtype()), we = detail::elem_of(in[1].dtype());
    const Dtype se = detail::elem_of(in[2].dtype());
    const void* x = in[0].raw_data();
    const void* w = in[1].raw_data();
    const void* state = in[2].raw_data();
    const float q_scale = round_to(t, static_cast<const float*>(in[3].raw_data())[0]);
    const float k_scale = round_to(t, static_cast<const float*>(in[4].raw_data())[0]);
    const float eps = static_cast<const float*>(in[5].raw_data())[0];
    const int64_t d = d_, tail_len = k_ - 1, seq = seq_;
    const int64_t key_dim = int64_t{hk_} * d, conv_dim = 2 * key_dim + int64_t{hv_} * d;
    const int64_t groups = 2 * int64_t{hk_} + hv_;
    const int64_t batch = in[0].size() / static_cast<size_t>(seq * conv_dim);
    void* q = out[0].raw_data();
    void* kk = out[1].raw_data();
    void* v = out[2].raw_data();
    void* new_state = out[3].raw_data();
    void* prefix_state = out[4].raw_data();
    const size_t item_bytes = size_of(out[0].dtype());
    // The runtime's own sigmoid on a dense row (its vector loop where it has one).
    const Unary sigmoid(UnaryOp::Sigmoid);
    parallel_for(batch * groups, seq * d * k_ * 4, [&](int64_t i0, int64_t i1) {
      std::vector<float> tails(static_cast<size_t>(d * tail_len));
      // One head row of type t: the convolution, its sigmoid, the activation, the norm.
      std::vector<unsigned char> conv(static_cast<size_t>(d) * item_bytes), sig(conv.size()), act(conv.size()),
          normed(conv.size());
      for (int64_t item = i0; item < i1; ++item) {
        const int64_t b = item / groups, g = item % groups;
        const bool is_q = g < hk_, is_k = !is_q && g < 2 * hk_;
        const int64_t head = is_q ? g : is_k ? g - hk_ : g - 2 * hk_;
        const int64_t first = is_q ? head * d : is_k ? key_dim + head * d : 2 * key_dim + head * d;
        auto write_tail = [&](void* dst) {
          for (int64_t j = 0; j < d; ++j) {
            for (int64_t r = 0; r < tail_len; ++r) {
              store_dyn(t, dst, (b * tail_len + r) * conv_dim + first + j,
                        tails[static_cast<size_t>(j * tail_len + r)]);
            }
          }
        };
        for (int64_t j = 0; j < d; ++j) {
          for (int64_t r = 0; r < tail_len; ++r) {
            tails[static_cast<size_t>(j * tail_len + r)] =
                load_dyn(se, state, (b * tail_len + r) * conv_dim + first + j);
          }
        }
        for (int64_t s = 0; s < seq; ++s) {
          for (int64_t j = 0; j < d; ++j) {
            const int64_t c = first + j;
            float* tail = &tails[static_cast<size_t>(j * tail_len)];
            const float raw = load_dyn(xe, x, (b * seq + s) * conv_dim + c);
            float acc = 0.0f;
            for (int64_t r = 0; r < tail_len; ++r) acc += tail[r] * load_dyn(we, w, c * k_ + r);
            acc += raw * load_dyn(we, w, c * k_ + tail_len);
            store_dyn(t, conv.data(), j, acc);
            for (int64_t r = 0; r + 1 < tail_len; ++r) tail[r] = tail[r + 1];
            if (tail_len > 0) tail[tail_len - 1] = raw;
          }
          sigmoid.eval_dense(t, conv.data(), sig.data(), d, true);
          for (int64_t j = 0; j < d; ++j) {
            store_dyn(t, act.data(), j, load_dyn(t, conv.data(), j) * load_dyn(t, sig.data(), j));
          }
          if (is_q || is_k) {
            kernels::NormArgs norm;
            norm.x = act.data();
            norm.x_elem = t;
            norm.x_row_stride = d;
            norm.D = d;
            norm.eps = eps;
            norm.y = normed.data();
            norm.y_elem = t;
            kernels::rms_norm(norm, 0, 1);
            const float scale = is_q ? q_scale : k_scale;
            void* dst = is_q ? q : kk;
            for (int64_t j = 0; j < d; ++j) {
              store_dyn(t, dst, ((b * seq + s) * hk_ + head) * d + j, load_dyn(t, normed.data(), j) * scale);
            }
          } else {
            std::memcpy(static_cast<unsigned char*>(v) + (((b * seq + s) * hv_ + head) * d) * item_bytes, act.data(),
                        act.size());
          }
          if (s == 0) write_tail(prefix_state);
        }
        write_tail(new_state);
      }
    });
  }

 private:
  bool simd32_;
  int hk_, hv_, d_, k_, seq_;
};

void register_post_input(const char* name, bool simd32) {
  register_custom_kernel(name, [simd32](const CustomKernelCall& call) {
    const int hk = template_int(call, "Hk"), hv = template_int(call, "Hv");
    const int head_dim = template_int(call, "HeadDim"), conv_kernel = template_int(call, "ConvKernelDim");
    const int seq = template_int(call, "Seq");
    ZO_CHECK_MSG(head_dim >= 1 && head_dim <= kMaxHeadDim, call.name + ": HeadDim outside 1..256");
    ZO_CHECK_MSG(!simd32 || head_dim % kSimdLanes == 0, call.name + ": HeadDim not a multiple of 32");
    ZO_CHECK_MSG(conv_kernel >= 1 && seq >= 1, call.name + ": ConvKernelDim and Seq must be positive");
    return Array::make_arrays(call.output_shapes, call.output_dtypes,
                              std::make_shared<PostInputKernel>(simd32, hk, hv, head_dim, conv_kernel, seq),
                              call.inputs);
  });
}

}  // namespace

void register_post_input_kernels() {
  register_post_input(kLinearAttentionPostInputKernel, false);
  register_post_input(kLinearAttentionPostInputSimd32Kernel, true);
}

}  // namespace zo::array::registered::internal
