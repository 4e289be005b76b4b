#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/elementwise_fast.h"
#include "array/kernels/norm.h"
#include "array/kernels/quantized.h"
#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitive.h"
#include "array/quantized.h"
#include "array/quantized_internal.h"
#include "array/thread_pool.h"

namespace zo::array {

namespace {

constexpr const char* kOp = "ffn_decode_block";

// inputs: residual [H], attn [H], norm weight [H], then (w, scales, [biases]) of the packed
// gate/up matrix [2I, ...] or of the gate and the up matrix [I, ...], then of down [H, ...].
class FfnDecodeBlock : public Primitive {
 public:
  FfnDecodeBlock(detail::QuantParams p, bool has_biases, bool packed, float eps)
      : p_(p), has_biases_(has_biases), packed_(packed), eps_(eps) {}
  const char* name() const override { return "FfnDecodeBlock"; }
  bool dense_row_major_output() const override { return true; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& o = out[0];
    o.set_data_new();
    const Array& r = in[0];
    const Array& a = in[1];
    const Array& nw = in[2];
    const size_t per = has_biases_ ? 3 : 2;
    auto matrix = [&](size_t m) {
      const size_t k = 3 + m * per;
      return detail::quant_matrix(p_, in[k], in[k + 1], has_biases_ ? &in[k + 2] : nullptr, 1.0f);
    };
    const Dtype e = detail::elem_of(o.dtype());
    const int64_t sz = int64_t(kernels::elem_size(e));
    const int64_t H = o.shape(-1);
    const size_t down_at = packed_ ? 1 : 2;
    const int64_t I = in[3 + down_at * per].shape(-1) * 32 / p_.bits;
    // Stage rows: h = residual + attn, n = norm(h), gate then up [2I], activation [I], down [H].
    // Every byte is written by an item before any item reads it.
    const auto h = std::make_unique_for_overwrite<char[]>(size_t(H * sz));
    const auto n = std::make_unique_for_overwrite<char[]>(size_t(H * sz));
    const auto gu = std::make_unique_for_overwrite<char[]>(size_t(2 * I * sz));
    const auto act = std::make_unique_for_overwrite<char[]>(size_t(I * sz));
    const auto y = std::make_unique_for_overwrite<char[]>(size_t(H * sz));

    // Gate and up: one packed matrix (up is its rows [I, 2I)) or two.
    const kernels::QuantMatrix gate_m = matrix(0), up_m = packed_ ? gate_m : matrix(1), down_m = matrix(down_at);
    const int64_t up_row0 = packed_ ? I : 0;
    kernels::QmmArgs gate_args = detail::one_row_args(n.get(), e, H, packed_ ? 2 * I : I, e, gate_m);
    gate_args.y = gu.get();
    kernels::QmmArgs up_args = gate_args;
    up_args.w = up_m;
    // Up rows land at [I, 2I) of the stage row whichever matrix holds them.
    up_args.y = gu.get() + (I - up_row0) * sz;
    kernels::QmmArgs down_args = detail::one_row_args(act.get(), e, I, H, e, down_m);
    down_args.y = y.get();

    const int64_t gcb = detail::decode_column_block(H, p_.bits), gnb = (I + gcb - 1) / gcb;
    const int64_t dcb = detail::decode_column_block(I, p_.bits), dnb = (H + dcb - 1) / dcb;
    const int64_t first_gate = 1, first_down = first_gate + 2 * gnb, items = first_down + dnb;

    // flags[0]: n is ready; flags[1]: the whole activation is.
    std::atomic<int> flags[2];
    for (auto& f : flags) f.store(0, std::memory_order_relaxed);
    std::vector<std::atomic<int>> pair_done(static_cast<size_t>(gnb));
    for (auto& c : pair_done) c.store(0, std::memory_order_relaxed);
    std::atomic<int64_t> act_blocks{0}, down_blocks{0};

    // Gate/up item `item`: block b of the gate rows (the first gnb items) or of the up rows,
    // covering columns [n0, n1) of the activation.
    struct GateBlock {
      int64_t b, n0, n1;
      bool is_up;
    };
    auto gate_block = [&](int64_t item) {
      const int64_t b = (item - first_gate) % gnb, n0 = b * gcb;
      return GateBlock{b, n0, std::min(I, n0 + gcb), item - first_gate >= gnb};
    };
    // The weight rows item `item` reads (none for the norm).
    auto item_rows = [&](int64_t item) {
      if (item >= first_down) {
        const int64_t n0 = (item - first_down) * dcb;
        return detail::row_bytes(down_m, n0, std::min(H, n0 + dcb));
      }
      if (item >= first_gate) {
        const GateBlock g = gate_block(item);
        return g.is_up ? detail::row_bytes(up_m, up_row0 + g.n0, up_row0 + g.n1)
                       : detail::row_bytes(gate_m, g.n0, g.n1);
      }
      return detail::RowBytes{};
    };
    // Waits for `flag` before item `item` of a chunk ending at `end`, asking for the weights of
    // the chunk's items meanwhile.
    auto wait = [&](std::atomic<int>& flag, int64_t item, int64_t end) {
      detail::wait_flag_prefetching(flag, item, end, item_rows, kOp);
    };
    // The element-wise loops are checked for when the op is built; a false here is a fault.
    auto simd = [](bool ran) {
      if (!ran) throw std::runtime_error(std::string("[") + kOp + "] the SIMD element-wise loops are not available");
    };

    auto run_item = [&](int64_t item, int64_t end) {
      if (item < first_gate) {
        simd(kernels::binary_dense_fast(kernels::FastBinary::add, e, r.raw_data(), a.raw_data(), h.get(), H));
        kernels::NormArgs na;
        na.x = h.get();
        na.x_elem = e;
        na.x_row_stride = H;
        na.D = H;
        na.weight = nw.raw_data();
        na.w_elem = e;
        na.w_stride = nw.strides(0);
        na.eps = eps_;
        na.y = n.get();
        na.y_elem = e;
        kernels::rms_norm(na, 0, 1);
        detail::set_flag(flags[0], detail::kFlagReady);
        return;
      }
      if (item < first_down) {
        wait(flags[0], item, end);
        const GateBlock g = gate_block(item);
        if (g.is_up) {
          kernels::quantized_matmul(up_args, 0, 1, up_row0 + g.n0, up_row0 + g.n1);
        } else {
          kernels::quantized_matmul(gate_args, 0, 1, g.n0, g.n1);
        }
        // The second of a block's gate and up items computes the block's activation.
        if (pair_done[size_t(g.b)].fetch_add(1, std::memory_order_acq_rel) == 1) {
          simd(kernels::silu_mul_dense_fast(e, gu.get() + g.n0 * sz, gu.get() + (I + g.n0) * sz, act.get() + g.n0 * sz,
                                            g.n1 - g.n0));
          if (act_blocks.fetch_add(1, std::memory_order_acq_rel) + 1 == gnb)
            detail::set_flag(flags[1], detail::kFlagReady);
        }
        return;
      }
      wait(flags[1], item, end);
      const int64_t n0 = (item - first_down) * dcb;
      kernels::quantized_matmul(down_args, 0, 1, n0, std::min(H, n0 + dcb));
      // The last down block adds the residual.
      if (down_blocks.fetch_add(1, std::memory_order_acq_rel) + 1 == dnb)
        simd(kernels::binary_dense_fast(kernels::FastBinary::add, e, h.get(), y.get(), o.raw_data(), H));
    };

    const int64_t cost = std::max<int64_t>(1, H * p_.bits / 8 * gcb);
    // Claims end at the stage boundaries, so that the threads finish each stage together.
    const int64_t stage_ends[] = {first_gate, first_down, items};
    parallel_for_stages(items, cost, stage_ends, [&](int64_t b, int64_t end) {
      for (int64_t item = b; item < end; ++item) {
        try {
          run_item(item, end);
        } catch (...) {
          // Items waiting on what this one would have given stop waiting and fail too.
          detail::fail_flags(flags, 2);
          throw;
        }
      }
    });
  }

 private:
  detail::QuantParams p_;
  bool has_biases_, packed_;
  float eps_;
};

bool block_float(Dtype t) { return t == Dtype::Float32 || t == Dtype::Bfloat16; }

}  // namespace

bool ffn_decode_block_supported(const Array& residual, const Array& attn, const Array& norm_weight,
                                const QuantizedStack& gate, const std::optional<QuantizedStack>& up,
                                const QuantizedStack& down, const std::string& mode) {
  const auto m = kernels::parse_quant_mode(mode);
  if (!m || !kernels::elementwise_fast_available()) return false;
  const Dtype t = residual.dtype();
  if (!block_float(t) || attn.dtype() != t || norm_weight.dtype() != t) return false;
  if (residual.ndim() < 1 || residual.shape() != attn.shape() || residual.size() != size_t(residual.shape(-1)))
    return false;
  if (norm_weight.ndim() != 1 || norm_weight.shape(0) != residual.shape(-1)) return false;
  std::vector<const QuantizedStack*> all = {&gate, &down};
  if (up) all.push_back(&*up);
  for (const QuantizedStack* s : all) {
    if (s->w.ndim() != 2 || s->w.dtype() != Dtype::Uint32 || s->scales.ndim() != 2) return false;
    if (s->biases.has_value() != gate.biases.has_value() || s->scales.dtype() != gate.scales.dtype()) return false;
  }
  // Every stage keeps the residual's type, as the separate operations would.
  if (detail::product_dtype(*m, t, gate.scales.dtype()) != t) return false;
  if (up && (up->w.shape() != gate.w.shape() || up->scales.shape() != gate.scales.shape())) return false;
  return up || gate.w.shape(0) % 2 == 0;
}

Array ffn_decode_block(const Array& residual, const Array& attn, const Array& norm_weight, float eps,
                       const QuantizedStack& gate, const std::optional<QuantizedStack>& up, const QuantizedStack& down,
                       std::optional<int> group_size, std::optional<int> bits, const std::string& mode) {
  if (!ffn_decode_block_supported(residual, attn, norm_weight, gate, up, down, mode))
    detail::fail(kOp, "Unsupported operands.");
  const detail::QuantParams p = detail::resolve_quant(kOp, mode, group_size, bits);
  const int64_t H = residual.shape(-1);
  const int64_t K = detail::check_packed(kOp, p, gate.w, gate.scales, gate.biases);
  if (up) detail::check_packed(kOp, p, up->w, up->scales, up->biases);
  const int64_t I = detail::check_packed(kOp, p, down.w, down.scales, down.biases);
  const int64_t gate_rows = up ? gate.w.shape(0) : gate.w.shape(0) / 2;
  if (K != H || gate_rows != I || down.w.shape(0) != H)
    detail::fail(kOp, "residual " + shape_text(residual.shape()) + ", gate " + shape_text(gate.w.shape()) +
                          " and down " + shape_text(down.w.shape()) + " do not chain.");
  std::vector<Array> inputs = {contiguous(reshape(residual, {int32_t(H)})), contiguous(reshape(attn, {int32_t(H)})),
                               norm_weight};
  std::vector<const QuantizedStack*> stacks = {&gate};
  if (up) stacks.push_back(&*up);
  stacks.push_back(&down);
  for (const QuantizedStack* s : stacks) {
    inputs.push_back(contiguous(s->w));
    inputs.push_back(contiguous(s->scales));
    if (s->biases) inputs.push_back(contiguous(*s->biases));
  }
  return Array(residual.shape(), residual.dtype(),
               std::make_shared<FfnDecodeBlock>(p, gate.biases.has_value(), !up.has_value(), eps), std::move(inputs));
}

}  // namespace zo::array
