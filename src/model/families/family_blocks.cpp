#include "model/families/family_blocks.h"

#include <stdexcept>
#include <string>

#include "mlx_sys/ops.h"
#include "model/forward/forward_error.h"
#include "model/layers/ffn.h"

namespace zo::model::families {

namespace ops = mlx_sys::ops;

int32_t projection_heads(const MlxArray& proj, int32_t head_dim) {
  const std::vector<int32_t> s = proj.shape();
  if (s.size() < 3) throw std::out_of_range("projection of rank " + std::to_string(s.size()));
  if (head_dim == 0) ZO_FATAL_TEXT("k projection output must divide by head_dim");
  return s[2] / head_dim;
}

MlxArray heads_first(const MlxArray& proj, int32_t head_dim) {
  const int32_t heads = projection_heads(proj, head_dim);
  const std::vector<int32_t> s = proj.shape();
  return ops::transpose(ops::reshape(proj, {s[0], s[1], heads, head_dim}), {0, 2, 1, 3});
}

MlxArray heads_flat(const MlxArray& bhsd) {
  const std::vector<int32_t> s = bhsd.shape();
  if (s.size() < 4) throw std::out_of_range("attention result of rank " + std::to_string(s.size()));
  return ops::reshape(ops::transpose(bhsd, {0, 2, 1, 3}), {s[0], s[2], s[1] * s[3]});
}

KvPair append_family_kv(const LayerCall& c, const forward::LayerGeometry& g, const MlxArray& k, const MlxArray& v,
                        const MlxArray* view_mask) {
  const bool one_token = c.hidden.shape().at(1) == 1;
  if (one_token || !g.sliding()) {
    const bool retain = one_token && g.sliding();
    return c.cache.append_with_retained_window(c.layer_index, k, v, retain, retain ? g.w() : 0);
  }
  // A chunk is appended whole; the view is then cut to the mask's columns, which end at the
  // chunk's last key (only the view: the cache's own storage route stays that of a chunk).
  // The chunk forward builds a sliding layer's mask over the window's keys only, while the
  // cache may hand back more retained rows than that; attending the wider view against the
  // narrower mask fails to broadcast (a failed step), so the view is trimmed to the mask.
  KvPair kv = c.cache.append_with_retained_window(c.layer_index, k, v, false, 0);
  if (view_mask == nullptr || view_mask->ndim() < 1) return kv;
  const std::vector<int32_t> ks = kv.k.shape();
  const int32_t width = view_mask->shape().back();
  if (ks.size() != 4 || width <= 0 || width >= ks[2]) return kv;
  const std::vector<int32_t> vs = kv.v.shape();
  kv.k = ops::slice(kv.k, {0, 0, ks[2] - width, 0}, {ks[0], ks[1], ks[2], ks[3]}, {1, 1, 1, 1});
  kv.v = ops::slice(kv.v, {0, 0, vs[2] - width, 0}, {vs[0], vs[1], vs[2], vs[3]}, {1, 1, 1, 1});
  return kv;
}

const QuantizedWeight& required_weight(const std::optional<QuantizedWeight>& w, const char* text,
                                       base::CallerSite where) {
  if (!w) base::fatal_text_at(text, where);
  return *w;
}

const MlxArray& required_array(const std::optional<MlxArray>& w, const char* text, base::CallerSite where) {
  if (!w) base::fatal_text_at(text, where);
  return *w;
}

MlxArray checked_dense_swiglu(const LayerCall& c, const MlxArray& h, const char* gate_text, const char* up_text,
                              const char* down_text, base::CallerSite where) {
  const LayerWeights& l = c.layer;
  if (!l.gate_proj && !l.gate_up_proj) base::fatal_text_at(gate_text, where);
  if (!l.up_proj && !l.gate_up_proj) base::fatal_text_at(up_text, where);
  if (!l.down_proj) base::fatal_text_at(down_text, where);
  return layers::ffn_swiglu_with_policy(c.config, l, h, nullptr, c.layer_index, false, c.rows);
}

}  // namespace zo::model::families
