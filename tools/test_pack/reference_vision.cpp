/*
 * Loads two kinds of vision tower from a pack directory and runs their image encoders with plain
 * double-precision loops. Each loader reads the config and the named tensors into a tower struct,
 * which is then passed to the matching encode function along with the patches or pixels. Both
 * encoders embed patches, add position vectors, run residual attention and MLP layers, and finally
 * join neighbouring tokens through an MLP. The first can also return merged tokens from inside the
 * stack, while the second can shrink its token grid midway. The helpers keep no state between
 * calls.
 */
#include "test_pack/reference_vision.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;

base::Result<RefAffine> ref_named_affine(const RefTensorMap& tensors, const std::string& name) {
  RefAffine a;
  auto w = tensors.find(name + ".weight");
  if (w == tensors.end()) return base::err("reference vision: missing tensor " + name + ".weight");
  const RefTensor& t = w->second;
  // A one-axis weight, such as a norm gain, becomes a single row. Further axes are flattened into
  // the columns, so an [8, 3, 2, 2] kernel becomes 8 rows of 12 and can be applied to a flattened
  // patch as a linear map.
  const std::size_t rows = t.shape.size() >= 2 ? t.shape[0] : 1;
  a.w = RefMatrix{rows, t.values.size() / rows, t.values};
  // A missing bias is not an error. It leaves b empty, which the helpers below treat as zero.
  if (auto b = tensors.find(name + ".bias"); b != tensors.end()) a.b = b->second.values;
  return a;
}

base::Result<RefAffine> ref_affine(const RefTensorMap& tensors, const std::string& name) {
  return ref_named_affine(tensors, "visual." + name);
}

// x is a bare pointer, so the caller must make sure that a.w.cols values can be read from it.
std::vector<double> ref_linear(const RefAffine& a, const double* x) {
  std::vector<double> y(a.w.rows);
  for (std::size_t r = 0; r < a.w.rows; ++r) {
    double s = a.b.empty() ? 0.0 : a.b[r];
    for (std::size_t c = 0; c < a.w.cols; ++c) s += a.w.row(r)[c] * x[c];
    y[r] = s;
  }
  return y;
}

std::vector<double> ref_layer_norm(const RefAffine& n, const double* x, std::size_t width, double eps = 1e-6) {
  double mean = 0, var = 0;
  for (std::size_t i = 0; i < width; ++i) mean += x[i];
  mean /= static_cast<double>(width);
  for (std::size_t i = 0; i < width; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<double>(width);
  // The variance is divided by the full width, and eps keeps a constant row finite, whose output
  // is then just the bias. For [1, 3] the mean is 2 and the variance 1, giving about [-1, 1]
  // before gain and bias.
  const double inv = 1.0 / std::sqrt(var + eps);
  std::vector<double> y(width);
  for (std::size_t i = 0; i < width; ++i) y[i] = (x[i] - mean) * inv * n.w.data[i] + (n.b.empty() ? 0.0 : n.b[i]);
  return y;
}

// This is the tanh approximation, while the next function is the exact form. They differ slightly,
// about 0.8412 against 0.8413 at 1, so they must not be swapped: ref_merger uses the exact one and
// the other MLPs here use this one.
double gelu_tanh(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }
double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Gathers consecutive groups of merge² rows into one row each and runs the merger MLP.
RefMatrix ref_merger(const RefQwenMerger& m, const RefMatrix& x, std::size_t group) {
  // 16 rows with group 4 become 4 rows, and a remainder smaller than a group is dropped. The rows
  // of one spatial block must already be adjacent, because no grid is consulted here.
  const std::size_t rows = x.rows / group, width = x.cols * group;
  RefMatrix out;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<double> cat(width);
    if (m.postshuffle) {
      // The rows of a group are contiguous, so one copy takes them all. Here the norm runs over
      // the joined width and needs that many gains, while the other branch norms each row
      // separately with x.cols gains.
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
    // The output width is known only after the first MLP result, so an input without a full group
    // returns a matrix with no columns.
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
  // The order of norm and joining comes from the caller, since it is not read from the tensors.
  m.postshuffle = postshuffle;
  return m;
}

base::Result<RefMiniCpmAttention> ref_minicpm_attention(const RefTensorMap& t, const std::string& p) {
  RefMiniCpmAttention a;
  ZO_TRY(a.q, ref_named_affine(t, p + ".q_proj"));
  ZO_TRY(a.k, ref_named_affine(t, p + ".k_proj"));
  ZO_TRY(a.v, ref_named_affine(t, p + ".v_proj"));
  ZO_TRY(a.out, ref_named_affine(t, p + ".out_proj"));
  return a;
}

// Full multi-head self-attention over the rows of x (each row one token).
RefMatrix ref_self_attention(const RefMiniCpmAttention& a, const RefMatrix& x, std::size_t heads) {
  // The attention width is the output width of the query projection, and it should divide evenly
  // by the head count.
  const std::size_t n = x.rows, d = a.q.w.rows, hd = d / heads;
  std::vector<std::vector<double>> q(n), k(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    q[i] = ref_linear(a.q, x.row(i));
    k[i] = ref_linear(a.k, x.row(i));
    v[i] = ref_linear(a.v, x.row(i));
  }
  RefMatrix out{n, a.out.w.rows, {}};
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> o(d, 0.0);
    for (std::size_t h = 0; h < heads; ++h) {
      std::vector<double> s(n);
      double top = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < n; ++j) {
        double dot = 0;
        for (std::size_t e = 0; e < hd; ++e) dot += q[i][h * hd + e] * k[j][h * hd + e];
        s[j] = dot / std::sqrt(static_cast<double>(hd));
        top = std::max(top, s[j]);
      }
      // Subtracting the top score makes the largest exponential 1, which prevents overflow. Scores
      // [2, 2] become [1, 1] with sum 2, so both weights are 0.5.
      for (double& e : s) sum += (e = std::exp(e - top));
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t e = 0; e < hd; ++e) o[h * hd + e] += s[j] / sum * v[j][h * hd + e];
      }
    }
    // The result goes to a new matrix and x is left alone, so the caller adds the residual itself.
    const std::vector<double> y = ref_linear(a.out, o.data());
    out.data.insert(out.data.end(), y.begin(), y.end());
  }
  return out;
}

// linear2(gelu_tanh(linear1(norm(x)))) of one row.
std::vector<double> ref_norm_mlp(const RefAffine* norm, const RefAffine& l1, const RefAffine& l2, const double* x,
                                 std::size_t width, double eps) {
  // A null norm means that the row goes into the first linear layer unchanged.
  std::vector<double> y = norm != nullptr ? ref_layer_norm(*norm, x, width, eps) : std::vector<double>(x, x + width);
  y = ref_linear(l1, y.data());
  for (double& e : y) e = gelu_tanh(e);
  return ref_linear(l2, y.data());
}

// The tokens of each a x b block of a rows x cols grid, blocks and tokens row-major.
std::vector<std::vector<std::size_t>> ref_blocks(std::size_t rows, std::size_t cols, std::size_t a, std::size_t b) {
  std::vector<std::vector<std::size_t>> out;
  // The divisions drop rows and columns that do not fill a whole block.
  for (std::size_t br = 0; br < rows / a; ++br) {
    for (std::size_t bc = 0; bc < cols / b; ++bc) {
      std::vector<std::size_t> cell;
      for (std::size_t i = 0; i < a; ++i) {
        // In a 4 x 4 grid with 2 x 2 blocks, the first cell is 0, 1, 4, 5 and the second is 2, 3,
        // 6, 7. Callers join tokens in this order, so the weights of the following MLP depend on
        // it.
        for (std::size_t j = 0; j < b; ++j) cell.push_back((br * a + i) * cols + bc * b + j);
      }
      out.push_back(std::move(cell));
    }
  }
  return out;
}

}  // namespace

base::Result<RefQwenVisionTower> load_reference_qwen3_vl_tower(const std::filesystem::path& dir) {
  ZO_TRY(json::Value config, read_reference_config(dir));
  const json::Value* v = config.find("vision_config");
  if (v == nullptr || !v->is_object()) return base::err(std::string("reference vision: no vision_config"));
  // A missing or non-integer setting reads as 0. The lambda uses v, so it must stay below the null
  // check.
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
  // Only the weight matrix is kept, with one row per position of the learned table.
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
  // The main merger norms each token before joining, while the deepstack mergers below norm the
  // joined row.
  ZO_TRY(t.merger, ref_load_merger(tensors, "merger", false));
  for (std::size_t l = 0; l < t.deepstack_indexes.size(); ++l) {
    // Merger l belongs to entry l of deepstack_indexes. The encoder uses the same position in both
    // lists, so they must stay in step.
    ZO_TRY(RefQwenMerger m, ref_load_merger(tensors, "deepstack_merger_list." + std::to_string(l), true));
    t.deepstack.push_back(std::move(m));
  }
  return t;
}

RefQwenVisionOut reference_qwen3_vl_encode(const RefQwenVisionTower& tower, const std::vector<double>& patches,
                                           std::size_t t, std::size_t h, std::size_t w) {
  // n counts the patches over all frames. The patches vector must hold n rows of k values, in the
  // order described by the position step below.
  const std::size_t n = t * h * w, hid = tower.hidden, m = tower.merge, hd = hid / tower.heads;
  const std::size_t k = tower.patch_embed.w.cols;
  // The position table is square, so its side is the root of its length: 2304 positions give 48.
  // Rounding protects against a root that comes out slightly low.
  const auto side = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(tower.positions))));
  // The patch grid position of every row.
  std::vector<std::size_t> row_of(n), col_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Patches arrive merge block by merge block, not row by row. In a 4 x 4 frame with merge 2,
    // patch 6 lies in block 1 at place 2, which is row 1, column 2. This order is what lets
    // ref_merger join adjacent rows.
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
    // The scale puts the first patch on the first table entry and the last patch on the last one.
    // With side 48, three columns land at 0, 23.5 and 47. A single column uses 0, which avoids a
    // division by zero.
    const double cf =
        w < 2 ? 0.0 : static_cast<double>(col_of[i]) * static_cast<double>(side - 1) / static_cast<double>(w - 1);
    const auto r0 = static_cast<std::size_t>(std::floor(rf)), c0 = static_cast<std::size_t>(std::floor(cf));
    // At the last entry there is no next neighbour, so the index is held at the edge, where its
    // weight is 0.
    const std::size_t r1 = std::min(r0 + 1, side - 1), c1 = std::min(c0 + 1, side - 1);
    const double dr = rf - static_cast<double>(r0), dc = cf - static_cast<double>(c0);
    for (std::size_t j = 0; j < hid; ++j) {
      // The four weights sum to 1. Nothing here depends on the frame, so patches at the same place
      // in different frames get the same position vector.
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
    // The input is copied because each pair's second output needs the original first value.
    std::vector<double> in(head, head + hd);
    for (std::size_t j = 0; j < half; ++j) {
      // The frequency index restarts for the column half. With hd 8, pairs 0 and 1 turn by row and
      // row / 100, and pairs 2 and 3 by column and column / 100.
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
    // All queries, keys and values are finished before the next loop writes to x. Computing them
    // inside that loop would let later tokens see rows that were already updated.
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> y = ref_layer_norm(blk.norm1, x.row(i), hid);
      const std::vector<double> qkv = ref_linear(blk.qkv, y.data());
      q[i].assign(qkv.begin(), qkv.begin() + static_cast<std::ptrdiff_t>(hid));
      kk[i].assign(qkv.begin() + static_cast<std::ptrdiff_t>(hid), qkv.begin() + static_cast<std::ptrdiff_t>(2 * hid));
      v[i].assign(qkv.begin() + static_cast<std::ptrdiff_t>(2 * hid), qkv.end());
      // Only queries and keys are rotated, so position affects the attention weights and not the
      // values being summed.
      for (std::size_t head = 0; head < tower.heads; ++head) {
        rotate(q[i].data() + head * hd, i);
        rotate(kk[i].data() + head * hd, i);
      }
    }
    const std::size_t frame = h * w;
    for (std::size_t i = 0; i < n; ++i) {
      // A token attends only to its own frame. With 16 patches per frame, token 20 has first = 16
      // and reads tokens 16 to 31.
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
        // Each score is replaced by its exponential relative to the top score, which keeps the
        // terms at 1 or below. Dividing by the sum later gives the weights.
        for (double& e : s) sum += (e = std::exp(e - top));
        for (std::size_t j = 0; j < frame; ++j) {
          for (std::size_t e = 0; e < hd; ++e) attn[head * hd + e] += s[j] / sum * v[first + j][head * hd + e];
        }
      }
      const std::vector<double> o = ref_linear(blk.proj, attn.data());
      for (std::size_t j = 0; j < hid; ++j) x.data[i * hid + j] += o[j];
    }
    // The second residual step starts from the tokens after attention. It works on single rows, so
    // updating x in place is fine here.
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> y = ref_layer_norm(blk.norm2, x.row(i), hid);
      std::vector<double> f = ref_linear(blk.fc1, y.data());
      for (double& e : f) e = gelu_tanh(e);
      f = ref_linear(blk.fc2, f.data());
      for (std::size_t j = 0; j < hid; ++j) x.data[i * hid + j] += f[j];
    }
    // Listed blocks give an extra merged output taken after both residual steps. x itself is not
    // changed, so the next block continues from the unmerged tokens, and the outputs are collected
    // in block order.
    const auto it = std::find(tower.deepstack_indexes.begin(), tower.deepstack_indexes.end(), b);
    if (it != tower.deepstack_indexes.end()) {
      out.deepstack.push_back(
          ref_merger(tower.deepstack[static_cast<std::size_t>(it - tower.deepstack_indexes.begin())], x, m * m));
    }
  }
  out.tokens = ref_merger(tower.merger, x, m * m);
  return out;
}

base::Result<RefMiniCpmTower> load_reference_minicpm_v46_tower(const std::filesystem::path& dir) {
  ZO_TRY(json::Value config, read_reference_config(dir));
  const json::Value* v = config.find("vision_config");
  if (v == nullptr || !v->is_object()) return base::err(std::string("reference vision: no vision_config"));
  // The scope is a parameter because some settings sit in vision_config and others at the top
  // level of the config. The fallback covers absent and non-integer values.
  auto num = [](const json::Value* scope, const char* key, std::size_t fallback) -> std::size_t {
    const json::Value* e = scope->find(key);
    return e != nullptr && e->as_u64() ? static_cast<std::size_t>(*e->as_u64()) : fallback;
  };
  RefMiniCpmTower t;
  t.hidden = num(v, "hidden_size", 0);
  t.heads = num(v, "num_attention_heads", 1);
  t.patch = num(v, "patch_size", 14);
  t.image_size = num(v, "image_size", 980);
  t.insert_layer = num(&config, "insert_layer_id", 6);
  if (const json::Value* e = v->find("layer_norm_eps"); e != nullptr && e->as_f64())
    t.eps = static_cast<float>(*e->as_f64());
  ZO_TRY(RefTensorMap tensors, load_reference_float_tensors(dir, ""));
  ZO_TRY(t.patch_embed, ref_named_affine(tensors, "vision_tower.embeddings.patch_embedding"));
  ZO_TRY(RefAffine pos, ref_named_affine(tensors, "vision_tower.embeddings.position_embedding"));
  t.positions = std::move(pos.w);
  for (std::size_t l = 0; l < num(v, "num_hidden_layers", 0); ++l) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(l);
    RefMiniCpmLayer layer;
    ZO_TRY(layer.attn, ref_minicpm_attention(tensors, p + ".self_attn"));
    ZO_TRY(layer.norm1, ref_named_affine(tensors, p + ".layer_norm1"));
    ZO_TRY(layer.norm2, ref_named_affine(tensors, p + ".layer_norm2"));
    ZO_TRY(layer.fc1, ref_named_affine(tensors, p + ".mlp.fc1"));
    ZO_TRY(layer.fc2, ref_named_affine(tensors, p + ".mlp.fc2"));
    t.layers.push_back(std::move(layer));
  }
  ZO_TRY(t.vit_pre_norm, ref_named_affine(tensors, "vit_merger.pre_norm"));
  ZO_TRY(t.vit_attn, ref_minicpm_attention(tensors, "vit_merger.self_attn"));
  ZO_TRY(t.vit_norm1, ref_named_affine(tensors, "vit_merger.layer_norm1"));
  ZO_TRY(t.vit_linear1, ref_named_affine(tensors, "vit_merger.linear_1"));
  ZO_TRY(t.vit_linear2, ref_named_affine(tensors, "vit_merger.linear_2"));
  // Without the setting a single merger block is loaded. Blocks run in this order, each on the
  // output of the one before, so their widths must fit together.
  for (std::size_t b = 0; b < num(&config, "merger_times", 1); ++b) {
    const std::string p = "merger.mlp." + std::to_string(b);
    RefMiniCpmTower::Block block;
    ZO_TRY(block.pre_norm, ref_named_affine(tensors, p + ".pre_norm"));
    ZO_TRY(block.linear1, ref_named_affine(tensors, p + ".linear_1"));
    ZO_TRY(block.linear2, ref_named_affine(tensors, p + ".linear_2"));
    t.merger.push_back(std::move(block));
  }
  ZO_TRY(t.post_norm, ref_named_affine(tensors, "vision_tower.post_layernorm"));
  return t;
}

RefMatrix reference_minicpm_v46_features(const RefMiniCpmTower& tower, const std::vector<double>& pixels, std::size_t h,
                                         std::size_t w) {
  // The divisions ignore pixels beyond the last whole patch. side is the length of the square
  // position grid for the configured image size, not for this image.
  const std::size_t p = tower.patch, d = tower.hidden, nh = h / p, nw = w / p, side = tower.image_size / p;
  RefMatrix x{nh * nw, d, std::vector<double>(nh * nw * d)};
  for (std::size_t j = 0; j < nh; ++j) {
    for (std::size_t k = 0; k < nw; ++k) {
      // The patch's pixels in the stored kernel order (channel, row, column).
      std::vector<double> patch;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t r = 0; r < p; ++r) {
          // Pixels are stored with the three channels side by side, while the kernel wants whole
          // channels one after another. With w 28 and patch 14, channel 2 of the first pixel in
          // patch (0, 1) is value (0 + 14) * 3 + 2 = 44.
          for (std::size_t q = 0; q < p; ++q) patch.push_back(pixels[((j * p + r) * w + k * p + q) * 3 + ch]);
        }
      }
      const std::vector<double> e = ref_linear(tower.patch_embed, patch.data());
      // Patch coordinates are scaled to the position grid and rounded down, without interpolation.
      // With side 70 and a 35 x 35 patch grid, patch (1, 3) maps to row 2, column 6, so id is 146.
      const std::size_t id = (j * side / nh) * side + k * side / nw;
      for (std::size_t c = 0; c < d; ++c) x.data[(j * nw + k) * d + c] = e[c] + tower.positions.row(id)[c];
    }
  }
  // The token matrix does not store its grid shape, so these two must be updated whenever tokens
  // are merged.
  std::size_t rows = nh, cols = nw;
  for (std::size_t l = 0; l < tower.layers.size(); ++l) {
    const RefMiniCpmLayer& layer = tower.layers[l];
    // The normalised rows go into a separate matrix because x is still needed unchanged for the
    // residual sum.
    RefMatrix n{x.rows, d, {}};
    for (std::size_t i = 0; i < x.rows; ++i) {
      const std::vector<double> r = ref_layer_norm(layer.norm1, x.row(i), d, tower.eps);
      n.data.insert(n.data.end(), r.begin(), r.end());
    }
    const RefMatrix a = ref_self_attention(layer.attn, n, tower.heads);
    for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] += a.data[i];
    for (std::size_t i = 0; i < x.rows; ++i) {
      const std::vector<double> f = ref_norm_mlp(&layer.norm2, layer.fc1, layer.fc2, x.row(i), d, tower.eps);
      for (std::size_t c = 0; c < d; ++c) x.data[i * d + c] += f[c];
    }
    // The merge below runs at most once, after the chosen layer has finished. Later layers work on
    // the smaller grid, and an index past the last layer means that no merge happens.
    if (l != tower.insert_layer) continue;
    // Window merger: attention inside each window, then mean + MLP of the concatenated window.
    RefMatrix merged{0, d, {}};
    for (const std::vector<std::size_t>& cell : ref_blocks(rows, cols, tower.window_h, tower.window_w)) {
      // win keeps the plain rows for the residual, while normed is what the attention reads.
      RefMatrix win{cell.size(), d, {}}, normed{cell.size(), d, {}};
      for (std::size_t t : cell) {
        win.data.insert(win.data.end(), x.row(t), x.row(t) + d);
        const std::vector<double> r = ref_layer_norm(tower.vit_norm1, x.row(t), d, tower.eps);
        normed.data.insert(normed.data.end(), r.begin(), r.end());
      }
      const RefMatrix wa = ref_self_attention(tower.vit_attn, normed, tower.heads);
      for (std::size_t i = 0; i < win.data.size(); ++i) win.data[i] += wa.data[i];
      // The window's rows lie one after another in win, so its data already is the concatenated
      // input. The norm and first linear layer must therefore be as wide as the whole window.
      const std::vector<double> y = ref_norm_mlp(&tower.vit_pre_norm, tower.vit_linear1, tower.vit_linear2,
                                                 win.data.data(), win.data.size(), tower.eps);
      for (std::size_t c = 0; c < d; ++c) {
        double mean = 0;
        for (std::size_t t = 0; t < cell.size(); ++t) mean += win.row(t)[c];
        // The mean over the window acts as the residual, since the MLP output is one row of width
        // d and cannot be added to the single tokens. y must have at least d values.
        merged.data.push_back(mean / static_cast<double>(cell.size()) + y[c]);
      }
      ++merged.rows;
    }
    x = std::move(merged);
    // The grid must shrink together with x, otherwise the next split into blocks would use token
    // numbers that no longer exist.
    rows /= tower.window_h;
    cols /= tower.window_w;
  }
  for (std::size_t i = 0; i < x.rows; ++i) {
    const std::vector<double> r = ref_layer_norm(tower.post_norm, x.row(i), d, tower.eps);
    // The norm runs once after all layers and before the final mergers. Rows are independent, so
    // they can be overwritten in place.
    std::copy(r.begin(), r.end(), x.data.begin() + static_cast<std::ptrdiff_t>(i * d));
  }
  for (const RefMiniCpmTower::Block& block : tower.merger) {
    RefMatrix next{0, 0, {}};
    for (const std::vector<std::size_t>& cell : ref_blocks(rows, cols, tower.merge_h, tower.merge_w)) {
      std::vector<double> cat;
      // The current width of x is used instead of d, because an earlier merger block may have
      // changed it.
      for (std::size_t t : cell) cat.insert(cat.end(), x.row(t), x.row(t) + x.cols);
      const std::vector<double> y =
          ref_norm_mlp(&block.pre_norm, block.linear1, block.linear2, cat.data(), cat.size(), tower.eps);
      next.cols = y.size();
      next.data.insert(next.data.end(), y.begin(), y.end());
      ++next.rows;
    }
    // x is replaced only after all cells are done, because the cell indices refer to the old
    // tokens.
    x = std::move(next);
    rows /= tower.merge_h;
    cols /= tower.merge_w;
  }
  return x;
}

}  // namespace zo::tools
