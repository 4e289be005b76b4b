// The DeepSeek V4 reference forward: one token at a time, in doubles, with plain loops.
#include "test_pack/reference_deepseek_v4.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "test_pack/reference_pack.h"

namespace zo::tools {
namespace {

using ref_pack::PackReader;
using ref_pack::RawTensor;
namespace json = zo::base::json;

using Vec = std::vector<double>;

// A missing key and a value that is not an unsigned integer both read as 0, so the loader reports
// neither. Some settings rely on this: without n_group the group stage of expert routing is
// skipped, and without num_hash_layers every layer ranks its experts by score.
std::size_t dsv4_uint(const json::Value& c, const char* key) {
  const json::Value* v = c.find(key);
  return v != nullptr && v->as_u64() ? static_cast<std::size_t>(*v->as_u64()) : 0;
}
double dsv4_double(const json::Value& c, const char* key, double fallback) {
  const json::Value* v = c.find(key);
  return v != nullptr && v->as_f64() ? *v->as_f64() : fallback;
}

// Each output is the dot product of one row with x. x must hold at least w.cols values, and the
// result has w.rows.
Vec mv(const RefMatrix& w, std::span<const double> x) {
  Vec out(w.rows, 0.0);
  for (std::size_t r = 0; r < w.rows; ++r) {
    double s = 0;
    for (std::size_t c = 0; c < w.cols; ++c) s += w.row(r)[c] * x[c];
    out[r] = s;
  }
  return out;
}

// Divides x by its root mean square, then scales by channel; an empty weight means no scaling. eps
// sits inside the root, so an all-zero x gives zeros instead of a division by zero. For x = {3, 4}
// the mean square is 12.5 and the result is about {0.85, 1.13}.
Vec rms(std::span<const double> x, std::span<const double> weight, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  Vec out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv * (weight.empty() ? 1.0 : weight[i]);
  return out;
}

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Rotates the last `dims` channels of v in interleaved pairs by position * angle (sign -1: back).
void rotate_tail(std::span<double> v, std::size_t dims, double pos, double theta, double sign) {
  // The leading channels stay unrotated. With 8 channels and dims = 4, first is 4 and the pairs
  // are (4,5) and (6,7). dims must not exceed v.size(), since the subtraction is unsigned.
  const std::size_t first = v.size() - dims;
  for (std::size_t i = 0; i < dims / 2; ++i) {
    // Pair 0 turns by the full position and later pairs turn more slowly: for theta 10000 and dims
    // 4 the rates are 1 and 0.01.
    const double a = sign * pos * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(dims));
    // Both old values are copied first, because the second assignment still needs the x0 that the
    // first one overwrites.
    const double x0 = v[first + 2 * i], x1 = v[first + 2 * i + 1];
    v[first + 2 * i] = x0 * std::cos(a) - x1 * std::sin(a);
    v[first + 2 * i + 1] = x0 * std::sin(a) + x1 * std::cos(a);
  }
}

// The hyper-connection mix of the streams x[hc][D]: pre weights, post weights, the residual
// matrix res[i][j] (stream i into stream j) and the mixed input.
struct HcMix {
  // One weight per stream, between 0 and 2, for adding the block's output back in hc_remix.
  Vec post;
  std::vector<Vec> res;
  Vec mixed;
};

// fn turns the concatenated streams into 2 * hc + hc * hc numbers: first the pre logits, then the
// post logits, then the residual matrix row by row. With hc = 4 that is 24 numbers, and res[1][2]
// comes from index 8 + 4 + 2 = 14. scale holds one factor for each of the three parts, while base
// holds one offset per number.
HcMix hc_mix(const RefDsv4Model& m, const std::vector<Vec>& x, const RefMatrix& fn, const Vec& base, const Vec& scale) {
  const std::size_t hc = m.hc, d = m.hidden;
  Vec flat;
  for (const Vec& s : x) flat.insert(flat.end(), s.begin(), s.end());
  // The streams are normalized as one long vector, so their sizes relative to each other still
  // reach fn.
  const Vec mix = mv(fn, rms(flat, {}, m.eps));
  HcMix out;
  Vec pre(hc);
  out.post.resize(hc);
  for (std::size_t i = 0; i < hc; ++i) {
    pre[i] = sigm(mix[i] * scale[0] + base[i]) + m.hc_eps;
    // The factor 2 makes a zero logit give weight 1, which adds the block's output unchanged.
    out.post[i] = 2.0 * sigm(mix[hc + i] * scale[1] + base[hc + i]);
  }
  std::vector<Vec> r(hc, Vec(hc));
  for (std::size_t i = 0; i < hc; ++i) {
    // Subtracting the row's maximum leaves the softmax unchanged and keeps the largest exponent at
    // 0, so exp cannot overflow.
    double mx = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < hc; ++j) {
      r[i][j] = mix[2 * hc + i * hc + j] * scale[2] + base[2 * hc + i * hc + j];
      mx = std::max(mx, r[i][j]);
    }
    double sum = 0;
    for (std::size_t j = 0; j < hc; ++j) sum += std::exp(r[i][j] - mx);
    for (std::size_t j = 0; j < hc; ++j) r[i][j] = std::exp(r[i][j] - mx) / sum + m.hc_eps;
  }
  // Column j holds the weights that build output stream j, so this pass brings the sum of those
  // weights close to 1.
  auto norm_columns = [&] {
    for (std::size_t j = 0; j < hc; ++j) {
      double s = 0;
      for (std::size_t i = 0; i < hc; ++i) s += r[i][j];
      for (std::size_t i = 0; i < hc; ++i) r[i][j] /= s + m.hc_eps;
    }
  };
  auto norm_rows = [&] {
    for (std::size_t i = 0; i < hc; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < hc; ++j) s += r[i][j];
      for (std::size_t j = 0; j < hc; ++j) r[i][j] /= s + m.hc_eps;
    }
  };
  // Sinkhorn balancing, which starts and ends on columns. With sinkhorn_iters = 3 the passes run
  // column, row, column, row, column; with 0 or 1 a single column pass still runs. Ending on
  // columns means the column sums are the ones left closest to 1.
  norm_columns();
  for (std::size_t it = 1; it < m.sinkhorn_iters; ++it) {
    norm_rows();
    norm_columns();
  }
  out.res = std::move(r);
  out.mixed.assign(d, 0.0);
  for (std::size_t i = 0; i < hc; ++i) {
    for (std::size_t c = 0; c < d; ++c) out.mixed[c] += pre[i] * x[i][c];
  }
  return out;
}

// New stream j is post[j] * block plus the old streams weighted by column j of res. The result
// goes to a separate array because each output stream reads all the old ones. mix must have been
// computed from this same x.
std::vector<Vec> hc_remix(const std::vector<Vec>& x, const HcMix& mix, const Vec& block) {
  std::vector<Vec> out(x.size(), Vec(block.size(), 0.0));
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t c = 0; c < block.size(); ++c) {
      double s = mix.post[j] * block[c];
      for (std::size_t i = 0; i < x.size(); ++i) s += mix.res[i][j] * x[i][c];
      out[j][c] = s;
    }
  }
  return out;
}

// Stores the compressor's projected rows of position p and, when p completes a block, pools it.
void compress_step(const RefDsv4Model& m, const RefDsv4Compressor& w, std::size_t ratio, std::size_t width,
                   const Vec& h, std::size_t p, std::vector<Vec>& kv_rows, std::vector<Vec>& score_rows,
                   std::vector<Vec>& pooled_rows) {
  // Rows are later looked up by absolute position, so this must run exactly once per position, in
  // order from 0, with the same row vectors each time.
  kv_rows.push_back(mv(w.kv, h));
  Vec score = mv(w.gate, h);
  // The learned offset depends on the place within the block: with ratio 4, position 6 uses row 2.
  for (std::size_t c = 0; c < score.size(); ++c) score[c] += w.ape.row(p % ratio)[c];
  score_rows.push_back(std::move(score));
  // Inside an unfinished block the rows are only stored. pooled_rows therefore holds (p + 1) /
  // ratio entries after each call; with ratio 4 the first one appears at p = 3.
  if ((p + 1) % ratio != 0) return;
  const std::size_t b = (p + 1) / ratio - 1;
  // At ratio 4 each block also pools the block before it. The projections must then be 2 * width
  // wide: the lower half is read by the next block, the upper half by the position's own block.
  const bool overlap = ratio == 4;
  Vec pooled(width);
  // Each channel gets its own softmax over the window's positions, so two channels can favour
  // different tokens.
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<std::pair<double, double>> window;  // (score, kv)
    if (overlap) {
      for (std::size_t t = 0; t < ratio; ++t) {
        if (b == 0) {
          // Block 0 has no predecessor. A score of minus infinity becomes weight 0, so these
          // entries change neither sum.
          window.emplace_back(-std::numeric_limits<double>::infinity(), 0.0);
        } else {
          // For block 2 at ratio 4 this covers positions 4 to 7, the whole of block 1.
          const std::size_t q = (b - 1) * ratio + t;
          window.emplace_back(score_rows[q][c], kv_rows[q][c]);
        }
      }
    }
    const std::size_t col = overlap ? width + c : c;
    for (std::size_t t = 0; t < ratio; ++t) {
      const std::size_t q = b * ratio + t;
      window.emplace_back(score_rows[q][col], kv_rows[q][col]);
    }
    double mx = -std::numeric_limits<double>::infinity();
    for (auto& [s, v] : window) mx = std::max(mx, s);
    double den = 0, num = 0;
    for (auto& [s, v] : window) {
      den += std::exp(s - mx);
      num += std::exp(s - mx) * v;
    }
    pooled[c] = num / den;
  }
  // The pooled row is normalized and then rotated as if it stood at the block's first position:
  // block 2 at ratio 4 gets position 8.
  pooled = rms(pooled, w.norm, m.eps);
  rotate_tail(pooled, m.rope_dim, static_cast<double>(b * ratio), m.compress_rope_theta, 1.0);
  pooled_rows.push_back(std::move(pooled));
}

// The gap between the k-th and the (k+1)-th best of `scores`, relative to their spread.
double selection_margin(Vec scores, std::size_t k) {
  // With nothing selected or nothing left out there is no boundary to measure, and infinity leaves
  // the caller's running minimum unchanged.
  if (k == 0 || k >= scores.size()) return std::numeric_limits<double>::infinity();
  std::sort(scores.begin(), scores.end(), std::greater<>());
  const double spread = scores.front() - scores.back();
  // For {5, 1, 4, 3} and k = 2 the sorted order is 5, 4, 3, 1, so the margin is (4 - 3) / 4 =
  // 0.25. If all scores are equal the choice is a pure tie and the margin is 0.
  return spread > 0 ? (scores[k - 1] - scores[k]) / spread : 0.0;
}

// Handles one token of layer il and appends its rows to the cache, so p must equal the number of
// keys already stored for that layer. The result depends on the cached past only, never on later
// tokens.
Vec attention(const RefDsv4Model& m, const RefDsv4Layer& L, RefDsv4Cache& cache, std::size_t il, const Vec& h,
              std::size_t p) {
  const std::size_t H = m.heads, dh = m.head_dim;
  // A compressing layer uses the compressor's theta for its raw keys and queries too, because one
  // query is matched against both raw keys and pooled rows.
  const double theta = L.ratio != 0 ? m.compress_rope_theta : m.rope_theta;
  const double pos = static_cast<double>(p);
  const Vec qa = rms(mv(L.wq_a, h), L.q_a_norm, m.eps);
  const Vec qall = mv(L.wq_b, qa);
  // One vector of head_dim channels serves all heads, as key and as value.
  Vec kv = rms(mv(L.wkv, h), L.kv_norm, m.eps);
  rotate_tail(kv, m.rope_dim, pos, theta, 1.0);
  // The key is stored already rotated by its absolute position, so it never needs rotating again.
  // It goes in before the window is gathered, because the token also attends to itself.
  cache.keys[il].push_back(kv);

  // The keys this token sees: raw keys of the window, then the chosen compressed rows.
  std::vector<const Vec*> keys;
  // With window = 4 and p = 6 the raw keys are 3 to 6. The comparison comes first because the
  // unsigned subtraction would wrap for early tokens.
  const std::size_t first = p + 1 > m.window ? p + 1 - m.window : 0;
  // These pointers stay valid because nothing is pushed to cache.keys[il] after this point in the
  // call.
  for (std::size_t t = first; t <= p; ++t) keys.push_back(&cache.keys[il][t]);
  if (L.ratio != 0) {
    // Compression runs before the rows are gathered, so the token that completes a block already
    // sees it: at ratio 4, position 3 attends to block 0. Blocks that overlap the raw window are
    // not left out.
    compress_step(m, L.compressor, L.ratio, dh, h, p, cache.comp_kv[il], cache.comp_score[il], cache.comp_rows[il]);
    std::vector<bool> keep(cache.comp_rows[il].size(), true);
    if (L.ratio == 4) {
      // The index compressor completes its blocks at the same positions as the main one, so row j
      // of both lists describes the same block.
      compress_step(m, L.index_compressor, 4, m.index_head_dim, h, p, cache.index_kv[il], cache.index_score[il],
                    cache.index_rows[il]);
      const std::size_t n = cache.comp_rows[il].size();
      // While at most index_topk rows exist all are kept, and no margin is recorded because
      // nothing was chosen.
      if (n > m.index_topk) {
        const Vec iq_all = mv(L.index_q_b, qa);
        const Vec hw = mv(L.index_proj, h);
        const double scale = 1.0 / std::sqrt(static_cast<double>(m.index_heads * m.index_head_dim));
        Vec score(n, 0.0);
        for (std::size_t hh = 0; hh < m.index_heads; ++hh) {
          Vec iq(iq_all.begin() + static_cast<long>(hh * m.index_head_dim),
                 iq_all.begin() + static_cast<long>((hh + 1) * m.index_head_dim));
          rotate_tail(iq, m.rope_dim, pos, m.compress_rope_theta, 1.0);
          for (std::size_t j = 0; j < n; ++j) {
            double dot = 0;
            for (std::size_t c = 0; c < m.index_head_dim; ++c) dot += iq[c] * cache.index_rows[il][j][c];
            // A negative match counts as zero before the head's weight is applied, so a head adds
            // to a block's score only where its query and the index row agree.
            score[j] += hw[hh] * scale * std::max(0.0, dot);
          }
        }
        Vec visible;
        for (double v : score) visible.push_back(v);
        cache.margin = std::min(cache.margin, selection_margin(visible, m.index_topk));
        Vec sorted = score;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // Rows are kept by comparing with the k-th best score, so ties at the boundary all stay:
        // scores {3, 1, 2, 2} with index_topk = 2 keep three rows.
        const double threshold = sorted[m.index_topk - 1];
        for (std::size_t j = 0; j < n; ++j) keep[j] = score[j] >= threshold;
      }
    }
    for (std::size_t j = 0; j < cache.comp_rows[il].size(); ++j) {
      if (keep[j]) keys.push_back(&cache.comp_rows[il][j]);
    }
  }

  Vec out(H * dh);
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  for (std::size_t hh = 0; hh < H; ++hh) {
    Vec q(qall.begin() + static_cast<long>(hh * dh), qall.begin() + static_cast<long>((hh + 1) * dh));
    q = rms(q, {}, m.eps);
    rotate_tail(q, m.rope_dim, pos, theta, 1.0);
    Vec logits;
    // The sink is a learned logit per head with no value behind it. It takes a share of the
    // softmax, so the weights of the real keys sum to less than 1: one key with logit 0 against a
    // sink of 0 gets weight 0.5.
    double mx = L.sink[hh];
    for (const Vec* k : keys) {
      double s = 0;
      for (std::size_t c = 0; c < dh; ++c) s += q[c] * (*k)[c];
      logits.push_back(s * scale);
      mx = std::max(mx, logits.back());
    }
    double den = std::exp(L.sink[hh] - mx);
    for (double v : logits) den += std::exp(v - mx);
    Vec o(dh, 0.0);
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const double wgt = std::exp(logits[j] - mx) / den;
      for (std::size_t c = 0; c < dh; ++c) o[c] += wgt * (*keys[j])[c];
    }
    // The values were rotated by their own positions. Turning the sum back by the query's position
    // leaves a raw value from position t rotated by t - p, so the output depends on distance and
    // not on absolute position.
    rotate_tail(o, m.rope_dim, pos, theta, -1.0);
    std::copy(o.begin(), o.end(), out.begin() + static_cast<long>(hh * dh));
  }
  // Grouped low-rank output: group g of the heads' output through rows g*r .. (g+1)*r of wo_a.
  const std::size_t gw = H * dh / m.o_groups;
  // Each group sees only its own slice of the heads' output: with 4 heads of 8 channels and 2
  // groups, group 1 reads channels 16 to 31. H * dh must be divisible by o_groups.
  Vec low(m.o_groups * m.o_lora_rank, 0.0);
  for (std::size_t g = 0; g < m.o_groups; ++g) {
    for (std::size_t r = 0; r < m.o_lora_rank; ++r) {
      double s = 0;
      for (std::size_t c = 0; c < gw; ++c) s += L.wo_a.row(g * m.o_lora_rank + r)[c] * out[g * gw + c];
      low[g * m.o_lora_rank + r] = s;
    }
  }
  return mv(L.wo_b, low);
}

Vec clamped_swiglu_expert(const RefDsv4Model& m, const RefLayer::Expert& e, const Vec& x) {
  const Vec g = mv(e.gate, x), u = mv(e.up, x);
  const double lim = m.swiglu_limit;
  Vec a(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The gate is capped only from above, since gg * sigm(gg) already fades to zero for very
    // negative inputs; the up branch is limited on both sides. With a limit of 10, g = 12 and u =
    // -15 become 10 and -10, and the product is about -100.
    const double gg = std::min(g[i], lim), uu = std::clamp(u[i], -lim, lim);
    a[i] = gg * sigm(gg) * uu;
  }
  return mv(e.down, a);
}

// Picks experts by token table or by score, then adds their weighted outputs to the shared
// expert's. Only the scored route lowers margin, because the table leaves no close choice to
// measure.
Vec experts(const RefDsv4Model& m, const RefDsv4Layer& L, const Vec& x, std::uint32_t token, double& margin) {
  const Vec logits = mv(L.router, x);
  const std::size_t E = logits.size();
  Vec score(E);
  for (std::size_t e = 0; e < E; ++e) {
    const double v = logits[e];
    // Square root of softplus. This form equals log(1 + exp(v)) but does not overflow for large v;
    // v = 0 gives sqrt(0.693), about 0.83.
    score[e] = std::sqrt(std::max(v, 0.0) + std::log1p(std::exp(-std::fabs(v))));
  }
  std::vector<std::size_t> ids;
  if (!L.tid2eid.empty()) {
    // The table replaces only the choice of experts; their weights below still come from the
    // router's scores.
    for (std::int64_t e : L.tid2eid[token]) ids.push_back(static_cast<std::size_t>(e));
  } else {
    Vec sel(E);
    // The bias affects which experts are picked, not how much they count: the weights are taken
    // from score, not from sel.
    for (std::size_t e = 0; e < E; ++e) sel[e] = score[e] + L.correction_bias[e];
    if (m.n_group >= 2 && m.topk_group < m.n_group) {
      const std::size_t per = E / m.n_group;
      std::vector<std::pair<double, std::size_t>> groups;
      for (std::size_t g = 0; g < m.n_group; ++g) {
        Vec v(sel.begin() + static_cast<long>(g * per), sel.begin() + static_cast<long>((g + 1) * per));
        std::sort(v.begin(), v.end(), std::greater<>());
        // A group is ranked by the sum of its two best experts, so each group needs at least two.
        groups.emplace_back(v[0] + v[1], g);
      }
      std::sort(groups.begin(), groups.end(), std::greater<>());
      for (std::size_t r = m.topk_group; r < m.n_group; ++r) {
        // Experts of the dropped groups are set to 0 but stay in sel, so they still take part in
        // the sort and in the margin's spread.
        for (std::size_t e = 0; e < per; ++e) sel[groups[r].second * per + e] = 0.0;
      }
    }
    std::vector<std::size_t> order(E);
    for (std::size_t e = 0; e < E; ++e) order[e] = e;
    // The stable sort puts the lower expert index first among equal scores, which makes the choice
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sel[a] > sel[b]; });
    margin = std::min(margin, selection_margin(sel, m.k));
    ids.assign(order.begin(), order.begin() + static_cast<long>(m.k));
  }
  Vec w;
  double sum = 0;
  for (std::size_t e : ids) {
    w.push_back(score[e]);
    sum += score[e];
  }
  for (double& v : w) {
    // Scores 0.6 and 0.2 with routed_scaling = 2 become 1.5 and 0.5 when normalized. A single
    // expert keeps its raw score as weight.
    if (m.k > 1 && m.norm_topk) v /= sum;
    v *= m.routed_scaling;
  }
  Vec out = clamped_swiglu_expert(m, L.shared, x);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Vec y = clamped_swiglu_expert(m, L.experts[ids[i]], x);
    for (std::size_t c = 0; c < out.size(); ++c) out[c] += w[i] * y[c];
  }
  return out;
}

// ape takes its shape from the raw tensor and its values from the vector reader, unlike the two
// projections; p must end with a dot.
base::Result<RefDsv4Compressor> load_compressor(const PackReader& r, const std::string& p) {
  RefDsv4Compressor c;
  ZO_TRY(c.kv, r.matrix(p + "kv"));
  ZO_TRY(c.gate, r.matrix(p + "gate"));
  ZO_TRY(const RawTensor* ape, r.get(p + "ape"));
  ZO_TRY(Vec ape_values, r.vector(p + "ape"));
  c.ape = RefMatrix{ape->shape[0], ape->shape[1], std::move(ape_values)};
  ZO_TRY(c.norm, r.vector(p + "norm.weight"));
  return c;
}

base::Result<RefMatrix> plain_matrix(const PackReader& r, const std::string& name) {
  ZO_TRY(const RawTensor* t, r.get(name));
  ZO_TRY(Vec v, r.vector(name));
  return RefMatrix{t->shape[0], t->shape[1], std::move(v)};
}

}  // namespace

base::Result<RefDsv4Model> load_reference_deepseek_v4(const std::filesystem::path& dir) {
  ZO_TRY(std::string config_text, ref_pack::read_all(dir / "config.json"));
  auto parsed = json::parse(config_text);
  if (!parsed.ok()) return base::err(std::string("reference forward: bad config.json"));
  const json::Value& c = parsed.value();
  PackReader reader;
  // The quantization settings must be on the reader before any matrix is read. Without this
  // section the reader keeps its own defaults.
  if (const json::Value* q = c.find("quantization"); q != nullptr) {
    reader.bits = static_cast<unsigned>(dsv4_uint(*q, "bits"));
    reader.group_size = static_cast<unsigned>(dsv4_uint(*q, "group_size"));
  }
  std::error_code ec;
  // Every safetensors file is read before the first lookup, so the weights may be spread over
  // several files in any order.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".safetensors") {
      ZO_RETURN_IF_ERROR(ref_pack::read_safetensors(entry.path(), reader.tensors));
    }
  }
  RefDsv4Model m;
  m.hidden = dsv4_uint(c, "hidden_size");
  m.heads = dsv4_uint(c, "num_attention_heads");
  m.head_dim = dsv4_uint(c, "head_dim");
  m.rope_dim = dsv4_uint(c, "qk_rope_head_dim");
  m.vocab = dsv4_uint(c, "vocab_size");
  m.o_groups = dsv4_uint(c, "o_groups");
  m.o_lora_rank = dsv4_uint(c, "o_lora_rank");
  m.index_heads = dsv4_uint(c, "index_n_heads");
  m.index_head_dim = dsv4_uint(c, "index_head_dim");
  m.index_topk = dsv4_uint(c, "index_topk");
  m.hc = dsv4_uint(c, "hc_mult");
  m.sinkhorn_iters = dsv4_uint(c, "hc_sinkhorn_iters");
  m.window = dsv4_uint(c, "sliding_window");
  m.k = dsv4_uint(c, "num_experts_per_tok");
  m.n_group = dsv4_uint(c, "n_group");
  m.topk_group = dsv4_uint(c, "topk_group");
  m.eps = dsv4_double(c, "rms_norm_eps", 1e-6);
  m.hc_eps = dsv4_double(c, "hc_eps", 1e-6);
  m.rope_theta = dsv4_double(c, "rope_theta", 10000);
  m.compress_rope_theta = dsv4_double(c, "compress_rope_theta", 10000);
  m.routed_scaling = dsv4_double(c, "routed_scaling_factor", 1);
  m.swiglu_limit = dsv4_double(c, "swiglu_limit", 0);
  m.norm_topk =
      c.find("norm_topk_prob") != nullptr && c.find("norm_topk_prob")->is_bool() && c.find("norm_topk_prob")->as_bool();
  ZO_TRY(m.embed, reader.matrix("model.embed_tokens"));
  if (reader.tensors.count("lm_head.weight")) {
    ZO_TRY(m.lm_head, reader.matrix("lm_head"));
  } else {
    // Without a separate output head, the embedding matrix also produces the logits.
    m.lm_head = m.embed;
  }
  ZO_TRY(m.final_norm, reader.vector("model.norm.weight"));
  ZO_TRY(m.hc_head_fn, plain_matrix(reader, "model.hc_head_fn"));
  ZO_TRY(m.hc_head_base, reader.vector("model.hc_head_base"));
  ZO_TRY(m.hc_head_scale, reader.vector("model.hc_head_scale"));
  const json::Value* ratios = c.find("compress_ratios");
  const std::size_t layers = dsv4_uint(c, "num_hidden_layers");
  const std::size_t hash_layers = dsv4_uint(c, "num_hash_layers");
  for (std::size_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    RefDsv4Layer L;
    // compress_ratios needs an entry for each layer. 0 means the raw window only, 4 adds
    // compressed rows chosen through the index, and any other value adds all compressed rows.
    L.ratio = static_cast<std::size_t>(*ratios->items().at(l).as_u64());
    ZO_TRY(L.attn_norm, reader.vector(p + "input_layernorm.weight"));
    ZO_TRY(L.ffn_norm, reader.vector(p + "post_attention_layernorm.weight"));
    ZO_TRY(L.wq_a, reader.matrix(p + "attn.wq_a"));
    ZO_TRY(L.q_a_norm, reader.vector(p + "attn.q_norm.weight"));
    ZO_TRY(L.wq_b, reader.matrix(p + "attn.wq_b"));
    ZO_TRY(L.wkv, reader.matrix(p + "attn.wkv"));
    ZO_TRY(L.kv_norm, reader.vector(p + "attn.kv_norm.weight"));
    ZO_TRY(L.wo_a, reader.matrix(p + "attn.wo_a"));
    ZO_TRY(L.wo_b, reader.matrix(p + "attn.wo_b"));
    ZO_TRY(L.sink, reader.vector(p + "attn.attn_sink"));
    ZO_TRY(L.hc_attn_fn, plain_matrix(reader, p + "hc_attn_fn"));
    ZO_TRY(L.hc_attn_base, reader.vector(p + "hc_attn_base"));
    ZO_TRY(L.hc_attn_scale, reader.vector(p + "hc_attn_scale"));
    ZO_TRY(L.hc_ffn_fn, plain_matrix(reader, p + "hc_ffn_fn"));
    ZO_TRY(L.hc_ffn_base, reader.vector(p + "hc_ffn_base"));
    ZO_TRY(L.hc_ffn_scale, reader.vector(p + "hc_ffn_scale"));
    if (L.ratio != 0) {
      ZO_TRY(L.compressor, load_compressor(reader, p + "attn.compressor."));
    }
    if (L.ratio == 4) {
      ZO_TRY(L.index_compressor, load_compressor(reader, p + "attn.indexer.compressor."));
      ZO_TRY(L.index_q_b, reader.matrix(p + "attn.indexer.wq_b"));
      ZO_TRY(L.index_proj, reader.matrix(p + "attn.indexer.weights_proj"));
    }
    ZO_TRY(L.router, reader.matrix(p + "ffn.gate"));
    // The first hash_layers layers get a token table and no bias; the others get a bias and an
    // empty table. experts() tells the two apart by that emptiness.
    if (l < hash_layers) {
      ZO_TRY(const RawTensor* t, reader.get(p + "ffn.gate.tid2eid"));
      const std::size_t rows = t->shape[0], cols = t->shape[1];
      L.tid2eid.assign(rows, std::vector<std::int64_t>(cols));
      for (std::size_t i = 0; i < rows * cols; ++i) {
        std::int64_t v;
        // The table holds 64-bit integers in row order, one row per token id: with 3 columns,
        // entry 7 lands in row 2, column 1. memcpy avoids any demand on the alignment of the
        // bytes.
        std::memcpy(&v, t->bytes.data() + 8 * i, 8);
        L.tid2eid[i / cols][i % cols] = v;
      }
    } else {
      ZO_TRY(L.correction_bias, reader.vector(p + "ffn.gate.e_score_correction_bias"));
    }
    ZO_TRY(std::vector<RefMatrix> gate, reader.stack(p + "ffn.switch_mlp.gate_proj"));
    ZO_TRY(std::vector<RefMatrix> up, reader.stack(p + "ffn.switch_mlp.up_proj"));
    ZO_TRY(std::vector<RefMatrix> down, reader.stack(p + "ffn.switch_mlp.down_proj"));
    // Expert e is built from entry e of the three stacks, so they must have equal length and the
    // same order.
    for (std::size_t e = 0; e < gate.size(); ++e) L.experts.push_back({gate[e], up[e], down[e]});
    ZO_TRY(L.shared.gate, reader.matrix(p + "ffn.shared_experts.gate_proj"));
    ZO_TRY(L.shared.up, reader.matrix(p + "ffn.shared_experts.up_proj"));
    ZO_TRY(L.shared.down, reader.matrix(p + "ffn.shared_experts.down_proj"));
    m.layers.push_back(std::move(L));
  }
  return m;
}

// Returns one row of logits per token. The cache carries the position and all keys across calls,
// so a prompt can be fed in pieces; its per-layer lists must already exist for every layer. The
// margin restarts at infinity and ends as the smallest one met in this call.
std::vector<std::vector<double>> reference_deepseek_v4_forward(const RefDsv4Model& m, RefDsv4Cache& cache,
                                                               std::span<const std::uint32_t> tokens) {
  std::vector<std::vector<double>> logits;
  cache.margin = std::numeric_limits<double>::infinity();
  for (std::uint32_t token : tokens) {
    const std::size_t p = cache.length++;
    const Vec e(m.embed.row(token), m.embed.row(token) + m.hidden);
    // All streams start as copies of the token's embedding and diverge through the per-stream
    // weights of hc_remix.
    std::vector<Vec> x(m.hc, e);
    for (std::size_t il = 0; il < m.layers.size(); ++il) {
      const RefDsv4Layer& L = m.layers[il];
      const HcMix a = hc_mix(m, x, L.hc_attn_fn, L.hc_attn_base, L.hc_attn_scale);
      x = hc_remix(x, a, attention(m, L, cache, il, rms(a.mixed, L.attn_norm, m.eps), p));
      // The second mix is computed from the streams that attention has just updated, so the two
      // halves of the layer cannot be swapped or share one mix.
      const HcMix f = hc_mix(m, x, L.hc_ffn_fn, L.hc_ffn_base, L.hc_ffn_scale);
      x = hc_remix(x, f, experts(m, L, rms(f.mixed, L.ffn_norm, m.eps), token, cache.margin));
    }
    // Collapse: sigmoid pre weights of the head's mix.
    Vec flat;
    for (const Vec& s : x) flat.insert(flat.end(), s.begin(), s.end());
    const Vec mix = mv(m.hc_head_fn, rms(flat, {}, m.eps));
    Vec h(m.hidden, 0.0);
    for (std::size_t i = 0; i < m.hc; ++i) {
      // The head's scale may be a single number for all streams or one per stream.
      const double s = m.hc_head_scale.size() == 1 ? m.hc_head_scale[0] : m.hc_head_scale[i];
      const double pre = sigm(mix[i] * s + m.hc_head_base[i]) + m.hc_eps;
      for (std::size_t c = 0; c < m.hidden; ++c) h[c] += pre * x[i][c];
    }
    logits.push_back(mv(m.lm_head, rms(h, m.final_norm, m.eps)));
  }
  return logits;
}

}  // namespace zo::tools
