/*
 * Runs two vision encoders forward in double precision with plain loops and returns their outputs
 * as flat, row-major, channels-last arrays. Weights are looked up by name in the tensor map passed
 * in, and a required one that is absent ends the run with an exception, while biases and
 * relative-position tables may be missing. ocr_reference_sam goes from pixels through patch
 * embedding, windowed and global attention blocks and a chain of convolutions. ocr_reference_clip
 * starts from ready patch features, adds a class token and runs global attention only. Both share
 * the linear, layer_norm, resize_grid and attention helpers, which keep no state between calls.
 */
#include "test_pack/ocr_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zo::tools {
namespace {

using Vec = std::vector<double>;

// Returns a reference into the map, so nothing is copied and the result is valid only while t
// lives unchanged. The exception text carries the full tensor name.
const OcrRefTensor& at(const OcrRefTensors& t, const std::string& name) {
  auto it = t.find(name);
  if (it == t.end()) throw std::runtime_error("reference: missing " + name);
  return it->second;
}
// Null means the tensor is absent, which callers take as a zero bias or as attention without
// relative positions.
const Vec* optional_values(const OcrRefTensors& t, const std::string& name) {
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second.values;
}

// The exact GELU through erf, not the tanh approximation; ref_gelu(1) is about 0.8413.
double ref_gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// x [n][in] -> [n][out] with weight [out][in] (+ bias). Four outputs are summed side by side,
// each over its inputs in order.
Vec linear(const OcrRefTensors& t, const std::string& p, const Vec& x, std::size_t n) {
  // Sizes come from the weight's shape, so x must hold n * in values. A missing bias counts as
  // zero.
  const OcrRefTensor& w = at(t, p + ".weight");
  const auto out = static_cast<std::size_t>(w.shape[0]), in = static_cast<std::size_t>(w.shape[1]);
  const Vec* b = optional_values(t, p + ".bias");
  Vec y(n * out);
  for (std::size_t r = 0; r < n; ++r) {
    const double* xr = x.data() + r * in;
    std::size_t o = 0;
    // With out = 10 this loop covers outputs 0 to 7 in two rounds and the loop after it covers 8
    // and 9. Both start from the bias and add inputs in the same order, so an output's sum does
    // not depend on which loop made it.
    for (; o + 4 <= out; o += 4) {
      const double* w0 = w.values.data() + o * in;
      const double *w1 = w0 + in, *w2 = w1 + in, *w3 = w2 + in;
      double a0 = b ? (*b)[o] : 0.0, a1 = b ? (*b)[o + 1] : 0.0;
      double a2 = b ? (*b)[o + 2] : 0.0, a3 = b ? (*b)[o + 3] : 0.0;
      for (std::size_t i = 0; i < in; ++i) {
        a0 += w0[i] * xr[i];
        a1 += w1[i] * xr[i];
        a2 += w2[i] * xr[i];
        a3 += w3[i] * xr[i];
      }
      y[r * out + o] = a0;
      y[r * out + o + 1] = a1;
      y[r * out + o + 2] = a2;
      y[r * out + o + 3] = a3;
    }
    for (; o < out; ++o) {
      double acc = b ? (*b)[o] : 0.0;
      const double* wr = w.values.data() + o * in;
      for (std::size_t i = 0; i < in; ++i) acc += wr[i] * xr[i];
      y[r * out + o] = acc;
    }
  }
  return y;
}

// Normalises over the last axis, whose length is taken from the weight. Leading axes are flattened
// into rows, so a token list and a [batch][h][w][c] map work alike. Here the bias is required,
// unlike in linear and conv2d.
Vec layer_norm(const OcrRefTensors& t, const std::string& p, const Vec& x, double eps) {
  const Vec& w = at(t, p + ".weight").values;
  const Vec& b = at(t, p + ".bias").values;
  const std::size_t c = w.size(), n = x.size() / c;
  Vec y(x.size());
  for (std::size_t r = 0; r < n; ++r) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < c; ++i) mean += x[r * c + i];
    mean /= static_cast<double>(c);
    for (std::size_t i = 0; i < c; ++i) var += (x[r * c + i] - mean) * (x[r * c + i] - mean);
    // Population variance: the divisor is c, not c - 1. eps goes inside the square root below,
    // which also keeps a constant row from dividing by zero.
    var /= static_cast<double>(c);
    for (std::size_t i = 0; i < c; ++i) y[r * c + i] = (x[r * c + i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
  }
  return y;
}

// Channels-last convolution: x [batch][h][w][in], weight [out][k][k][in].
Vec conv2d(const OcrRefTensors& t, const std::string& p, const Vec& x, int batch, int h, int w, int stride, int padding,
           int& oh, int& ow) {
  // The kernel is taken as square: k is read from shape[1] alone and used for both axes.
  const OcrRefTensor& wt = at(t, p + ".weight");
  const int out = static_cast<int>(wt.shape[0]), k = static_cast<int>(wt.shape[1]), in = static_cast<int>(wt.shape[3]);
  const Vec* b = optional_values(t, p + ".bias");
  // Integer division drops a last partial step. With a 3-wide kernel, stride 2 and padding 1, a
  // side of 40 gives (40 + 2 - 3) / 2 + 1 = 20.
  oh = (h + 2 * padding - k) / stride + 1;
  ow = (w + 2 * padding - k) / stride + 1;
  Vec y(static_cast<std::size_t>(batch) * oh * ow * out);
  for (int n = 0; n < batch; ++n) {
    for (int i = 0; i < oh; ++i) {
      for (int j = 0; j < ow; ++j) {
        for (int o = 0; o < out; ++o) {
          double acc = b ? (*b)[o] : 0.0;
          for (int ki = 0; ki < k; ++ki) {
            const int yy = i * stride + ki - padding;
            // Skipping positions outside the image gives the same sum as zero padding, without
            // building a padded copy.
            if (yy < 0 || yy >= h) continue;
            for (int kj = 0; kj < k; ++kj) {
              const int xx = j * stride + kj - padding;
              if (xx < 0 || xx >= w) continue;
              const double* src = x.data() + ((static_cast<std::size_t>(n) * h + yy) * w + xx) * in;
              const double* wk = wt.values.data() + ((static_cast<std::size_t>(o) * k + ki) * k + kj) * in;
              for (int c = 0; c < in; ++c) acc += wk[c] * src[c];
            }
          }
          y[((static_cast<std::size_t>(n) * oh + i) * ow + j) * out + o] = acc;
        }
      }
    }
  }
  return y;
}

// Keys cubic resize of one axis, the encoder's tile tables: a = -0.5 stretched when shrinking
// (antialias) or a = -0.75 with support 2.
Vec cubic_axis(const Vec& in, std::size_t outer, std::size_t n, std::size_t inner, std::size_t m, bool antialias) {
  // in is [outer][n][inner] and the result [outer][m][inner]. scale exceeds 1 only when shrinking,
  // so an enlarging call with antialias keeps the plain support of 2 but still uses a = -0.5.
  const double scale = m < n ? static_cast<double>(n) / static_cast<double>(m) : 1.0;
  const double stretch = antialias ? scale : 1.0;
  const double a = antialias ? -0.5 : -0.75;
  Vec out(outer * m * inner, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    // Pixel centres are aligned, not corners. For 64 to 40, output 0 sits at 0.5 * 1.6 - 0.5 =
    // 0.3. With antialias the reach is 2 * 1.6 = 3.2, so the loop tries taps -3 to 4, the bounds
    // drop the negative ones, tap 4 has weight 0, and taps 0 to 3 remain.
    const double centre = (static_cast<double>(i) + 0.5) * static_cast<double>(n) / static_cast<double>(m) - 0.5;
    std::vector<std::pair<std::size_t, double>> taps;
    double sum = 0;
    for (std::ptrdiff_t tap = static_cast<std::ptrdiff_t>(std::floor(centre - 2 * stretch));
         tap <= static_cast<std::ptrdiff_t>(std::ceil(centre + 2 * stretch)); ++tap) {
      if (tap < 0 || tap >= static_cast<std::ptrdiff_t>(n)) continue;
      const double u = std::fabs((centre - static_cast<double>(tap)) / stretch);
      const double wgt = u <= 1  ? (a + 2) * u * u * u - (a + 3) * u * u + 1
                         : u < 2 ? a * u * u * u - 5 * a * u * u + 8 * a * u - 4 * a
                                 : 0.0;
      if (wgt == 0) continue;
      taps.emplace_back(static_cast<std::size_t>(tap), wgt);
      sum += wgt;
    }
    for (std::size_t o = 0; o < outer; ++o) {
      for (const auto& [idx, wgt] : taps) {
        for (std::size_t c = 0; c < inner; ++c) {
          // Dividing by the sum of the kept weights makes up for taps cut off at the border, so a
          // constant input stays constant there too.
          out[(o * m + i) * inner + c] += wgt / sum * in[(o * n + idx) * inner + c];
        }
      }
    }
  }
  return out;
}

Vec resize_grid(const Vec& grid, std::size_t n, std::size_t m, std::size_t c, bool antialias) {
  // The inner call resizes rows by treating a whole row of n * c values as one element, giving
  // [m][n][c]. The outer call then resizes the columns of those m rows.
  return cubic_axis(cubic_axis(grid, 1, n, n * c, m, antialias), m, n, c, m, antialias);
}

// The relative-position table of a 40-wide grid: 79 rows linearly interpolated at i * L / 79.
Vec resize_rel(const Vec& table, std::size_t rows, std::size_t c) {
  Vec out(79 * c);
  for (std::size_t i = 0; i < 79; ++i) {
    const double s = static_cast<double>(i) * static_cast<double>(rows) / 79.0;
    const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(s), rows - 1);
    // The clamp matters when s falls in the last row: with rows = 79, i = 78 gives s = 78, and k
    // stays at 78 instead of running past the table.
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(s) + 1, rows - 1);
    const double f = s - static_cast<double>(j);
    for (std::size_t ch = 0; ch < c; ++ch) out[i * c + ch] = (1 - f) * table[j * c + ch] + f * table[k * c + ch];
  }
  return out;
}

// The decomposed relative-position term of a [gh][gw] token grid: for query token q and key token
// (k, l), rh[h][q][k] + rw[h][q][l].
struct RelBias {
  // rh is laid out as [heads][tokens][gh] and rw as [heads][tokens][gw], both flat. attention
  // indexes them by the same formula with which sam_attention fills them, so the two must change
  // together.
  Vec rh, rw;
  std::size_t gh = 0, gw = 0;
};

// Multi-head attention of a token set [tokens][C] with an optional relative-position bias; q, k, v
// come from the packed qkv projection. Each head's keys and values are first copied out
// contiguously; the sums run over the same terms in the same order as the plain definition.
Vec attention(const Vec& qkv, std::size_t tokens, std::size_t c, std::size_t heads, const RelBias* rel) {
  const std::size_t d = c / heads;
  Vec out(tokens * c, 0.0), p(tokens), keys(tokens * d), values(tokens * d), acc(d);
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t j = 0; j < tokens; ++j) {
      for (std::size_t e = 0; e < d; ++e) {
        // A token's packed row is 3 * c long: c query values, then c keys, then c values, with
        // head h at offset h * d in each part.
        keys[j * d + e] = qkv[j * 3 * c + c + h * d + e];
        values[j * d + e] = qkv[j * 3 * c + 2 * c + h * d + e];
      }
    }
    for (std::size_t i = 0; i < tokens; ++i) {
      const double* q = qkv.data() + i * 3 * c + h * d;
      double top = -INFINITY;
      const double* rh = rel ? rel->rh.data() + (h * tokens + i) * rel->gh : nullptr;
      const double* rw = rel ? rel->rw.data() + (h * tokens + i) * rel->gw : nullptr;
      // With a bias, keys are walked grid row by grid row so that row and col pick the two terms;
      // tokens must then equal gh * gw. Without one, the outer loop runs once over all tokens.
      const std::size_t row_len = rel ? rel->gw : tokens;
      for (std::size_t j0 = 0, row = 0; j0 < tokens; j0 += row_len, ++row) {
        for (std::size_t col = 0; col < row_len; ++col) {
          const std::size_t j = j0 + col;
          const double* k = keys.data() + j * d;
          double dot = 0;
          for (std::size_t e = 0; e < d; ++e) dot += q[e] * k[e];
          const double bias = rel ? rh[row] + rw[col] : 0.0;
          // 0.125 is 1 / sqrt(64), so the scale is right only for a head width of 64, which 768 /
          // 12 and 1024 / 16 both give. The relative bias is added after scaling and is not scaled
          // itself.
          p[j] = dot * 0.125 + bias;
          top = std::max(top, p[j]);
        }
      }
      double sum = 0;
      // Subtracting the largest score makes the biggest exponent 0, so exp cannot overflow on
      // large scores and the sum is at least 1. The softmax result is unchanged.
      for (std::size_t j = 0; j < tokens; ++j) sum += (p[j] = std::exp(p[j] - top));
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::size_t j = 0; j < tokens; ++j) {
        const double wgt = p[j] / sum;
        const double* v = values.data() + j * d;
        for (std::size_t e = 0; e < d; ++e) acc[e] += wgt * v[e];
      }
      std::copy(acc.begin(), acc.end(), out.begin() + static_cast<std::ptrdiff_t>(i * c + h * d));
    }
  }
  return out;
}

// One SAM attention over a [gh][gw] patch of tokens [gh*gw][C].
Vec sam_attention(const OcrRefTensors& t, const std::string& b, const Vec& y, std::size_t gh, std::size_t gw,
                  std::size_t c, const Vec* table_h, const Vec* table_w) {
  const std::size_t tokens = gh * gw, heads = 12, d = c / heads;
  const Vec qkv = linear(t, b + ".attn.qkv", y, tokens);
  RelBias rel;
  // Both tables are needed; with just one, rel.gh stays 0 and the attention below runs without a
  // bias.
  if (table_h && table_w) {
    // Rh[i][k] = q . table_h[i - k + gh - 1] (square grids), likewise Rw.
    rel.gh = gh, rel.gw = gw;
    rel.rh.assign(heads * tokens * gh, 0.0);
    rel.rw.assign(heads * tokens * gw, 0.0);
    for (std::size_t h = 0; h < heads; ++h) {
      for (std::size_t i = 0; i < gh; ++i) {
        for (std::size_t j = 0; j < gw; ++j) {
          const std::size_t q_token = i * gw + j;
          const double* q = qkv.data() + q_token * 3 * c + h * d;
          for (std::size_t k = 0; k < gh; ++k) {
            double rh = 0;
            // i - k wraps around in unsigned arithmetic when k > i, and adding gh - 1 brings it
            // back into range. For gh = 40 the index runs from 0 (i = 0, k = 39) to 78 (i = 39, k
            // = 0), so the table needs 2 * gh - 1 = 79 rows, or 27 for a 14-wide window.
            const double* th = table_h->data() + (i - k + gh - 1) * d;
            for (std::size_t e = 0; e < d; ++e) rh += q[e] * th[e];
            rel.rh[(h * tokens + q_token) * gh + k] = rh;
          }
          for (std::size_t l = 0; l < gw; ++l) {
            double rw = 0;
            const double* tw = table_w->data() + (j - l + gw - 1) * d;
            for (std::size_t e = 0; e < d; ++e) rw += q[e] * tw[e];
            rel.rw[(h * tokens + q_token) * gw + l] = rw;
          }
        }
      }
    }
  }
  return linear(t, b + ".attn.proj", attention(qkv, tokens, c, heads, rel.gh ? &rel : nullptr), tokens);
}

}  // namespace

std::vector<double> ocr_reference_sam(const OcrRefTensors& t, int blocks, const std::vector<double>& pixels, int batch,
                                      int side) {
  int gh = 0, gw = 0;
  Vec x = conv2d(t, "sam_model.patch_embed.proj", pixels, batch, side, side, 16, 0, gh, gw);
  const OcrRefTensor& pos = at(t, "sam_model.pos_embed");
  const auto c = static_cast<std::size_t>(pos.shape[3]);
  // A 40-wide grid, which a side of 640 gives with a 16-wide patch kernel, shrinks the 64 x 64
  // position table. Any other grid uses the stored table as it is, so its size must match.
  const bool tile = gh == 40;
  const Vec table = tile ? resize_grid(pos.values, 64, 40, c, true) : pos.values;
  const std::size_t g = static_cast<std::size_t>(gh), per_image = g * g * c;
  for (int n = 0; n < batch; ++n) {
    for (std::size_t i = 0; i < per_image; ++i) x[n * per_image + i] += table[i];
  }
  for (int bi = 0; bi < blocks; ++bi) {
    const std::string b = "sam_model.blocks." + std::to_string(bi);
    // Blocks 2, 5, 8 and so on attend over the whole grid; the others work in windows.
    const bool global = bi % 3 == 2;
    const Vec* rh = optional_values(t, b + ".attn.rel_pos_h");
    const Vec* rw = optional_values(t, b + ".attn.rel_pos_w");
    const std::size_t dh = rh ? static_cast<std::size_t>(at(t, b + ".attn.rel_pos_h").shape[0]) : 0;
    const std::size_t dw = rw ? static_cast<std::size_t>(at(t, b + ".attn.rel_pos_w").shape[0]) : 0;
    const std::size_t d = c / 12;
    // Declared outside the branch because rh and rw may point into them for the whole batch loop.
    // Only global blocks at grid 40 need resized tables; window blocks use the stored ones.
    Vec rh_local, rw_local;
    if (global && tile) {
      if (rh) rh_local = resize_rel(*rh, dh, d), rh = &rh_local;
      if (rw) rw_local = resize_rel(*rw, dw, d), rw = &rw_local;
    }
    // The norm runs before windows are cut, so padded cells enter attention as exact zeros.
    // Padding first would turn them into the norm's bias values.
    const Vec y = layer_norm(t, b + ".norm1", x, 1e-6);
    Vec attn(x.size(), 0.0);
    for (int n = 0; n < batch; ++n) {
      const double* img = y.data() + n * per_image;
      if (global) {
        const Vec tokens(img, img + per_image);
        const Vec a = sam_attention(t, b, tokens, g, g, c, rh, rw);
        std::copy(a.begin(), a.end(), attn.begin() + static_cast<std::ptrdiff_t>(n * per_image));
        continue;
      }
      // 14 x 14 windows over the zero-padded grid; padded positions take part and are dropped.
      const std::size_t win = 14, gp = (g + win - 1) / win * win;
      // For g = 40, gp is 42, giving 3 x 3 windows whose last row and column each hold 12 real
      // cells and 2 padded ones. Windows do not overlap, so a real cell is written back once.
      for (std::size_t wy = 0; wy < gp; wy += win) {
        for (std::size_t wx = 0; wx < gp; wx += win) {
          Vec tokens(win * win * c, 0.0);
          for (std::size_t i = 0; i < win; ++i) {
            for (std::size_t j = 0; j < win; ++j) {
              if (wy + i >= g || wx + j >= g) continue;
              std::copy_n(img + ((wy + i) * g + wx + j) * c, c,
                          tokens.begin() + static_cast<std::ptrdiff_t>((i * win + j) * c));
            }
          }
          const Vec a = sam_attention(t, b, tokens, win, win, c, rh, rw);
          for (std::size_t i = 0; i < win; ++i) {
            for (std::size_t j = 0; j < win; ++j) {
              if (wy + i >= g || wx + j >= g) continue;
              std::copy_n(a.begin() + static_cast<std::ptrdiff_t>((i * win + j) * c), c,
                          attn.begin() + static_cast<std::ptrdiff_t>(n * per_image + ((wy + i) * g + wx + j) * c));
            }
          }
        }
      }
    }
    // The attention result is added before norm2 reads x, so the MLP sees the updated tokens.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += attn[i];
    const std::size_t rows = x.size() / c;
    Vec m = linear(t, b + ".mlp.lin1", layer_norm(t, b + ".norm2", x, 1e-6), rows);
    for (double& v : m) v = ref_gelu(v);
    const Vec m2 = linear(t, b + ".mlp.lin2", m, rows);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += m2[i];
  }
  int h = gh, w = gw;
  // h and w are passed both as input sizes and as output references. This works because conv2d
  // takes the inputs by value, so writing oh and ow leaves its own h and w alone. With 1-wide and
  // 3-wide neck kernels the grid keeps its size.
  x = layer_norm(t, "sam_model.neck.1", conv2d(t, "sam_model.neck.0", x, batch, h, w, 1, 0, h, w), 1e-6);
  x = layer_norm(t, "sam_model.neck.3", conv2d(t, "sam_model.neck.2", x, batch, h, w, 1, 1, h, w), 1e-6);
  x = conv2d(t, "sam_model.net_2", x, batch, h, w, 2, 1, h, w);
  // With 3-wide kernels the two stride-2 steps take a 40 grid to 20 and then 10. The result is
  // [batch][h][w][channels].
  return conv2d(t, "sam_model.net_3", x, batch, h, w, 2, 1, h, w);
}

std::vector<double> ocr_reference_clip(const OcrRefTensors& t, int layers, const std::vector<double>& features,
                                       int batch, int g) {
  constexpr std::size_t kW = 1024;
  const std::size_t cells = static_cast<std::size_t>(g) * g, tokens = 1 + cells;
  const Vec& cls = at(t, "vision_model.embeddings.class_embedding").values;
  const Vec& full = at(t, "vision_model.embeddings.position_embedding.weight").values;
  Vec table = full;
  // 257 is the class token plus 16 x 16 cells, the one size at which the stored table fits
  // unchanged.
  if (tokens != 257) {
    // The class row, then the 16 x 16 grid resized to g x g without antialiasing.
    const Vec grid(full.begin() + kW, full.end());
    const Vec small = resize_grid(grid, 16, static_cast<std::size_t>(g), kW, false);
    table.assign(full.begin(), full.begin() + kW);
    table.insert(table.end(), small.begin(), small.end());
  }
  Vec out;
  for (int n = 0; n < batch; ++n) {
    Vec x(tokens * kW);
    // Token 0 is the class embedding, so patch cell r lands in row 1 + r of both x and the
    // position table.
    for (std::size_t i = 0; i < kW; ++i) x[i] = cls[i] + table[i];
    for (std::size_t r = 0; r < cells; ++r) {
      for (std::size_t i = 0; i < kW; ++i)
        x[(1 + r) * kW + i] = features[(n * cells + r) * kW + i] + table[(1 + r) * kW + i];
    }
    // This norm uses eps 1e-5, while the norms inside the layers use 1e-6.
    x = layer_norm(t, "vision_model.pre_layrnorm", x, 1e-5);
    for (int l = 0; l < layers; ++l) {
      const std::string p = "vision_model.transformer.layers." + std::to_string(l);
      const Vec qkv = linear(t, p + ".self_attn.qkv_proj", layer_norm(t, p + ".layer_norm1", x, 1e-6), tokens);
      const Vec a = linear(t, p + ".self_attn.out_proj", attention(qkv, tokens, kW, 16, nullptr), tokens);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += a[i];
      Vec m = linear(t, p + ".mlp.fc1", layer_norm(t, p + ".layer_norm2", x, 1e-6), tokens);
      for (double& v : m) v = ref_gelu(v);
      const Vec m2 = linear(t, p + ".mlp.fc2", m, tokens);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += m2[i];
    }
    // Images are run one at a time, so attention does not mix them. The class row is kept, making
    // the result [batch][1 + g * g][1024].
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

}  // namespace zo::tools
