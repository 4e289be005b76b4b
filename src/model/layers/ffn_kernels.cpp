/*
 * Validates the arrays and quantised weights of a feed-forward step, turns their shapes into
 * template arguments and launches the matching Metal kernel. Decode calls derive their sizes in
 * matvec_geometry and share one helper for gate and up and one for down; prefill calls use
 * dual_geometry, which flattens the leading dimensions into one row count that is undone on the
 * result. The Qwen gate/up kernels return two products that fused::silu_mul joins afterwards,
 * while the Gemma kernel returns the finished activation. Scales and biases are optional, so the
 * affine check has to come before anything that dereferences them.
 */
#include "model/layers/ffn_kernels.h"

#include <algorithm>
#include <limits>
#include <span>

#include "mlx_sys/activations.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/row_sharing.h"
#include "model/config/model_config.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/family.h"
#include "model/layers/fused_ops.h"
#include "model/layers/shape_util.h"
#include "model/profile/forward_profile.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxDtype;
using mlx_sys::metal::KernelTemplateArg;

bool is_affine(const QuantizedWeight& w) { return w.scales.has_value() && w.biases.has_value(); }

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The geometry shared by the matvec kernels of one affine weight [E, C] and input width F.
struct MatvecGeometry {
  // e is the output width, c the packed 32-bit words per weight row, f the input width and groups
  // = f / group. With 4 bits, f = 128 and group 64, pack is 8, c is 16 and groups is 2. The order
  // of the fields matters: dual_geometry fills them by position, and since all are int32_t a
  // reordering would still compile.
  int32_t e = 0, c = 0, f = 0, group = 0, groups = 0, bits = 0, pack = 0;
};

// Weight checks of the matvec kernels (bits 4, 6 or 8; group a positive multiple of 4; packing
// consistent with F; scales and biases [E, F / group]).
std::optional<MatvecGeometry> matvec_geometry(const QuantizedWeight& w, int32_t f) {
  // Later lines dereference scales and biases, so this check must stay first.
  if (!is_affine(w)) return std::nullopt;
  if (w.bits != 4 && w.bits != 6 && w.bits != 8) return std::nullopt;
  if (w.group_size < 1 || w.group_size % 4 != 0) return std::nullopt;
  const std::span<const int32_t> ws = w.weight.shape_view();
  if (ws.size() != 2 || ws[0] < 1 || ws[1] < 1) return std::nullopt;
  MatvecGeometry g;
  g.e = ws[0];
  g.c = ws[1];
  g.f = f;
  g.bits = w.bits;
  g.group = w.group_size;
  if (w.bits == 6) {
    // Six-bit values cross word boundaries: 16 of them take 96 bits, exactly three words, hence 3
    // * f = 16 * c. For f = 64, c must be 12. The bound on c keeps 16 * c below 2^31.
    if (f % 16 != 0 || g.c >= (1 << 27) || int64_t(3) * f != int64_t(16) * g.c) return std::nullopt;
    // Four 6-bit values fill 24 bits, a whole number of bytes; 32 / 6 would not describe the
    // packing.
    g.pack = 4;
  } else {
    g.pack = 32 / w.bits;
    // A word holds 8 values at 4 bits and 4 values at 8 bits, so f = 128 needs 16 or 32 words. The
    // product is widened so that a large c cannot overflow.
    if (int64_t(g.c) * g.pack != f) return std::nullopt;
  }
  // A partial last group would have no scale and bias of its own. The group size is already known
  // to be at least 4, so the division is defined.
  if (f % g.group != 0) return std::nullopt;
  g.groups = f / g.group;
  auto is_groups = [&](const MlxArray& a) {
    const std::span<const int32_t> s = a.shape_view();
    return s.size() == 2 && s[0] == g.e && s[1] == g.groups;
  };
  if (!is_groups(*w.scales) || !is_groups(*w.biases)) return std::nullopt;
  return g;
}

// QuantMask keeps the low bits of one packed value: 15 for 4 bits, 63 for 6 and 255 for 8.
std::vector<KernelTemplateArg> matvec_args(MlxDtype t, const MatvecGeometry& g) {
  return {{"OutT", t},       {"OutDim", g.e},        {"PackedCols", g.c},
          {"InputDim", g.f}, {"GroupSize", g.group}, {"GroupCount", g.groups},
          {"Bits", g.bits},  {"PackFactor", g.pack}, {"QuantMask", (1 << g.bits) - 1}};
}

// The kernels' products take `rows` as their rows' relation, appended as the template argument
// "SharedRows": rows decoded together (kShared) may run on the runtime's int8 products, while
// rows that must each get their one-row result (kAlone) never do (the quantised-product rule
// of the array runtime, src/array/quantized.h).
void push_rows(std::vector<KernelTemplateArg>& args, QmmRows rows) {
  args.push_back({"SharedRows", rows == QmmRows::kShared});
}

// The matvec kernels' template arguments. Their rows are each their own position: one row,
// or rows that must each get their one-row result.
std::vector<KernelTemplateArg> matvec_rows_alone_args(MlxDtype t, const MatvecGeometry& g) {
  std::vector<KernelTemplateArg> args = matvec_args(t, g);
  push_rows(args, QmmRows::kAlone);
  return args;
}

// The grid counts threads, and the callers use threadgroups of 256, so each output gets one
// threadgroup. From e = 8388608 = 2^23 the product would reach 2^31 and overflow, so it is
// clamped; e = 48 gives 12288 threads.
std::array<int32_t, 3> matvec_grid(int32_t e) { return {e >= 8388608 ? kInt32Max : e * 256, 1, 1}; }

// A scope, when present, decides alone, even when it says false; the environment is read only
// without one, and with neither the mode is off.
bool kernels_exact_mode_on() {
  if (auto scope = fastpath::qwen_linear_mtp_exact_scope()) return *scope;
  return fastpath::qwen_linear_mtp_exact_env_override().value_or(false);
}

// x of a float type with width F >= 1 and exactly one row; with `each_row`, fewer rows than
// the runtime's batch-invariant products take (see qwen_dense_ffn_gate_up_swiglu_rows).
std::optional<int32_t> single_row_width(const MlxArray& x, bool each_row = false) {
  if (!is_kernel_float(x.dtype())) return std::nullopt;
  const std::vector<int32_t> s = x.shape();
  if (s.empty() || s.back() < 1) return std::nullopt;
  // Rows are counted over the dimensions before the last, so [1, 1, 128] is one row of width 128.
  // A shape without a usable count, or with no rows, is refused.
  const std::optional<int64_t> rows = leading_product(s);
  if (!rows || *rows < 1) return std::nullopt;
  // The runtime's limit is itself excluded: with each_row the accepted counts run from 1 to the
  // limit minus one.
  if (each_row ? *rows >= mlx_sys::quantized_matmul_invariant_rows() : *rows != 1) return std::nullopt;
  return s.back();
}

// Host checks shared by the two prefill kernels; rows in [2, 2048] and the [rows, F] input.
struct DualGeometry {
  // x2 is held here because the launch receives pointers to its inputs; the geometry object must
  // outlive the launch.
  MatvecGeometry g;
  int32_t rows = 0;
  MlxArray x2;
};

std::optional<DualGeometry> dual_geometry(const MlxArray& x, const QuantizedWeight& gate, const QuantizedWeight& up,
                                          bool qwen) {
  if (!is_kernel_float(x.dtype())) return std::nullopt;
  const std::vector<int32_t> s = x.shape();
  if (s.empty() || s.back() < 1) return std::nullopt;
  const std::optional<int64_t> rows = leading_product(s);
  if (!rows || *rows < 2 || *rows > 2048) return std::nullopt;
  // One set of template arguments describes both weights, so they must agree in bit width and
  // group size.
  if (!is_affine(gate) || !is_affine(up) || gate.bits != up.bits || gate.group_size != up.group_size) {
    return std::nullopt;
  }
  if (qwen) {
    // The Qwen launch writes its bit width, pack factor and mask as constants, which are right
    // only because other widths stop here.
    if (gate.bits != 4 || (gate.group_size != 32 && gate.group_size != 64)) return std::nullopt;
  } else if ((gate.bits != 4 && gate.bits != 8) || gate.group_size != 64) {
    return std::nullopt;
  }
  const std::vector<int32_t> ws = gate.weight.shape();
  if (ws.size() != 2 || up.weight.shape() != ws || ws[0] < 1 || ws[1] < 1) return std::nullopt;
  // With 8 values per word, this bound keeps the unpacked width below 2^31.
  if (qwen && ws[1] >= (1 << 28)) return std::nullopt;
  const int32_t f = s.back();
  const int32_t pack = 32 / gate.bits;
  if (int64_t(ws[1]) * pack != f || f % gate.group_size != 0) return std::nullopt;
  // All four scale and bias arrays need one entry per output and group: 12 outputs, f = 128 and
  // group 64 give [12, 2].
  const std::vector<int32_t> sg{ws[0], f / gate.group_size};
  if (gate.scales->shape() != sg || gate.biases->shape() != sg || up.scales->shape() != sg ||
      up.biases->shape() != sg) {
    return std::nullopt;
  }
  DualGeometry d;
  d.g = {ws[0], ws[1], f, gate.group_size, f / gate.group_size, gate.bits, pack};
  // The count is at most 2048 here, so the narrowing loses nothing.
  d.rows = static_cast<int32_t>(*rows);
  // The kernels take two dimensions: [1, 13, 128] becomes [13, 128]. The callers put the leading
  // dimensions back on the result.
  d.x2 = (s.size() == 2) ? x : ops::reshape(x, {d.rows, f});
  return d;
}

// The order is the kernels' input order: x, then weight, scales and biases of the gate, then those
// of up. The pointers are borrowed, and both weights must have passed the affine check.
std::vector<const MlxArray*> dual_inputs(const MlxArray& x2, const QuantizedWeight& gate, const QuantizedWeight& up) {
  return {&x2, &gate.weight, &*gate.scales, &*gate.biases, &up.weight, &*up.scales, &*up.biases};
}

// Clamps only at the upper end; the callers pass positive values.
int32_t saturate(int64_t v) { return v > kInt32Max ? kInt32Max : static_cast<int32_t>(v); }

}  // namespace

std::optional<MlxArray> packed_swiglu_metal_impl(const MlxArray& gate_up, int32_t hidden) {
  const MlxDtype t = gate_up.dtype();
  if (t == MlxDtype::Float16 || t == MlxDtype::Bfloat16) {
    const std::vector<int32_t> s = gate_up.shape();
    // The bound on hidden is tested before 2 * hidden is computed, so the doubling stays within
    // int32_t.
    if (hidden <= 0 || hidden >= (1 << 30) || s.empty() || s.back() != 2 * hidden) return std::nullopt;
    // For [3, 16] and hidden 8, columns 0 to 7 are the gate and columns 8 to 15 the up half.
    return fused::silu_mul(ops::slice_last_dim(gate_up, 0, hidden), ops::slice_last_dim(gate_up, hidden, 2 * hidden));
  }
  // Float32 takes the packed kernel; a type that is not a kernel float is refused there.
  return packed_glu_metal_impl(gate_up, hidden, LayerKernel::kPackedSwiglu);
}

std::optional<MlxArray> packed_glu_metal_impl(const MlxArray& gate_up, int32_t hidden, LayerKernel kernel) {
  const MlxDtype t = gate_up.dtype();
  const std::vector<int32_t> s = gate_up.shape();
  if (!is_kernel_float(t) || hidden < 1 || s.empty()) return std::nullopt;
  // Doubled in 64 bits, since a large hidden would overflow int32_t.
  if (s.back() != saturate(int64_t(2) * hidden)) return std::nullopt;
  const std::vector<int32_t> out_shape = with_last_dim(s, hidden);
  const std::optional<int64_t> n = checked_element_count(out_shape);
  // The element count is also the grid, one thread per output value, so it must fit int32_t. An
  // input of [3, 16] with hidden 8 gives [3, 8] and 24 threads.
  if (!n || *n > kInt32Max) return std::nullopt;
  const int32_t count = static_cast<int32_t>(*n);
  std::vector<MlxArray> out = layer_kernel(kernel).apply_with_template(
      {&gate_up}, {{out_shape, t}}, {{"T", t}, {"HiddenDim", hidden}, {"ElementCount", count}}, {count, 1, 1},
      {256, 1, 1});
  if (out.empty()) return std::nullopt;
  return std::move(out.back());
}

namespace {

// The decode gate/up matvec; with `each_row`, over every row of x (see the header).
std::optional<MlxArray> gate_up_swiglu(const ModelConfig& config, const MlxArray& x, const QuantizedWeight& gate,
                                       const QuantizedWeight& up, bool each_row) {
  // The refusals down to the attempt record leave the counters alone: they mean the path does not
  // apply, not that it was tried and failed.
  if (!fastpath::qwen_dense_ffn_gate_up_matvec_metal_enabled()) return std::nullopt;
  if (kernels_exact_mode_on()) return std::nullopt;
  if (config.gemma_family || !uses_qwen_ffn_graphs(config)) return std::nullopt;
  // Looking at the gate alone is enough, because up must have the same bit width further down.
  if (gate.bits != 4 && !fastpath::qwen_dense_ffn_matvec_ext_bits_enabled()) return std::nullopt;
  if (config.traits().linear_hybrid_tuning && gate.bits == 4 && up.bits == 4 && gate.group_size == 64 &&
      up.group_size == 64 && config.expert_count == 0 && config.intermediate_size == 17408 &&
      config.hidden_size == 5120 && config.layer_count == 64) {
    return std::nullopt;  // this geometry runs faster through the general path
  }
  // Without each_row only the row count is tested here, so a single row of an unsupported type
  // still counts as an attempt and a fallback. With each_row the full check runs first, and such
  // an input is not counted.
  if (!each_row && leading_product(x.shape()) != 1) return std::nullopt;
  if (each_row && !single_row_width(x, true)) return std::nullopt;
  record_qwen_dense_ffn_gate_up_matvec_metal_attempt();
  // Every exit after the attempt records either a fallback or the hit, which keeps attempts equal
  // to hits plus fallbacks. A new early return below has to use this too.
  auto fallback = [] {
    record_qwen_dense_ffn_gate_up_matvec_metal_fallback();
    return std::nullopt;
  };
  const std::optional<int32_t> f = single_row_width(x, each_row);
  if (!f) return fallback();
  if (!is_affine(gate) || !is_affine(up) || gate.bits != up.bits || gate.group_size != up.group_size) {
    return fallback();
  }
  // With equal weight shapes the gate's geometry also describes up; up is still checked on its own
  // for its scales and biases.
  if (!std::ranges::equal(up.weight.shape_view(), gate.weight.shape_view())) return fallback();
  const std::optional<MatvecGeometry> g = matvec_geometry(gate, *f);
  if (!g || !matvec_geometry(up, *f)) return fallback();
  const MlxDtype t = x.dtype();
  const std::vector<int32_t> out_shape = with_last_dim(x.shape(), g->e);
  auto out = layer_kernel(LayerKernel::kQwenGateUp)
                 .try_apply_with_template_options(dual_inputs(x, gate, up), {{out_shape, t}, {out_shape, t}},
                                                  matvec_rows_alone_args(t, *g), matvec_grid(g->e), {256, 1, 1});
  // A failed launch is treated like a failed precondition, so the caller can still compute the
  // result another way.
  if (!out.ok() || out.value().size() < 2) return fallback();
  record_qwen_dense_ffn_gate_up_matvec_metal_hit();
  // Output 0 is the gate product and goes through SiLU; swapping the two would change the result.
  return fused::silu_mul(out.value()[0], out.value()[1]);
}

// The decode down matvec; with `each_row`, over every row of x (see the header).
std::optional<MlxArray> down_matvec(const MlxArray& x, const QuantizedWeight& down, const MlxArray* residual,
                                    bool each_row) {
  // Unlike the gate/up helper, this one consults no switch, family or exact mode and records no
  // counters, so those decisions rest with the caller.
  const std::optional<int32_t> f = single_row_width(x, each_row);
  if (!f) return std::nullopt;
  const std::optional<MatvecGeometry> g = matvec_geometry(down, *f);
  if (!g) return std::nullopt;
  const MlxDtype t = x.dtype();
  std::vector<const MlxArray*> inputs = {&x, &down.weight, &*down.scales, &*down.biases};
  LayerKernel kernel = LayerKernel::kQwenDown;
  if (residual) {
    const std::vector<int32_t> rs = residual->shape();
    // The residual must match in type, width and number of rows, but its leading dimensions may be
    // arranged differently; the result takes those of x.
    if (residual->dtype() != t || rs.empty() || rs.back() != g->e || leading_product(rs) != leading_product(x.shape()))
      return std::nullopt;
    // The residual is the fifth input, and the kernel changes along with it so that the input list
    // and the kernel agree.
    inputs.push_back(residual);
    kernel = LayerKernel::kQwenDownResidual;
  }
  auto out = layer_kernel(kernel).try_apply_with_template_options(
      inputs, {{with_last_dim(x.shape(), g->e), t}}, matvec_rows_alone_args(t, *g), matvec_grid(g->e), {256, 1, 1});
  if (!out.ok() || out.value().empty()) return std::nullopt;
  return std::move(out.value().back());
}

}  // namespace

std::optional<MlxArray> qwen_dense_ffn_gate_up_swiglu_metal(const ModelConfig& config, const MlxArray& x,
                                                            const QuantizedWeight& gate, const QuantizedWeight& up) {
  return gate_up_swiglu(config, x, gate, up, false);
}

std::optional<MlxArray> qwen_dense_ffn_down_matvec_metal_impl(const MlxArray& x, const QuantizedWeight& down,
                                                              const MlxArray* residual) {
  // A null residual selects the plain kernel; otherwise the sum is formed in the same pass.
  return down_matvec(x, down, residual, false);
}

std::optional<MlxArray> qwen_dense_ffn_gate_up_swiglu_rows(const ModelConfig& config, const MlxArray& x,
                                                           const QuantizedWeight& gate, const QuantizedWeight& up) {
  return gate_up_swiglu(config, x, gate, up, true);
}

std::optional<MlxArray> qwen_dense_ffn_down_matvec_rows(const MlxArray& x, const QuantizedWeight& down,
                                                        const MlxArray& residual) {
  return down_matvec(x, down, &residual, true);
}

std::optional<MlxArray> gemma_dense_ffn_dual_gate_up_geglu_metal(const MlxArray& x, const QuantizedWeight& gate,
                                                                 const QuantizedWeight& up, QmmRows rows) {
  std::optional<DualGeometry> d = dual_geometry(x, gate, up, false);
  if (!d) return std::nullopt;
  const MlxDtype t = x.dtype();
  std::vector<KernelTemplateArg> args = matvec_args(t, d->g);
  args.insert(args.begin() + 1, KernelTemplateArg{"Leading", d->rows});
  push_rows(args, rows);
  // One threadgroup of 128 threads covers a block of up to 16 rows by 8 outputs, both rounded up.
  // 13 rows and 12 outputs give 1 * 2 = 2 blocks, so 256 threads; the total is clamped to int32_t.
  const int64_t blocks = ((int64_t(d->rows) + 15) / 16) * ((int64_t(d->g.e) + 7) / 8);
  auto out = layer_kernel(LayerKernel::kGemmaDualGateUp)
                 .try_apply_with_template_options(dual_inputs(d->x2, gate, up), {{{d->rows, d->g.e}, t}}, args,
                                                  {saturate(blocks * 128), 1, 1}, {128, 1, 1});
  if (!out.ok() || out.value().empty()) return std::nullopt;
  return ops::reshape(out.value()[0], with_last_dim(x.shape(), d->g.e));
}

std::optional<MlxArray> qwen_prefill_dual_qmm_swiglu_metal(const MlxArray& x, const QuantizedWeight& gate,
                                                           const QuantizedWeight& up, QmmRows rows) {
  std::optional<DualGeometry> d = dual_geometry(x, gate, up, true);
  if (!d) return std::nullopt;
  const MlxDtype t = x.dtype();
  std::vector<KernelTemplateArg> args = {{"OutT", t},
                                         {"Leading", d->rows},
                                         {"OutDim", d->g.e},
                                         {"PackedCols", d->g.c},
                                         {"GroupSize", d->g.group},
                                         {"GroupCount", d->g.groups},
                                         {"Bits", 4},
                                         {"PackFactor", 8},
                                         {"QuantMask", 15}};
  push_rows(args, rows);
  // Each threadgroup of 32 covers up to 8 rows by 8 outputs. 13 rows and 12 outputs give a grid of
  // 64 by 2, which is four threadgroups; at the 2048-row limit the first dimension is only 8192.
  auto out = layer_kernel(LayerKernel::kQwenPrefillDual)
                 .try_apply_with_template_options(dual_inputs(d->x2, gate, up),
                                                  {{{d->rows, d->g.e}, t}, {{d->rows, d->g.e}, t}}, args,
                                                  {32 * ((d->rows + 7) / 8), (d->g.e + 7) / 8, 1}, {32, 1, 1});
  if (!out.ok() || out.value().size() < 2) return std::nullopt;
  // The activation is element-wise, so it can run on the flattened rows before the leading
  // dimensions return.
  return ops::reshape(fused::silu_mul(out.value()[0], out.value()[1]), with_last_dim(x.shape(), d->g.e));
}

}  // namespace zo::model::layers
