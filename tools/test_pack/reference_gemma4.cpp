#include "test_pack/reference_gemma4.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace zo::tools {
namespace {

namespace json = base::json;

base::Result<const RefTensor*> gemma_tensor(const RefTensorMap& t, const std::string& name) {
  auto it = t.find(name);
  if (it == t.end()) return base::err("reference gemma4: missing tensor " + name);
  return &it->second;
}

base::Result<RefMatrix> gemma_matrix(const RefTensorMap& t, const std::string& name) {
  ZO_TRY(const RefTensor* x, gemma_tensor(t, name));
  const std::size_t rows = x->shape.empty() ? 1 : x->shape[0];
  return RefMatrix{rows, x->values.size() / rows, x->values};
}

base::Result<std::vector<double>> gemma_vector(const RefTensorMap& t, const std::string& name) {
  ZO_TRY(const RefTensor* x, gemma_tensor(t, name));
  return x->values;
}

std::optional<std::pair<double, double>> gemma_clip(const RefTensorMap& t, const std::string& base,
                                                    const std::string& kind) {
  auto lo = t.find(base + "." + kind + "_min"), hi = t.find(base + "." + kind + "_max");
  if (lo == t.end() || hi == t.end()) return std::nullopt;
  return std::pair{lo->second.values.at(0), hi->second.values.at(0)};
}

base::Result<RefGemmaLinear> gemma_linear(const RefTensorMap& t, const std::string& base) {
  RefGemmaLinear l;
  ZO_TRY(l.w, gemma_matrix(t, base + ".linear.weight"));
  l.input_clip = gemma_clip(t, base, "input");
  l.output_clip = gemma_clip(t, base, "output");
  return l;
}

std::vector<double> matvec(const RefMatrix& m, const std::vector<double>& x) {
  std::vector<double> y(m.rows, 0.0);
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.cols; ++c) y[r] += m.row(r)[c] * x[c];
  }
  return y;
}

void clamp_all(std::vector<double>& x, const std::optional<std::pair<double, double>>& clip) {
  if (!clip) return;
  for (double& v : x) v = std::clamp(v, clip->first, clip->second);
}

std::vector<double> apply_linear(const RefGemmaLinear& l, std::vector<double> x) {
  clamp_all(x, l.input_clip);
  std::vector<double> y = matvec(l.w, x);
  clamp_all(y, l.output_clip);
  return y;
}

// x / sqrt(mean(x²) + eps), times the weight when given; over [offset, offset + width).
void rms_in_place(double* x, std::size_t width, const std::vector<double>* weight, double eps) {
  double ss = 0;
  for (std::size_t i = 0; i < width; ++i) ss += x[i] * x[i];
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(width) + eps);
  for (std::size_t i = 0; i < width; ++i) x[i] *= inv * (weight != nullptr ? (*weight)[i] : 1.0);
}

std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b,
                               double eps) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
  return y;
}

double gelu_tanh_ref(double v) {
  return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
}

// Rotates one head vector: the first half by the column position, the second by the row.
void rotate_head(double* head, std::size_t d, double x, double y, double theta) {
  const std::size_t c = d / 2, r = d / 4;
  for (int axis = 0; axis < 2; ++axis) {
    double* u = head + axis * c;
    const double pos = axis == 0 ? x : y;
    std::vector<double> orig(u, u + c);
    for (std::size_t j = 0; j < c; ++j) {
      const double angle = pos / std::pow(theta, 2.0 * static_cast<double>(j % r) / static_cast<double>(c));
      const double rot = j < c / 2 ? -orig[j + c / 2] : orig[j - c / 2];
      u[j] = orig[j] * std::cos(angle) + rot * std::sin(angle);
    }
  }
}

void gemma_layer(const RefGemmaTower& t, const RefGemmaLayer& l, std::vector<std::vector<double>>& x,
                 const std::vector<std::array<double, 2>>& pos) {
  const std::size_t n = x.size(), h = t.heads, g = t.kv_heads, d = t.head_dim;
  std::vector<std::vector<double>> q(n), k(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> a = x[i];
    rms_in_place(a.data(), a.size(), &l.input_norm, t.eps);
    q[i] = apply_linear(l.q, a);
    k[i] = apply_linear(l.k, a);
    v[i] = apply_linear(l.v, a);
    for (std::size_t e = 0; e < h; ++e) {
      rms_in_place(q[i].data() + e * d, d, &l.q_norm, t.eps);
      rotate_head(q[i].data() + e * d, d, pos[i][0], pos[i][1], t.theta);
    }
    for (std::size_t e = 0; e < g; ++e) {
      rms_in_place(k[i].data() + e * d, d, &l.k_norm, t.eps);
      rotate_head(k[i].data() + e * d, d, pos[i][0], pos[i][1], t.theta);
      rms_in_place(v[i].data() + e * d, d, nullptr, t.eps);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> o(h * d, 0.0);
    for (std::size_t e = 0; e < h; ++e) {
      const std::size_t kh = e / (h / g);
      std::vector<double> s(n);
      double top = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < n; ++j) {
        double dot = 0;
        for (std::size_t c = 0; c < d; ++c) dot += q[i][e * d + c] * k[j][kh * d + c];
        s[j] = dot;  // scale 1
        top = std::max(top, dot);
      }
      for (double& w : s) sum += (w = std::exp(w - top));
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t c = 0; c < d; ++c) o[e * d + c] += s[j] / sum * v[j][kh * d + c];
      }
    }
    std::vector<double> att = apply_linear(l.o, o);
    rms_in_place(att.data(), att.size(), &l.post_attention_norm, t.eps);
    for (std::size_t c = 0; c < att.size(); ++c) x[i][c] += att[c];
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> f = x[i];
    rms_in_place(f.data(), f.size(), &l.pre_ff_norm, t.eps);
    std::vector<double> gate = apply_linear(l.gate, f), up = apply_linear(l.up, f);
    for (std::size_t c = 0; c < gate.size(); ++c) gate[c] = gelu_tanh_ref(gate[c]) * up[c];
    std::vector<double> m = apply_linear(l.down, gate);
    rms_in_place(m.data(), m.size(), &l.post_ff_norm, t.eps);
    for (std::size_t c = 0; c < m.size(); ++c) x[i][c] += m[c];
  }
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }
std::size_t size_of(const json::Value& v, std::string_view key) {
  const json::Value* x = member(v, key);
  return x != nullptr && x->is_u64() ? static_cast<std::size_t>(*x->as_u64()) : 0;
}

}  // namespace

base::Result<RefGemmaTower> load_reference_gemma4_tower(const std::filesystem::path& dir) {
  ZO_TRY(json::Value config, read_reference_config(dir));
  const json::Value* vc = member(config, "vision_config");
  if (vc == nullptr) return base::err(std::string("reference gemma4: no vision_config"));
  RefGemmaTower t;
  t.hidden = size_of(*vc, "hidden_size");
  t.heads = size_of(*vc, "num_attention_heads");
  t.kv_heads = size_of(*vc, "num_key_value_heads");
  t.head_dim = size_of(*vc, "head_dim");
  t.patch = size_of(*vc, "patch_size");
  t.pool = size_of(*vc, "pooling_kernel_size");
  t.positions = size_of(*vc, "position_embedding_size");
  if (const json::Value* e = member(*vc, "rms_norm_eps"); e != nullptr) t.eps = *e->as_f64();
  if (const json::Value* r = member(*vc, "rope_parameters"); r != nullptr) {
    if (const json::Value* th = member(*r, "rope_theta"); th != nullptr) t.theta = *th->as_f64();
  }
  ZO_TRY(RefTensorMap m, load_reference_float_tensors(dir, "vision_tower."));
  ZO_TRY(RefTensorMap e, load_reference_float_tensors(dir, "embed_vision."));
  ZO_TRY(t.input_proj, gemma_matrix(m, "vision_tower.patch_embedder.input_proj.weight"));
  ZO_TRY(t.position_table, gemma_vector(m, "vision_tower.patch_embedder.position_embedding_table"));
  if (m.count("vision_tower.std_bias") != 0 && m.count("vision_tower.std_scale") != 0) {
    t.std_bias = m.at("vision_tower.std_bias").values;
    t.std_scale = m.at("vision_tower.std_scale").values;
  }
  for (std::size_t i = 0; i < size_of(*vc, "num_hidden_layers"); ++i) {
    const std::string lp = "vision_tower.encoder.layers." + std::to_string(i);
    const std::string a = lp + ".self_attn", f = lp + ".mlp";
    RefGemmaLayer l;
    ZO_TRY(l.q, gemma_linear(m, a + ".q_proj"));
    ZO_TRY(l.k, gemma_linear(m, a + ".k_proj"));
    ZO_TRY(l.v, gemma_linear(m, a + ".v_proj"));
    ZO_TRY(l.o, gemma_linear(m, a + ".o_proj"));
    ZO_TRY(l.gate, gemma_linear(m, f + ".gate_proj"));
    ZO_TRY(l.up, gemma_linear(m, f + ".up_proj"));
    ZO_TRY(l.down, gemma_linear(m, f + ".down_proj"));
    ZO_TRY(l.q_norm, gemma_vector(m, a + ".q_norm.weight"));
    ZO_TRY(l.k_norm, gemma_vector(m, a + ".k_norm.weight"));
    ZO_TRY(l.input_norm, gemma_vector(m, lp + ".input_layernorm.weight"));
    ZO_TRY(l.post_attention_norm, gemma_vector(m, lp + ".post_attention_layernorm.weight"));
    ZO_TRY(l.pre_ff_norm, gemma_vector(m, lp + ".pre_feedforward_layernorm.weight"));
    ZO_TRY(l.post_ff_norm, gemma_vector(m, lp + ".post_feedforward_layernorm.weight"));
    t.layers.push_back(std::move(l));
  }
  ZO_TRY(t.projection, gemma_matrix(e, "embed_vision.embedding_projection.weight"));
  return t;
}

RefMatrix reference_gemma4_standard(const RefGemmaTower& t, const std::vector<double>& pixels,
                                    const std::vector<std::array<std::int32_t, 2>>& positions) {
  const std::size_t p = t.patch, k = t.pool, z = p * k, block = z * z * 3, hid = t.hidden;
  std::vector<std::vector<double>> x;
  std::vector<std::array<double, 2>> pos;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    for (std::size_t ky = 0; ky < k; ++ky) {
      for (std::size_t kx = 0; kx < k; ++kx) {
        std::vector<double> patch;
        for (std::size_t r = 0; r < p; ++r) {
          for (std::size_t c = 0; c < p; ++c) {
            for (std::size_t ch = 0; ch < 3; ++ch) {
              patch.push_back(2.0 * pixels[j * block + ((ky * p + r) * z + kx * p + c) * 3 + ch] - 1.0);
            }
          }
        }
        std::vector<double> e = matvec(t.input_proj, patch);
        const std::size_t px = k * static_cast<std::size_t>(positions[j][0]) + kx;
        const std::size_t py = k * static_cast<std::size_t>(positions[j][1]) + ky;
        for (std::size_t c = 0; c < hid; ++c) {
          e[c] += t.position_table[px * hid + c] + t.position_table[(t.positions + py) * hid + c];
        }
        x.push_back(std::move(e));
        pos.push_back({static_cast<double>(px), static_cast<double>(py)});
      }
    }
  }
  for (const RefGemmaLayer& l : t.layers) gemma_layer(t, l, x, pos);
  RefMatrix out{positions.size(), t.projection.rows, {}};
  for (std::size_t j = 0; j < positions.size(); ++j) {
    std::vector<double> m(hid, 0.0);
    for (std::size_t q = 0; q < k * k; ++q) {
      for (std::size_t c = 0; c < hid; ++c) m[c] += x[j * k * k + q][c] / static_cast<double>(k * k);
    }
    for (std::size_t c = 0; c < hid; ++c) {
      m[c] *= std::sqrt(static_cast<double>(hid));
      if (!t.std_bias.empty()) m[c] = (m[c] - t.std_bias[c]) * t.std_scale[c];
    }
    rms_in_place(m.data(), hid, nullptr, t.eps);
    const std::vector<double> y = matvec(t.projection, m);
    out.data.insert(out.data.end(), y.begin(), y.end());
  }
  return out;
}

base::Result<RefGemmaUnified> load_reference_gemma4_unified(const std::filesystem::path& dir) {
  ZO_TRY(RefTensorMap m, load_reference_float_tensors(dir, "gemma4_unified."));
  RefGemmaUnified u;
  const std::string p = "gemma4_unified.";
  ZO_TRY(u.patch_dense, gemma_matrix(m, p + "patch_dense.weight"));
  ZO_TRY(u.patch_dense_bias, gemma_vector(m, p + "patch_dense.bias"));
  ZO_TRY(u.ln1_w, gemma_vector(m, p + "patch_ln1.weight"));
  ZO_TRY(u.ln1_b, gemma_vector(m, p + "patch_ln1.bias"));
  ZO_TRY(u.ln2_w, gemma_vector(m, p + "patch_ln2.weight"));
  ZO_TRY(u.ln2_b, gemma_vector(m, p + "patch_ln2.bias"));
  ZO_TRY(u.pos_norm_w, gemma_vector(m, p + "pos_norm.weight"));
  ZO_TRY(u.pos_norm_b, gemma_vector(m, p + "pos_norm.bias"));
  ZO_TRY(const RefTensor* pe, gemma_tensor(m, p + "pos_embedding"));
  u.pos_embedding = pe->values;
  u.positions = pe->shape.at(0);
  ZO_TRY(u.projection, gemma_matrix(m, p + "embed_vision.embedding_projection.weight"));
  ZO_TRY(u.audio_projection, gemma_matrix(m, p + "embed_audio.embedding_projection.weight"));
  return u;
}

RefMatrix reference_gemma4_unified_patches(const RefGemmaUnified& u, const std::vector<double>& pixels,
                                           const std::vector<std::array<std::int32_t, 2>>& positions, double eps_text) {
  const std::size_t n = positions.size(), w = pixels.size() / n, d = u.patch_dense.rows;
  RefMatrix out{0, u.projection.rows, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t a = positions[i][0], b = positions[i][1];
    std::vector<double> x(pixels.begin() + static_cast<std::ptrdiff_t>(i * w),
                          pixels.begin() + static_cast<std::ptrdiff_t>((i + 1) * w));
    x = layer_norm(x, u.ln1_w, u.ln1_b, 1e-5);
    x = matvec(u.patch_dense, x);
    for (std::size_t c = 0; c < d; ++c) x[c] += u.patch_dense_bias[c];
    x = layer_norm(x, u.ln2_w, u.ln2_b, 1e-5);
    for (std::size_t c = 0; c < d; ++c) {
      if (a >= 0) x[c] += u.pos_embedding[(static_cast<std::size_t>(a) * 2 + 0) * d + c];
      if (b >= 0) x[c] += u.pos_embedding[(static_cast<std::size_t>(b) * 2 + 1) * d + c];
    }
    x = layer_norm(x, u.pos_norm_w, u.pos_norm_b, 1e-5);
    rms_in_place(x.data(), d, nullptr, eps_text);
    if (a < 0 || b < 0) continue;
    const std::vector<double> y = matvec(u.projection, x);
    out.data.insert(out.data.end(), y.begin(), y.end());
    ++out.rows;
  }
  return out;
}

RefMatrix reference_gemma4_unified_audio(const RefGemmaUnified& u, const std::vector<double>& features,
                                         double eps_text) {
  const std::size_t c = u.audio_projection.cols, frames = features.size() / c;
  RefMatrix out{frames, u.audio_projection.rows, {}};
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<double> x(features.begin() + static_cast<std::ptrdiff_t>(f * c),
                          features.begin() + static_cast<std::ptrdiff_t>((f + 1) * c));
    rms_in_place(x.data(), c, nullptr, eps_text);
    const std::vector<double> y = matvec(u.audio_projection, x);
    out.data.insert(out.data.end(), y.begin(), y.end());
  }
  return out;
}

}  // namespace zo::tools
