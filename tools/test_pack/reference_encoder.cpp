// The EmbeddingGemma reference: weights read by name from the pack's float tensors, then the
// encoder written out position by position.
#include "test_pack/reference_encoder.h"

#include <cmath>
#include <string>

namespace zo::tools {
namespace {

namespace json = zo::base::json;

constexpr const char* kEncoderError = "reference encoder: ";

struct EncoderTensors {
  const RefTensorMap& map;

  base::Result<const RefTensor*> get(const std::string& name) const {
    auto it = map.find(name);
    if (it == map.end()) return base::err(kEncoderError + std::string("missing tensor ") + name);
    return &it->second;
  }
  // A Gemma norm: the stored offsets plus one.
  base::Result<std::vector<double>> norm(const std::string& name) const {
    ZO_TRY(const RefTensor* t, get(name));
    std::vector<double> v = t->values;
    for (double& x : v) x += 1.0;
    return v;
  }
  base::Result<RefMatrix> matrix(const std::string& name) const {
    ZO_TRY(const RefTensor* t, get(name));
    if (t->shape.size() != 2) return base::err(kEncoderError + name + " is not a matrix");
    return RefMatrix{t->shape[0], t->shape[1], t->values};
  }
};

base::Result<double> config_number(const json::Value& c, const char* key) {
  const json::Value* v = c.find(key);
  if (v == nullptr || !v->as_f64()) return base::err(kEncoderError + std::string("config.json lacks ") + key);
  return *v->as_f64();
}

std::vector<double> encoder_matvec(const RefMatrix& w, std::span<const double> x) {
  std::vector<double> y(w.rows, 0.0);
  for (std::size_t r = 0; r < w.rows; ++r) {
    double s = 0;
    for (std::size_t c = 0; c < w.cols; ++c) s += w.row(r)[c] * x[c];
    y[r] = s;
  }
  return y;
}

double gelu_tanh(double x) {
  const double k = std::sqrt(2.0 / M_PI);
  return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
}

// Per-head RMS norm (weight 1 + w) and rotation of one projected row in place.
void norm_and_rotate(std::vector<double>& row, std::size_t heads, std::size_t head_dim, const std::vector<double>& norm,
                     double eps, std::size_t pos, double theta) {
  for (std::size_t h = 0; h < heads; ++h) {
    std::span<double> head(row.data() + h * head_dim, head_dim);
    const std::vector<double> n = reference_rms_norm(head, norm, eps);
    std::copy(n.begin(), n.end(), head.begin());
    reference_rope(head, pos, theta);
  }
}

void add_into(std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

}  // namespace

base::Result<RefEncoder> load_reference_encoder(const std::filesystem::path& dir) {
  ZO_TRY(json::Value c, read_reference_config(dir));
  ZO_TRY(RefTensorMap map, load_reference_float_tensors(dir, ""));
  EncoderTensors t{map};
  RefEncoder e;
  ZO_TRY(double hidden, config_number(c, "hidden_size"));
  ZO_TRY(double heads, config_number(c, "num_attention_heads"));
  ZO_TRY(double kv_heads, config_number(c, "num_key_value_heads"));
  ZO_TRY(double head_dim, config_number(c, "head_dim"));
  ZO_TRY(double layers, config_number(c, "num_hidden_layers"));
  ZO_TRY(e.rms_norm_eps, config_number(c, "rms_norm_eps"));
  const json::Value* type = c.find("model_type");
  const bool diffusion = type != nullptr && type->as_string() == "diffusion_gemma";
  ZO_TRY(double global_theta, config_number(c, "rope_theta"));
  ZO_TRY(double local_theta, config_number(c, "rope_local_base_freq"));
  const json::Value* types = c.find("layer_types");
  if (types == nullptr || types->items().size() != static_cast<std::size_t>(layers)) {
    return base::err(kEncoderError + std::string("config.json needs one layer_types entry per layer"));
  }
  e.hidden = static_cast<std::size_t>(hidden);
  e.heads = static_cast<std::size_t>(heads);
  e.kv_heads = static_cast<std::size_t>(kv_heads);
  e.head_dim = static_cast<std::size_t>(head_dim);
  if (diffusion) {
    e.value_norm = true;  // and no query scaling
  } else {
    ZO_TRY(double scalar, config_number(c, "query_pre_attn_scalar"));
    e.query_scale = 1.0 / std::sqrt(scalar);
  }
  std::size_t window = 0;
  if (diffusion) {
    ZO_TRY(double w, config_number(c, "sliding_window"));
    window = static_cast<std::size_t>(w);
  }
  e.embed_scale = std::sqrt(hidden);
  ZO_TRY(e.embed, t.matrix("model.embed_tokens.weight"));
  e.vocab = e.embed.rows;
  const std::size_t layer_count = static_cast<std::size_t>(layers);
  std::size_t kv_shared = 0;
  if (const json::Value* k = c.find("num_kv_shared_layers"); diffusion && k != nullptr) {
    kv_shared = static_cast<std::size_t>(k->as_u64().value_or(0));
  }
  auto is_full = [&](std::size_t l) { return types->items()[l].as_string() == "full_attention"; };
  for (std::size_t l = 0; l < layer_count; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    RefEncoderLayer L;
    if (kv_shared != 0 && kv_shared < layer_count && l >= layer_count - kv_shared) {
      for (std::size_t src = layer_count - kv_shared; src-- > 0;) {
        if (is_full(src) == is_full(l)) {
          L.kv_source = src;
          break;
        }
      }
      if (L.kv_source == SIZE_MAX) return base::err(kEncoderError + std::string("KV-shared layer without a source"));
    }
    ZO_TRY(L.input_norm, t.norm(p + "input_layernorm.weight"));
    ZO_TRY(L.q_norm, t.norm(p + "self_attn.q_norm.weight"));
    ZO_TRY(L.post_attn_norm, t.norm(p + "post_attention_layernorm.weight"));
    ZO_TRY(L.pre_ffn_norm, t.norm(p + "pre_feedforward_layernorm.weight"));
    ZO_TRY(L.post_ffn_norm, t.norm(p + "post_feedforward_layernorm.weight"));
    ZO_TRY(L.q, t.matrix(p + "self_attn.q_proj.weight"));
    if (L.kv_source == SIZE_MAX) {
      ZO_TRY(L.k_norm, t.norm(p + "self_attn.k_norm.weight"));
      ZO_TRY(L.k, t.matrix(p + "self_attn.k_proj.weight"));
      ZO_TRY(L.v, t.matrix(p + "self_attn.v_proj.weight"));
    }
    ZO_TRY(L.o, t.matrix(p + "self_attn.o_proj.weight"));
    ZO_TRY(L.gate, t.matrix(p + "mlp.gate_proj.weight"));
    ZO_TRY(L.up, t.matrix(p + "mlp.up_proj.weight"));
    ZO_TRY(L.down, t.matrix(p + "mlp.down_proj.weight"));
    const bool full = is_full(l);
    L.rope_theta = full ? global_theta : local_theta;
    L.window = full ? 0 : window;
    if (t.map.count(p + "per_layer_input_gate.weight") != 0) {
      ZO_TRY(L.per_layer_gate, t.matrix(p + "per_layer_input_gate.weight"));
      ZO_TRY(L.per_layer_proj, t.matrix(p + "per_layer_projection.weight"));
      ZO_TRY(L.per_layer_post_norm, t.norm(p + "post_per_layer_input_norm.weight"));
    }
    e.layers.push_back(std::move(L));
  }
  if (const json::Value* d = c.find("hidden_size_per_layer_input"); d != nullptr && d->as_u64().value_or(0) != 0) {
    e.per_layer_input = static_cast<std::size_t>(*d->as_u64());
    ZO_TRY(e.per_layer_embed, t.matrix("model.embed_tokens_per_layer.weight"));
    ZO_TRY(e.per_layer_model_proj, t.matrix("model.per_layer_model_projection.weight"));
    ZO_TRY(e.per_layer_proj_norm, t.norm("model.per_layer_projection_norm.weight"));
  }
  ZO_TRY(e.final_norm, t.norm("model.norm.weight"));
  if (diffusion && t.map.count("diffusion_self_conditioning.pre_norm.weight") != 0) {
    e.self_conditioning = true;
    ZO_TRY(e.sc_pre_norm, t.norm("diffusion_self_conditioning.pre_norm.weight"));
    ZO_TRY(e.sc_gate, t.matrix("diffusion_self_conditioning.gate_proj.weight"));
    ZO_TRY(e.sc_up, t.matrix("diffusion_self_conditioning.up_proj.weight"));
    ZO_TRY(e.sc_down, t.matrix("diffusion_self_conditioning.down_proj.weight"));
  }
  if (!diffusion) {
    ZO_TRY(e.dense0, t.matrix("dense.0.weight"));
    ZO_TRY(e.dense1, t.matrix("dense.1.weight"));
  }
  return e;
}

std::vector<std::vector<double>> reference_encoder_hidden(const RefEncoder& enc,
                                                          std::span<const std::uint32_t> tokens) {
  return reference_gemma_hidden(enc, tokens, 0);
}

std::vector<std::vector<double>> reference_gemma_hidden(const RefEncoder& enc, std::span<const std::uint32_t> tokens,
                                                        std::size_t first_bidirectional,
                                                        const std::vector<std::vector<double>>* self_conditioning) {
  const std::size_t n = tokens.size(), hd = enc.head_dim, group = enc.heads / enc.kv_heads;
  const std::size_t b = first_bidirectional;
  // Whether position i sees position j on a layer with window w (0: no window).
  auto sees = [&](std::size_t i, std::size_t j, std::size_t w) {
    if (i < b) return j <= i && (w == 0 || i - j < w);
    if (j < b) return w == 0 || b <= w || j >= b - w;
    return w == 0 || (i > j ? i - j : j - i) < w;
  };
  std::vector<std::vector<double>> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = enc.embed.row(tokens[i]);
    x[i].assign(row, row + enc.hidden);
    for (double& v : x[i]) v *= enc.embed_scale;
    if (!enc.self_conditioning || i < b) continue;
    if (self_conditioning != nullptr) {
      const std::vector<double> s = reference_rms_norm((*self_conditioning)[i - b], enc.sc_pre_norm, enc.rms_norm_eps);
      std::vector<double> g = encoder_matvec(enc.sc_gate, s);
      const std::vector<double> u = encoder_matvec(enc.sc_up, s);
      for (std::size_t r = 0; r < g.size(); ++r) g[r] = gelu_tanh(g[r]) * u[r];
      add_into(x[i], encoder_matvec(enc.sc_down, g));
    }
    x[i] = reference_rms_norm(x[i], std::vector<double>(enc.hidden, 1.0), enc.rms_norm_eps);
  }
  // Per-layer inputs: pl[i] holds position i's D-vector of every layer, layer after layer.
  const std::size_t pd = enc.per_layer_input, nl = enc.layers.size();
  std::vector<std::vector<double>> pl(n);
  for (std::size_t i = 0; i < n && pd != 0; ++i) {
    const std::vector<double> proj = encoder_matvec(enc.per_layer_model_proj, x[i]);
    const double* row = enc.per_layer_embed.row(tokens[i]);
    pl[i].resize(nl * pd);
    for (std::size_t l = 0; l < nl; ++l) {
      std::vector<double> part(proj.begin() + static_cast<std::ptrdiff_t>(l * pd),
                               proj.begin() + static_cast<std::ptrdiff_t>((l + 1) * pd));
      for (double& val : part) val /= std::sqrt(static_cast<double>(enc.hidden));
      part = reference_rms_norm(part, enc.per_layer_proj_norm, enc.rms_norm_eps);
      for (std::size_t j = 0; j < pd; ++j) {
        pl[i][l * pd + j] = (row[l * pd + j] * std::sqrt(static_cast<double>(pd)) + part[j]) / std::sqrt(2.0);
      }
    }
  }
  // Every layer's keys and values of every position, for the KV-shared layers after it.
  std::vector<std::vector<std::vector<double>>> layer_k(nl), layer_v(nl);
  for (std::size_t li = 0; li < nl; ++li) {
    const RefEncoderLayer& L = enc.layers[li];
    const bool shared = L.kv_source != SIZE_MAX;
    std::vector<std::vector<double>> q(n);
    std::vector<std::vector<double>>& k = layer_k[li];
    std::vector<std::vector<double>>& v = layer_v[li];
    if (shared) {
      k = layer_k.at(L.kv_source);
      v = layer_v.at(L.kv_source);
    } else {
      k.resize(n);
      v.resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> h = reference_rms_norm(x[i], L.input_norm, enc.rms_norm_eps);
      q[i] = encoder_matvec(L.q, h);
      norm_and_rotate(q[i], enc.heads, hd, L.q_norm, enc.rms_norm_eps, i, L.rope_theta);
      if (shared) continue;
      k[i] = encoder_matvec(L.k, h);
      v[i] = encoder_matvec(L.v, h);
      if (enc.value_norm) {
        const std::vector<double> ones(hd, 1.0);
        for (std::size_t kh = 0; kh < enc.kv_heads; ++kh) {
          std::span<double> head(v[i].data() + kh * hd, hd);
          const std::vector<double> nv = reference_rms_norm(head, ones, enc.rms_norm_eps);
          std::copy(nv.begin(), nv.end(), head.begin());
        }
      }
      norm_and_rotate(k[i], enc.kv_heads, hd, L.k_norm, enc.rms_norm_eps, i, L.rope_theta);
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> attn(enc.heads * hd, 0.0);
      for (std::size_t h = 0; h < enc.heads; ++h) {
        const std::size_t kvh = h / group;
        std::vector<double> score(n, -INFINITY);
        double top = -INFINITY;
        for (std::size_t j = 0; j < n; ++j) {
          if (!sees(i, j, L.window)) continue;
          double s = 0;
          for (std::size_t d = 0; d < hd; ++d) s += q[i][h * hd + d] * k[j][kvh * hd + d];
          score[j] = s * enc.query_scale;
          top = std::max(top, score[j]);
        }
        double total = 0;
        for (double& s : score) total += (s = std::exp(s - top));
        for (std::size_t j = 0; j < n; ++j) {
          for (std::size_t d = 0; d < hd; ++d) attn[h * hd + d] += score[j] / total * v[j][kvh * hd + d];
        }
      }
      const std::vector<double> o = encoder_matvec(L.o, attn);
      add_into(x[i], reference_rms_norm(o, L.post_attn_norm, enc.rms_norm_eps));
      const std::vector<double> m = reference_rms_norm(x[i], L.pre_ffn_norm, enc.rms_norm_eps);
      std::vector<double> g = encoder_matvec(L.gate, m);
      const std::vector<double> u = encoder_matvec(L.up, m);
      for (std::size_t r = 0; r < g.size(); ++r) g[r] = gelu_tanh(g[r]) * u[r];
      add_into(x[i], reference_rms_norm(encoder_matvec(L.down, g), L.post_ffn_norm, enc.rms_norm_eps));
      if (pd != 0 && L.per_layer_gate.rows != 0) {
        std::vector<double> pg = encoder_matvec(L.per_layer_gate, x[i]);
        for (std::size_t j = 0; j < pd; ++j) pg[j] = gelu_tanh(pg[j]) * pl[i][li * pd + j];
        add_into(x[i],
                 reference_rms_norm(encoder_matvec(L.per_layer_proj, pg), L.per_layer_post_norm, enc.rms_norm_eps));
      }
    }
  }
  for (auto& row : x) row = reference_rms_norm(row, enc.final_norm, enc.rms_norm_eps);
  return x;
}

std::vector<std::vector<double>> reference_gemma_logits(const RefEncoder& enc, std::span<const std::uint32_t> tokens,
                                                        std::size_t first_bidirectional,
                                                        const std::vector<std::vector<double>>* self_conditioning) {
  std::vector<std::vector<double>> out;
  for (const auto& row : reference_gemma_hidden(enc, tokens, first_bidirectional, self_conditioning)) {
    out.push_back(encoder_matvec(enc.embed, row));
  }
  return out;
}

std::vector<double> reference_encoder_embedding(const RefEncoder& enc, std::span<const std::uint32_t> tokens,
                                                bool normalize) {
  const std::vector<std::vector<double>> rows = reference_encoder_hidden(enc, tokens);
  std::vector<double> mean(enc.hidden, 0.0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < enc.hidden; ++i) mean[i] += r[i] / static_cast<double>(rows.size());
  }
  std::vector<double> out = encoder_matvec(enc.dense1, encoder_matvec(enc.dense0, mean));
  if (normalize) {
    double sum = 0;
    for (double v : out) sum += v * v;
    if (sum > 0) {
      for (double& v : out) v /= std::sqrt(sum);
    }
  }
  return out;
}

}  // namespace zo::tools
