#include "test_pack/reference_vision.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;

base::Result<RefAffine> ref_affine(const RefTensorMap& tensors, const std::string& name) {
  RefAffine a;
  auto w = tensors.find("visual." + name + ".weight");
  if (w == tensors.end()) return base::err("reference vision: missing tensor visual." + name + ".weight");
  const RefTensor& t = w->second;
  const std::size_t rows = t.shape.size() >= 2 ? t.shape[0] : 1;
  a.w = RefMatrix{rows, t.values.size() / rows, t.values};
  if (auto b = tensors.find("visual." + name + ".bias"); b != tensors.end()) a.b = b->second.values;
  return a;
}

std::vector<double> ref_linear(const RefAffine& a, const double* x) {
  std::vector<double> y(a.w.rows);
  for (std::size_t r = 0; r < a.w.rows; ++r) {
    double s = a.b.empty() ? 0.0 : a.b[r];
    for (std::size_t c = 0; c < a.w.cols; ++c) s += a.w.row(r)[c] * x[c];
    y[r] = s;
  }
  return y;
}

std::vector<double> ref_layer_norm(const RefAffine& n, const double* x, std::size_t width) {
  double mean = 0, var = 0;
  for (std::size_t i = 0; i < width; ++i) mean += x[i];
  mean /= static_cast<double>(width);
  for (std::size_t i = 0; i < width; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<double>(width);
  const double inv = 1.0 / std::sqrt(var + 1e-6);
  std::vector<double> y(width);
  for (std::size_t i = 0; i < width; ++i) y[i] = (x[i] - mean) * inv * n.w.data[i] + (n.b.empty() ? 0.0 : n.b[i]);
  return y;
}

double gelu_tanh(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }
double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Gathers consecutive groups of merge² rows into one row each and runs the merger MLP.
RefMatrix ref_merger(const RefQwenMerger& m, const RefMatrix& x, std::size_t group) {
  const std::size_t rows = x.rows / group, width = x.cols * group;
  RefMatrix out;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<double> cat(width);
    if (m.postshuffle) {
      std::copy(x.row(r * group), x.row(r * group) + width, cat.begin());
      cat = ref_layer_norm(m.norm, cat.data(), width);
    } else {
      for (std::size_t g = 0; g < group; ++g) {
        const std::vector<double> n = ref_layer_norm(m.norm, x.row(r * group + g), x.cols);
        std::copy(n.begin(), n.end(), cat.begin() + static_cast<std::ptrdiff_t>(g * x.cols));
      }
    }
    std::vector<double> y = ref_linear(m.fc1, cat.data());
    for (double& v : y) v = gelu_erf(v);
    y = ref_linear(m.fc2, y.data());
    if (out.cols == 0) out.cols = y.size();
    out.data.insert(out.data.end(), y.begin(), y.end());
    ++out.rows;
  }
  return out;
}

base::Result<RefQwenMerger> ref_load_merger(const RefTensorMap& t, const std::string& p, bool postshuffle) {
  RefQwenMerger m;
  ZO_TRY(m.norm, ref_affine(t, p + ".norm"));
  ZO_TRY(m.fc1, ref_affine(t, p + ".linear_fc1"));
  ZO_TRY(m.fc2, ref_affine(t, p + ".linear_fc2"));
  m.postshuffle = postshuffle;
  return m;
}

}  // namespace

base::Result<RefQwenVisionTower> load_reference_qwen3_vl_tower(const std::filesystem::path& dir) {
  ZO_TRY(json::Value config, read_reference_config(dir));
  const json::Value* v = config.find("vision_config");
  if (v == nullptr || !v->is_object()) return base::err(std::string("reference vision: no vision_config"));
  auto num = [&](const char* key) -> std::size_t {
    const json::Value* e = v->find(key);
    return e != nullptr && e->as_u64() ? static_cast<std::size_t>(*e->as_u64()) : 0;
  };
  RefQwenVisionTower t;
  t.hidden = num("hidden_size");
  t.heads = num("num_heads");
  t.patch = num("patch_size");
  t.frames = num("temporal_patch_size");
  t.merge = num("spatial_merge_size");
  t.channels = num("in_channels");
  t.positions = num("num_position_embeddings");
  if (const json::Value* ds = v->find("deepstack_visual_indexes"); ds != nullptr && ds->is_array()) {
    for (const json::Value& e : ds->items()) t.deepstack_indexes.push_back(static_cast<std::size_t>(*e.as_u64()));
  }
  ZO_TRY(RefTensorMap tensors, load_reference_float_tensors(dir, "visual."));
  ZO_TRY(t.patch_embed, ref_affine(tensors, "patch_embed.proj"));
  ZO_TRY(RefAffine pos, ref_affine(tensors, "pos_embed"));
  t.pos_embed = std::move(pos.w);
  for (std::size_t b = 0; b < num("depth"); ++b) {
    const std::string p = "blocks." + std::to_string(b) + ".";
    RefQwenVisionBlock blk;
    ZO_TRY(blk.qkv, ref_affine(tensors, p + "attn.qkv"));
    ZO_TRY(blk.proj, ref_affine(tensors, p + "attn.proj"));
    ZO_TRY(blk.norm1, ref_affine(tensors, p + "norm1"));
    ZO_TRY(blk.fc1, ref_affine(tensors, p + "mlp.linear_fc1"));
    ZO_TRY(blk.fc2, ref_affine(tensors, p + "mlp.linear_fc2"));
    ZO_TRY(blk.norm2, ref_affine(tensors, p + "norm2"));
    t.blocks.push_back(std::move(blk));
  }
  ZO_TRY(t.merger, ref_load_merger(tensors, "merger", false));
  for (std::size_t l = 0; l < t.deepstack_indexes.size(); ++l) {
    ZO_TRY(RefQwenMerger m, ref_load_merger(tensors, "deepstack_merger_list." + std::to_string(l), true));
    t.deepstack.push_back(std::move(m));
  }
  return t;
}

RefQwenVisionOut reference_qwen3_vl_encode(const RefQwenVisionTower& tower, const std::vector<double>& patches,
                                           std::size_t t, std::size_t h, std::size_t w) {
  const std::size_t n = t * h * w, hid = tower.hidden, m = tower.merge, hd = hid / tower.heads;
  const std::size_t k = tower.patch_embed.w.cols;
  const auto side = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(tower.positions))));
  // The patch grid position of every row.
  std::vector<std::size_t> row_of(n), col_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t in_frame = i % (h * w), block = in_frame / (m * m), within = in_frame % (m * m);
    row_of[i] = (block / (w / m)) * m + within / m;
    col_of[i] = (block % (w / m)) * m + within % m;
  }
  RefMatrix x{n, hid, std::vector<double>(n * hid)};
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> e = ref_linear(tower.patch_embed, patches.data() + i * k);
    // Bilinear sample of the side x side table at the patch's scaled grid position.
    const double rf =
        h < 2 ? 0.0 : static_cast<double>(row_of[i]) * static_cast<double>(side - 1) / static_cast<double>(h - 1);
    const double cf =
        w < 2 ? 0.0 : static_cast<double>(col_of[i]) * static_cast<double>(side - 1) / static_cast<double>(w - 1);
    const auto r0 = static_cast<std::size_t>(std::floor(rf)), c0 = static_cast<std::size_t>(std::floor(cf));
    const std::size_t r1 = std::min(r0 + 1, side - 1), c1 = std::min(c0 + 1, side - 1);
    const double dr = rf - static_cast<double>(r0), dc = cf - static_cast<double>(c0);
    for (std::size_t j = 0; j < hid; ++j) {
      const double p = tower.pos_embed.row(r0 * side + c0)[j] * (1 - dr) * (1 - dc) +
                       tower.pos_embed.row(r0 * side + c1)[j] * (1 - dr) * dc +
                       tower.pos_embed.row(r1 * side + c0)[j] * dr * (1 - dc) +
                       tower.pos_embed.row(r1 * side + c1)[j] * dr * dc;
      x.data[i * hid + j] = e[j] + p;
    }
  }
  // 2-D rotary: the first half of a head's frequencies follow the row, the second the column.
  auto rotate = [&](double* head, std::size_t i) {
    const std::size_t half = hd / 2, quarter = hd / 4;
    std::vector<double> in(head, head + hd);
    for (std::size_t j = 0; j < half; ++j) {
      const std::size_t f = j < quarter ? j : j - quarter;
      const double pos = static_cast<double>(j < quarter ? row_of[i] : col_of[i]);
      const double angle = pos / std::pow(10000.0, 2.0 * static_cast<double>(f) / static_cast<double>(half));
      const double c = std::cos(angle), s = std::sin(angle);
      head[j] = in[j] * c - in[j + half] * s;
      head[j + half] = in[j + half] * c + in[j] * s;
    }
  };
  RefQwenVisionOut out;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (std::size_t b = 0; b < tower.blocks.size(); ++b) {
    const RefQwenVisionBlock& blk = tower.blocks[b];
    std::vector<std::vector<double>> q(n), kk(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> y = ref_layer_norm(blk.norm1, x.row(i), hid);
      const std::vector<double> qkv = ref_linear(blk.qkv, y.data());
      q[i].assign(qkv.begin(), qkv.begin() + static_cast<std::ptrdiff_t>(hid));
      kk[i].assign(qkv.begin() + static_cast<std::ptrdiff_t>(hid), qkv.begin() + static_cast<std::ptrdiff_t>(2 * hid));
      v[i].assign(qkv.begin() + static_cast<std::ptrdiff_t>(2 * hid), qkv.end());
      for (std::size_t head = 0; head < tower.heads; ++head) {
        rotate(q[i].data() + head * hd, i);
        rotate(kk[i].data() + head * hd, i);
      }
    }
    const std::size_t frame = h * w;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t first = (i / frame) * frame;
      std::vector<double> attn(hid, 0.0);
      for (std::size_t head = 0; head < tower.heads; ++head) {
        std::vector<double> s(frame);
        double top = -INFINITY, sum = 0;
        for (std::size_t j = 0; j < frame; ++j) {
          double d = 0;
          for (std::size_t e = 0; e < hd; ++e) d += q[i][head * hd + e] * kk[first + j][head * hd + e];
          s[j] = d * scale;
          top = std::max(top, s[j]);
        }
        for (double& e : s) sum += (e = std::exp(e - top));
        for (std::size_t j = 0; j < frame; ++j) {
          for (std::size_t e = 0; e < hd; ++e) attn[head * hd + e] += s[j] / sum * v[first + j][head * hd + e];
        }
      }
      const std::vector<double> o = ref_linear(blk.proj, attn.data());
      for (std::size_t j = 0; j < hid; ++j) x.data[i * hid + j] += o[j];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> y = ref_layer_norm(blk.norm2, x.row(i), hid);
      std::vector<double> f = ref_linear(blk.fc1, y.data());
      for (double& e : f) e = gelu_tanh(e);
      f = ref_linear(blk.fc2, f.data());
      for (std::size_t j = 0; j < hid; ++j) x.data[i * hid + j] += f[j];
    }
    const auto it = std::find(tower.deepstack_indexes.begin(), tower.deepstack_indexes.end(), b);
    if (it != tower.deepstack_indexes.end()) {
      out.deepstack.push_back(
          ref_merger(tower.deepstack[static_cast<std::size_t>(it - tower.deepstack_indexes.begin())], x, m * m));
    }
  }
  out.tokens = ref_merger(tower.merger, x, m * m);
  return out;
}

}  // namespace zo::tools
