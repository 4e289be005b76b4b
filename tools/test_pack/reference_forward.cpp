// The reference forward: hand-parsed safetensors, plain-loop dequantisation and a double
// precision transformer. Speed does not matter here; clarity does.
#include "test_pack/reference_forward.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "array/half.h"
#include "base/json.h"
#include "test_pack/reference_pack.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;
using namespace ref_pack;

// A missing key and a value that is not an unsigned integer both come back as 0, so callers treat
// 0 as "not given". For instance a head_dim of 0 is later derived from the hidden size, and a
// group_size of 0 is refused.
std::size_t config_uint(const json::Value& c, const char* key) {
  const json::Value* v = c.find(key);
  return v != nullptr && v->as_u64() ? static_cast<std::size_t>(*v->as_u64()) : 0;
}

// y = W x for W [rows, cols]. Four rows are summed side by side, each over its columns in order.
std::vector<double> matvec(const RefMatrix& w, std::span<const double> x) {
  std::vector<double> y(w.rows, 0.0);
  std::size_t r = 0;
  // The block condition leaves up to three rows over. With 10 rows, blocks start at r = 0 and 4;
  // at r = 8 the test 8 + 4 <= 10 fails and the tail loop handles rows 8 and 9.
  for (; r + 4 <= w.rows; r += 4) {
    const double *r0 = w.row(r), *r1 = w.row(r + 1), *r2 = w.row(r + 2), *r3 = w.row(r + 3);
    // Each row has its own accumulator and adds its columns in the same order as the tail loop.
    // Floating-point sums depend on order, so changing one loop alone would make a row's result
    // depend on where it falls. x must hold at least w.cols values; nothing checks it here.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t c = 0; c < w.cols; ++c) {
      s0 += r0[c] * x[c];
      s1 += r1[c] * x[c];
      s2 += r2[c] * x[c];
      s3 += r3[c] * x[c];
    }
    y[r] = s0;
    y[r + 1] = s1;
    y[r + 2] = s2;
    y[r + 3] = s3;
  }
  for (; r < w.rows; ++r) {
    const double* row = w.row(r);
    double s = 0;
    for (std::size_t c = 0; c < w.cols; ++c) s += row[c] * x[c];
    y[r] = s;
  }
  return y;
}

// This is x * sigmoid(x) written as one division, so silu(1) = 1 / 1.3679 = 0.731. For a very
// negative x the exponential overflows to infinity and the quotient goes to zero instead of NaN.
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// down(silu(gate x) * up x).
std::vector<double> swiglu_ffn(const RefMatrix& gate, const RefMatrix& up, const RefMatrix& down,
                               std::span<const double> x) {
  // gate and up must have the same number of rows, because u is indexed by the length of g. g is
  // then reused for the product that goes into down.
  std::vector<double> g = matvec(gate, x), u = matvec(up, x);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
  return matvec(down, g);
}

// down(max(up x, 0)²).
std::vector<double> relu2_ffn(const RefMatrix& up, const RefMatrix& down, std::span<const double> x) {
  std::vector<double> u = matvec(up, x);
  // A value of 3 becomes 9 and a value of -2 becomes 0.
  for (double& v : u) v = v > 0 ? v * v : 0.0;
  return matvec(down, u);
}

double gelu_tanh(double x) {
  const double c = std::sqrt(2.0 / 3.14159265358979323846);
  return 0.5 * x * (1.0 + std::tanh(c * (x + 0.044715 * x * x * x)));
}

// down(gelu_tanh(gate x) * up x).
std::vector<double> geglu_ffn(const RefMatrix& gate, const RefMatrix& up, const RefMatrix& down,
                              std::span<const double> x) {
  std::vector<double> g = matvec(gate, x), u = matvec(up, x);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = gelu_tanh(g[i]) * u[i];
  return matvec(down, g);
}

// down(g' * sigmoid(1.702 g') * (u' + 1)) with g' = min(gate x, 7) and u' = clip(up x, -7, 7).
std::vector<double> clamped_oai_ffn(const RefMatrix& gate, const RefMatrix& up, const RefMatrix& down,
                                    std::span<const double> x) {
  std::vector<double> g = matvec(gate, x), u = matvec(up, x);
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The gate is limited from above only, while up is limited on both sides. With g = 9 and u =
    // -10 this gives gc = 7 and uc = -7; the sigmoid of 11.9 is almost 1, so the product is about
    // 7 * -6 = -42.
    const double gc = std::min(g[i], 7.0), uc = std::clamp(u[i], -7.0, 7.0);
    g[i] = gc / (1.0 + std::exp(-1.702 * gc)) * (uc + 1.0);
  }
  return matvec(down, g);
}

// One expert of a layer: squared-ReLU for Nemotron-H, the clamped activation for MiniMax M3,
// SwiGLU otherwise.
std::vector<double> expert_ffn(const RefLayer& L, const RefLayer::Expert& ex, std::span<const double> x) {
  // This test has to come before the gated forms: load_nemotron_layer stores its experts with an
  // empty gate matrix, and a gated form would take its width from that gate and hand an empty
  // vector to down.
  if (L.nemotron_kind != 0) return relu2_ffn(ex.up, ex.down, x);
  if (L.oai_activation) return clamped_oai_ffn(ex.gate, ex.up, ex.down, x);
  return swiglu_ffn(ex.gate, ex.up, ex.down, x);
}

std::vector<double> sigmoid_moe_ffn(const ReferenceWeights& w, const RefLayer& L, std::span<const double> x,
                                    const std::vector<double>& logits);
void add_shared_expert(const RefLayer& L, std::span<const double> x, std::vector<double>& out);

// out += g * shared(x), g = sigmoid(gate x) or 1 for an ungated shared expert.
void add_shared_expert(const RefLayer& L, std::span<const double> x, std::vector<double>& out) {
  // An empty up matrix marks a layer without a shared expert. The gate matrix could not serve as
  // the marker, since the squared-ReLU experts have none.
  if (L.shared.up.rows == 0) return;
  std::vector<double> y = expert_ffn(L, L.shared, x);
  // The gate projection yields a single logit, hence the [0]. A logit of 0 halves the shared
  // expert's output.
  const double gate = L.shared_gate.rows == 0 ? 1.0 : 1.0 / (1.0 + std::exp(-matvec(L.shared_gate, x)[0]));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] += gate * y[i];
}

// The routing margin of the running forward call (ReferenceCache::router_margin).
thread_local double* t_router_margin = nullptr;

// The k best scores (ties to the lower index); records how close the k-th came to the next.
std::vector<std::size_t> top_experts(const std::vector<double>& score, std::size_t k) {
  // The sort works on indices rather than on scores, because callers need to know which experts or
  // groups won and look up their unsorted scores afterwards.
  std::vector<std::size_t> order(score.size());
  for (std::size_t e = 0; e < order.size(); ++e) order[e] = e;
  // The comparison is strict and the sort is stable, so equal scores keep their index order.
  // Scores 0.2, 0.5, 0.5 give the order 1, 2, 0, and k = 2 picks 1 and 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  // The margin is recorded only when there is a runner-up to compare with and a forward call has
  // set the pointer; reference_mtp_step reaches this code with the pointer null.
  if (t_router_margin != nullptr && k < order.size()) {
    const double spread = score[order.front()] - score[order.back()];
    // The gap is divided by the spread between best and worst score, so it does not depend on the
    // scale of the scores. For 0.9, 0.6, 0.5, 0.1 and k = 2 it is (0.6 - 0.5) / 0.8 = 0.125. When
    // all scores are equal the spread is 0, and the test avoids dividing 0 by 0. The minimum over
    // the whole call is kept.
    if (spread > 0) {
      *t_router_margin = std::min(*t_router_margin, (score[order[k - 1]] - score[order[k]]) / spread);
    }
  }
  order.resize(k);
  return order;
}

// The sigmoid router: s = sigmoid(logits); the experts outside the topk_group best of n_group
// groups (best = largest sum of the group's two highest s + bias) are out of the running; the k
// highest s + bias among the rest are chosen, weighted by s renormalised over the k (when
// norm_topk_prob and k > 1) times the routed scaling factor.
std::vector<double> sigmoid_moe_ffn(const ReferenceWeights& w, const RefLayer& L, std::span<const double> x,
                                    const std::vector<double>& logits) {
  // Two score lists are kept on purpose: biased decides which groups and experts win, while s,
  // without the bias, decides how much a winner contributes.
  const std::size_t e_count = logits.size();
  std::vector<double> s(e_count), biased(e_count);
  for (std::size_t e = 0; e < e_count; ++e) {
    s[e] = 1.0 / (1.0 + std::exp(-logits[e]));
    biased[e] = s[e] + L.correction_bias[e];
  }
  // With no groups, one group or every group kept, there is nothing to rule out, and the choice
  // below runs over all experts directly.
  if (w.n_group >= 2 && w.topk_group < w.n_group) {
    // Experts of a group are neighbours in index order. With 64 experts and 8 groups, group g owns
    // experts 8g to 8g + 7.
    const std::size_t per = e_count / w.n_group;
    std::vector<double> group_score(w.n_group);
    for (std::size_t g = 0; g < w.n_group; ++g) {
      std::vector<double> part(biased.begin() + g * per, biased.begin() + (g + 1) * per);
      // Sorting works on a copy of the group's scores, so biased keeps its index order for the
      // choice below. A group needs at least two experts, since its two highest scores are added.
      std::sort(part.begin(), part.end(), std::greater<>());
      group_score[g] = part[0] + part[1];
    }
    // Choosing groups goes through top_experts as well, so a close call between two groups lowers
    // the recorded routing margin just like a close call between two experts.
    const std::vector<std::size_t> kept = top_experts(group_score, w.topk_group);
    for (std::size_t g = 0; g < w.n_group; ++g) {
      if (std::find(kept.begin(), kept.end(), g) != kept.end()) continue;
      for (std::size_t e = g * per; e < (g + 1) * per; ++e) biased[e] = 0.0;
    }
  }
  const std::vector<std::size_t> chosen = top_experts(biased, w.experts_per_token);
  double sum = 0;
  for (std::size_t e : chosen) sum += s[e];
  std::vector<double> out(w.hidden, 0.0);
  for (std::size_t e : chosen) {
    // The k > 1 test matters because renormalising a single expert would turn its weight into 1
    // whatever its score. With s = 0.9 and 0.6 the normalised weights are 0.6 and 0.4, and a
    // scaling factor of 2.5 makes them 1.5 and 1.0.
    const double weight = (w.norm_topk_prob && chosen.size() > 1 ? s[e] / sum : s[e]) * w.routed_scaling_factor;
    std::vector<double> y = expert_ffn(L, L.experts[e], x);
    for (std::size_t i = 0; i < w.hidden; ++i) out[i] += weight * y[i];
  }
  // The shared expert is added last so that the routed scaling factor does not touch it. It sees
  // the same x as the routed experts.
  add_shared_expert(L, x, out);
  return out;
}

// Rotates pairs (2i, 2i + 1) of v in place for position `pos`.
void rope_interleaved(std::span<double> v, std::size_t pos, double theta) {
  // Pair i turns at the rate theta^(-2i/d). For d = 4 and theta = 10000 the rates are 1 and 0.01,
  // so at position 3 the two pairs turn by 3 and 0.03 radians.
  const std::size_t d = v.size();
  for (std::size_t i = 0; i < d / 2; ++i) {
    const double angle =
        static_cast<double>(pos) * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(d));
    // a and b are copies, because both new values need both old ones and the first assignment
    // overwrites v[2i].
    const double c = std::cos(angle), sn = std::sin(angle), a = v[2 * i], b = v[2 * i + 1];
    v[2 * i] = a * c - b * sn;
    v[2 * i + 1] = b * c + a * sn;
  }
}

// Latent attention of one position: caches (latent, rotated rotary key), then every head attends
// with keys k_h(t) = embed_hᵀ latent_t ‖ k_pe_t and values unembed_h latent_t.
std::vector<double> latent_attention(const ReferenceWeights& w, const RefLayer& L, ReferenceCache& cache, std::size_t l,
                                     std::size_t pos, std::span<const double> h) {
  // One call handles one position and appends exactly one row to each of the four per-layer
  // caches. Its index in those rows must equal pos, so positions have to arrive in order, starting
  // from an empty cache.
  const std::size_t dn = w.qk_nope_head_dim, dr = w.qk_rope_head_dim, dv = w.value_head_dim, r = w.kv_lora_rank;
  // The query passes through a narrow projection, a norm and a widening projection. The result
  // holds dn + dr values per head: first the part that is not rotated, then the rotary part.
  std::vector<double> q = matvec(L.q_b, reference_rms_norm(matvec(L.q_a, h), L.q_a_norm, w.rms_norm_eps));
  // The first r values are the latent, normed on the next line; the remaining ones are a rotary
  // key shared by all heads and left without a norm.
  std::vector<double> kv = matvec(L.kv_a, h);
  std::vector<double> latent = reference_rms_norm(std::span<const double>(kv.data(), r), L.kv_a_norm, w.rms_norm_eps);
  std::vector<double> k_pe(kv.begin() + static_cast<std::ptrdiff_t>(r), kv.end());
  // The rotary key is turned once by its own position before it is cached. Later positions read it
  // as stored, so rotating at read time as well would turn it twice.
  rope_interleaved(k_pe, pos, w.rope_theta);
  {
    // Head keys and values are expanded from the latent when a position arrives and then cached.
    // They depend on nothing but that latent, so later positions can reuse them instead of
    // repeating the products for each t.
    std::vector<double> head_keys(w.heads * dn), head_values;
    head_values.reserve(w.heads * dv);
    for (std::size_t hd = 0; hd < w.heads; ++hd) {
      const RefMatrix& embed = L.embed_q[hd];  // [R, Dn]
      for (std::size_t d = 0; d < dn; ++d) {
        double k = 0;
        // embed is stored as [R, Dn] but applied transposed, so the sum runs down column d. matvec
        // would apply it the other way round.
        for (std::size_t c = 0; c < r; ++c) k += embed.row(c)[d] * latent[c];
        head_keys[hd * dn + d] = k;
      }
      const std::vector<double> v = matvec(L.unembed_out[hd], latent);  // [Dv, R]
      head_values.insert(head_values.end(), v.begin(), v.end());
    }
    cache.latent_head_keys[l].push_back(std::move(head_keys));
    cache.latent_head_values[l].push_back(std::move(head_values));
  }
  // In this layer kind the keys slot holds the latent and the values slot holds the rotated rotary
  // key. The values that get mixed come from latent_head_values, not from cache.values.
  cache.keys[l].push_back(latent);
  cache.values[l].push_back(k_pe);
  // A score is a dot product over both key parts together, so the scale uses their combined width
  // dn + dr.
  const double scale = 1.0 / std::sqrt(static_cast<double>(dn + dr));
  std::vector<double> heads_out(w.heads * dv, 0.0);
  for (std::size_t hd = 0; hd < w.heads; ++hd) {
    // qh is a view into q, so the rotation below changes q itself. Each head is visited once,
    // which keeps its query from being turned twice.
    std::span<double> qh(q.data() + hd * (dn + dr), dn + dr);
    rope_interleaved(qh.subspan(dn), pos, w.rope_theta);
    std::vector<double> scores(pos + 1);
    double top = -INFINITY;
    // The current position is included because its rows were pushed above; moving the pushes below
    // this loop would read past the end of the cache.
    for (std::size_t t = 0; t <= pos; ++t) {
      const double* k = cache.latent_head_keys[l][t].data() + hd * dn;
      double s = 0;
      for (std::size_t d = 0; d < dn; ++d) s += qh[d] * k[d];
      for (std::size_t d = 0; d < dr; ++d) s += qh[dn + d] * cache.values[l][t][d];
      scores[t] = s * scale;
      top = std::max(top, scores[t]);
    }
    double sum = 0;
    // Subtracting the largest score first makes the biggest term exp(0) = 1. The exponentials then
    // cannot overflow and the sum is at least 1. The scores are overwritten with unnormalised
    // weights and divided by the sum when used.
    for (double& s : scores) sum += (s = std::exp(s - top));
    for (std::size_t t = 0; t <= pos; ++t) {
      const double* v = cache.latent_head_values[l][t].data() + hd * dv;
      for (std::size_t j = 0; j < dv; ++j) heads_out[hd * dv + j] += scores[t] / sum * v[j];
    }
  }
  return matvec(L.o, heads_out);
}

// The mixture of experts: probabilities p = softmax(router x) over every expert; the k most
// probable experts (ties to the lower index) each contribute p_e * expert_e(x), with the k
// probabilities divided by their sum when norm_topk_prob; plus sigmoid(gate x) * shared(x).
std::vector<double> moe_ffn(const ReferenceWeights& w, const RefLayer& L, std::span<const double> x) {
  std::vector<double> logits = matvec(L.router, x);
  // The layer's loaded fields select the router. A correction bias means independent sigmoids;
  // then come two flagged variants, and a softmax over all experts is what remains. The bias test
  // is first, so it wins over the flags.
  if (!L.correction_bias.empty()) return sigmoid_moe_ffn(w, L, x, logits);
  if (L.oai_experts) {
    // Here the experts are chosen on raw logits and the softmax runs over the chosen ones alone,
    // so the weights sum to 1. Logits 2, 1, 0 with k = 2 give weights 0.731 and 0.269.
    const std::vector<std::size_t> chosen = top_experts(logits, w.experts_per_token);
    double top = -INFINITY, sum = 0;
    for (std::size_t e : chosen) top = std::max(top, logits[e]);
    for (std::size_t e : chosen) sum += std::exp(logits[e] - top);
    std::vector<double> out(w.hidden, 0.0);
    for (std::size_t e : chosen) {
      const RefLayer::Expert& ex = L.experts[e];
      std::vector<double> g = matvec(ex.gate, x), u = matvec(ex.up, x);
      for (std::size_t i = 0; i < g.size(); ++i) {
        // The same clamped activation as in clamped_oai_ffn, so a change to its limits or constant
        // has to be made in both places.
        const double gc = std::min(g[i], 7.0), uc = std::clamp(u[i], -7.0, 7.0);
        g[i] = gc / (1.0 + std::exp(-1.702 * gc)) * (uc + 1.0);
      }
      const std::vector<double> y = matvec(ex.down, g);
      const double weight = std::exp(logits[e] - top) / sum;
      for (std::size_t i = 0; i < w.hidden; ++i) out[i] += weight * y[i];
    }
    // This variant returns without a shared expert.
    return out;
  }
  if (L.top1_scaled_input) {
    // The expert of the largest logit (the lower index on ties) sees x * sigmoid(logit).
    const std::size_t e = top_experts(logits, 1)[0];
    const double score = 1.0 / (1.0 + std::exp(-logits[e]));
    // The scaled input is a separate copy because the shared expert below must see x unscaled.
    // Scaling the input is not the same as scaling the output, since the expert is not linear.
    std::vector<double> scaled(x.begin(), x.end());
    for (double& v : scaled) v *= score;
    const RefLayer::Expert& ex = L.experts[e];
    std::vector<double> out = swiglu_ffn(ex.gate, ex.up, ex.down, scaled);
    add_shared_expert(L, x, out);
    return out;
  }
  // As in the attention softmax, the largest logit is subtracted so that the exponentials stay at
  // or below 1.
  const double top = *std::max_element(logits.begin(), logits.end());
  double sum = 0;
  std::vector<double> p(logits.size());
  for (std::size_t e = 0; e < p.size(); ++e) sum += (p[e] = std::exp(logits[e] - top));
  for (double& v : p) v /= sum;
  // The softmax keeps the order of the logits, so ranking by p picks the most likely experts. The
  // margin recorded here is measured on probabilities rather than on logits.
  const std::vector<std::size_t> order = top_experts(p, w.experts_per_token);
  double chosen = 0;
  for (std::size_t e : order) chosen += p[e];
  std::vector<double> out(w.hidden, 0.0);
  for (std::size_t e : order) {
    // With chosen probabilities 0.5 and 0.3, normalising gives 0.625 and 0.375. Without it the
    // weights stay as they are and sum to less than 1 unless every expert was chosen.
    const double weight = w.norm_topk_prob ? p[e] / chosen : p[e];
    const RefLayer::Expert& ex = L.experts[e];
    std::vector<double> y = swiglu_ffn(ex.gate, ex.up, ex.down, x);
    for (std::size_t i = 0; i < w.hidden; ++i) out[i] += weight * y[i];
  }
  add_shared_expert(L, x, out);
  return out;
}

// Above 20 the exact value exceeds x by about exp(-20), near 2e-9, so x itself is returned. The
// cut also keeps exp from overflowing for large x.
double softplus(double x) { return x > 20.0 ? x : std::log1p(std::exp(x)); }

// RMS norm without weight, times `scale`, in place.
void scaled_unit_rms(std::span<double> v, double eps, double scale) {
  // For v = (3, 4) the mean square is 12.5 and the root 3.536, so with scale 1 the result is about
  // (0.849, 1.131). eps sits inside the root and keeps an all-zero vector at zero instead of
  // dividing by zero.
  double ss = 0;
  for (double e : v) ss += e * e;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(v.size()) + eps);
  for (double& e : v) e *= inv * scale;
}

// One token through a gated-delta mixer: h is the normed input; returns the mixer output.
std::vector<double> linear_attention_step(const ReferenceWeights& w, const RefLinearAttention& L,
                                          std::vector<std::vector<double>>& tail, std::vector<double>& state,
                                          std::span<const double> h) {
  const std::size_t hk = w.la_key_heads, hv = w.la_value_heads, dk = w.la_key_dim, dv = w.la_value_dim;
  // The mixed projection is laid out as hk query heads of dk, hk key heads of dk, then hv value
  // heads of dv. The pointers into act below rely on that order.
  const std::size_t kk = w.la_conv_kernel, cdim = 2 * hk * dk + hv * dv;
  // z, b and a come straight from h and skip the convolution that the queries, keys and values go
  // through.
  std::vector<double> mixed = matvec(L.in_qkv, h), z = matvec(L.in_z, h);
  std::vector<double> b = matvec(L.in_b, h), a = matvec(L.in_a, h);
  // An empty tail marks the start of a sequence. The kk - 1 zero rows stand for the tokens before
  // the first one, so the convolution needs no special case.
  if (tail.empty()) tail.assign(kk - 1, std::vector<double>(cdim, 0.0));
  // Causal depthwise convolution over the previous K-1 mixed rows and this one, then SiLU.
  std::vector<double> act(cdim);
  for (std::size_t ch = 0; ch < cdim; ++ch) {
    // Kernel weights run from oldest to newest. With kk = 4 the three tail rows take weights 0, 1
    // and 2, and the current row takes weight 3.
    double acc = mixed[ch] * L.conv.row(ch)[kk - 1];
    for (std::size_t t = 0; t + 1 < kk; ++t) acc += tail[t][ch] * L.conv.row(ch)[t];
    act[ch] = silu(acc);
  }
  // The tail moves on after the convolution has read it. It stores the raw mixed row, before the
  // convolution and SiLU, because that is what the next token's convolution takes as input.
  tail.erase(tail.begin());
  tail.push_back(mixed);
  for (std::size_t i = 0; i < hk; ++i) {
    // A vector of dk entries with unit RMS has length sqrt(dk). The scale 1 / sqrt(dk) on keys
    // therefore gives them length 1, apart from eps, while the scale 1 / dk on queries gives them
    // length 1 / sqrt(dk).
    scaled_unit_rms(std::span<double>(act.data() + i * dk, dk), w.rms_norm_eps, 1.0 / static_cast<double>(dk));
    scaled_unit_rms(std::span<double>(act.data() + (hk + i) * dk, dk), w.rms_norm_eps,
                    1.0 / std::sqrt(static_cast<double>(dk)));
  }
  // The state holds one dk-wide row for each component of each value head, and it starts at zero
  // with the sequence.
  if (state.empty()) state.assign(hv * dv * dk, 0.0);
  std::vector<double> y(hv * dv);
  for (std::size_t h_ = 0; h_ < hv; ++h_) {
    // Several value heads share one query and key head. With hv = 4 and hk = 2, value heads 0 and
    // 1 use key head 0, and 2 and 3 use key head 1. hv must be a multiple of hk for this to hold.
    const std::size_t g = h_ / (hv / hk);
    const double* q = act.data() + g * dk;
    const double* k = act.data() + (hk + g) * dk;
    const double* v = act.data() + 2 * hk * dk + h_ * dv;
    // Both the exponential and softplus are positive, so the decay lies between 0 and 1 and the
    // state can only shrink before the new value is written.
    const double decay = std::exp(-std::exp(L.a_log[h_]) * softplus(a[h_] + L.dt_bias[h_]));
    const double step = 1.0 / (1.0 + std::exp(-b[h_]));
    for (std::size_t j = 0; j < dv; ++j) {
      double* row = state.data() + (h_ * dv + j) * dk;
      double kv = 0;
      // The row is decayed and read in the same pass, so kv is what the already decayed state
      // predicts for this key.
      for (std::size_t e = 0; e < dk; ++e) kv += (row[e] *= decay) * k[e];
      // The update writes a fraction of the prediction error. If the state predicts 2, the value
      // is 6 and step is 0.25, then delta is 1; the key has unit length, so reading back with the
      // same key now gives 3. A step of 1 would replace the old prediction entirely.
      const double delta = (v[j] - kv) * step;
      double out = 0;
      // The row is updated before it is multiplied with the query, so the output already includes
      // this token.
      for (std::size_t e = 0; e < dk; ++e) out += (row[e] += delta * k[e]) * q[e];
      y[h_ * dv + j] = out;
    }
    // Gated output norm of this head.
    std::vector<double> n = reference_rms_norm(std::span<const double>(y.data() + h_ * dv, dv), L.norm, w.rms_norm_eps);
    // The one norm weight vector is shared by the value heads, and the SiLU gate is applied after
    // the norm so that the norm does not cancel it.
    for (std::size_t j = 0; j < dv; ++j) y[h_ * dv + j] = n[j] * silu(z[h_ * dv + j]);
  }
  return matvec(L.out, y);
}

// One token through a Nemotron-H state-space mixer (h already normed); advances the layer's
// convolution tail and [H][P][N] state.
std::vector<double> state_space_step(const ReferenceWeights& w, const RefLayer& L,
                                     std::vector<std::vector<double>>& tail, std::vector<double>& state,
                                     std::span<const double> h) {
  // The input projection packs, in this order, width gate values, cdim convolution inputs (width
  // signal values, then g * n and again g * n group vectors) and nh step sizes. The offsets below
  // depend on this layout.
  const std::size_t nh = w.ssm_heads, p = w.ssm_head_dim, g = w.ssm_groups, n = w.ssm_state, kk = w.ssm_conv_kernel;
  const std::size_t width = nh * p, cdim = width + 2 * g * n;
  const std::vector<double> zxbcdt = matvec(L.ssm_in, h);
  const std::vector<double> xbc(zxbcdt.begin() + static_cast<std::ptrdiff_t>(width),
                                zxbcdt.begin() + static_cast<std::ptrdiff_t>(width + cdim));
  // Zero rows stand in for the tokens before the first, as in linear_attention_step.
  if (tail.empty()) tail.assign(kk - 1, std::vector<double>(cdim, 0.0));
  std::vector<double> act(cdim);
  for (std::size_t ch = 0; ch < cdim; ++ch) {
    // The current row meets the last kernel weight and the tail rows the earlier ones; the bias is
    // added before SiLU.
    double acc = xbc[ch] * L.ssm_conv.row(ch)[kk - 1] + L.ssm_conv_bias[ch];
    for (std::size_t t = 0; t + 1 < kk; ++t) acc += tail[t][ch] * L.ssm_conv.row(ch)[t];
    act[ch] = silu(acc);
  }
  // The oldest row leaves and the raw row enters after the convolution has used the tail, which
  // keeps its length at kk - 1.
  tail.erase(tail.begin());
  tail.push_back(xbc);
  if (state.empty()) state.assign(nh * p * n, 0.0);
  std::vector<double> y(width);
  for (std::size_t hd = 0; hd < nh; ++hd) {
    // Consecutive heads share the two vectors of a group. With 8 heads and 2 groups, heads 0 to 3
    // read group 0 and heads 4 to 7 read group 1.
    const std::size_t grp = hd / (nh / g);
    const double* bv = act.data() + width + grp * n;
    const double* cv = act.data() + width + g * n + grp * n;
    // Softplus keeps the step size positive, which in turn keeps the decay on the next line below
    // 1.
    const double dt = softplus(zxbcdt[width + cdim + hd] + L.la.dt_bias[hd]);
    const double decay = std::exp(-std::exp(L.la.a_log[hd]) * dt);
    for (std::size_t c = 0; c < p; ++c) {
      const double u = act[hd * p + c];
      double* row = state.data() + (hd * p + c) * n;
      double out = 0;
      for (std::size_t e = 0; e < n; ++e) {
        // The old state fades by decay and the new input enters with weight dt. The output sum
        // reads the row right after this, so the current token counts in its own output.
        row[e] = decay * row[e] + dt * u * bv[e];
        out += row[e] * cv[e];
      }
      // The second term carries the head's input past the state directly, with one factor per
      // head.
      y[hd * p + c] = out + L.ssm_d[hd] * u;
    }
  }
  // The order of the last steps matters: gate, then norm per group, then weight, then output
  // projection. Gating after the norm would give a different result.
  for (std::size_t i = 0; i < width; ++i) y[i] *= silu(zxbcdt[i]);
  // The RMS is taken over the slice of each group, not over the whole width, while the weight
  // vector afterwards covers the full width.
  const std::size_t per = width / g;
  for (std::size_t grp = 0; grp < g; ++grp)
    scaled_unit_rms(std::span<double>(y.data() + grp * per, per), w.rms_norm_eps, 1.0);
  for (std::size_t i = 0; i < width; ++i) y[i] *= L.ssm_norm[i];
  return matvec(L.la.out, y);
}

// Muse-Glimmer: a weightless RMS norm of every query and key head, then the rotate-half
// rotation with the sliding base on rotary layers.
void glimmer_positions(const ReferenceWeights& w, const RefLayer& L, std::size_t pos, std::vector<double>& q,
                       std::vector<double>& k) {
  const std::size_t hd = w.head_dim;
  auto place = [&](std::vector<double>& proj, std::size_t heads) {
    for (std::size_t i = 0; i < heads; ++i) {
      std::span<double> head(proj.data() + i * hd, hd);
      scaled_unit_rms(head, w.rms_norm_eps, 1.0);
      // Layers without rotation still get the norm. The loader sets glimmer_rotary exactly on the
      // layers with a window, which is why the sliding base is the one used here.
      if (L.glimmer_rotary) reference_rope(head, pos, w.rope_theta_swa);
    }
  };
  place(q, w.heads);
  place(k, w.kv_heads);
}

// The visual prompt of a reference_visual_prefill call and the prompt index of the token being
// run (null outside such a call).
thread_local const RefVisualPrompt* t_visual = nullptr;
// The number of positions the running call's sequence reaches (dynamic rotary scaling).
thread_local std::size_t t_seq_end = 0;
// The index counts from the first token of the running call, not from the start of the cache,
// because the prompt's positions and embeddings hold one entry per prompt token.
// reference_hidden_forward updates it before each token's layers run.
thread_local std::size_t t_visual_index = 0;

// Rotate-half rotation where frequency j turns by the position component its axis names.
void reference_mrope(std::span<double> head, const std::array<std::int64_t, 3>& triple,
                     const std::array<std::size_t, 3>& section, double theta) {
  // Frequencies take turns between the three axes until a section is used up, then fall back to
  // axis 0. With sections 24, 20, 20 and half = 64, axes 1 and 2 each get 20 of the first 60
  // frequencies, and axis 0 gets the other 20 plus the last 4. section[0] is not read; axis 0
  // takes what is left.
  const std::size_t d = head.size(), half = d / 2;
  for (std::size_t i = 0; i < half; ++i) {
    std::size_t axis = 0;
    if (i % 3 == 1 && i < 3 * section[1]) axis = 1;
    if (i % 3 == 2 && i < 3 * section[2]) axis = 2;
    // The rates match those of reference_rope, so a triple with three equal components turns the
    // head exactly as that function would at the same position.
    const double angle =
        static_cast<double>(triple[axis]) * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(d));
    const double c = std::cos(angle), s = std::sin(angle);
    const double a = head[i], b = head[i + half];
    head[i] = a * c - b * s;
    head[i + half] = b * c + a * s;
  }
}

// Queries and keys of the standard layer at `pos`: the optional per-head norms, then the
// rotate-half rotation.
void standard_positions(const ReferenceWeights& w, const RefLayer& L, std::size_t pos, std::vector<double>& q,
                        std::vector<double>& k) {
  const std::size_t hd = w.head_dim;
  auto place = [&](std::vector<double>& proj, std::size_t heads, const std::vector<double>& norm) {
    for (std::size_t i = 0; i < heads; ++i) {
      std::span<double> head(proj.data() + i * hd, hd);
      // An empty norm vector means the layer has none. The norm comes before the rotation, so the
      // cached keys are both normed and turned.
      if (!norm.empty()) {
        auto n = reference_rms_norm(head, norm, w.rms_norm_eps);
        std::copy(n.begin(), n.end(), head.begin());
      }
      // Inside a visual prefill the position triple takes over: pos, the divisors and the dynamic
      // scaling are all passed by.
      if (t_visual != nullptr) {
        reference_mrope(head, t_visual->positions[t_visual_index], t_visual->mrope_section, w.rope_theta);
      } else if (!w.rope_divisors.empty()) {
        const std::size_t half = w.rope_divisors.size();
        // Queries and keys both pass through here, so attention scores grow by the square of
        // rope_mscale. linear_rotary sets it to 1, which leaves them alone.
        for (double& x : head) x *= w.rope_mscale;
        for (std::size_t j = 0; j < half; ++j) {
          const double angle = static_cast<double>(pos) / w.rope_divisors[j];
          const double cs = std::cos(angle), sn = std::sin(angle);
          // The partner of channel j is j + half, with half the number of divisors. If the
          // divisors cover just part of the head, the channels from 2 * half on are not turned.
          const double a = head[j], b = head[j + half];
          head[j] = a * cs - b * sn;
          head[j + half] = b * cs + a * sn;
        }
      } else {
        const std::size_t dims = w.rotary_dims != 0 ? w.rotary_dims : hd;
        double theta = w.rope_theta;
        // The base grows once the sequence is longer than the configured context. With factor 2,
        // context 4096 and 8192 positions, stretch is 2 * 2 - 1 = 3; for 64 rotated channels theta
        // is multiplied by 3^(64/62), about 3.11. The length is that of the whole call, so its
        // tokens share one base, while keys cached by earlier calls keep the base they were turned
        // with.
        if (w.rope_dynamic_factor > 0 && t_seq_end > w.rope_dynamic_context) {
          const double f = w.rope_dynamic_factor;
          const double stretch =
              f * static_cast<double>(t_seq_end) / static_cast<double>(w.rope_dynamic_context) - (f - 1);
          theta *= std::pow(stretch, static_cast<double>(dims) / static_cast<double>(dims - 2));
        }
        // With partial rotation only the first dims channels turn, and the rates are computed from
        // dims rather than from the full head width.
        reference_rope(head.subspan(0, dims), pos, theta);
      }
    }
  };
  place(q, w.heads, L.q_norm);
  place(k, w.kv_heads, L.k_norm);
}

// Llama 4: rotary layers rotate pairs (2i, 2i + 1) and then take a weightless RMS norm (eps
// 1e-6) of every head; rotary-free layers scale the queries by the position temperature.
void llama4_positions(const ReferenceWeights& w, const RefLayer& L, std::size_t pos, std::vector<double>& q,
                      std::vector<double>& k) {
  const std::size_t hd = w.head_dim;
  if (L.no_rope) {
    // The temperature counts positions from 1. With a floor of 8192 and a scale of 0.1, positions
    // 0 to 8190 get the factor log(1) * 0.1 + 1 = 1, and position 8191 gets log(2) * 0.1 + 1 =
    // 1.069.
    const double t = static_cast<double>(pos + 1);
    const double factor = std::log(std::floor(t / w.attn_temperature_floor) + 1.0) * w.attn_temperature_scale + 1.0;
    for (double& v : q) v *= factor;
    // Layers without rotation also skip the norm, and their keys stay exactly as projected.
    return;
  }
  auto place = [&](std::vector<double>& proj, std::size_t heads) {
    for (std::size_t i = 0; i < heads; ++i) {
      std::span<double> head(proj.data() + i * hd, hd);
      rope_interleaved(head, pos, w.rope_theta);
      // The norm follows the rotation here, the other way round from standard_positions.
      scaled_unit_rms(head, 1e-6, 1.0);
    }
  };
  place(q, w.heads);
  place(k, w.kv_heads);
}

// Gemma 4 queries, keys and values at `pos`: per-head norms (weightless for values), then the
// rotate-half rotation with the layer's base.
void gemma4_positions(const ReferenceWeights& w, const RefLayer& L, std::size_t pos, std::vector<double>& q,
                      std::vector<double>& k, std::vector<double>& v) {
  // A layer may carry its own head width; 0 means that the model-wide width applies. The
  // projections of that layer must be sized to match.
  const std::size_t hd = L.head_dim != 0 ? L.head_dim : w.head_dim;
  const double theta = L.window > 0 ? w.rope_theta_swa : w.rope_theta;
  auto place = [&](std::vector<double>& proj, std::size_t heads, const std::vector<double>* norm, bool rotate) {
    for (std::size_t i = 0; i < heads; ++i) {
      std::span<double> head(proj.data() + i * hd, hd);
      if (norm != nullptr) {
        const std::vector<double> n = reference_rms_norm(head, *norm, w.rms_norm_eps);
        std::copy(n.begin(), n.end(), head.begin());
      } else {
        scaled_unit_rms(head, w.rms_norm_eps, 1.0);
      }
      if (rotate) reference_rope(head, pos, theta);
    }
  };
  place(q, w.heads, &L.q_norm, true);
  // A query-only layer leaves k and v empty, because it reads its source layer's cached rows,
  // which were normed and rotated when that layer stored them.
  if (k.empty()) return;  // a query-only layer
  place(k, w.kv_heads, &L.k_norm, true);
  // Values are not rotated: the position is meant to affect the scores, which come from queries
  // and keys alone.
  place(v, w.kv_heads, nullptr, false);
}

// The per-layer inputs of one token (one D-vector per layer) from its id and its scaled
// embedding row x.
std::vector<std::vector<double>> gemma4_per_layer_inputs(const ReferenceWeights& w, std::uint32_t token,
                                                         const std::vector<double>& x) {
  // Both the projection of x and the row of the per-layer table hold layers * d values. Layer l
  // owns the slice from l * d to (l + 1) * d in each of them.
  const std::size_t d = w.per_layer_input, layers = w.layers.size();
  std::vector<double> proj = matvec(w.per_layer_model_proj, x);
  std::vector<std::vector<double>> out(layers);
  for (std::size_t l = 0; l < layers; ++l) {
    std::vector<double> part(proj.begin() + static_cast<std::ptrdiff_t>(l * d),
                             proj.begin() + static_cast<std::ptrdiff_t>((l + 1) * d));
    // The projected part is scaled down by sqrt(hidden) before its norm. The norm removes a common
    // scale except for the effect of eps, which this division makes relatively larger.
    for (double& v : part) v /= std::sqrt(static_cast<double>(w.hidden));
    part = reference_rms_norm(part, w.per_layer_proj_norm, w.rms_norm_eps);
    const double* row = w.per_layer_embed.row(token) + l * d;
    out[l].resize(d);
    for (std::size_t i = 0; i < d; ++i) {
      // The table part is scaled by sqrt(d), and the sum of the two parts is divided by sqrt(2).
      // With d = 256, a table value of 0.1 counts as 1.6 before the sum.
      out[l][i] = (row[i] * std::sqrt(static_cast<double>(d)) + part[i]) / std::sqrt(2.0);
    }
  }
  return out;
}

// The Gemma 4 feed-forward of the residual stream x (after attention), added to x, then the
// layer scalar. Expert layers: the normed dense output plus the normed expert mixture, normed.
void gemma4_feed_forward(const ReferenceWeights& w, const RefLayer& L, std::vector<double>& x,
                         const std::vector<double>* per_layer_input) {
  const double eps = w.rms_norm_eps;
  const std::vector<double> n = reference_rms_norm(x, L.ffn_norm, eps);
  // The dense branch runs on expert layers too; there its output is one of two summands instead of
  // the whole result.
  std::vector<double> f = geglu_ffn(L.gate, L.up, L.down, n);
  if (!L.experts.empty()) {
    const std::vector<double> dense = reference_rms_norm(f, L.ffn_post_norm_1, eps);
    // The router normalises the raw stream x with its own scale vector, divided by sqrt(hidden),
    // in place of a norm weight. It does not use n, the input of the dense branch.
    std::vector<double> scale(L.router_scale);
    for (double& s : scale) s /= std::sqrt(static_cast<double>(w.hidden));
    const std::vector<double> logits = matvec(L.router, reference_rms_norm(x, scale, eps));
    const std::vector<std::size_t> chosen = top_experts(logits, w.experts_per_token);
    // The softmax covers the chosen experts alone, so their shares sum to 1; the factor per expert
    // is applied after that and is not normalised again.
    double top = -INFINITY, sum = 0;
    for (std::size_t e : chosen) top = std::max(top, logits[e]);
    for (std::size_t e : chosen) sum += std::exp(logits[e] - top);
    // The experts get their own norm of x. Both branches start from the same x, so neither sees
    // the other's output.
    const std::vector<double> x2 = reference_rms_norm(x, L.ffn_norm_2, eps);
    std::vector<double> mix(w.hidden, 0.0);
    for (std::size_t e : chosen) {
      const double weight = std::exp(logits[e] - top) / sum * L.expert_scale[e];
      const RefLayer::Expert& ex = L.experts[e];
      const std::vector<double> y = geglu_ffn(ex.gate, ex.up, ex.down, x2);
      for (std::size_t i = 0; i < w.hidden; ++i) mix[i] += weight * y[i];
    }
    const std::vector<double> moe = reference_rms_norm(mix, L.ffn_post_norm_2, eps);
    for (std::size_t i = 0; i < w.hidden; ++i) f[i] = dense[i] + moe[i];
  }
  // The outer norm applies to layers with and without experts: to the dense output in one case, to
  // the sum of the two normed branches in the other.
  f = reference_rms_norm(f, L.ffn_post_norm, eps);
  for (std::size_t i = 0; i < w.hidden; ++i) x[i] += f[i];
  if (per_layer_input != nullptr && L.per_layer_gate.rows != 0) {
    // The gate reads x after the feed-forward output has been added, so this block must stay below
    // the residual update.
    std::vector<double> g = matvec(L.per_layer_gate, x);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = gelu_tanh(g[i]) * (*per_layer_input)[i];
    const std::vector<double> p = reference_rms_norm(matvec(L.per_layer_proj, g), L.per_layer_post_norm, eps);
    for (std::size_t i = 0; i < w.hidden; ++i) x[i] += p[i];
  }
  // The scalar multiplies the whole residual stream, including what earlier layers put there, and
  // not just this layer's contribution.
  for (double& v : x) v *= L.layer_scalar;
}

// x += down(silu(gate(f)) * up(f)) (or the mixture of experts) with f = RMSNorm(x).
void feed_forward(const ReferenceWeights& w, const RefLayer& L, std::vector<double>& x) {
  std::vector<double> f = reference_rms_norm(x, L.ffn_norm, w.rms_norm_eps);
  // The presence of loaded experts decides between the two forms, so within one model dense and
  // expert layers can be mixed freely.
  std::vector<double> d = L.experts.empty() ? swiglu_ffn(L.gate, L.up, L.down, f) : moe_ffn(w, L, f);
  for (std::size_t i = 0; i < w.hidden; ++i) x[i] += d[i];
}

// One Nemotron-H layer: its input norm and the tensors of its one mixer.
base::Result<RefLayer> load_nemotron_layer(const PackReader& reader, const ReferenceWeights& w, std::size_t l,
                                           char kind, std::size_t experts) {
  const std::string p = "backbone.layers." + std::to_string(l) + ".", m = p + "mixer.";
  RefLayer L;
  // The kind character is kept in the layer. Later code tests it against 0 to tell these layers
  // from the rest and compares it to select the mixer.
  L.nemotron_kind = kind;
  // Each layer here has one mixer and therefore one norm; ffn_norm stays empty because
  // reference_hidden_forward does not run feed_forward on these layers.
  ZO_TRY(L.attn_norm, reader.vector(p + "norm.weight"));
  switch (kind) {
    case 'M': {
      ZO_TRY(L.ssm_in, reader.matrix(m + "in_proj"));
      // The kernel is read as a flat list and reshaped to one row per channel. With 12 values and
      // a kernel of 4 it becomes 3 channels; a length that does not divide evenly is refused.
      ZO_TRY(std::vector<double> conv, reader.vector(m + "conv1d.weight"));
      const std::size_t k = w.ssm_conv_kernel;
      if (conv.size() % k != 0) return base::err("reference forward: bad conv1d of layer " + std::to_string(l));
      // The members of a braced initialiser are evaluated from left to right, so conv.size() is
      // read before conv is moved from. The order of the three values must not change.
      L.ssm_conv = RefMatrix{conv.size() / k, k, std::move(conv)};
      ZO_TRY(L.ssm_conv_bias, reader.vector(m + "conv1d.bias"));
      ZO_TRY(L.la.dt_bias, reader.vector(m + "dt_bias"));
      ZO_TRY(L.la.a_log, reader.vector(m + "A_log"));
      ZO_TRY(L.ssm_d, reader.vector(m + "D"));
      ZO_TRY(L.ssm_norm, reader.vector(m + "norm.weight"));
      ZO_TRY(L.la.out, reader.matrix(m + "out_proj"));
      break;
    }
    case '*': {
      ZO_TRY(L.q, reader.matrix(m + "q_proj"));
      ZO_TRY(L.k, reader.matrix(m + "k_proj"));
      ZO_TRY(L.v, reader.matrix(m + "v_proj"));
      ZO_TRY(L.o, reader.matrix(m + "o_proj"));
      break;
    }
    case '-': {
      ZO_TRY(L.up, reader.matrix(m + "up_proj"));
      ZO_TRY(L.down, reader.matrix(m + "down_proj"));
      break;
    }
    case 'E': {
      ZO_TRY(L.router, reader.matrix(m + "gate"));
      // A non-empty correction bias is also what sends moe_ffn to the sigmoid router.
      ZO_TRY(L.correction_bias, reader.vector(m + "gate.e_score_correction_bias"));
      ZO_TRY(auto ups, reader.stack(m + "switch_mlp.up_proj"));
      ZO_TRY(auto downs, reader.stack(m + "switch_mlp.down_proj"));
      // Router rows and expert matrices must agree with the configured count, because moe_ffn uses
      // a router row index directly as an expert index.
      if (ups.size() != experts || L.router.rows != experts) {
        return base::err("reference forward: expert count of layer " + std::to_string(l) +
                         " does not match config.json");
      }
      // The gate is left empty since these experts are ungated; expert_ffn relies on nemotron_kind
      // to avoid touching it.
      for (std::size_t e = 0; e < experts; ++e) L.experts.push_back({RefMatrix{}, ups[e], downs[e]});
      ZO_TRY(L.shared.up, reader.matrix(m + "shared_experts.up_proj"));
      ZO_TRY(L.shared.down, reader.matrix(m + "shared_experts.down_proj"));
      break;
    }
    default: return base::err("reference forward: unknown nemotron_h layer kind in layer " + std::to_string(l));
  }
  return L;
}

// A Gemma 4 layer's feed-forward tensors: the dense GeGLU, the layer scalar and, with experts,
// the router, its scales, the expert stacks and the branch norms.
base::Status load_gemma4_feed_forward(const PackReader& reader, const std::string& p, std::size_t experts,
                                      RefLayer& L) {
  ZO_TRY(L.gate, reader.matrix(p + "mlp.gate_proj"));
  ZO_TRY(L.up, reader.matrix(p + "mlp.up_proj"));
  ZO_TRY(L.down, reader.matrix(p + "mlp.down_proj"));
  ZO_TRY(std::vector<double> scalar, reader.vector(p + "layer_scalar"));
  if (scalar.size() != 1) return base::err("reference forward: " + p + "layer_scalar must hold one value");
  L.layer_scalar = scalar[0];
  // Returning here leaves the expert list empty, which is how gemma4_feed_forward recognises a
  // purely dense layer.
  if (experts == 0) return {};
  ZO_TRY(L.router, reader.matrix(p + "router.proj"));
  ZO_TRY(L.router_scale, reader.vector(p + "router.scale"));
  ZO_TRY(L.expert_scale, reader.vector(p + "router.per_expert_scale"));
  ZO_TRY(auto gates, reader.stack(p + "experts.switch_glu.gate_proj"));
  ZO_TRY(auto ups, reader.stack(p + "experts.switch_glu.up_proj"));
  ZO_TRY(auto downs, reader.stack(p + "experts.switch_glu.down_proj"));
  // One router row and one scale per expert are required, since the same index e is used for the
  // logit, the scale and the expert's matrices.
  if (gates.size() != experts || L.router.rows != experts || L.expert_scale.size() != experts) {
    return base::err("reference forward: expert count of " + p + " does not match config.json");
  }
  for (std::size_t e = 0; e < experts; ++e) L.experts.push_back({gates[e], ups[e], downs[e]});
  ZO_TRY(L.ffn_norm_2, reader.vector(p + "pre_feedforward_layernorm_2.weight"));
  ZO_TRY(L.ffn_post_norm_1, reader.vector(p + "post_feedforward_layernorm_1.weight"));
  ZO_TRY(L.ffn_post_norm_2, reader.vector(p + "post_feedforward_layernorm_2.weight"));
  return {};
}

}  // namespace

// Expands packed integers to doubles as scale * q + bias, with one scale and one bias per group of
// neighbouring columns in a row. cols must be a multiple of group_size and a row must fill whole
// 32-bit words; neither is checked here.
RefMatrix dequantize_affine_ref(std::span<const std::uint32_t> packed, std::span<const double> scales,
                                std::span<const double> biases, std::size_t rows, std::size_t cols, unsigned bits,
                                unsigned group_size) {
  RefMatrix m{rows, cols, std::vector<double>(rows * cols)};
  // Rows are packed separately, each starting on a new word. With 64 columns, 4 bits and groups of
  // 32, a row takes 8 words and has 2 groups.
  const std::size_t words_per_row = cols * bits / 32, groups = cols / group_size;
  const std::uint32_t mask = (1u << bits) - 1u;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) {
      std::size_t bit = j * bits;
      // Values are packed from the low bits up. For j = 9 at 4 bits, bit is 36, so the value sits
      // in word 1 at shift 4. With widths that divide 32, such as 4 and 8, no value crosses a word
      // boundary, so one word is enough.
      std::uint32_t q = (packed[r * words_per_row + bit / 32] >> (bit % 32)) & mask;
      // Groups are numbered across rows: with 2 groups per row, column 40 of row 3 falls into
      // group 3 * 2 + 1 = 7 when groups are 32 wide.
      std::size_t g = r * groups + j / group_size;
      m.data[r * cols + j] = scales[g] * q + biases[g];
    }
  }
  return m;
}

// YaRN frequency divisors over the rotated channels, in single precision as the scaling is
// defined: pairs below the fast boundary keep their wavelength, pairs above the slow one are
// stretched by the factor, and a linear ramp blends the pairs between.
void yarn_rotary(const json::Value& rs, ReferenceWeights& w) {
  auto number = [&](const char* key, double fallback) {
    const json::Value* v = rs.find(key);
    return v != nullptr && v->as_f64() ? *v->as_f64() : fallback;
  };
  const auto factor = static_cast<float>(number("factor", 1));
  const auto context = static_cast<float>(number("original_max_position_embeddings", 4096));
  const auto beta_fast = static_cast<float>(number("beta_fast", 32));
  const auto beta_slow = static_cast<float>(number("beta_slow", 1));
  const auto base = static_cast<float>(w.rope_theta);
  // The head width, partial rotation and base must already be set in w, so the loader has to read
  // those keys before it calls this function.
  const std::size_t dims = w.rotary_dims != 0 ? w.rotary_dims : w.head_dim;
  const auto d = static_cast<float>(dims);
  const float pi = 3.1415927f;
  // low and high are pair indices. With 64 channels, base 10000, context 4096 and betas 32 and 1,
  // the expressions are 10.47 and 22.51, so low is 10 and high is 23. The results are also kept
  // from falling below 0 or rising above d - 1.
  const float low = std::max(std::floor(d * std::log(context / (2 * pi * beta_fast)) / (2 * std::log(base))), 0.0f);
  const float high = std::min(std::ceil(d * std::log(context / (2 * pi * beta_slow)) / (2 * std::log(base))),
                              dims == 0 ? 0.0f : d - 1);
  // If the two boundaries coincide, a tiny width replaces the zero that would otherwise be divided
  // by; the ramp then becomes a step.
  const float span = std::fabs(high - low) < 1e-6f ? 0.001f : high - low;
  w.rope_divisors.assign(dims / 2, 0.0);
  for (std::size_t i = 0; i < dims / 2; ++i) {
    const float wavelength = std::pow(base, 2.0f * static_cast<float>(i) / d);
    // With low = 10 and high = 23, pairs up to 10 get blend 0, pairs from 23 on get 1, and pair 15
    // gets 5 / 13 = 0.38.
    const float blend = std::clamp((static_cast<float>(i) - low) / span, 0.0f, 1.0f);
    // Harmonic blend of the plain and the stretched divisor (1 / divisor interpolates linearly).
    const double plain = wavelength, stretched = static_cast<double>(factor) * wavelength;
    // At blend 0 this is the plain divisor, at 1 the stretched one. With plain 100 and factor 8, a
    // blend of 0.5 gives 1 / (0.005 + 0.000625) = 178, much closer to the plain end than the
    // average of 450.
    w.rope_divisors[i] = 1.0 / ((1.0 - blend) / plain + blend / stretched);
  }
  // A factor of 8 gives 0.1 * 2.079 + 1 = 1.208. A factor of 1 or less leaves the head's magnitude
  // unchanged.
  w.rope_mscale = factor > 1 ? 0.1 * std::log(static_cast<double>(factor)) + 1.0 : 1.0;
}

// Linear scaling (position interpolation): every pair's divisor theta^(2i/d) times the factor,
// so that position p turns as p / factor would unscaled.
void linear_rotary(const json::Value& rs, ReferenceWeights& w) {
  const json::Value* f = rs.find("factor");
  const double factor = f != nullptr && f->as_f64() ? *f->as_f64() : 1.0;
  const std::size_t dims = w.rotary_dims != 0 ? w.rotary_dims : w.head_dim;
  // Filling the divisors is what makes standard_positions use them instead of computing rates from
  // rope_theta.
  w.rope_divisors.assign(dims / 2, 0.0);
  for (std::size_t i = 0; i < dims / 2; ++i) {
    // With factor 4 a divisor that would be 100 becomes 400, so position 8 turns that pair by 0.02
    // instead of 0.08.
    w.rope_divisors[i] = factor * std::pow(w.rope_theta, 2.0 * static_cast<double>(i) / static_cast<double>(dims));
  }
  w.rope_mscale = 1.0;
}

// Reads config.json, then the tensors of the directory, then assembles the layers according to the
// model type. Geometry is read before the layers because their loading depends on it. A setting
// the reference maths does not cover, or a tensor that cannot be read, ends the load with an error
// instead of yielding a model that computes something else.
base::Result<ReferenceWeights> load_reference_weights(const std::filesystem::path& dir) {
  ZO_TRY(std::string config_text, read_all(dir / "config.json"));
  auto config = json::parse(config_text);
  if (!config.ok()) return base::err(std::string("reference forward: bad config.json"));
  const json::Value& c = config.value();
  const json::Value* rope_scaling = c.find("rope_scaling");
  // An explicit JSON null means the same as a missing key.
  if (rope_scaling != nullptr && rope_scaling->is_null()) rope_scaling = nullptr;
  if (rope_scaling != nullptr) {
    const json::Value* type = rope_scaling->find("rope_type");
    const json::Value* model_type = c.find("model_type");
    const bool yarn = type != nullptr && type->is_string() && type->as_string() == "yarn";
    const bool stretched =
        type != nullptr && type->is_string() && (type->as_string() == "linear" || type->as_string() == "dynamic");
    const bool gpt_oss = model_type != nullptr && model_type->is_string() && model_type->as_string() == "gpt_oss";
    // The linear and dynamic types are accepted for any model type, yarn for one alone. Passing
    // this test also guarantees that rope_type exists and is a string, which the later branch on
    // it relies on without checking again.
    if (!(yarn && gpt_oss) && !stretched) {
      return base::err(std::string("reference forward: rope_scaling is not supported"));
    }
  }

  PackReader reader;
  if (const json::Value* q = c.find("quantization"); q != nullptr) {
    reader.bits = static_cast<unsigned>(config_uint(*q, "bits"));
    reader.group_size = static_cast<unsigned>(config_uint(*q, "group_size"));
    // The widths let through, 4 and 8, divide 32, as dequantize_affine_ref needs; a zero group
    // size would become a division by zero there.
    if ((reader.bits != 4 && reader.bits != 8) || reader.group_size == 0) {
      return base::err(std::string("reference forward: unsupported quantization"));
    }
  }
  std::error_code ec;
  // The tensors of all shards end up in one map, so later code looks names up without knowing
  // which file they came from. Other files in the directory are passed over.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".safetensors") ZO_RETURN_IF_ERROR(read_safetensors(entry.path(), reader.tensors));
  }
  // If the directory cannot be opened, the iterator equals the end iterator, the loop body does
  // not run and the failure shows up here through ec.
  if (ec) return base::err("reference forward: cannot list " + dir.string());

  ReferenceWeights w;
  w.hidden = config_uint(c, "hidden_size");
  w.heads = config_uint(c, "num_attention_heads");
  w.kv_heads = config_uint(c, "num_key_value_heads");
  w.head_dim = config_uint(c, "head_dim");
  w.vocab = config_uint(c, "vocab_size");
  // Without an explicit head_dim the hidden size is divided among the heads: 4096 over 32 heads
  // gives 128. The test on heads avoids a division by zero.
  if (w.head_dim == 0 && w.heads != 0) w.head_dim = w.hidden / w.heads;
  if (const json::Value* e = c.find("rms_norm_eps"); e != nullptr && e->as_f64()) w.rms_norm_eps = *e->as_f64();
  if (const json::Value* t = c.find("rope_theta"); t != nullptr && t->as_f64()) w.rope_theta = *t->as_f64();
  if (const json::Value* f = c.find("partial_rotary_factor"); f != nullptr && f->as_f64()) {
    // The rotated part must come out as a whole, even number of channels, since rotation works on
    // pairs. With a head of 128, a factor of 0.5 gives 64 and is accepted; 0.3 gives 38.4 and is
    // refused.
    const double rotated = *f->as_f64() * static_cast<double>(w.head_dim);
    const auto dims = static_cast<std::size_t>(rotated);
    if (static_cast<double>(dims) != rotated || dims % 2 != 0 || dims == 0 || dims > w.head_dim) {
      return base::err(std::string("reference forward: partial_rotary_factor must rotate an even part of the head"));
    }
    w.rotary_dims = dims;
  }
  // This step comes after rope_theta, head_dim and the partial factor have been read, because the
  // divisor tables are built from them.
  if (rope_scaling != nullptr) {
    const json::Value* type = rope_scaling->find("rope_type");
    if (type->as_string() == "dynamic") {
      const json::Value* f = rope_scaling->find("factor");
      // The dynamic type fills no divisors, since its base depends on the sequence length;
      // standard_positions works it out for each call from these two values.
      w.rope_dynamic_factor = f != nullptr && f->as_f64() ? *f->as_f64() : 1.0;
      w.rope_dynamic_context = config_uint(c, "max_position_embeddings");
    } else if (type->as_string() == "linear") {
      linear_rotary(*rope_scaling, w);
    } else {
      yarn_rotary(*rope_scaling, w);
    }
  }
  // The key that holds the expert count differs between model types, so several branches below
  // overwrite this first reading.
  std::size_t experts = config_uint(c, "num_experts");
  const json::Value* model_type = c.find("model_type");
  const bool latent = model_type != nullptr && model_type->is_string() &&
                      (model_type->as_string() == "glm4_moe_lite" || model_type->as_string() == "deepseek_v3");
  std::size_t first_dense = 0;
  if (latent) {
    // Layers below first_dense keep a plain feed-forward even though the model has experts.
    experts = config_uint(c, "n_routed_experts");
    first_dense = config_uint(c, "first_k_dense_replace");
    w.n_group = config_uint(c, "n_group");
    w.topk_group = config_uint(c, "topk_group");
    if (const json::Value* f = c.find("routed_scaling_factor"); f != nullptr && f->as_f64())
      w.routed_scaling_factor = *f->as_f64();
    w.kv_lora_rank = config_uint(c, "kv_lora_rank");
    w.qk_nope_head_dim = config_uint(c, "qk_nope_head_dim");
    w.qk_rope_head_dim = config_uint(c, "qk_rope_head_dim");
    w.value_head_dim = config_uint(c, "v_head_dim");
  }
  w.llama4 = model_type != nullptr && model_type->is_string() && model_type->as_string() == "llama4_text";
  std::size_t moe_step = 1;
  std::vector<bool> rotary_layer;
  if (w.llama4) {
    experts = config_uint(c, "num_local_experts");
    moe_step = config_uint(c, "interleave_moe_layer_step");
    // The step is used as a modulus when layers are loaded, so zero has to be refused.
    if (moe_step == 0) return base::err(std::string("reference forward: interleave_moe_layer_step must be positive"));
    if (const json::Value* r = c.find("no_rope_layers"); r != nullptr && r->is_array()) {
      // Going by how the flags are used, a non-zero entry marks a layer that does rotate and 0 one
      // that does not, whatever the key's name suggests. An entry that is not an unsigned number
      // counts as rotating.
      for (const auto& v : r->items()) rotary_layer.push_back(v.as_u64().value_or(1) != 0);
    }
    w.attn_temperature_floor = static_cast<double>(config_uint(c, "floor_scale"));
    if (const json::Value* a = c.find("attn_scale"); a != nullptr && a->as_f64())
      w.attn_temperature_scale = *a->as_f64();
  }
  const bool gpt_oss = model_type != nullptr && model_type->is_string() && model_type->as_string() == "gpt_oss";
  const bool minimax = model_type != nullptr && model_type->is_string() && model_type->as_string() == "minimax_m3";
  const bool hy_v3 = model_type != nullptr && model_type->is_string() && model_type->as_string() == "hy_v3";
  if (hy_v3) {
    first_dense = config_uint(c, "first_k_dense_replace");
    if (const json::Value* f = c.find("routed_scaling_factor"); f != nullptr && f->as_f64())
      w.routed_scaling_factor = *f->as_f64();
  }
  std::vector<bool> sliding_layer;
  std::size_t sliding_window = 0;
  if (gpt_oss) {
    experts = config_uint(c, "num_local_experts");
    sliding_window = config_uint(c, "sliding_window");
    if (const json::Value* t = c.find("layer_types"); t != nullptr && t->is_array()) {
      for (const auto& v : t->items()) sliding_layer.push_back(v.is_string() && v.as_string() == "sliding_attention");
    }
  }
  // This has to be read for the routers of the expert models; one branch below replaces it with a
  // value from another key.
  w.experts_per_token = config_uint(c, "num_experts_per_tok");
  const bool glimmer = model_type != nullptr && model_type->is_string() && model_type->as_string() == "raro_viderev";
  if (glimmer) {
    w.embedding_norm = true;
    sliding_window = config_uint(c, "sliding_window");
    if (const json::Value* t = c.find("layer_types"); t != nullptr && t->is_array()) {
      for (const auto& v : t->items()) sliding_layer.push_back(v.is_string() && v.as_string() == "sliding_attention");
    }
    auto number = [&](const char* key, double fallback) {
      const json::Value* v = c.find(key);
      return v != nullptr && v->as_f64() ? *v->as_f64() : fallback;
    };
    // The fallbacks are neutral where the forward pass would notice them: multipliers of 1 change
    // nothing, and a soft cap of 0 turns the cap off.
    w.rope_theta_swa = number("rope_theta_swa", 0);
    w.post_norm_eps = number("post_norm_eps", 0);
    w.attention_scale_multiplier = number("attention_scale_multiplier", 1);
    w.logits_scale = number("final_logits_scale", 1);
    w.logit_softcap = number("final_logit_softcapping", 0);
  }
  const auto model_type_is = [&](const char* name) {
    return model_type != nullptr && model_type->is_string() && model_type->as_string() == name;
  };
  // Mistral 3: every layer slides over the window. Mixtral: softmax-routed experts whose
  // selected probabilities are always renormalised.
  if (model_type_is("mistral3")) {
    sliding_window = config_uint(c, "sliding_window");
    // With each layer marked as sliding, the common attention branch below gives them all the
    // window.
    sliding_layer.assign(config_uint(c, "num_hidden_layers"), true);
  }
  const bool mixtral = model_type_is("mixtral");
  if (mixtral) experts = config_uint(c, "num_local_experts");
  w.gemma4 = model_type != nullptr && model_type->is_string() && model_type->as_string() == "gemma4_text";
  if (w.gemma4) {
    sliding_window = config_uint(c, "sliding_window");
    if (const json::Value* t = c.find("layer_types"); t != nullptr && t->is_array()) {
      for (const auto& v : t->items()) sliding_layer.push_back(v.is_string() && v.as_string() == "sliding_attention");
    }
    if (const json::Value* t = c.find("rope_local_base_freq"); t != nullptr && t->as_f64()) {
      w.rope_theta_swa = *t->as_f64();
    }
    if (const json::Value* v = c.find("final_logit_softcapping"); v != nullptr && v->as_f64()) {
      w.logit_softcap = *v->as_f64();
    }
    experts = config_uint(c, "num_experts");
    w.experts_per_token = config_uint(c, "top_k_experts");
    w.per_layer_input = config_uint(c, "hidden_size_per_layer_input");
  }
  const bool nemotron = model_type != nullptr && model_type->is_string() && model_type->as_string() == "nemotron_h";
  std::string pattern;
  if (nemotron) {
    // The pattern holds one character per layer, which load_nemotron_layer takes as the layer's
    // kind.
    if (const json::Value* v = c.find("hybrid_override_pattern"); v != nullptr && v->is_string())
      pattern = v->as_string();
    experts = config_uint(c, "n_routed_experts");
    w.n_group = config_uint(c, "n_group");
    w.topk_group = config_uint(c, "topk_group");
    if (const json::Value* f = c.find("routed_scaling_factor"); f != nullptr && f->as_f64())
      w.routed_scaling_factor = *f->as_f64();
    w.ssm_heads = config_uint(c, "mamba_num_heads");
    w.ssm_head_dim = config_uint(c, "mamba_head_dim");
    w.ssm_groups = config_uint(c, "n_groups");
    w.ssm_state = config_uint(c, "ssm_state_size");
    w.ssm_conv_kernel = config_uint(c, "conv_kernel");
    // These checks protect later code: pattern[l] is read for each layer, heads are divided by the
    // group count, and the convolution tail must hold at least one row, which takes a kernel of 2
    // or more.
    if (pattern.size() != config_uint(c, "num_hidden_layers") || w.ssm_groups == 0 || w.ssm_conv_kernel < 2) {
      return base::err(std::string("reference forward: bad nemotron_h geometry in config.json"));
    }
  }
  if (const json::Value* n = c.find("norm_topk_prob"); n != nullptr && n->is_bool()) w.norm_topk_prob = n->as_bool();
  // This must come after the config key has been read, because it overrides whatever the key said.
  if (mixtral) w.norm_topk_prob = true;
  const json::Value* tie = c.find("tie_word_embeddings");
  // When the key is missing the embeddings count as untied, and lm_head must then be present among
  // the tensors.
  const bool tied = tie != nullptr && tie->is_bool() && tie->as_bool();

  ZO_TRY(w.embed, reader.matrix("model.embed_tokens"));
  ZO_TRY(w.final_norm, reader.vector("model.norm.weight"));
  if (w.per_layer_input != 0) {
    ZO_TRY(w.per_layer_embed, reader.matrix("model.embed_tokens_per_layer"));
    ZO_TRY(w.per_layer_model_proj, reader.matrix("model.per_layer_model_projection"));
    ZO_TRY(w.per_layer_proj_norm, reader.vector("model.per_layer_projection_norm.weight"));
  }
  // For tied embeddings lm_head stays empty, and reference_forward takes zero rows as the sign to
  // use the embedding matrix instead.
  if (!tied) {
    ZO_TRY(w.lm_head, reader.matrix("lm_head"));
  }
  const std::size_t layers = config_uint(c, "num_hidden_layers");
  const std::size_t interval = config_uint(c, "full_attention_interval");
  // The presence of this key alone decides whether the model mixes linear and full attention.
  const bool hybrid = c.find("linear_num_value_heads") != nullptr;
  if (hybrid) {
    w.la_key_heads = config_uint(c, "linear_num_key_heads");
    w.la_value_heads = config_uint(c, "linear_num_value_heads");
    w.la_key_dim = config_uint(c, "linear_key_head_dim");
    w.la_value_dim = config_uint(c, "linear_value_head_dim");
    w.la_conv_kernel = config_uint(c, "linear_conv_kernel_dim");
  }
  // Gemma 4: the last num_kv_shared_layers layers reuse the keys and values of the last layer
  // before them of the same kind; full-attention layers may have wider heads.
  const std::size_t kv_shared = w.gemma4 ? config_uint(c, "num_kv_shared_layers") : 0;
  const std::size_t global_head_dim = w.gemma4 ? config_uint(c, "global_head_dim") : 0;
  // Layers past the end of the list count as not sliding, so a short or missing list means full
  // attention.
  auto is_sliding = [&](std::size_t l) { return l < sliding_layer.size() && sliding_layer[l]; };
  for (std::size_t l = 0; l < layers; ++l) {
    if (nemotron) {
      ZO_TRY(RefLayer L, load_nemotron_layer(reader, w, l, pattern[l], experts));
      w.layers.push_back(std::move(L));
      continue;
    }
    const std::string p = "model.layers." + std::to_string(l) + ".";
    RefLayer L;
    ZO_TRY(L.attn_norm, reader.vector(p + "input_layernorm.weight"));
    // With an interval of 4, layers 3, 7, 11 and so on use full attention and the rest are linear.
    // An interval of 0 makes every layer linear and also avoids the modulus by zero.
    L.linear = hybrid && (interval == 0 || (l + 1) % interval != 0);
    if (L.linear) {
      const std::string a = p + "linear_attn.";
      ZO_TRY(L.la.in_qkv, reader.matrix(a + "in_proj_qkv"));
      ZO_TRY(L.la.in_z, reader.matrix(a + "in_proj_z"));
      ZO_TRY(L.la.in_b, reader.matrix(a + "in_proj_b"));
      ZO_TRY(L.la.in_a, reader.matrix(a + "in_proj_a"));
      ZO_TRY(L.la.out, reader.matrix(a + "out_proj"));
      ZO_TRY(std::vector<double> conv, reader.vector(a + "conv1d.weight"));
      const std::size_t k = w.la_conv_kernel;
      if (k == 0 || conv.size() % k != 0)
        return base::err("reference forward: bad conv1d of layer " + std::to_string(l));
      // As in load_nemotron_layer, the size is read before the move, which the left-to-right order
      // of the braces guarantees.
      L.la.conv = RefMatrix{conv.size() / k, k, std::move(conv)};
      ZO_TRY(L.la.dt_bias, reader.vector(a + "dt_bias"));
      ZO_TRY(L.la.a_log, reader.vector(a + "A_log"));
      ZO_TRY(L.la.norm, reader.vector(a + "norm.weight"));
    } else if (latent) {
      // Loading q_a here is also what marks the layer: reference_hidden_forward tests for its rows
      // to choose latent_attention.
      ZO_TRY(L.o, reader.matrix(p + "self_attn.o_proj"));
      ZO_TRY(L.q_a, reader.matrix(p + "self_attn.q_a_proj"));
      ZO_TRY(L.q_a_norm, reader.vector(p + "self_attn.q_a_layernorm.weight"));
      ZO_TRY(L.q_b, reader.matrix(p + "self_attn.q_b_proj"));
      ZO_TRY(L.kv_a, reader.matrix(p + "self_attn.kv_a_proj_with_mqa"));
      ZO_TRY(L.kv_a_norm, reader.vector(p + "self_attn.kv_a_layernorm.weight"));
      // These two stacks must hold one matrix per head, since latent_attention indexes them by
      // head.
      ZO_TRY(L.embed_q, reader.stack(p + "self_attn.embed_q"));
      ZO_TRY(L.unembed_out, reader.stack(p + "self_attn.unembed_out"));
    } else {
      L.no_rope = w.llama4 && l < rotary_layer.size() && !rotary_layer[l];
      // A window of 0 means that the layer attends to the entire past.
      if (l < sliding_layer.size() && sliding_layer[l]) L.window = sliding_window;
      if (glimmer) {
        L.glimmer = true;
        L.glimmer_rotary = L.window > 0;
        ZO_TRY(L.out_gate, reader.matrix(p + "self_attn.o_gate_proj"));
      }
      if (gpt_oss) {
        ZO_TRY(L.sinks, reader.vector(p + "self_attn.sinks"));
      }
      if (w.gemma4 && !is_sliding(l) && global_head_dim != 0) L.head_dim = global_head_dim;
      if (kv_shared != 0 && kv_shared < layers && l >= layers - kv_shared) {
        // The search runs backwards from the last layer that owns its keys. With 10 layers and 4
        // shared, layers 6 to 9 share and src takes the values 5 down to 0. The test happens
        // before the decrement, so the unsigned counter ends the loop at 0 without wrapping into
        // the body.
        for (std::size_t src = layers - kv_shared; src-- > 0;) {
          if (is_sliding(src) == is_sliding(l)) {
            L.kv_source = src;
            break;
          }
        }
        // SIZE_MAX means "owns its keys and values". A sharing layer that still has it here found
        // no earlier layer of its kind, and treating it as an owner would be wrong, so the load
        // fails.
        if (L.kv_source == SIZE_MAX) {
          return base::err("reference forward: KV-shared layer " + std::to_string(l) + " has no source");
        }
      }
      ZO_TRY(L.q, reader.matrix(p + "self_attn.q_proj"));
      if (L.kv_source == SIZE_MAX) {
        ZO_TRY(L.k, reader.matrix(p + "self_attn.k_proj"));
        ZO_TRY(L.v, reader.matrix(p + "self_attn.v_proj"));
      }
      ZO_TRY(L.o, reader.matrix(p + "self_attn.o_proj"));
    }
    // Whether a layer has query and key norms is decided by the tensors themselves, not by the
    // config. If the query norm exists, the key norm is required too, except on layers that borrow
    // their keys.
    if (reader.tensors.count(p + "self_attn.q_norm.weight") != 0) {
      ZO_TRY(L.q_norm, reader.vector(p + "self_attn.q_norm.weight"));
      if (L.kv_source == SIZE_MAX) {
        ZO_TRY(L.k_norm, reader.vector(p + "self_attn.k_norm.weight"));
      }
    }
    if (w.per_layer_input != 0) {
      ZO_TRY(L.per_layer_gate, reader.matrix(p + "per_layer_input_gate"));
      ZO_TRY(L.per_layer_proj, reader.matrix(p + "per_layer_projection"));
      ZO_TRY(L.per_layer_post_norm, reader.vector(p + "post_per_layer_input_norm.weight"));
    }
    // The same tensor name plays two roles. With four norms per layer, post_attention_layernorm is
    // applied to the attention output; with two, it is the norm in front of the feed-forward.
    if (glimmer || w.gemma4) {
      ZO_TRY(L.attn_post_norm, reader.vector(p + "post_attention_layernorm.weight"));
      ZO_TRY(L.ffn_norm, reader.vector(p + "pre_feedforward_layernorm.weight"));
      ZO_TRY(L.ffn_post_norm, reader.vector(p + "post_feedforward_layernorm.weight"));
    } else {
      ZO_TRY(L.ffn_norm, reader.vector(p + "post_attention_layernorm.weight"));
    }
    if (w.gemma4) {
      ZO_RETURN_IF_ERROR(load_gemma4_feed_forward(reader, p, experts, L));
    } else if (gpt_oss) {
      L.oai_experts = true;
      ZO_TRY(L.router, reader.matrix(p + "mlp.router"));
      ZO_TRY(auto gates, reader.stack(p + "mlp.experts.gate_proj"));
      ZO_TRY(auto ups, reader.stack(p + "mlp.experts.up_proj"));
      ZO_TRY(auto downs, reader.stack(p + "mlp.experts.down_proj"));
      if (gates.size() != experts || L.router.rows != experts) {
        return base::err("reference forward: expert count of layer " + std::to_string(l) +
                         " does not match config.json");
      }
      for (std::size_t e = 0; e < experts; ++e) L.experts.push_back({gates[e], ups[e], downs[e]});
    } else if (w.llama4) {
      const std::string f = p + "feed_forward.";
      // With a step of 2, layers 1, 3, 5 and so on have experts and the others are dense. With a
      // step of 1 they all have experts.
      if (experts > 0 && l % moe_step == moe_step - 1) {
        L.top1_scaled_input = true;
        ZO_TRY(L.router, reader.matrix(f + "router"));
        ZO_TRY(auto gates, reader.stack(f + "experts.gate_proj"));
        ZO_TRY(auto ups, reader.stack(f + "experts.up_proj"));
        ZO_TRY(auto downs, reader.stack(f + "experts.down_proj"));
        if (gates.size() != experts || L.router.rows != experts) {
          return base::err("reference forward: expert count of layer " + std::to_string(l) +
                           " does not match config.json");
        }
        for (std::size_t e = 0; e < experts; ++e) L.experts.push_back({gates[e], ups[e], downs[e]});
        // This shared expert gets no gate projection, so shared_gate stays empty and
        // add_shared_expert adds it with weight 1.
        ZO_TRY(L.shared.gate, reader.matrix(f + "shared_expert.gate_proj"));
        ZO_TRY(L.shared.up, reader.matrix(f + "shared_expert.up_proj"));
        ZO_TRY(L.shared.down, reader.matrix(f + "shared_expert.down_proj"));
      } else {
        ZO_TRY(L.gate, reader.matrix(f + "gate_proj"));
        ZO_TRY(L.up, reader.matrix(f + "up_proj"));
        ZO_TRY(L.down, reader.matrix(f + "down_proj"));
      }
    } else if (experts > 0 && l >= first_dense) {
      const std::string moe = p + (mixtral ? "block_sparse_moe." : "mlp.");
      ZO_TRY(L.router, reader.matrix(moe + "gate"));
      if (latent) {
        // The bias sends these layers to the sigmoid router in moe_ffn; without it they would fall
        // through to the softmax.
        ZO_TRY(L.correction_bias, reader.vector(p + "mlp.gate.e_score_correction_bias"));
        ZO_TRY(L.shared.gate, reader.matrix(p + "mlp.shared_experts.gate_proj"));
        ZO_TRY(L.shared.up, reader.matrix(p + "mlp.shared_experts.up_proj"));
        ZO_TRY(L.shared.down, reader.matrix(p + "mlp.shared_experts.down_proj"));
      }
      ZO_TRY(auto gates, reader.stack(moe + "switch_mlp.gate_proj"));
      ZO_TRY(auto ups, reader.stack(moe + "switch_mlp.up_proj"));
      ZO_TRY(auto downs, reader.stack(moe + "switch_mlp.down_proj"));
      // All the stacks and the router must match the configured count, because one index selects
      // the logit and the three matrices.
      if (gates.size() != experts || ups.size() != experts || downs.size() != experts || L.router.rows != experts) {
        return base::err("reference forward: expert count of layer " + std::to_string(l) +
                         " does not match config.json");
      }
      for (std::size_t e = 0; e < experts; ++e) L.experts.push_back({gates[e], ups[e], downs[e]});
      // The singular name shared_expert is looked up by presence, so layers without it load
      // cleanly. It is a different tensor from the plural shared_experts read above.
      if (reader.tensors.count(p + "mlp.shared_expert.gate_proj.weight") != 0) {
        ZO_TRY(L.shared.gate, reader.matrix(p + "mlp.shared_expert.gate_proj"));
        ZO_TRY(L.shared.up, reader.matrix(p + "mlp.shared_expert.up_proj"));
        ZO_TRY(L.shared.down, reader.matrix(p + "mlp.shared_expert.down_proj"));
        // For the two model types excluded here the shared expert has no gate of its own and
        // counts in full.
        if (!minimax && !hy_v3) {
          ZO_TRY(L.shared_gate, reader.matrix(p + "mlp.shared_expert_gate"));
        }
      }
      if (minimax || hy_v3) {
        L.oai_activation = minimax;
        ZO_TRY(L.correction_bias, reader.vector(p + "mlp.gate.e_score_correction_bias"));
      }
    } else {
      ZO_TRY(L.gate, reader.matrix(p + "mlp.gate_proj"));
      ZO_TRY(L.up, reader.matrix(p + "mlp.up_proj"));
      ZO_TRY(L.down, reader.matrix(p + "mlp.down_proj"));
    }
    w.layers.push_back(std::move(L));
  }
  // The forward pass copies hidden values from the embedding row of a token, so a matrix of
  // another shape must not get through.
  if (w.embed.rows != w.vocab || w.embed.cols != w.hidden) {
    return base::err(std::string("reference forward: embedding shape does not match config.json"));
  }
  return w;
}

// Scales x to unit root mean square and multiplies by the weight, channel by channel. The result
// is a new vector, so callers may assign it back over their input. weight must hold at least as
// many values as x.
std::vector<double> reference_rms_norm(std::span<const double> x, std::span<const double> weight, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * weight[i];
  return y;
}

// Turns channel i together with channel i + d/2, unlike rope_interleaved, which pairs neighbours
// at the same rates. The two are not interchangeable for a given set of weights. Position 0 leaves
// the head as it is.
void reference_rope(std::span<double> head, std::size_t pos, double theta) {
  const std::size_t d = head.size(), half = d / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double freq = std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(d));
    const double angle = static_cast<double>(pos) * freq;
    const double c = std::cos(angle), s = std::sin(angle);
    const double a = head[i], b = head[i + half];
    head[i] = a * c - b * s;
    head[i + half] = b * c + a * s;
  }
}

// Runs the hidden pass over all the tokens first and then turns each final row into logits. One
// row of logits is returned per token, and the cache is advanced by the whole call, so a sequence
// can be fed in pieces.
std::vector<std::vector<double>> reference_forward(const ReferenceWeights& w, ReferenceCache& cache,
                                                   std::span<const std::uint32_t> tokens,
                                                   std::vector<std::vector<double>>* final_hidden) {
  const RefMatrix& head = w.lm_head.rows != 0 ? w.lm_head : w.embed;
  std::vector<std::vector<double>> logits;
  for (std::vector<double>& n : reference_hidden_forward(w, cache, tokens)) {
    std::vector<double> row = matvec(head, n);
    for (double& v : row) {
      // The scale comes before the soft cap, so the cap limits the scaled logits. With a cap of
      // 30, a logit of 60 becomes 30 * tanh(2) = 28.9; the order of the logits is kept.
      v *= w.logits_scale;
      if (w.logit_softcap > 0) v = w.logit_softcap * std::tanh(v / w.logit_softcap);
    }
    logits.push_back(std::move(row));
    // The row is moved out only after its logits have been computed; the rows belong to this
    // loop's temporary result, so nothing else reads them. Rows are appended, so the caller's list
    // is not cleared first.
    if (final_hidden != nullptr) final_hidden->push_back(std::move(n));
  }
  return logits;
}

// Feeds the tokens through the layers one at a time, even for a long prompt, so prefill and single
// steps take the same path. Each layer appends to or updates its part of the cache, and the normed
// final rows are returned, one per token.
std::vector<std::vector<double>> reference_hidden_forward(const ReferenceWeights& w, ReferenceCache& cache,
                                                          std::span<const std::uint32_t> tokens) {
  // heads must be a multiple of kv_heads; consecutive query heads then share a key and value head.
  const std::size_t group = w.heads / w.kv_heads;
  const double scale = w.gemma4 ? 1.0 : w.attention_scale_multiplier / std::sqrt(static_cast<double>(w.head_dim));
  std::vector<std::vector<double>> rows;
  // The margin describes this call alone. It stays infinite if no routing choice with a runner-up
  // took place.
  cache.router_margin = INFINITY;
  t_router_margin = &cache.router_margin;
  // The first single-token call after a prefill fixes the protected prefix at the length reached
  // so far. The test for 0 keeps later steps from moving it.
  if (w.protected_window > 0 && tokens.size() == 1 && cache.length > 0 && cache.protected_prefix == 0) {
    cache.protected_prefix = cache.length;
  }
  // The final length is set before the first token runs, so every token of the call uses the same
  // dynamic rotary base.
  t_seq_end = cache.length + tokens.size();
  for (std::size_t ti = 0; ti < tokens.size(); ++ti) {
    const std::uint32_t token = tokens[ti];
    // The position is the cache length, which goes up only after the last layer has finished with
    // the token. Each layer therefore sees the same position and has stored the same number of
    // rows before it.
    const std::size_t pos = cache.length;
    // Rotary index of this token: its position moved by a visual prefill's delta.
    const auto rope_pos =
        static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(pos) + cache.position_delta));
    t_visual_index = ti;
    std::vector<double> x(w.embed.row(token), w.embed.row(token) + w.hidden);
    // The prompt's own embeddings replace the table row, for text tokens as well as visual ones.
    // The scaling steps below still apply to them.
    if (t_visual != nullptr) x = t_visual->embeddings[ti];
    if (w.embedding_norm) scaled_unit_rms(x, w.rms_norm_eps, 1.0);
    if (w.gemma4) {
      for (double& e : x) e *= std::sqrt(static_cast<double>(w.hidden));
    }
    std::vector<std::vector<double>> per_layer;
    // This uses x after the embedding scale and before the first layer changes it.
    if (w.per_layer_input != 0) per_layer = gemma4_per_layer_inputs(w, token, x);
    for (std::size_t l = 0; l < w.layers.size(); ++l) {
      const RefLayer& L = w.layers[l];
      const std::size_t hd = L.head_dim != 0 ? L.head_dim : w.head_dim;
      std::vector<double> h = reference_rms_norm(x, L.attn_norm, w.rms_norm_eps);
      // These layer kinds have a single mixer and no separate feed-forward, so they finish here.
      // Kind '*' is left out because it is ordinary attention and goes through the code below.
      if (L.nemotron_kind == 'M' || L.nemotron_kind == '-' || L.nemotron_kind == 'E') {
        const std::vector<double> o = L.nemotron_kind == 'M'
                                          ? state_space_step(w, L, cache.conv_tail[l], cache.state[l], h)
                                      : L.nemotron_kind == '-' ? relu2_ffn(L.up, L.down, h)
                                                               : moe_ffn(w, L, h);
        for (std::size_t i = 0; i < w.hidden; ++i) x[i] += o[i];
        continue;
      }
      // A linear layer keeps its past in conv_tail and state, not in keys and values, and so
      // depends on the tokens being fed strictly in order.
      if (L.linear) {
        std::vector<double> o = linear_attention_step(w, L.la, cache.conv_tail[l], cache.state[l], h);
        for (std::size_t i = 0; i < w.hidden; ++i) x[i] += o[i];
        feed_forward(w, L, x);
        continue;
      }
      if (L.q_a.rows != 0) {
        std::vector<double> o = latent_attention(w, L, cache, l, pos, h);
        for (std::size_t i = 0; i < w.hidden; ++i) x[i] += o[i];
        feed_forward(w, L, x);
        continue;
      }
      // A sharing layer computes its own queries but neither keys nor values, and it adds nothing
      // to the cache.
      const bool shared = L.kv_source != SIZE_MAX;
      std::vector<double> q = matvec(L.q, h), k, v;
      if (!shared) {
        k = matvec(L.k, h);
        v = matvec(L.v, h);
      }
      if (w.gemma4) {
        gemma4_positions(w, L, pos, q, k, v);
      } else if (w.llama4) {
        llama4_positions(w, L, pos, q, k);
      } else if (L.glimmer) {
        glimmer_positions(w, L, pos, q, k);
      } else if (L.nemotron_kind == 0) {
        // Attention layers of a model with a layer pattern fall through this chain without a
        // branch: their queries and keys are used without norm or rotation.
        standard_positions(w, L, rope_pos, q, k);
      }
      if (!shared) {
        // The row is stored before the scores are computed, because a position attends to itself
        // too. Keys are stored after norm and rotation, so they are not turned again when read.
        cache.keys[l].push_back(k);
        cache.values[l].push_back(v);
      }
      // A KV-shared layer reads its source's rows, which already hold this position.
      const auto& keys = cache.keys[shared ? L.kv_source : l];
      const auto& values = cache.values[shared ? L.kv_source : l];
      // Causal attention: this position sees positions first..pos (first > 0 only inside a
      // sliding window); a sink logit, when the layer has one, joins the denominator.
      const std::size_t first = L.window > 0 && pos + 1 > L.window ? pos + 1 - L.window : 0;
      // A protected-window step sees the prefill and the last W decoded positions.
      const std::size_t prefix = cache.protected_prefix;
      // The ring applies to single-token calls alone; a longer call sees the whole past. A prefix
      // of 0 means that no prefill has been recorded.
      const bool ring = w.protected_window > 0 && tokens.size() == 1 && prefix > 0;
      // With a prefix of 100, a window of 8 and pos = 120, positions 100 to 112 are hidden.
      // Positions 0 to 99 and the last eight, 113 to 120, stay visible.
      auto hidden_by_ring = [&](std::size_t t) { return ring && t >= prefix && t + w.protected_window <= pos; };
      std::vector<double> attn(w.heads * hd, 0.0);
      for (std::size_t i = 0; i < w.heads; ++i) {
        // With 8 query heads and 2 key heads, group is 4, so heads 0 to 3 read key head 0 and
        // heads 4 to 7 read key head 1.
        const std::size_t kvh = i / group;
        std::vector<double> scores(pos + 1, 0.0);
        // The sink logit takes part in the search for the maximum, so that its exponential, like
        // the others, is at most 1.
        double top = L.sinks.empty() ? -INFINITY : L.sinks[i];
        // With a window of 4 and pos = 9, first is 6 and the head sees positions 6 to 9. Scores
        // before first stay at 0 and are not read.
        for (std::size_t t = first; t <= pos; ++t) {
          if (hidden_by_ring(t)) continue;
          double s = 0;
          for (std::size_t e = 0; e < hd; ++e) s += q[i * hd + e] * keys[t][kvh * hd + e];
          scores[t] = s * scale;
          top = std::max(top, scores[t]);
        }
        // The sink adds to the denominator but has no value vector. The weights over the real
        // positions then sum to less than 1, which lets a head attend to almost nothing.
        double sum = L.sinks.empty() ? 0.0 : std::exp(L.sinks[i] - top);
        for (std::size_t t = first; t <= pos; ++t) {
          // Hidden positions must be skipped in this loop too: their score is still the initial 0,
          // and its exponential would count in the sum.
          if (!hidden_by_ring(t)) sum += (scores[t] = std::exp(scores[t] - top));
        }
        for (std::size_t t = first; t <= pos; ++t) {
          if (hidden_by_ring(t)) continue;
          for (std::size_t e = 0; e < hd; ++e) attn[i * hd + e] += scores[t] / sum * values[t][kvh * hd + e];
        }
      }
      if (L.glimmer) {
        const std::vector<double> gate = matvec(L.out_gate, h);
        // Dividing by 1 + exp(-gate) is multiplying by sigmoid(gate). The gate is computed from
        // the layer's normed input, with one value per attention channel.
        for (std::size_t i = 0; i < attn.size(); ++i) attn[i] /= 1.0 + std::exp(-gate[i]);
      }
      std::vector<double> o = matvec(L.o, attn);
      // The output norm sits between the projection and the residual addition and has its own eps,
      // separate from the one used for input norms.
      if (L.glimmer) o = reference_rms_norm(o, L.attn_post_norm, w.post_norm_eps);
      if (w.gemma4) o = reference_rms_norm(o, L.attn_post_norm, w.rms_norm_eps);
      for (std::size_t i = 0; i < w.hidden; ++i) x[i] += o[i];
      if (w.gemma4) {
        // A null pointer tells the feed-forward that the model has no per-layer inputs.
        gemma4_feed_forward(w, L, x, per_layer.empty() ? nullptr : &per_layer[l]);
      } else if (L.glimmer) {
        const std::vector<double> f = reference_rms_norm(x, L.ffn_norm, w.rms_norm_eps);
        const std::vector<double> d =
            reference_rms_norm(swiglu_ffn(L.gate, L.up, L.down, f), L.ffn_post_norm, w.post_norm_eps);
        for (std::size_t i = 0; i < w.hidden; ++i) x[i] += d[i];
      } else if (L.nemotron_kind == 0) {
        feed_forward(w, L, x);
      }
      // The extra visual features are added after layer l has finished, and only for the first
      // layers, as many as deepstack has entries. Row j belongs to the prompt index vp[j], hence
      // the search for the entry that equals ti.
      if (t_visual != nullptr && l < t_visual->deepstack.size()) {
        const auto& vp = t_visual->visual_positions;
        for (std::size_t j = 0; j < vp.size(); ++j) {
          if (vp[j] != ti) continue;
          for (std::size_t i = 0; i < w.hidden; ++i) x[i] += t_visual->deepstack[l].row(j)[i];
        }
      }
    }
    rows.push_back(reference_rms_norm(x, w.final_norm, w.rms_norm_eps));
    // Raising the length is the last step for a token. Doing it inside the layer loop would shift
    // the positions of the remaining layers.
    ++cache.length;
  }
  // The pointer refers to a field of the caller's cache, so it is cleared before returning;
  // otherwise a later routing choice outside a forward call would write into a cache that may be
  // gone.
  t_router_margin = nullptr;
  return rows;
}

std::vector<std::vector<double>> reference_visual_prefill(const ReferenceWeights& w, ReferenceCache& cache,
                                                          std::span<const std::uint32_t> tokens,
                                                          const RefVisualPrompt& prompt) {
  // The prompt travels through a thread-local pointer, so the layer functions need no extra
  // parameter. It is set for this one call and cleared right after, so later steps go back to
  // plain positions.
  t_visual = &prompt;
  std::vector<std::vector<double>> logits = reference_forward(w, cache, tokens);
  t_visual = nullptr;
  std::int64_t top = -1;
  for (const auto& p : prompt.positions) top = std::max({top, p[0], p[1], p[2]});
  // The next token continues after the largest position used in any axis. If 10 tokens reach at
  // most 5, the delta is 5 + 1 - 10 = -4, and the token at cache position 10 is rotated as
  // position 6. The sum assumes that the cache was empty before the prefill.
  cache.position_delta = top + 1 - static_cast<std::int64_t>(tokens.size());
  return logits;
}

// Collects the floating-point tensors whose names start with the prefix, with their shapes. Packed
// or integer tensors are left out without an error, and nothing is dequantised.
base::Result<RefTensorMap> load_reference_float_tensors(const std::filesystem::path& dir, std::string_view prefix) {
  RefTensorMap out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".safetensors") continue;
    RawTensors raw;
    ZO_RETURN_IF_ERROR(read_safetensors(entry.path(), raw));
    for (auto& [name, t] : raw) {
      if (!name.starts_with(prefix) || !is_float_dtype(t.dtype)) continue;
      out[name] = RefTensor{t.shape, float_values(t)};
    }
  }
  return out;
}

// Returns the pack's tensors as doubles under their own names, with quantised weights already
// expanded. Tensors that are neither 64-bit integers, quantised weights nor floats are left out
// without an error.
base::Result<RefTensorMap> load_reference_pack_tensors(const std::filesystem::path& dir) {
  ZO_TRY(json::Value config, read_reference_config(dir));
  PackReader reader;
  if (const json::Value* q = config.find("quantization"); q != nullptr) {
    reader.bits = static_cast<unsigned>(config_uint(*q, "bits"));
    reader.group_size = static_cast<unsigned>(config_uint(*q, "group_size"));
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".safetensors") ZO_RETURN_IF_ERROR(read_safetensors(entry.path(), reader.tensors));
  }
  RefTensorMap out;
  for (const auto& [name, t] : reader.tensors) {
    // Scales and biases are not listed on their own; they are used up when the weight they belong
    // to is expanded.
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    if (t.dtype == "I64") {
      std::vector<double> values(t.bytes.size() / 8);
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::int64_t v = 0;
        // Copying the bytes avoids reading an integer through a pointer that may not be aligned
        // for it. A double holds whole numbers exactly up to 2^53.
        std::memcpy(&v, t.bytes.data() + 8 * i, 8);
        values[i] = static_cast<double>(v);
      }
      out[name] = RefTensor{t.shape, std::move(values)};
      continue;
    }
    // The base is meaningful only if the name ends in ".weight", which the next line checks before
    // using it. For a name shorter than the suffix the unsigned length wraps round, and substr
    // then returns the whole name.
    const std::string base = name.substr(0, name.size() - std::string_view(".weight").size());
    if (name.ends_with(".weight") && reader.tensors.count(base + ".scales") != 0) {
      // All leading dimensions are folded into rows, so a stack is expanded in one go. A shape of
      // 8 x 64 x 16 becomes 512 rows of 16 stored words.
      std::size_t rows = 1;
      for (std::size_t d = 0; d + 1 < t.shape.size(); ++d) rows *= t.shape[d];
      ZO_TRY(RefMatrix m, reader.matrix(base, rows, t.shape.back()));
      std::vector<std::size_t> shape = t.shape;
      // The last dimension counted packed words and is replaced by the number of real columns; the
      // leading dimensions stay, so the stack keeps its form.
      shape.back() = m.cols;
      out[name] = RefTensor{shape, std::move(m.data)};
      continue;
    }
    if (is_float_dtype(t.dtype)) out[name] = RefTensor{t.shape, float_values(t)};
  }
  return out;
}

base::Result<json::Value> read_reference_config(const std::filesystem::path& dir) {
  ZO_TRY(std::string text, read_all(dir / "config.json"));
  auto config = json::parse(text);
  if (!config.ok()) return base::err(std::string("reference forward: bad config.json"));
  return std::move(config).value();
}

// Embeds one sequence on its own: the cache is local, so nothing carries over between calls. The
// rows being pooled have already been through the final norm.
std::vector<double> reference_embedding(const ReferenceWeights& w, std::span<const std::uint32_t> tokens,
                                        RefPooling pooling, bool normalize) {
  ReferenceCache cache(w);
  const std::vector<std::vector<double>> rows = reference_hidden_forward(w, cache, tokens);
  std::vector<double> out(w.hidden, 0.0);
  if (pooling == RefPooling::Mean) {
    for (const auto& r : rows) {
      // Dividing each term by the row count gives the mean without a second pass. No row means no
      // term, so the result stays zero.
      for (std::size_t i = 0; i < w.hidden; ++i) out[i] += r[i] / static_cast<double>(rows.size());
    }
  } else {
    // Any pooling other than the mean and the last token takes the first row.
    out = pooling == RefPooling::Last ? rows.back() : rows.front();
  }
  if (normalize) {
    double sum = 0;
    for (double v : out) sum += v * v;
    const double norm = std::sqrt(sum);
    // A zero vector has no direction, so it is returned as it is instead of being divided by zero.
    if (norm > 0) {
      for (double& v : out) v /= norm;
    }
  }
  return out;
}

// Loads the extra prediction layer from one of two file layouts, chosen by which file exists. Both
// fill the same RefMtpHead; the glm flag tells reference_mtp_step which kind of attention the
// layer uses.
base::Result<RefMtpHead> load_reference_mtp_head(const std::filesystem::path& dir) {
  ZO_TRY(std::string config_text, read_all(dir / "config.json"));
  auto config = json::parse(config_text);
  if (!config.ok()) return base::err(std::string("reference forward: bad config.json"));
  PackReader reader;
  if (const json::Value* q = config.value().find("quantization"); q != nullptr) {
    reader.bits = static_cast<unsigned>(config_uint(*q, "bits"));
    reader.group_size = static_cast<unsigned>(config_uint(*q, "group_size"));
  }
  RefMtpHead h;
  std::error_code ec;
  if (std::filesystem::exists(dir / "glm_mtp.safetensors", ec)) {
    ZO_RETURN_IF_ERROR(read_safetensors(dir / "glm_mtp.safetensors", reader.tensors));
    const std::size_t heads = config_uint(config.value(), "num_attention_heads");
    const std::size_t dn = config_uint(config.value(), "qk_nope_head_dim");
    const std::size_t dv = config_uint(config.value(), "v_head_dim");
    const std::string p = "glm_mtp";
    h.glm = true;
    ZO_TRY(h.norm_embedding, reader.vector(p + ".enorm.weight"));
    ZO_TRY(h.norm_hidden, reader.vector(p + ".hnorm.weight"));
    ZO_TRY(h.final_norm, reader.vector(p + ".shared_head.norm.weight"));
    ZO_TRY(h.fc, reader.matrix(p + ".eh_proj"));
    ZO_TRY(h.head, reader.matrix(p + ".shared_head.head"));
    RefLayer& L = h.layer;
    const std::string l = p + ".layer.";
    ZO_TRY(L.attn_norm, reader.vector(l + "input_layernorm.weight"));
    ZO_TRY(L.ffn_norm, reader.vector(l + "post_attention_layernorm.weight"));
    ZO_TRY(L.q_a, reader.matrix(l + "self_attn.q_a_proj"));
    ZO_TRY(L.kv_a, reader.matrix(l + "self_attn.kv_a_proj_with_mqa"));
    ZO_TRY(L.q_a_norm, reader.vector(l + "self_attn.q_a_layernorm.weight"));
    ZO_TRY(L.kv_a_norm, reader.vector(l + "self_attn.kv_a_layernorm.weight"));
    ZO_TRY(L.q_b, reader.matrix(l + "self_attn.q_b_proj"));
    ZO_TRY(RefMatrix kv_b, reader.matrix(l + "self_attn.kv_b_proj"));
    // kv_b rows per head: Dn key rows, then Dv value rows, each over the latent R.
    if (kv_b.rows != heads * (dn + dv)) return base::err(std::string("reference forward: bad glm_mtp kv_b_proj"));
    // The combined projection is cut into one key matrix and one value matrix per head, the form
    // latent_attention expects. With dn = 192 and dv = 256, head 1 starts at row 448 and its value
    // rows at row 640.
    for (std::size_t hd = 0; hd < heads; ++hd) {
      RefMatrix embed{kv_b.cols, dn, std::vector<double>(kv_b.cols * dn)};
      RefMatrix unembed{dv, kv_b.cols, std::vector<double>(dv * kv_b.cols)};
      for (std::size_t d = 0; d < dn; ++d) {
        // Row d of a head's key part becomes column d of embed, because latent_attention reads
        // that matrix transposed. The value part below is copied without transposing.
        for (std::size_t c = 0; c < kv_b.cols; ++c) embed.data[c * dn + d] = kv_b.row(hd * (dn + dv) + d)[c];
      }
      for (std::size_t d = 0; d < dv; ++d) {
        for (std::size_t c = 0; c < kv_b.cols; ++c)
          unembed.data[d * kv_b.cols + c] = kv_b.row(hd * (dn + dv) + dn + d)[c];
      }
      L.embed_q.push_back(std::move(embed));
      L.unembed_out.push_back(std::move(unembed));
    }
    ZO_TRY(L.o, reader.matrix(l + "self_attn.o_proj"));
    ZO_TRY(L.gate, reader.matrix(l + "mlp.gate_proj"));
    ZO_TRY(L.up, reader.matrix(l + "mlp.up_proj"));
    ZO_TRY(L.down, reader.matrix(l + "mlp.down_proj"));
    // The second layout below is reached only when the first file does not exist.
    return h;
  }
  ZO_RETURN_IF_ERROR(read_safetensors(dir / "mtp.safetensors", reader.tensors));
  const std::string l = "mtp.layers.0.";
  ZO_TRY(h.norm_embedding, reader.vector("mtp.pre_fc_norm_embedding.weight"));
  ZO_TRY(h.norm_hidden, reader.vector("mtp.pre_fc_norm_hidden.weight"));
  ZO_TRY(h.final_norm, reader.vector("mtp.norm.weight"));
  ZO_TRY(h.fc, reader.matrix("mtp.fc"));
  RefLayer& L = h.layer;
  ZO_TRY(L.attn_norm, reader.vector(l + "input_layernorm.weight"));
  ZO_TRY(L.ffn_norm, reader.vector(l + "post_attention_layernorm.weight"));
  // The length of q_norm later tells reference_mtp_step the head width, so this vector is required
  // even though other layers may do without it.
  ZO_TRY(L.q_norm, reader.vector(l + "self_attn.q_norm.weight"));
  ZO_TRY(L.k_norm, reader.vector(l + "self_attn.k_norm.weight"));
  ZO_TRY(L.q, reader.matrix(l + "self_attn.q_proj"));
  ZO_TRY(L.k, reader.matrix(l + "self_attn.k_proj"));
  ZO_TRY(L.v, reader.matrix(l + "self_attn.v_proj"));
  ZO_TRY(L.o, reader.matrix(l + "self_attn.o_proj"));
  ZO_TRY(L.gate, reader.matrix(l + "mlp.gate_proj"));
  ZO_TRY(L.up, reader.matrix(l + "mlp.up_proj"));
  ZO_TRY(L.down, reader.matrix(l + "mlp.down_proj"));
  return h;
}

// Runs one token through the extra layer. It needs a cache of its own, since it stores its rows in
// layer slot 0 and counts positions by that cache's length.
RefMtpStep reference_mtp_step(const ReferenceWeights& w, const RefMtpHead& h, ReferenceCache& cache,
                              std::span<const double> hidden, std::uint32_t token) {
  const std::size_t pos = cache.length;
  const RefLayer& L = h.layer;
  // The token's embedding comes from the main model's table. It and the hidden state are normed
  // separately before they are joined.
  std::vector<double> in =
      reference_rms_norm(std::span<const double>(w.embed.row(token), w.hidden), h.norm_embedding, w.rms_norm_eps);
  std::vector<double> hn = reference_rms_norm(hidden, h.norm_hidden, w.rms_norm_eps);
  // The order of the halves is fixed by the projection that follows: embedding first, hidden state
  // second.
  in.insert(in.end(), hn.begin(), hn.end());
  std::vector<double> x = matvec(h.fc, in);
  std::vector<double> a = reference_rms_norm(x, L.attn_norm, w.rms_norm_eps);
  std::vector<double> o;
  if (h.glm) {
    o = latent_attention(w, L, cache, 0, pos, a);
  } else {
    // The query projection holds, per head, the query and then its output gate.
    const std::size_t hd = L.q_norm.size(), heads = L.q.rows / (2 * hd), kv_heads = L.k.rows / hd;
    // One head takes 2 * hd values of this vector: its query at i * 2 * hd and its gate logits hd
    // further on. That is why the head count is the row count divided by twice the width.
    const std::vector<double> qg = matvec(L.q, a);
    std::vector<double> k = matvec(L.k, a), v = matvec(L.v, a);
    for (std::size_t i = 0; i < kv_heads; ++i) {
      std::span<double> kh(k.data() + i * hd, hd);
      auto n = reference_rms_norm(kh, L.k_norm, w.rms_norm_eps);
      std::copy(n.begin(), n.end(), kh.begin());
      reference_rope(kh, pos, w.rope_theta);
    }
    // Keys are stored normed and rotated, values as projected; both are pushed before the scores
    // are computed, so the token attends to itself.
    cache.keys[0].push_back(k);
    cache.values[0].push_back(v);
    std::vector<double> attn(heads * hd, 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (std::size_t i = 0; i < heads; ++i) {
      // The query slice is copied into a new vector by the norm, so the rotation below does not
      // disturb the gate values that follow it in qg.
      std::vector<double> q =
          reference_rms_norm(std::span<const double>(qg.data() + i * 2 * hd, hd), L.q_norm, w.rms_norm_eps);
      reference_rope(q, pos, w.rope_theta);
      const std::size_t kvh = i / (heads / kv_heads);
      std::vector<double> scores(pos + 1);
      double top = -INFINITY;
      for (std::size_t t = 0; t <= pos; ++t) {
        double s = 0;
        for (std::size_t e = 0; e < hd; ++e) s += q[e] * cache.keys[0][t][kvh * hd + e];
        scores[t] = s * scale;
        top = std::max(top, scores[t]);
      }
      double sum = 0;
      for (double& s : scores) sum += (s = std::exp(s - top));
      for (std::size_t t = 0; t <= pos; ++t) {
        for (std::size_t e = 0; e < hd; ++e) attn[i * hd + e] += scores[t] / sum * cache.values[0][t][kvh * hd + e];
      }
      for (std::size_t e = 0; e < hd; ++e) {
        // The gate is applied after the values have been mixed, one sigmoid per channel; a logit
        // of 0 halves the channel.
        const double gate = qg[i * 2 * hd + hd + e];
        attn[i * hd + e] *= 1.0 / (1.0 + std::exp(-gate));
      }
    }
    o = matvec(L.o, attn);
  }
  // The residual starts from the joined projection x, not from the incoming hidden state.
  for (std::size_t i = 0; i < w.hidden; ++i) x[i] += o[i];
  feed_forward(w, L, x);
  ++cache.length;
  RefMtpStep step;
  // out is the stream before the final norm and normed the same vector after it; the logits are
  // taken from the normed one.
  step.out = x;
  step.normed = reference_rms_norm(x, h.final_norm, w.rms_norm_eps);
  // The layer's own head is preferred, then the main model's output matrix, then its embedding
  // matrix for tied weights. Zero rows mean that a matrix was not loaded.
  const RefMatrix& head = h.head.rows != 0 ? h.head : w.lm_head.rows != 0 ? w.lm_head : w.embed;
  step.logits = matvec(head, step.normed);
  return step;
}

// Loads a small model that has queries but no keys or values of its own; reference_assistant_step
// lets it read those of a target model.
base::Result<RefAssistant> load_reference_assistant(const std::filesystem::path& dir) {
  ZO_TRY(std::string config_text, read_all(dir / "config.json"));
  auto config = json::parse(config_text);
  if (!config.ok()) return base::err(std::string("reference forward: bad config.json"));
  const json::Value& c = config.value();
  PackReader reader;
  if (const json::Value* q = c.find("quantization"); q != nullptr) {
    reader.bits = static_cast<unsigned>(config_uint(*q, "bits"));
    reader.group_size = static_cast<unsigned>(config_uint(*q, "group_size"));
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".safetensors") ZO_RETURN_IF_ERROR(read_safetensors(entry.path(), reader.tensors));
  }
  RefAssistant a;
  a.hidden = config_uint(c, "hidden_size");
  a.heads = config_uint(c, "num_attention_heads");
  a.head_dim = config_uint(c, "head_dim");
  a.vocab = config_uint(c, "vocab_size");
  if (const json::Value* e = c.find("rms_norm_eps"); e != nullptr && e->as_f64()) a.rms_norm_eps = *e->as_f64();
  if (const json::Value* t = c.find("rope_theta"); t != nullptr && t->as_f64()) a.rope_theta = *t->as_f64();
  ZO_TRY(a.pre, reader.matrix("pre_projection"));
  ZO_TRY(a.post, reader.matrix("post_projection"));
  ZO_TRY(a.final_norm, reader.vector("model.norm.weight"));
  // Without a separate output matrix the assistant's own embedding table serves as one. That is
  // its only use here, since token embeddings are taken from the target.
  if (reader.tensors.count("lm_head.weight") != 0) {
    ZO_TRY(a.lm_head, reader.matrix("lm_head"));
  } else {
    ZO_TRY(a.lm_head, reader.matrix("model.embed_tokens"));
  }
  for (std::size_t l = 0; l < config_uint(c, "num_hidden_layers"); ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    RefAssistantLayer L;
    ZO_TRY(L.attn_norm, reader.vector(p + "input_layernorm.weight"));
    ZO_TRY(L.q_norm, reader.vector(p + "self_attn.q_norm.weight"));
    ZO_TRY(L.attn_post_norm, reader.vector(p + "post_attention_layernorm.weight"));
    ZO_TRY(L.ffn_norm, reader.vector(p + "pre_feedforward_layernorm.weight"));
    ZO_TRY(L.ffn_post_norm, reader.vector(p + "post_feedforward_layernorm.weight"));
    ZO_TRY(L.q, reader.matrix(p + "self_attn.q_proj"));
    ZO_TRY(L.o, reader.matrix(p + "self_attn.o_proj"));
    ZO_TRY(L.gate, reader.matrix(p + "mlp.gate_proj"));
    ZO_TRY(L.up, reader.matrix(p + "mlp.up_proj"));
    ZO_TRY(L.down, reader.matrix(p + "mlp.down_proj"));
    ZO_TRY(std::vector<double> scalar, reader.vector(p + "layer_scalar"));
    // The scalar is read as a vector, and anything but exactly one value is refused.
    if (scalar.size() != 1) return base::err("reference forward: layer_scalar of layer " + std::to_string(l));
    L.layer_scalar = scalar[0];
    a.layers.push_back(std::move(L));
  }
  return a;
}

// Runs one token through the assistant while attending to rows cached by the target. The target's
// cache is read and not changed, so several steps can follow one another against the same rows.
RefAssistantStep reference_assistant_step(const ReferenceWeights& target, const ReferenceCache& target_cache,
                                          std::size_t source, const RefAssistant& a, std::span<const double> hidden,
                                          std::uint32_t token, std::size_t position) {
  auto gelu_tanh = [](double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
  };
  std::vector<double> in(target.embed.row(token), target.embed.row(token) + target.hidden);
  // The input joins the target's embedding of the token with the given hidden state, in that
  // order; their lengths together must match the columns of a.pre.
  in.insert(in.end(), hidden.begin(), hidden.end());
  std::vector<double> h = matvec(a.pre, in);
  const std::size_t hd = a.head_dim, kv_heads = target.kv_heads;
  // source is the target layer whose rows are read. It must be a layer that stores its own keys
  // and values, and its head width must equal the assistant's, as the same hd steps through both.
  const auto& keys = target_cache.keys[source];
  const auto& values = target_cache.values[source];
  const std::size_t n = target_cache.length;
  for (const RefAssistantLayer& L : a.layers) {
    const std::vector<double> x = reference_rms_norm(h, L.attn_norm, a.rms_norm_eps);
    const std::vector<double> qp = matvec(L.q, x);
    std::vector<double> attn(a.heads * hd, 0.0);
    for (std::size_t i = 0; i < a.heads; ++i) {
      std::vector<double> q =
          reference_rms_norm(std::span<const double>(qp.data() + i * hd, hd), L.q_norm, a.rms_norm_eps);
      // The position comes from the caller, because the assistant adds nothing to the cache and
      // the length alone would not move on between its steps.
      reference_rope(q, position, a.rope_theta);
      // Assistant heads are spread over the target's key heads: with 4 assistant heads and 2 key
      // heads, heads 0 and 1 read key head 0.
      const std::size_t kvh = i / (a.heads / kv_heads);
      std::vector<double> scores(n);
      double top = -INFINITY;
      for (std::size_t t = 0; t < n; ++t) {
        double s = 0;
        for (std::size_t e = 0; e < hd; ++e) s += q[e] * keys[t][kvh * hd + e];
        // The scores are used without a scale, matching the scale of 1 that
        // reference_hidden_forward uses for its gemma4 layers.
        top = std::max(top, scores[t] = s);
      }
      double sum = 0;
      for (double& s : scores) sum += (s = std::exp(s - top));
      for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t e = 0; e < hd; ++e) attn[i * hd + e] += scores[t] / sum * values[t][kvh * hd + e];
      }
    }
    // The attention output is normed before it joins the residual, and the feed-forward output is
    // treated the same way below.
    const std::vector<double> o = reference_rms_norm(matvec(L.o, attn), L.attn_post_norm, a.rms_norm_eps);
    std::vector<double> r(a.hidden);
    for (std::size_t j = 0; j < a.hidden; ++j) r[j] = h[j] + o[j];
    const std::vector<double> f_in = reference_rms_norm(r, L.ffn_norm, a.rms_norm_eps);
    std::vector<double> g = matvec(L.gate, f_in), u = matvec(L.up, f_in);
    for (std::size_t j = 0; j < g.size(); ++j) g[j] = gelu_tanh(g[j]) * u[j];
    const std::vector<double> f = reference_rms_norm(matvec(L.down, g), L.ffn_post_norm, a.rms_norm_eps);
    // As in gemma4_feed_forward, the scalar multiplies the whole stream and not just the new part.
    for (std::size_t j = 0; j < a.hidden; ++j) h[j] = (r[j] + f[j]) * L.layer_scalar;
  }
  const std::vector<double> normed = reference_rms_norm(h, a.final_norm, a.rms_norm_eps);
  // Both results start from the same normed vector: the logits through the output matrix and the
  // second vector through the closing projection.
  return RefAssistantStep{matvec(a.lm_head, normed), matvec(a.post, normed)};
}

}  // namespace zo::tools
