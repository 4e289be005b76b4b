// The Deraz Ariz reference forward: every operation spelled out over doubles.
#include "test_pack/reference_qwen4_exp.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>

#include "base/json.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;
using Vec = std::vector<double>;

// Looks up pack tensors by name and hands them out in the shapes the loader needs. The pointer
// from get refers into the map, so the map must stay alive and unchanged while it is used, whereas
// the other accessors return copies.
struct Q4rTensors {
  RefTensorMap map;

  base::Result<const RefTensor*> get(const std::string& name) const {
    auto it = map.find(name);
    if (it == map.end()) return base::err("qwen4_exp reference: missing tensor " + name);
    return &it->second;
  }
  bool has(const std::string& name) const { return map.count(name) != 0; }
  base::Result<Vec> vec(const std::string& name) const {
    ZO_TRY(const RefTensor* t, get(name));
    return t->values;
  }
  // A matrix [rows, cols] (the last axis is the columns; earlier axes are rows).
  base::Result<RefMatrix> mat(const std::string& name) const {
    ZO_TRY(const RefTensor* t, get(name));
    // The last axis sets the row length and all earlier axes are folded together, so a [2, 3, 4]
    // tensor becomes 6 rows of 4. The last axis must not be zero.
    const std::size_t cols = t->shape.back();
    return RefMatrix{t->values.size() / cols, cols, t->values};
  }
  base::Result<std::vector<RefMatrix>> stack(const std::string& name) const {
    ZO_TRY(const RefTensor* t, get(name));
    if (t->shape.size() != 3) return base::err("qwen4_exp reference: " + name + " is not a stack");
    const std::size_t rows = t->shape[1], cols = t->shape[2];
    std::vector<RefMatrix> out;
    // Entry e owns the run from e * rows * cols up to the start of the next entry. With shape [4,
    // 2, 3], entry 1 takes values 6 to 11.
    for (std::size_t e = 0; e < t->shape[0]; ++e) {
      out.push_back(RefMatrix{rows, cols,
                              Vec(t->values.begin() + static_cast<std::ptrdiff_t>(e * rows * cols),
                                  t->values.begin() + static_cast<std::ptrdiff_t>((e + 1) * rows * cols))});
    }
    return out;
  }
  base::Result<std::vector<std::uint64_t>> ints(const std::string& name) const {
    ZO_TRY(const RefTensor* t, get(name));
    std::vector<std::uint64_t> out;
    // The integers were loaded as doubles, which hold whole numbers exactly up to 2^53.
    for (double v : t->values) out.push_back(static_cast<std::uint64_t>(v));
    return out;
  }
};

// A missing key and a value that is not an unsigned integer both give 0, so callers cannot tell
// either from a stored 0.
std::size_t q4r_uint(const json::Value& c, const char* key) {
  const json::Value* v = c.find(key);
  return v != nullptr && v->as_u64() ? static_cast<std::size_t>(*v->as_u64()) : 0;
}

// Row-major product with one output per row of w. The length of x is not checked, so x must hold
// at least w.cols values.
Vec q4r_matvec(const RefMatrix& w, std::span<const double> x) {
  Vec y(w.rows, 0.0);
  for (std::size_t r = 0; r < w.rows; ++r) {
    double s = 0;
    for (std::size_t c = 0; c < w.cols; ++c) s += w.data[r * w.cols + c] * x[c];
    y[r] = s;
  }
  return y;
}

double q4r_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double q4r_silu(double x) { return x * q4r_sigmoid(x); }

// x / sqrt(mean(x^2) + eps) * gain (no gain when empty), over `x` in place.
void q4r_rms(std::span<double> x, std::span<const double> gain, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  // eps sits inside the root, so an all-zero row stays zero instead of dividing by zero. For [3,
  // 4] the mean square is 12.5 and the result is about [0.849, 1.131] before the gain.
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] *= inv * (gain.empty() ? 1.0 : gain[i]);
}

// Per-stream RMS norm of a [S * H] row, times a [S * H] gain.
Vec q4r_group_norm(const Qwen4ExpReference& r, Vec x, std::span<const double> gain) {
  // Each stream is scaled by its own RMS, so a loud stream does not shrink the others. The gain is
  // applied afterwards because it has separate entries for every stream. x is a by-value copy,
  // which leaves the caller's streams as they were.
  for (std::size_t s = 0; s < r.streams; ++s) {
    q4r_rms(std::span<double>(x).subspan(s * r.hidden, r.hidden), {}, r.eps);
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] *= gain[i];
  return x;
}

// The gated mean of the normalised streams.
Vec q4r_mix(const Qwen4ExpReference& r, const Qwen4ExpRefTap& tap, const Vec& n) {
  Vec d = q4r_matvec(tap.down, n);
  // The division by the stream count has to come before the SiLU, since SiLU is not linear and
  // dividing afterwards would give other values.
  for (double& v : d) v = q4r_silu(v / static_cast<double>(r.streams));
  // One gate logit comes out per stream and channel, laid out like n, so a channel can be taken
  // from one stream and damped in another.
  const Vec u = q4r_matvec(tap.up, d);
  Vec out(r.hidden, 0.0);
  for (std::size_t s = 0; s < r.streams; ++s) {
    for (std::size_t h = 0; h < r.hidden; ++h) out[h] += q4r_sigmoid(u[s * r.hidden + h]) * n[s * r.hidden + h];
  }
  for (double& v : out) v /= static_cast<double>(r.streams);
  return out;
}

// Reads the branch input and returns it with the per-stream write gates.
std::pair<Vec, Vec> q4r_tap_read(const Qwen4ExpReference& r, const Qwen4ExpRefTap& tap, const Vec& x) {
  const Vec n = q4r_group_norm(r, x, tap.norm);
  Vec gate = q4r_matvec(tap.inject, n);
  // The gate lies between 0 and 2 and equals 1 when inject gives 0, which adds the branch output
  // unscaled. It is computed from the streams as they stand before the branch runs, and the caller
  // keeps it until the write.
  for (double& g : gate) g = 2.0 * q4r_sigmoid(g / static_cast<double>(r.streams));
  return {q4r_mix(r, tap, n), gate};
}

// All streams receive the same H-wide branch output and differ only in the scalar gate, so gate
// needs one entry per stream.
void q4r_tap_write(const Qwen4ExpReference& r, Vec& x, const Vec& gate, const Vec& out) {
  for (std::size_t s = 0; s < r.streams; ++s) {
    for (std::size_t h = 0; h < r.hidden; ++h) x[s * r.hidden + h] += gate[s] * out[h];
  }
}

// Rotates the first `dims` channels (pairs i and i + dims/2) at `pos`.
void q4r_rotate(std::span<double> v, std::size_t dims, double pos, double theta) {
  const std::size_t half = dims / 2;
  for (std::size_t i = 0; i < half; ++i) {
    // The turn slows down as i grows. With dims 4 and theta 10000, pair 0 turns by pos and pair 1
    // by pos / 100. Position 0 changes nothing, and channels from dims onwards are not touched.
    const double angle = pos / std::pow(theta, static_cast<double>(2 * i) / static_cast<double>(dims));
    // Both inputs are saved first because the second output still needs the old v[i].
    const double a = v[i], b = v[i + half];
    v[i] = a * std::cos(angle) - b * std::sin(angle);
    v[i + half] = b * std::cos(angle) + a * std::sin(angle);
  }
}

// The hashed n-gram rows of `token` after `history`, then the history moved on.
std::vector<std::uint64_t> q4r_ngram_rows(const Qwen4ExpReference& r, const Qwen4ExpRefLayer& L,
                                          std::vector<std::uint32_t>& history, std::uint32_t token) {
  std::vector<std::uint64_t> rows;
  // The product is taken in 64 bits and wraps modulo 2^64 on overflow, which is part of the hash.
  std::uint64_t hash = token * L.multipliers[0];
  for (std::size_t k = 1; k < L.multipliers.size(); ++k) {
    // The hash carries over from one k to the next, so step k covers the token and its k
    // predecessors. With three multipliers and two heads per n-gram, heads 0 and 1 see the pair
    // and heads 2 and 3 see the triple.
    hash ^= history[k - 1] * L.multipliers[k];
    for (std::size_t j = (k - 1) * r.heads_per_ngram; j < k * r.heads_per_ngram; ++j) {
      // The remainder stays inside the head's own range and the offset moves that range to its
      // place in the shared table. Hash 17 with size 10 and offset 100 picks row 107.
      rows.push_back(L.head_offsets[j] + hash % L.head_sizes[j]);
    }
  }
  // This update comes after hashing, so the end token itself is still hashed with the tokens
  // before it. The refill gives the next token the same history that a fresh state starts with.
  if (token == r.eos) {
    std::fill(history.begin(), history.end(), r.eos);
  } else {
    // Moving from the oldest end keeps an entry from being overwritten before it is copied.
    // History [7, 5] followed by token 9 becomes [9, 7].
    for (std::size_t i = history.size(); i-- > 1;) history[i] = history[i - 1];
    history[0] = token;
  }
  return rows;
}

void q4r_ple(const Qwen4ExpReference& r, const Qwen4ExpRefLayer& L, Qwen4ExpReferenceState::Layer& st, Vec& x,
             std::uint32_t token) {
  const std::vector<std::uint64_t> rows = q4r_ngram_rows(r, L, st.history, token);
  Vec e;
  // The picked rows are joined in head order, so the width of e is the head count times the
  // table's columns and must fit the key and value projections.
  for (std::uint64_t row : rows) e.insert(e.end(), L.table.row(row), L.table.row(row) + L.table.cols);
  const Vec key = q4r_group_norm(r, q4r_matvec(L.ple_key, e), L.ple_norm_key);
  const Vec value = q4r_matvec(L.ple_value, e);
  // The query is taken from the streams before this function adds anything to them. Key and query
  // have S * H channels, while the value has H channels shared by all streams.
  const Vec query = q4r_group_norm(r, x, L.ple_norm_query);
  const std::size_t w = r.streams * r.hidden;
  Vec mixed(w);
  for (std::size_t s = 0; s < r.streams; ++s) {
    double score = 0;
    for (std::size_t h = 0; h < r.hidden; ++h) score += key[s * r.hidden + h] * query[s * r.hidden + h];
    score /= std::sqrt(static_cast<double>(r.hidden));
    const double sign = score > 0 ? 1.0 : score < 0 ? -1.0 : 0.0;
    // The root compresses large scores but keeps their sign: score 4 becomes 2 and the gate is
    // about 0.88. A score of exactly 0 has sign 0, so its gate is 0.5.
    const double gate = q4r_sigmoid(sign * std::sqrt(std::max(std::abs(score), 1e-6)));
    for (std::size_t h = 0; h < r.hidden; ++h) mixed[s * r.hidden + h] = gate * value[h];
  }
  // The row is stored before the convolution so that the newest tap can read the current token.
  // One row per token keeps the index equal to the token's place in the sequence.
  st.ple_rows.push_back(q4r_group_norm(r, mixed, L.ple_norm_conv));
  const std::size_t now = st.ple_rows.size() - 1, dilation = r.ngram_size;
  for (std::size_t c = 0; c < w; ++c) {
    double y = 0;
    for (std::size_t k = 0; k < r.ple_kernel; ++k) {
      // The last tap reads the current token and earlier taps step back by the dilation. With
      // kernel 3 and n-gram size 2 they look back 4, 2 and 0 tokens.
      const std::size_t back = (r.ple_kernel - 1 - k) * dilation;
      // Taps that reach before the first token are skipped, which equals padding the sequence with
      // zeros on the left.
      if (back <= now) y += L.ple_conv.data[c * r.ple_kernel + k] * st.ple_rows[now - back][c];
    }
    // The direct term is the mix before normalisation, while the convolution ran over the
    // normalised rows.
    x[c] += mixed[c] + q4r_silu(y);
  }
}

Vec q4r_attention(const Qwen4ExpReference& r, const Qwen4ExpRefLayer& L, Qwen4ExpReferenceState::Layer& st,
                  const Vec& x, std::size_t pos) {
  const std::size_t d = r.head_dim, di = r.index_dim;
  // Each head takes 2 * d values here: d for the query, then d for the output gate.
  const Vec qg = q4r_matvec(L.q, x);
  Vec k = q4r_matvec(L.k, x), v = q4r_matvec(L.v, x);
  for (std::size_t h = 0; h < r.kv_heads; ++h) {
    std::span<double> kh(k.data() + h * d, d);
    q4r_rms(kh, L.k_norm, r.eps);
    // Keys are stored already normed and rotated at their own position, so later tokens can use
    // them as they are. Values get neither step.
    q4r_rotate(kh, r.rotary_dim, static_cast<double>(pos), r.theta);
  }
  // Storing before the selection lets a token attend to itself. Rows are later read by absolute
  // position, so this layer must be given each position once and in order.
  st.keys.push_back(k);
  st.values.push_back(v);
  // The indexer's queries and raw key.
  const Vec proj = q4r_matvec(L.index_qk, x);
  // The projection holds index_heads queries of di values, followed by a single key that all
  // indexer heads share.
  std::vector<Vec> iq(r.index_heads);
  for (std::size_t h = 0; h < r.index_heads; ++h) {
    iq[h].assign(proj.begin() + static_cast<std::ptrdiff_t>(h * di),
                 proj.begin() + static_cast<std::ptrdiff_t>((h + 1) * di));
    q4r_rms(iq[h], L.index_q_norm, r.eps);
    q4r_rotate(iq[h], r.rotary_dim, static_cast<double>(pos), r.theta);
  }
  // The key is kept raw because a block's key is averaged first and only then normed and rotated.
  // Rotating here would mix different positions into the mean.
  st.index_keys.emplace_back(proj.begin() + static_cast<std::ptrdiff_t>(r.index_heads * di), proj.end());
  // Complete blocks visible to this row, scored, the best kept, then the trailing tokens.
  const std::size_t visible = pos + 1, complete = visible / r.ratio;
  // Only full blocks compete for the budget. With ratio 4 at position 9 there are 10 visible
  // tokens, so blocks 0 and 1 are scored and tokens 8 and 9 are kept without a score.
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t b = 0; b < complete; ++b) {
    Vec block(di, 0.0);
    for (std::size_t t = b * r.ratio; t < (b + 1) * r.ratio; ++t) {
      for (std::size_t i = 0; i < di; ++i) block[i] += st.index_keys[t][i] / static_cast<double>(r.ratio);
    }
    q4r_rms(block, L.index_k_norm, r.eps);
    q4r_rotate(block, r.rotary_dim, static_cast<double>(b * r.ratio), r.theta);
    double score = 0;
    for (std::size_t h = 0; h < r.index_heads; ++h) {
      // A head that disagrees with the block adds nothing, so it cannot cancel the match found by
      // another head.
      score += std::max(0.0, std::inner_product(iq[h].begin(), iq[h].end(), block.begin(), 0.0));
    }
    scored.emplace_back(score / std::sqrt(static_cast<double>(di)), b);
  }
  // Stability matters for ties: blocks with equal scores keep their order, so the earlier block
  // wins.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> picked;
  // The integer division rounds the budget down to whole blocks, so budget 10 with ratio 4 keeps
  // at most 2. Blocks are listed by score rather than position, which is fine because stored keys
  // already carry their rotation.
  for (std::size_t i = 0; i < std::min(complete, r.budget / r.ratio); ++i) {
    for (std::size_t t = 0; t < r.ratio; ++t) picked.push_back(scored[i].second * r.ratio + t);
  }
  // When the visible count is a multiple of the ratio, nothing is left over here, and the current
  // token is attended to only if its own block was picked.
  for (std::size_t t = complete * r.ratio; t < visible; ++t) picked.push_back(t);
  Vec out(r.heads * d, 0.0);
  // Neighbouring query heads share a key/value head. With 8 heads and 2 key/value heads the group
  // is 4, so heads 4 to 7 read key/value head 1. The head count must be a multiple of kv_heads.
  const std::size_t group = r.heads / r.kv_heads;
  for (std::size_t h = 0; h < r.heads; ++h) {
    // The stride is 2 * d because the gate half follows the query half. Only the query half is
    // normed and rotated.
    Vec q(qg.begin() + static_cast<std::ptrdiff_t>(h * 2 * d), qg.begin() + static_cast<std::ptrdiff_t>(h * 2 * d + d));
    q4r_rms(q, L.q_norm, r.eps);
    q4r_rotate(q, r.rotary_dim, static_cast<double>(pos), r.theta);
    const std::size_t kvh = h / group;
    Vec logits;
    double top = -1e300;
    for (std::size_t t : picked) {
      double s = 0;
      for (std::size_t i = 0; i < d; ++i) s += q[i] * st.keys[t][kvh * d + i];
      logits.push_back(s / std::sqrt(static_cast<double>(d)));
      top = std::max(top, logits.back());
    }
    double z = 0;
    // Each logit is replaced by its exponential while the sum is built. Subtracting the largest
    // logit first makes the largest term 1, so the exponentials cannot overflow.
    for (double& l : logits) z += (l = std::exp(l - top));
    for (std::size_t j = 0; j < picked.size(); ++j) {
      for (std::size_t i = 0; i < d; ++i) out[h * d + i] += logits[j] / z * st.values[picked[j]][kvh * d + i];
    }
    for (std::size_t i = 0; i < d; ++i) out[h * d + i] *= q4r_sigmoid(qg[h * 2 * d + d + i]);
  }
  return q4r_matvec(L.o, out);
}

Vec q4r_gated_delta(const Qwen4ExpReference& r, const Qwen4ExpRefLayer& L, Qwen4ExpReferenceState::Layer& st,
                    const Vec& x) {
  const std::size_t hk = r.key_heads, hv = r.value_heads, dk = r.key_dim, dv = r.value_dim, kk = r.conv_kernel;
  // The projected row is stored before mixing because later tokens need it as convolution input.
  // Its channels are hk queries of dk, then hk keys of dk, then hv values of dv, which the offsets
  // below rely on.
  st.qkv_rows.push_back(q4r_matvec(L.qkv, x));
  const std::size_t now = st.qkv_rows.size() - 1, channels = L.qkv.rows;
  Vec mixed(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    double y = 0;
    for (std::size_t k = 0; k < kk; ++k) {
      const std::size_t back = kk - 1 - k;
      // The kernel ends at the current token and missing earlier rows count as zero, so the first
      // token uses just the last tap.
      if (back <= now) y += L.conv.data[c * kk + k] * st.qkv_rows[now - back][c];
    }
    mixed[c] = q4r_silu(y);
  }
  auto l2 = [](std::span<double> v) {
    double ss = 0;
    for (double a : v) ss += a * a;
    // The small constant keeps an all-zero vector at zero rather than dividing by zero.
    for (double& a : v) a /= std::sqrt(ss + 1e-6);
  };
  for (std::size_t h = 0; h < hk; ++h) {
    std::span<double> q(mixed.data() + h * dk, dk), k(mixed.data() + (hk + h) * dk, dk);
    l2(q);
    for (double& a : q) a /= std::sqrt(static_cast<double>(dk));
    l2(k);
  }
  const Vec a = q4r_matvec(L.a, x), b = q4r_matvec(L.b, x), z = q4r_matvec(L.z, x);
  Vec o(hv * dv, 0.0);
  for (std::size_t h = 0; h < hv; ++h) {
    const double ax = a[h] + L.dt_bias[h];
    // For large ax the exponential could overflow, and past 20 log(1 + e^ax) differs from ax by
    // about 2e-9 or less, so ax stands in for it.
    const double softplus = ax > 20 ? ax : std::log1p(std::exp(ax));
    // Both factors in the exponent are non-negative, so decay never exceeds 1 and cannot enlarge
    // the state. With a_log 0 and ax 0, softplus is about 0.693 and decay is 0.5.
    const double decay = std::exp(-std::exp(L.a_log[h]) * softplus), beta = q4r_sigmoid(b[h]);
    // Value heads share key heads in runs. With 4 value heads and 2 key heads, value heads 0 and 1
    // use key head 0. hv must be a multiple of hk.
    const std::size_t kh = h / (hv / hk);
    const double* q = mixed.data() + kh * dk;
    const double* k = mixed.data() + (hk + kh) * dk;
    const double* v = mixed.data() + 2 * hk * dk + h * dv;
    for (std::size_t j = 0; j < dv; ++j) {
      double* s = st.state.data() + (h * dv + j) * dk;
      double pred = 0;
      // The state is decayed in place while it is read, so the prediction already comes from the
      // decayed state.
      for (std::size_t i = 0; i < dk; ++i) pred += (s[i] *= decay) * k[i];
      // The state moves by the part of the value it failed to predict. With value 6, prediction 2
      // and beta 0.5, delta is 2.
      const double delta = (v[j] - pred) * beta;
      double y = 0;
      // The update is written before the readout, so the token's own value already counts in its
      // output.
      for (std::size_t i = 0; i < dk; ++i) y += (s[i] += delta * k[i]) * q[i];
      o[h * dv + j] = y;
    }
    std::span<double> oh(o.data() + h * dv, dv);
    // The gain has dv entries and is shared by all value heads, while the RMS is taken for each
    // head on its own.
    q4r_rms(oh, L.gdn_norm, r.eps);
    for (std::size_t j = 0; j < dv; ++j) oh[j] *= q4r_silu(z[h * dv + j]);
  }
  return q4r_matvec(L.out, o);
}

Vec q4r_swiglu(const RefMatrix& gate, const RefMatrix& up, const RefMatrix& down, const Vec& x) {
  const Vec g = q4r_matvec(gate, x), u = q4r_matvec(up, x);
  Vec h(g.size());
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = q4r_silu(g[i]) * u[i];
  return q4r_matvec(down, h);
}

Vec q4r_experts(const Qwen4ExpReference& r, const Qwen4ExpRefLayer& L, const Vec& x) {
  const Vec logits = q4r_matvec(L.router, x);
  const double top = *std::max_element(logits.begin(), logits.end());
  Vec p(logits.size());
  double z = 0;
  // Subtracting the largest logit keeps the exponentials at 1 or below, so the sum cannot
  // overflow.
  for (std::size_t e = 0; e < p.size(); ++e) z += (p[e] = std::exp(logits[e] - top));
  for (double& v : p) v /= z;
  std::vector<std::size_t> order(p.size());
  std::iota(order.begin(), order.end(), 0);
  // Experts with equal probability keep their index order, so ties go to the lower index.
  std::stable_sort(order.begin(), order.end(), [&p](std::size_t a, std::size_t b) { return p[a] > p[b]; });
  // experts_per_token must not exceed the expert count, because growing the list would fill it
  // with index 0.
  order.resize(r.experts_per_token);
  double total = 0;
  for (std::size_t e : order) total += p[e];
  Vec out(r.hidden, 0.0);
  for (std::size_t e : order) {
    // With kept probabilities 0.5 and 0.3, renormalising gives 0.625 and 0.375. Otherwise the
    // weights keep summing to 0.8.
    const double w = r.norm_topk ? p[e] / total : p[e];
    const Vec y = q4r_swiglu(L.gate[e], L.up[e], L.down[e], x);
    for (std::size_t h = 0; h < r.hidden; ++h) out[h] += w * y[h];
  }
  const Vec shared = q4r_swiglu(L.shared_gate, L.shared_up, L.shared_down, x);
  const double gate = q4r_sigmoid(q4r_matvec(L.shared_router, x)[0]);
  for (std::size_t h = 0; h < r.hidden; ++h) out[h] += gate * shared[h];
  return out;
}

base::Result<Qwen4ExpRefTap> q4r_tap(const Q4rTensors& t, const std::string& p, bool inject) {
  Qwen4ExpRefTap tap;
  ZO_TRY(tap.norm, t.vec(p + "norm.weight"));
  ZO_TRY(tap.down, t.mat(p + "mix_down.weight"));
  ZO_TRY(tap.up, t.mat(p + "mix_up.weight"));
  // The final mixer writes nothing back to the streams, so it is loaded without inject and that
  // matrix stays empty.
  if (inject) {
    ZO_TRY(tap.inject, t.mat(p + "inject.weight"));
  }
  return tap;
}

base::Result<json::Value> q4r_json(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::err("qwen4_exp reference: cannot open " + path.string());
  const std::string text{std::istreambuf_iterator<char>(f), {}};
  auto parsed = json::parse(text);
  if (!parsed.ok()) return base::err("qwen4_exp reference: bad " + path.string());
  return std::move(parsed).value();
}

}  // namespace

base::Result<Qwen4ExpReference> load_qwen4_exp_reference(const std::filesystem::path& dir) {
  ZO_TRY(json::Value config, q4r_json(dir / "config.json"));
  ZO_TRY(json::Value manifest, q4r_json(dir / "model-manifest.json"));
  Q4rTensors t;
  ZO_TRY(t.map, load_reference_pack_tensors(dir));
  Qwen4ExpReference r;
  r.hidden = q4r_uint(config, "hidden_size");
  r.vocab = q4r_uint(config, "vocab_size");
  r.heads = q4r_uint(config, "num_attention_heads");
  r.kv_heads = q4r_uint(config, "num_key_value_heads");
  r.head_dim = q4r_uint(config, "head_dim");
  r.experts_per_token = q4r_uint(config, "num_experts_per_tok");
  r.eos = static_cast<std::uint32_t>(q4r_uint(*config.find("text_config"), "eos_token_id"));
  // An absent or wrongly typed value leaves the struct's default in place for this setting and the
  // two below.
  if (const json::Value* v = config.find("norm_topk_prob"); v != nullptr && v->is_bool()) r.norm_topk = v->as_bool();
  if (const json::Value* e = config.find("rms_norm_eps"); e != nullptr && e->as_f64()) r.eps = *e->as_f64();
  if (const json::Value* e = config.find("rope_theta"); e != nullptr && e->as_f64()) r.theta = *e->as_f64();
  const json::Value* x = manifest.find("qwen4_exp");
  const json::Value* la = manifest.find("linear_attention");
  const json::Value* prf = manifest.find("partial_rotary_factor");
  if (x == nullptr || la == nullptr || prf == nullptr || !prf->as_f64()) {
    return base::err(std::string("qwen4_exp reference: the manifest lacks the family settings"));
  }
  // The cast truncates, so factor 0.5 with head_dim 128 rotates 64 channels. The indexer's vectors
  // are rotated with the same count, so index_dim must not be smaller.
  r.rotary_dim = static_cast<std::size_t>(*prf->as_f64() * static_cast<double>(r.head_dim));
  r.streams = q4r_uint(*x, "hc_count");
  r.index_heads = q4r_uint(*x, "indexer_n_heads");
  r.index_dim = q4r_uint(*x, "indexer_head_dim");
  r.ratio = q4r_uint(*x, "indexer_compress_ratio");
  r.budget = q4r_uint(*x, "indexer_budget");
  r.heads_per_ngram = q4r_uint(*x, "heads_per_ngram");
  r.ple_kernel = q4r_uint(*x, "ple_conv_kernel_size");
  r.ngram_size = q4r_uint(*x, "ngram_size");
  r.key_heads = q4r_uint(*la, "num_key_heads");
  r.value_heads = q4r_uint(*la, "num_value_heads");
  r.key_dim = q4r_uint(*la, "key_head_dim");
  r.value_dim = q4r_uint(*la, "value_head_dim");
  r.conv_kernel = q4r_uint(*la, "conv_kernel_dim");
  ZO_TRY(r.embed, t.mat("model.embed_tokens.weight"));
  ZO_TRY(r.final_mixer, q4r_tap(t, "model.hc_mixer.", false));
  const std::size_t layers = q4r_uint(config, "num_hidden_layers");
  for (std::size_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    Qwen4ExpRefLayer L;
    ZO_TRY(L.attn_tap, q4r_tap(t, p + "attn_hc.", true));
    ZO_TRY(L.mlp_tap, q4r_tap(t, p + "mlp_hc.", true));
    // The tensors present decide the layer's kind, not the config. A layer without this projection
    // is read as gated-delta, and loading fails if those tensors are missing too.
    L.attention = t.has(p + "self_attn.q_proj.weight");
    if (L.attention) {
      const std::string a = p + "self_attn.";
      ZO_TRY(L.q, t.mat(a + "q_proj.weight"));
      ZO_TRY(L.k, t.mat(a + "k_proj.weight"));
      ZO_TRY(L.v, t.mat(a + "v_proj.weight"));
      ZO_TRY(L.o, t.mat(a + "o_proj.weight"));
      ZO_TRY(L.q_norm, t.vec(a + "q_norm.weight"));
      ZO_TRY(L.k_norm, t.vec(a + "k_norm.weight"));
      ZO_TRY(L.index_qk, t.mat(a + "indexer.qk_proj.weight"));
      ZO_TRY(L.index_q_norm, t.vec(a + "indexer.q_norm.weight"));
      ZO_TRY(L.index_k_norm, t.vec(a + "indexer.k_norm.weight"));
    } else {
      const std::string a = p + "linear_attn.";
      ZO_TRY(L.qkv, t.mat(a + "in_proj_qkv.weight"));
      ZO_TRY(L.z, t.mat(a + "in_proj_z.weight"));
      ZO_TRY(L.a, t.mat(a + "in_proj_a.weight"));
      ZO_TRY(L.b, t.mat(a + "in_proj_b.weight"));
      ZO_TRY(L.out, t.mat(a + "out_proj.weight"));
      ZO_TRY(const RefTensor* conv, t.get(a + "conv1d.weight"));
      // The first two axes are taken directly, because mat would use the last axis as the columns.
      // The forward reads tap k of channel c at c * K + k.
      L.conv = RefMatrix{conv->shape[0], conv->shape[1], conv->values};
      ZO_TRY(L.a_log, t.vec(a + "A_log"));
      ZO_TRY(L.dt_bias, t.vec(a + "dt_bias"));
      ZO_TRY(L.gdn_norm, t.vec(a + "norm.weight"));
    }
    const std::string m = p + "mlp.";
    ZO_TRY(L.router, t.mat(m + "gate.weight"));
    if (t.has(m + "switch_mlp.gate_up_proj.weight")) {
      ZO_TRY(std::vector<RefMatrix> packed, t.stack(m + "switch_mlp.gate_up_proj.weight"));
      for (const RefMatrix& gu : packed) {
        // A packed matrix holds the gate rows in its first half and the up rows in its second.
        // With 6 rows of 4 columns, the first 12 values are the gate.
        const std::size_t half = gu.rows / 2 * gu.cols;
        L.gate.push_back(
            RefMatrix{gu.rows / 2, gu.cols, Vec(gu.data.begin(), gu.data.begin() + static_cast<std::ptrdiff_t>(half))});
        L.up.push_back(
            RefMatrix{gu.rows / 2, gu.cols, Vec(gu.data.begin() + static_cast<std::ptrdiff_t>(half), gu.data.end())});
      }
    } else {
      ZO_TRY(L.gate, t.stack(m + "switch_mlp.gate_proj.weight"));
      ZO_TRY(L.up, t.stack(m + "switch_mlp.up_proj.weight"));
    }
    ZO_TRY(L.down, t.stack(m + "switch_mlp.down_proj.weight"));
    ZO_TRY(L.shared_gate, t.mat(m + "shared_expert.gate_proj.weight"));
    ZO_TRY(L.shared_up, t.mat(m + "shared_expert.up_proj.weight"));
    ZO_TRY(L.shared_down, t.mat(m + "shared_expert.down_proj.weight"));
    ZO_TRY(L.shared_router, t.mat(m + "shared_expert_gate.weight"));
    // As with attention, the presence of the key projection decides whether this layer has a
    // per-layer embedding.
    L.ple = t.has(p + "ple.key_proj.weight");
    if (L.ple) {
      const std::string e = p + "ple.";
      ZO_TRY(L.ple_key, t.mat(e + "key_proj.weight"));
      ZO_TRY(L.ple_value, t.mat(e + "value_proj.weight"));
      ZO_TRY(L.ple_norm_key, t.vec(e + "norm_key.weight"));
      ZO_TRY(L.ple_norm_query, t.vec(e + "norm_query.weight"));
      ZO_TRY(L.ple_norm_conv, t.vec(e + "norm_conv.weight"));
      ZO_TRY(const RefTensor* conv, t.get(e + "conv1d.weight"));
      L.ple_conv = RefMatrix{conv->shape[0], conv->shape[1], conv->values};
      ZO_TRY(L.multipliers, t.ints(e + "multipliers"));
      ZO_TRY(L.head_offsets, t.ints(e + "head_offsets"));
      ZO_TRY(L.head_sizes, t.ints(e + "head_vocab_sizes"));
      if (t.has(e + "ngram_embedding.weight")) {
        ZO_TRY(L.table, t.mat(e + "ngram_embedding.weight"));
      } else {
        // Shards are read from number 0 until the first number that is absent. They are appended
        // in order because head_offsets count rows over the joined table, and they must all have
        // the same width.
        for (std::size_t k = 0; t.has(e + "ngram_embedding.shards." + std::to_string(k) + ".weight"); ++k) {
          ZO_TRY(RefMatrix part, t.mat(e + "ngram_embedding.shards." + std::to_string(k) + ".weight"));
          L.table.cols = part.cols;
          L.table.rows += part.rows;
          L.table.data.insert(L.table.data.end(), part.data.begin(), part.data.end());
        }
      }
    }
    r.layers.push_back(std::move(L));
  }
  return r;
}

Qwen4ExpReferenceState::Qwen4ExpReferenceState(const Qwen4ExpReference& r) : layers(r.layers.size()) {
  for (std::size_t l = 0; l < r.layers.size(); ++l) {
    layers[l].state.assign(r.value_heads * r.value_dim * r.key_dim, 0.0);
    // Starting from end-of-sequence tokens makes the first token hash as if a sequence had just
    // ended. The check stops a size of 0 from wrapping around in the subtraction.
    layers[l].history.assign(r.ngram_size > 0 ? r.ngram_size - 1 : 0, r.eos);
  }
}

std::vector<std::vector<double>> qwen4_exp_reference_forward(const Qwen4ExpReference& r, Qwen4ExpReferenceState& state,
                                                             std::span<const std::uint32_t> tokens) {
  std::vector<std::vector<double>> out;
  for (std::uint32_t token : tokens) {
    // Positions continue from the state, so feeding a prompt in several calls gives the same rows
    // as a single call. One state must not be shared between separate sequences.
    const std::size_t pos = state.length++;
    Vec x;
    for (std::size_t s = 0; s < r.streams; ++s) x.insert(x.end(), r.embed.row(token), r.embed.row(token) + r.hidden);
    for (std::size_t l = 0; l < r.layers.size(); ++l) {
      const Qwen4ExpRefLayer& L = r.layers[l];
      Qwen4ExpReferenceState::Layer& st = state.layers[l];
      // The order matters: the embedding changes the streams before the attention tap reads them,
      // and the expert tap below reads them after the attention write.
      if (L.ple) q4r_ple(r, L, st, x, token);
      auto [branch, gate] = q4r_tap_read(r, L.attn_tap, x);
      const Vec mixed = L.attention ? q4r_attention(r, L, st, branch, pos) : q4r_gated_delta(r, L, st, branch);
      q4r_tap_write(r, x, gate, mixed);
      auto [moe_in, moe_gate] = q4r_tap_read(r, L.mlp_tap, x);
      q4r_tap_write(r, x, moe_gate, q4r_experts(r, L, moe_in));
    }
    const Vec hidden = q4r_mix(r, r.final_mixer, q4r_group_norm(r, x, r.final_mixer.norm));
    // The embedding matrix doubles as the output head, so each logit is the dot product of the
    // hidden row with one token's embedding.
    out.push_back(q4r_matvec(r.embed, hidden));
  }
  return out;
}

}  // namespace zo::tools
