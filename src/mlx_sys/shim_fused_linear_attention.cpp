// Linear-attention input packing: the packed qkvz and ba projections of a gated-delta layer
// split into qkv, z, a and b (plain, on the projection stream pair, flat, or compiled).
#include <mutex>
#include <tuple>

#include "array/linalg.h"
#include "array/ops.h"
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
namespace {

// Runs two projections over one input, cuts each result per key head and regroups the pieces so
// that features of one kind lie together across heads. The plain entry builds this directly and
// stops with a message on a bad shape, while the compiled entry answers 1 for what it does not
// take and otherwise looks up a closure by configuration and input shape. Both share split_qkvz,
// split_ba and Geometry, so a layout change there reaches both. The compiled closure gets its
// arrays as a positional list, so the entry must fill it in the order packed_inputs_graph reads.
struct Geometry {
  int hk, hv, dk, dv;
  // Value heads per key head. The division is exact only because both entries first turn away an
  // hv that is not a multiple of hk.
  int nv() const { return hv / hk; }
  // Channels one key head owns in qkvz: dk each for q and k, nv·dv each for v and z. With hk 2, hv
  // 4, dk 8 and dv 4, nv is 2 and w is 2·(8 + 8) = 32, so qkvz must be 64 wide. The 64-bit
  // arithmetic keeps large settings from wrapping before the width check.
  int64_t w() const { return 2 * (int64_t(dk) + int64_t(nv()) * dv); }
};

// Holds the settings that packed_inputs_graph bakes into its closure, plus the input shape.
// Weights are absent because they arrive as inputs, so layers with equal settings can share one
// closure.
struct PackedKey {
  int32_t hk, hv, dk, dv, group_size, bits, ba_group_size, ba_bits;
  bool has_biases;
  // B and S end up in the graph's reshapes, so a new input shape needs its own entry.
  uint64_t shape_hash;
  bool shared_rows;  // the graph's products take the shared rows' kernels
  bool operator==(const PackedKey&) const = default;
};
struct PackedKeyHash {
  // A field added to PackedKey joins the defaulted equality by itself but must be added here by
  // hand; leaving it out would cost collisions, not wrong matches.
  size_t operator()(const PackedKey& k) const {
    return key_hash(uint64_t(k.hk), uint64_t(k.hv), uint64_t(k.dk), uint64_t(k.dv), uint64_t(k.group_size),
                    uint64_t(k.bits), uint64_t(k.ba_group_size), uint64_t(k.ba_bits), uint64_t(k.has_biases),
                    k.shape_hash, uint64_t(k.shared_rows));
  }
};

CompileCache<PackedKey, PackedKeyHash>& get_compiled_packed_la_inputs() {
  static auto* cache = new CompileCache<PackedKey, PackedKeyHash>;
  return *cache;
}

// The projection stream pair: qkvz on the first, ba on the second.
const std::pair<StreamValue, StreamValue>& qwen_la_dual_streams() {
  static std::once_flag once;
  static std::pair<StreamValue, StreamValue>* pair = nullptr;
  std::call_once(once, [] { pair = new std::pair<StreamValue, StreamValue>(new_gpu_stream_pair()); });
  return *pair;
}

// Quantised x · wᵀ of the rows' relation `rows` when scales are given, else the dense product
// with the transposed weight (biases are then ignored).
za::Array projection_affine_or_dense_impl(const za::Array& x, const za::Array& w,
                                          const std::optional<za::Array>& scales,
                                          const std::optional<za::Array>& biases, int group_size, int bits,
                                          za::QmmRows rows) {
  if (scales) return qmm_rule(x, w, *scales, biases, group_size, bits, rows);
  // This permutation needs a weight with exactly two axes; group_size, bits and rows play no part
  // on the dense path.
  return za::matmul(x, za::transpose(w, {1, 0}));
}

// The slice [start, stop) of the last axis; the plain entry slices through slice_last_dim_impl,
// the compiled function through packed_la_slice_last.
using LastAxisSlicer = za::Array (*)(const za::Array&, int, int);

// The compiled function's slice of the last axis, on the default stream (the runtime has one
// executor, so this is slice_last_dim_impl itself).
za::Array packed_la_slice_last(const za::Array& a, int start, int stop) { return slice_last_dim_impl(a, start, stop); }

// qkvz [B, S, Hk·W] -> qkv [B, S, 2·Hk·Dk + Hv·Dv] and z [B, S, Hv, Dv].
std::pair<za::Array, za::Array> split_qkvz(const za::Array& qkvz, const Geometry& g, int32_t b, int32_t s,
                                           LastAxisSlicer slice) {
  const int w = int(g.w()), nvdv = g.nv() * g.dv;
  // Each key head's row is laid out q, k, v, z. For dk 8 and nv·dv 8 the cuts are 0 to 8, 8 to 16,
  // 16 to 24 and 24 to 32. Cutting before this reshape would take channels from the first heads
  // instead of a part of each head.
  za::Array r = za::reshape(qkvz, {b, s, g.hk, w});
  za::Array q = za::reshape(slice(r, 0, g.dk), {b, s, g.hk * g.dk});
  za::Array k = za::reshape(slice(r, g.dk, 2 * g.dk), {b, s, g.hk * g.dk});
  za::Array v = za::reshape(slice(r, 2 * g.dk, 2 * g.dk + nvdv), {b, s, g.hv * g.dv});
  // z keeps a value-head axis: the nv·dv channels of one key head become nv consecutive value
  // heads.
  za::Array z = za::reshape(slice(r, 2 * g.dk + nvdv, w), {b, s, g.hv, g.dv});
  // Heads are already folded in, so all q come first, then all k, then all v: 16 + 16 + 16 = 48
  // channels in the example of w().
  return {za::concatenate({q, k, v}, 2), z};
}

// ba [B, S, 2·Hv] -> (a, b), each [B, S, Hv].
std::pair<za::Array, za::Array> split_ba(const za::Array& ba, const Geometry& g, int32_t b, int32_t s,
                                         LastAxisSlicer slice) {
  const int nv = g.nv();
  // Per key head the first nv channels are b and the next nv are a. With hk 2 and hv 4 the eight
  // channels read b0 b1 a0 a1 b2 b3 a2 a3. The pair is returned a first, the reverse of this
  // stored order.
  za::Array r = za::reshape(ba, {b, s, g.hk, 2 * nv});
  za::Array bb = za::reshape(slice(r, 0, nv), {b, s, g.hv});
  za::Array a = za::reshape(slice(r, nv, 2 * nv), {b, s, g.hv});
  return {a, bb};
}

za::Closure packed_inputs_graph(const PackedKey& k) {
  return [k](const std::vector<za::Array>& in) -> std::vector<za::Array> {
    Geometry g{k.hk, k.hv, k.dk, k.dv};
    std::optional<za::Array> qb, bab;
    if (k.has_biases) {
      qb = in.at(3);
      bab = in.at(6);
    }
    // Without biases the list is x, qkvz weight and scales, ba weight and scales, so ba starts at
    // 3. With them the qkvz bias takes slot 3, ba starts at 4 and its bias is slot 6.
    const size_t ba_at = k.has_biases ? 4 : 3;
    za::Array qkvz = qmm_rule(in.at(0), in.at(1), in.at(2), qb, k.group_size, k.bits, rows_of(k.shared_rows));
    const int32_t b = dim(qkvz, 0), s = dim(qkvz, 1);
    auto [qkv, z] = split_qkvz(qkvz, g, b, s, packed_la_slice_last);
    za::Array ba =
        qmm_rule(in.at(0), in.at(ba_at), in.at(ba_at + 1), bab, k.ba_group_size, k.ba_bits, rows_of(k.shared_rows));
    auto [a, bb] = split_ba(ba, g, b, s, packed_la_slice_last);
    return {qkv, z, a, bb};
  };
}

}  // namespace

za::Array slice_last_dim_impl(const za::Array& a, int start, int stop) {
  // Without an axis, back() below would be called on an empty shape.
  if (a.ndim() == 0) fail("slice_last_dim expects at least one dimension");
  za::Shape lo(a.ndim(), 0), hi = a.shape();
  lo.back() = start;
  hi.back() = stop;
  return za::slice(a, lo, hi);
}

namespace {

// The plain graph: both projections, the optional two-stream and flat routes from 1024 rows,
// then the shape checks and the splits into (qkv, z, a, b).
std::tuple<za::Array, za::Array, za::Array, za::Array> qwen_linear_attention_inputs_packed_impl(
    const za::Array& xa, const za::Array& qw, const std::optional<za::Array>& qs, const std::optional<za::Array>& qb,
    const za::Array& bw, const std::optional<za::Array>& bs, const std::optional<za::Array>& bb, int num_key_heads,
    int num_value_heads, int key_head_dim, int value_head_dim, int group_size, int bits, int ba_group_size, int ba_bits,
    bool shared_rows) {
  // Must come before the remainder below, which would divide by zero for zero key heads.
  if (num_key_heads < 1 || num_value_heads < 1 || key_head_dim < 1 || value_head_dim < 1) {
    fail("linear attention packed inputs require positive dimensions");
  }
  if (num_value_heads % num_key_heads != 0) fail("num_value_heads must be divisible by num_key_heads");
  const Geometry g{num_key_heads, num_value_heads, key_head_dim, value_head_dim};
  const int32_t t = xa.ndim() >= 2 ? dim(xa, -2) : 1;

  za::Array input = xa;
  bool dual = false, flat = false;
  // Below 1024 rows neither variable is read, and a one-dimensional input counts as one row.
  if (t >= 1024) {
    if (env_flag_truthy("ZO_MLX_QWEN_LA_DUAL_STREAM_QKVZ_BA")) {
      // The pair exists for the caller's stream accounting; the runtime runs both
      // projections on its one executor, one after the other, with identical results.
      (void)qwen_la_dual_streams();
      dual = true;
    }
    if (xa.ndim() == 3 && env_flag_truthy("ZO_MLX_QWEN_LA_FLAT_INPUTS")) {
      // Merges batch and rows, so [2, 1024, C] becomes [2048, C]. The shape is restored after the
      // projections because the splits need B and S apart.
      input = za::reshape(xa, {dim(xa, 0) * t, dim(xa, -1)});
      flat = true;
    }
  }
  note_route(dual ? (flat ? "dual_stream+flat" : "dual_stream") : (flat ? "flat" : "caller_stream"));
  const za::QmmRows rows = rows_of(shared_rows);
  za::Array qkvz = projection_affine_or_dense_impl(input, qw, qs, qb, group_size, bits, rows);
  // A ba group size or bit width below 1 means the qkvz value, decided separately for each. The
  // compiled entry has no such fallback and returns 1.
  za::Array ba = projection_affine_or_dense_impl(input, bw, bs, bb, ba_group_size >= 1 ? ba_group_size : group_size,
                                                 ba_bits >= 1 ? ba_bits : bits, rows);
  if (flat) {
    if (qkvz.ndim() == 2) qkvz = za::reshape(qkvz, {dim(xa, 0), t, dim(qkvz, 1)});
    if (ba.ndim() == 2) ba = za::reshape(ba, {dim(xa, 0), t, dim(ba, 1)});
  }
  if (qkvz.ndim() != 3) fail("packed qkvz projection must produce [B, S, C]");
  // Passing this also shows that w fits an int, to which split_qkvz narrows it.
  if (int64_t(dim(qkvz, 2)) != int64_t(g.hk) * g.w()) fail("packed qkvz width does not match linear attention config");
  const int32_t b = dim(qkvz, 0), sq = dim(qkvz, 1);
  auto [qkv, z] = split_qkvz(qkvz, g, b, sq, slice_last_dim_impl);
  if (ba.ndim() != 3) fail("packed ba projection must produce [B, S, C]");
  if (dim(ba, 0) != b || dim(ba, 1) != sq) fail("packed ba projection shape must match qkvz batch/sequence");
  if (int64_t(dim(ba, 2)) != int64_t(g.hk) * 2 * g.nv()) fail("packed ba width does not match linear attention config");
  auto [a, bsplit] = split_ba(ba, g, b, sq, slice_last_dim_impl);
  return {std::move(qkv), std::move(z), std::move(a), std::move(bsplit)};
}

}  // namespace

size_t packed_la_inputs_cache_size() { return get_compiled_packed_la_inputs().size(); }

}  // namespace zo_shim::fused

using namespace zo_shim;
using namespace zo_shim::fused;

// The output slots are filled only after the whole plain graph has been built, so a failed check
// leaves them as they were. Null scales select the dense product for that projection alone.
int zo_mlx_qwen_linear_attention_inputs_packed(mlx_array* out_qkv, mlx_array* out_z, mlx_array* out_a, mlx_array* out_b,
                                               mlx_array x, mlx_array qkvz_w, mlx_array qkvz_scales,
                                               mlx_array qkvz_biases, mlx_array ba_w, mlx_array ba_scales,
                                               mlx_array ba_biases, int num_key_heads, int num_value_heads,
                                               int key_head_dim, int value_head_dim, int group_size, int bits,
                                               int ba_group_size, int ba_bits, bool shared_rows, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    const za::Array& qw = unwrap_ref(qkvz_w);
    std::optional<za::Array> qs = opt_array(qkvz_scales);
    std::optional<za::Array> qb = opt_array(qkvz_biases);
    const za::Array& bw = unwrap_ref(ba_w);
    std::optional<za::Array> bs = opt_array(ba_scales);
    std::optional<za::Array> bb = opt_array(ba_biases);
    check_stream(s);
    auto [qkv, z, a, bsplit] = qwen_linear_attention_inputs_packed_impl(
        xa, qw, qs, qb, bw, bs, bb, num_key_heads, num_value_heads, key_head_dim, value_head_dim, group_size, bits,
        ba_group_size, ba_bits, shared_rows);
    set_slot(out_qkv, std::move(qkv));
    set_slot(out_z, std::move(z));
    set_slot(out_a, std::move(a));
    set_slot(out_b, std::move(bsplit));
    return 0;
  })
}

// Takes quantised weights only: both scales must be present, and biases must be given for both
// projections or for neither, since one flag in the key describes both.
int zo_mlx_qwen_linear_attention_inputs_packed_compiled(mlx_array* out_qkv, mlx_array* out_z, mlx_array* out_a,
                                                        mlx_array* out_b, mlx_array x, mlx_array qkvz_w,
                                                        mlx_array qkvz_scales, mlx_array qkvz_biases, mlx_array ba_w,
                                                        mlx_array ba_scales, mlx_array ba_biases, int num_key_heads,
                                                        int num_value_heads, int key_head_dim, int value_head_dim,
                                                        int group_size, int bits, int ba_group_size, int ba_bits,
                                                        bool shared_rows, mlx_stream /*s*/) {
  // The vector is filled as x, then weight, scales and optional bias for qkvz, then the same for
  // ba. The slots are written only once call_compiled has delivered its four results, so a return
  // of 1 leaves them alone.
  ZO_SHIM_GUARD(1, {
    if (group_size < 1 || bits < 1 || ba_group_size < 1 || ba_bits < 1) return 1;
    if (qkvz_scales.ctx == nullptr || ba_scales.ctx == nullptr) return 1;
    if ((qkvz_biases.ctx == nullptr) != (ba_biases.ctx == nullptr)) return 1;
    if (num_key_heads < 1 || num_value_heads < 1 || key_head_dim < 1 || value_head_dim < 1) return 1;
    if (num_value_heads % num_key_heads != 0) return 1;
    const za::Array& xa = unwrap_ref(x);
    if (xa.ndim() < 2 || dim(xa, -2) < 2) return 1;  // single rows never compile
    const bool has_biases = qkvz_biases.ctx != nullptr;
    PackedKey key{num_key_heads, num_value_heads, key_head_dim, value_head_dim,         group_size, bits,
                  ba_group_size, ba_bits,         has_biases,   shape_hash(xa.shape()), shared_rows};
    const za::Closure& fn =
        get_compiled_packed_la_inputs().get(key, /*shapeless=*/false, [&] { return packed_inputs_graph(key); });
    std::vector<za::Array> in{xa, unwrap_ref(qkvz_w), unwrap_ref(qkvz_scales)};
    if (has_biases) in.push_back(unwrap_ref(qkvz_biases));
    in.push_back(unwrap_ref(ba_w));
    in.push_back(unwrap_ref(ba_scales));
    if (has_biases) in.push_back(unwrap_ref(ba_biases));
    auto res = call_compiled(fn, std::move(in), 4);
    if (!res) return 1;
    set_slot(out_qkv, std::move((*res)[0]));
    set_slot(out_z, std::move((*res)[1]));
    set_slot(out_a, std::move((*res)[2]));
    set_slot(out_b, std::move((*res)[3]));
    return 0;
  })
}
