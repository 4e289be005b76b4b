/*
 * Recomputes the log-mel front end, the image encoder and the sound encoder with plain loops over
 * doubles, to give values that other results can be compared with. load_reference_omni gathers
 * tensors and config sizes into one RefOmniPack, which the image and sound forwards look up by
 * tensor name and leave unchanged. reference_omni_log_mel needs only the audio settings, and its
 * rows are the features that reference_omni_sound takes. Both encoders share the small omni_
 * helpers, run one transformer or Conformer layer, and end in a projector made of an RMS norm, a
 * linear, a squared ReLU and a second linear.
 */
#include "test_pack/reference_nemotron_omni.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace zo::tools {
namespace {

namespace json = base::json;

// The reference points into the pack, so it is valid only while the pack lives. A name that is
// absent throws from at() instead of giving an empty vector.
const std::vector<double>& omni_t(const RefOmniPack& p, const std::string& name) { return p.t.at(name).values; }

// Rows come from the first dimension and columns from all the others together, so a kernel-size-1
// convolution stored as [2d, 1, d] works as a [2d, d] matrix. x must hold at least cols values. A
// tensor without a bias entry gets a bias of zero.
std::vector<double> omni_lin(const RefOmniPack& p, const std::string& base, const std::vector<double>& x,
                             bool bias = true) {
  const RefTensor& w = p.t.at(base + ".weight");
  const std::size_t rows = w.shape[0], cols = w.values.size() / rows;
  std::vector<double> y(rows, 0.0);
  const auto b = p.t.find(base + ".bias");
  for (std::size_t r = 0; r < rows; ++r) {
    double s = bias && b != p.t.end() ? b->second.values[r] : 0.0;
    for (std::size_t c = 0; c < cols; ++c) s += w.values[r * cols + c] * x[c];
    y[r] = s;
  }
  return y;
}

// Layer norm over one row: the variance divides by the full count, not count - 1, and eps sits
// inside the square root. The weight must exist, while the bias is optional.
std::vector<double> omni_ln(const RefOmniPack& p, const std::string& base, const std::vector<double>& x, double eps) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  const std::vector<double>& w = omni_t(p, base + ".weight");
  const auto b = p.t.find(base + ".bias");
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + (b != p.t.end() ? b->second.values[i] : 0.0);
  }
  return y;
}

// Divides by the root mean square without subtracting a mean, so unlike omni_ln a constant row
// does not collapse to zero. An all-zero row stays zero because eps keeps the root above zero.
std::vector<double> omni_rms(const std::vector<double>& x, const std::vector<double>& w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

double omni_sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Softmax attention of one head over rows, with an additive score term.
void omni_attend(const std::vector<std::vector<double>>& q, const std::vector<std::vector<double>>& k,
                 const std::vector<std::vector<double>>& v, std::size_t off, std::size_t hd, double scale,
                 const std::vector<std::vector<double>>* extra, std::vector<std::vector<double>>& out) {
  // Each call adds into columns off to off + hd of out, so out must start at zero and each head
  // must be run once. Every row attends to every row, with no mask. The extra term is added as it
  // stands, so the caller has to scale it first.
  const std::size_t n = q.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> s(n);
    double top = -INFINITY, sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      double dot = 0;
      for (std::size_t e = 0; e < hd; ++e) dot += q[i][off + e] * k[j][off + e];
      s[j] = dot * scale + (extra != nullptr ? (*extra)[i][j] : 0.0);
      top = std::max(top, s[j]);
    }
    // Subtracting the largest score leaves the softmax unchanged but keeps exp from overflowing.
    // The top entry becomes 1, so sum is at least 1. The scores are overwritten by their
    // exponentials here and divided by sum below.
    for (double& e : s) sum += (e = std::exp(e - top));
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t e = 0; e < hd; ++e) out[i][off + e] += s[j] / sum * v[j][off + e];
    }
  }
}

// An absent key, or a value that is not an unsigned integer, gives 0 and no error.
std::size_t cfg_size(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->is_u64() ? static_cast<std::size_t>(*v->as_u64()) : 0;
}

}  // namespace

std::vector<double> reference_direct_power(const std::vector<double>& frame) {
  // Evaluates the Fourier sum for each bin, at a cost that grows with n squared. A real frame has
  // mirrored upper bins, so only 0 to n / 2 are kept: the frame {1, 1, 1, 1} gives three values,
  // 16, 0 and 0.
  const std::size_t n = frame.size();
  std::vector<double> out(n / 2 + 1);
  for (std::size_t q = 0; q <= n / 2; ++q) {
    double re = 0, im = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const double theta = -2.0 * M_PI * static_cast<double>(q) * static_cast<double>(r) / static_cast<double>(n);
      re += frame[r] * std::cos(theta);
      im += frame[r] * std::sin(theta);
    }
    out[q] = re * re + im * im;
  }
  return out;
}

RefMatrix reference_omni_log_mel(const RefOmniAudioSettings& s, const std::vector<double>& x) {
  const std::size_t n = s.n_fft, bins = n / 2 + 1;
  std::vector<double> window(n, 0.0);
  // The window is centred in the transform frame with zeros around it: n_fft 512 and win 400 leave
  // 56 zeros on each side.
  const std::size_t off = (n - s.win) / 2;
  for (std::size_t i = 0; i < s.win; ++i) {
    // Symmetric Hann, dividing by win - 1, so both end points are zero. A window of one sample is
    // set to 1 because the formula would divide zero by zero.
    window[off + i] = s.win == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (s.win - 1.0));
  }
  // Linear below 1000 Hz at 3 mel per 200 Hz, so 500 Hz is 7.5 and 1000 Hz is 15, then
  // logarithmic. hz below is the inverse, so the break point and the log step must stay equal in
  // both.
  auto mel = [](double f) {
    return f < 1000 ? f * 3.0 / 200.0 : 1000.0 / (200.0 / 3.0) + std::log(f / 1000) / 0.06875177756;
  };
  auto hz = [](double m) {
    const double min_log = 1000.0 / (200.0 / 3.0);
    return m >= min_log ? 1000 * std::exp((m - min_log) * 0.06875177756) : m * 200.0 / 3.0;
  };
  // The edges are equally spaced in mel from 0 to half the sample rate. Filter m rises from edge m
  // to m + 1 and falls to m + 2, which is why mel filters need mel + 2 edges.
  std::vector<double> edges(s.mel + 2);
  for (std::size_t i = 0; i < s.mel + 2; ++i) {
    edges[i] = hz(mel(s.rate / 2.0) * static_cast<double>(i) / static_cast<double>(s.mel + 1));
  }
  std::vector<double> padded(x.size() + 2 * (n / 2), 0.0);
  // Pre-emphasis uses the neighbouring input sample and runs before the zero padding counts, so
  // the first sample is kept as it is. With n / 2 zeros in front, frame t is centred on sample t *
  // hop.
  for (std::size_t i = 0; i < x.size(); ++i) padded[n / 2 + i] = i == 0 ? x[0] : x[i] - s.preemphasis * x[i - 1];
  // 1600 samples with a hop of 160 give 11 frames. Empty input still gives one frame, which ends
  // up as a row of zeros after normalisation.
  const std::size_t frames = x.size() / s.hop + 1;
  RefMatrix out{frames, s.mel, std::vector<double>(frames * s.mel)};
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> frame(n);
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t at = t * s.hop + r;
      // With an even n the last frame ends inside the padding. An odd n pads one value less in
      // total, so the last read can fall just past the end and counts as zero.
      frame[r] = (at < padded.size() ? padded[at] : 0.0) * window[r];
    }
    const std::vector<double> power = reference_direct_power(frame);
    for (std::size_t m = 0; m < s.mel; ++m) {
      double e = 0;
      for (std::size_t q = 0; q < bins; ++q) {
        const double f = static_cast<double>(q) * static_cast<double>(s.rate) / static_cast<double>(n);
        const double up = (f - edges[m]) / std::max(edges[m + 1] - edges[m], 1e-12);
        const double down = (edges[m + 2] - f) / std::max(edges[m + 2] - edges[m + 1], 1e-12);
        // The smaller of the two slopes, clipped at zero, forms the triangle, and 2 / width gives
        // each filter the same area. With edges 0, 100 and 200, a bin at 50 Hz weighs 0.5 * 2 /
        // 200 = 0.005. The 1e-12 floors prevent division by zero when edges coincide.
        e += power[q] * 2.0 / std::max(edges[m + 2] - edges[m], 1e-12) * std::max(0.0, std::min(up, down));
      }
      // The added constant keeps the log finite for silence, at about -16.6.
      out.data[t * s.mel + m] = std::log(e + std::pow(2.0, -24));
    }
  }
  // Each mel bin is normalised over time, so all frames must be done first. The variance divides
  // by frames - 1, raised to 1 for a single frame, and 1e-5 is added to the deviation itself,
  // outside the root. A bin that never changes becomes 0.
  for (std::size_t m = 0; m < s.mel; ++m) {
    double mean = 0, var = 0;
    for (std::size_t t = 0; t < frames; ++t) mean += out.data[t * s.mel + m];
    mean /= static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t) var += std::pow(out.data[t * s.mel + m] - mean, 2);
    var /= static_cast<double>(std::max<std::size_t>(frames - 1, 1));
    for (std::size_t t = 0; t < frames; ++t) {
      out.data[t * s.mel + m] = (out.data[t * s.mel + m] - mean) / (std::sqrt(var) + 1e-5);
    }
  }
  return out;
}

base::Result<RefOmniPack> load_reference_omni(const std::filesystem::path& dir) {
  RefOmniPack p;
  for (const char* prefix : {"vision_model.", "mlp1.", "sound_encoder.", "sound_projection."}) {
    ZO_TRY(RefTensorMap m, load_reference_float_tensors(dir, prefix));
    p.t.merge(m);
  }
  ZO_TRY(json::Value config, read_reference_config(dir));
  const json::Value& v = *config.find("vision_config");
  p.c = cfg_size(v, "hidden_size");
  p.heads = cfg_size(v, "num_attention_heads");
  p.patch = cfg_size(v, "patch_size");
  // The class token count and the position grid size come from tensor shapes, not from the config.
  // The grid is taken as square: 16384 positions mean a side of 128.
  p.n_cls = p.t.at("vision_model.radio_model.model.patch_generator.cls_token.token").shape[0];
  p.side = static_cast<std::size_t>(
      std::lround(std::sqrt(p.t.at("vision_model.radio_model.model.patch_generator.pos_embed").shape[1])));
  // The config stores the shrink ratio, and the code needs the block side: 0.5 becomes 2. Rounding
  // absorbs an inexact reciprocal.
  p.scale = static_cast<std::size_t>(std::lround(1.0 / *config.find("downsample_ratio")->as_f64()));
  const json::Value& s = *config.find("sound_config");
  p.d = cfg_size(s, "hidden_size");
  p.sound_heads = cfg_size(s, "num_attention_heads");
  p.channels = cfg_size(s, "subsampling_conv_channels");
  p.kernel = cfg_size(s, "subsampling_conv_kernel_size");
  p.stride = cfg_size(s, "subsampling_conv_stride");
  p.factor = cfg_size(s, "subsampling_factor");
  p.conv_kernel = cfg_size(s, "conv_kernel_size");
  // The values are positional, so their order must follow the field order of RefOmniAudioSettings.
  p.audio = {cfg_size(s, "num_mel_bins"), cfg_size(s, "n_fft"),         cfg_size(s, "win_length"),
             cfg_size(s, "hop_length"),   cfg_size(s, "sampling_rate"), *s.find("preemphasis")->as_f64()};
  return p;
}

RefMatrix reference_omni_image(const RefOmniPack& p, const std::vector<double>& px, std::size_t gh, std::size_t gw) {
  const std::size_t c = p.c, ps = p.patch, h = ps * gh, w = ps * gw, side = p.side, m = std::max(gh, gw);
  const std::string r = "vision_model.radio_model.model.";
  std::vector<std::vector<double>> x;
  const std::vector<double>& pos = omni_t(p, r + "patch_generator.pos_embed");
  const std::vector<double>& cls = omni_t(p, r + "patch_generator.cls_token.token");
  // Class tokens go in front and get no position vector. The pixel shuffle at the end skips them
  // by the same count.
  for (std::size_t i = 0; i < p.n_cls; ++i) x.emplace_back(cls.begin() + i * c, cls.begin() + (i + 1) * c);
  // Maps the centre of patch t to the position grid. Both axes divide by the longer side m, so the
  // shorter axis reads only the first part of the grid. With side 4 and m 8, t = 1 lands at 0.25,
  // between entries 0 and 1. At t = 0 it lands at -0.25 and both indices clamp to 0; the weights
  // still sum to 1, so the result is entry 0.
  auto tap = [&](std::size_t t, std::size_t& i0, std::size_t& i1, double& f) {
    const double src = static_cast<double>(side) / static_cast<double>(m) * (t + 0.5) - 0.5;
    const auto fl = static_cast<long>(std::floor(src));
    i0 = static_cast<std::size_t>(std::clamp<long>(fl, 0, static_cast<long>(side) - 1));
    i1 = static_cast<std::size_t>(std::clamp<long>(fl + 1, 0, static_cast<long>(side) - 1));
    f = src - static_cast<double>(i0);
  };
  for (std::size_t gy = 0; gy < gh; ++gy) {
    for (std::size_t gx = 0; gx < gw; ++gx) {
      std::vector<double> patch;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t yy = 0; yy < ps; ++yy) {
          // Pixels are stored plane by plane, and the embedder takes a patch in the same order:
          // channel, then row, then column.
          for (std::size_t xx = 0; xx < ps; ++xx) patch.push_back(px[(ch * h + gy * ps + yy) * w + gx * ps + xx]);
        }
      }
      std::vector<double> e = omni_lin(p, r + "patch_generator.embedder", patch);
      std::size_t r0, r1, c0, c1;
      double fr, fc;
      // At equal sizes the mapping gives exactly t with fraction 0, so the table entry is read
      // directly.
      if (side == m) {
        r0 = r1 = gy;
        c0 = c1 = gx;
        fr = fc = 0;
      } else {
        tap(gy, r0, r1, fr);
        tap(gx, c0, c1, fc);
      }
      for (std::size_t k = 0; k < c; ++k) {
        e[k] += (1 - fr) * (1 - fc) * pos[(r0 * side + c0) * c + k] + (1 - fr) * fc * pos[(r0 * side + c1) * c + k] +
                fr * (1 - fc) * pos[(r1 * side + c0) * c + k] + fr * fc * pos[(r1 * side + c1) * c + k];
      }
      x.push_back(std::move(e));
    }
  }
  const std::string b = r + "blocks.0";
  const std::size_t n = x.size(), hd = c / p.heads;
  std::vector<std::vector<double>> q(n), k(n), v(n), o(n, std::vector<double>(c, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> qkv = omni_lin(p, b + ".attn.qkv", omni_ln(p, b + ".norm1", x[i], 1e-6));
    // One projection yields 3c values per token: the query, then the key, then the value.
    q[i].assign(qkv.begin(), qkv.begin() + c);
    k[i].assign(qkv.begin() + c, qkv.begin() + 2 * c);
    v[i].assign(qkv.begin() + 2 * c, qkv.end());
  }
  // Queries, keys and values are complete for all tokens before x changes below. The heads fill
  // separate column ranges of o, so their order does not matter.
  for (std::size_t hh = 0; hh < p.heads; ++hh) omni_attend(q, k, v, hh * hd, hd, 1.0 / std::sqrt(hd), nullptr, o);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> a = omni_lin(p, b + ".attn.proj", o[i]);
    // The attention residual must be added before norm2 reads x[i].
    for (std::size_t e = 0; e < c; ++e) x[i][e] += a[e];
    std::vector<double> f = omni_lin(p, b + ".mlp.fc1", omni_ln(p, b + ".norm2", x[i], 1e-6));
    // The exact GELU through erf, not the tanh approximation.
    for (double& e : f) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
    f = omni_lin(p, b + ".mlp.fc2", f);
    for (std::size_t e = 0; e < c; ++e) x[i][e] += f[e];
  }
  const std::size_t s = p.scale;
  RefMatrix out{0, 0, {}};
  // Pixel shuffle: each s x s block of patches is joined into one row, left to right and then
  // down. With s = 2 and gw = 4, the block gx = 1 of the first row joins patches 2, 3, 6 and 7.
  // Patches beyond the last full block are dropped.
  for (std::size_t gy = 0; gy < gh / s; ++gy) {
    for (std::size_t gx = 0; gx < gw / s; ++gx) {
      std::vector<double> cat(c * s * s);
      for (std::size_t by = 0; by < s; ++by) {
        for (std::size_t ax = 0; ax < s; ++ax) {
          const std::vector<double>& src = x[p.n_cls + (gy * s + by) * gw + gx * s + ax];
          std::copy(src.begin(), src.end(), cat.begin() + static_cast<std::ptrdiff_t>((by * s + ax) * c));
        }
      }
      std::vector<double> y = omni_lin(p, "mlp1.1", omni_rms(cat, omni_t(p, "mlp1.0.weight"), 1e-5));
      // Squared ReLU: -3 becomes 0 and 3 becomes 9.
      for (double& e : y) e = std::max(e, 0.0) * std::max(e, 0.0);
      y = omni_lin(p, "mlp1.3", y);
      out.cols = y.size();
      out.data.insert(out.data.end(), y.begin(), y.end());
      ++out.rows;
    }
  }
  return out;
}

RefMatrix reference_omni_sound(const RefOmniPack& p, const RefMatrix& feats) {
  const std::string s = "sound_encoder.encoder.subsampling.layers.";
  const std::size_t k = p.kernel, pad = (k - 1) / 2;
  // x[t][f][ch]
  std::size_t tn = feats.rows, fn = feats.cols, cn = 1;
  std::vector<double> x = feats.data;
  // Replaces x and its sizes tn, fn and cn with the result, so calls must follow the order of the
  // network. Weights are laid out [out, height, width, in per group].
  auto conv2d = [&](const std::string& name, std::size_t stride, std::size_t padding, std::size_t groups) {
    const RefTensor& w = p.t.at(name + ".weight");
    const std::vector<double>& bias = omni_t(p, name + ".bias");
    const std::size_t out_c = w.shape[0], kh = w.shape[1], kw = w.shape[2], in_g = w.shape[3];
    // Ten frames with kernel 3, padding 1 and stride 2 give (10 + 2 - 3) / 2 + 1 = 5. The sizes
    // are unsigned, so the padded input must be at least as long as the kernel.
    const std::size_t to = (tn + 2 * padding - kh) / stride + 1, fo = (fn + 2 * padding - kw) / stride + 1;
    std::vector<double> y(to * fo * out_c, 0.0);
    const std::size_t out_g = out_c / groups;
    for (std::size_t t = 0; t < to; ++t) {
      for (std::size_t f = 0; f < fo; ++f) {
        for (std::size_t oc = 0; oc < out_c; ++oc) {
          double acc = bias[oc];
          // An output channel reads only the inputs of its own group. With as many groups as
          // channels, in_g is 1 and each output sees one channel.
          const std::size_t g = oc / out_g;
          for (std::size_t a = 0; a < kh; ++a) {
            for (std::size_t bb = 0; bb < kw; ++bb) {
              const long ti = static_cast<long>(t * stride + a) - static_cast<long>(padding);
              const long fi = static_cast<long>(f * stride + bb) - static_cast<long>(padding);
              // Positions outside the input count as zero. The indices are signed because padding
              // can make them negative.
              if (ti < 0 || fi < 0 || ti >= static_cast<long>(tn) || fi >= static_cast<long>(fn)) continue;
              for (std::size_t ic = 0; ic < in_g; ++ic) {
                acc += w.values[((oc * kh + a) * kw + bb) * in_g + ic] *
                       x[(static_cast<std::size_t>(ti) * fn + static_cast<std::size_t>(fi)) * cn + g * in_g + ic];
              }
            }
          }
          y[(t * fo + f) * out_c + oc] = acc;
        }
      }
    }
    x = std::move(y);
    tn = to;
    fn = fo;
    cn = out_c;
  };
  auto relu_all = [&] {
    for (double& e : x) e = std::max(e, 0.0);
  };
  conv2d(s + "0", p.stride, pad, 1);
  relu_all();
  std::size_t index = 2;
  // The first convolution accounts for one halving, so the loop starts at factor / 2. Factor 8
  // adds two stages, layers 2 and 3, then 5 and 6; one number is skipped after each stage.
  for (std::size_t f = p.factor / 2; f > 1; f /= 2, index += 3) {
    conv2d(s + std::to_string(index), p.stride, pad, p.channels);
    conv2d(s + std::to_string(index + 1), 1, 0, 1);
    relu_all();
  }
  const std::size_t t = tn, d = p.d, h = p.sound_heads, hd = d / h;
  std::vector<std::vector<double>> hs(t);
  for (std::size_t i = 0; i < t; ++i) {
    std::vector<double> flat;
    for (std::size_t ch = 0; ch < cn; ++ch) {
      // The linear expects all frequencies of one channel together, whereas x keeps the channels
      // of one frequency together, so the loops swap the order.
      for (std::size_t f = 0; f < fn; ++f) flat.push_back(x[(i * fn + f) * cn + ch]);
    }
    hs[i] = omni_lin(p, "sound_encoder.encoder.subsampling.linear", flat);
  }
  // Relative positions: row r of the table holds position t - 1 - r.
  std::vector<std::vector<double>> table(2 * t - 1, std::vector<double>(d));
  // For t = 3 the rows hold positions 2, 1, 0, -1 and -2. At least one frame is needed, since 2 *
  // t - 1 is unsigned.
  for (std::size_t r = 0; r < 2 * t - 1; ++r) {
    const double pos = static_cast<double>(t) - 1.0 - static_cast<double>(r);
    for (std::size_t i = 0; i < d / 2; ++i) {
      const double inv = 1.0 / std::pow(10000.0, 2.0 * i / static_cast<double>(d));
      table[r][2 * i] = std::sin(pos * inv);
      table[r][2 * i + 1] = std::cos(pos * inv);
    }
  }
  const std::string l = "sound_encoder.encoder.layers.0";
  auto ff = [&](const std::string& name, const std::vector<double>& in) {
    std::vector<double> y = omni_lin(p, name + ".linear1", in);
    for (double& e : y) e = e * omni_sigmoid(e);
    return omni_lin(p, name + ".linear2", y);
  };
  for (std::size_t i = 0; i < t; ++i) {
    const std::vector<double> y = ff(l + ".feed_forward1", omni_ln(p, l + ".norm_feed_forward1", hs[i], 1e-5));
    // Both feed-forward steps add only half of their output, one before attention and one after
    // the convolution.
    for (std::size_t e = 0; e < d; ++e) hs[i][e] += 0.5 * y[e];
  }
  {
    const std::string a = l + ".self_attn";
    std::vector<std::vector<double>> q(t), kk(t), v(t), qu(t), o(t, std::vector<double>(d, 0.0)), rel(2 * t - 1);
    const std::vector<double>& bu = omni_t(p, a + ".bias_u");
    const std::vector<double>& bv = omni_t(p, a + ".bias_v");
    for (std::size_t i = 0; i < t; ++i) {
      const std::vector<double> n = omni_ln(p, l + ".norm_self_att", hs[i], 1e-5);
      q[i] = omni_lin(p, a + ".q_proj", n);
      kk[i] = omni_lin(p, a + ".k_proj", n);
      v[i] = omni_lin(p, a + ".v_proj", n);
      // The content score uses the query plus bias_u, and the position score below uses the plain
      // query plus bias_v, so both versions are kept.
      qu[i] = q[i];
      for (std::size_t e = 0; e < d; ++e) qu[i][e] += bu[e];
    }
    for (std::size_t r = 0; r < 2 * t - 1; ++r) rel[r] = omni_lin(p, a + ".relative_k_proj", table[r]);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (std::size_t hh = 0; hh < h; ++hh) {
      std::vector<std::vector<double>> extra(t, std::vector<double>(t));
      for (std::size_t i = 0; i < t; ++i) {
        for (std::size_t j = 0; j < t; ++j) {
          // For t = 3, i = 2 and j = 0 give row 0, position 2; i = 0 and j = 2 give row 4,
          // position -2. Subtracting i before adding j keeps the unsigned value from wrapping.
          const std::size_t r = t - 1 - i + j;  // position i - j
          double dot = 0;
          for (std::size_t e = 0; e < hd; ++e) dot += (q[i][hh * hd + e] + bv[hh * hd + e]) * rel[r][hh * hd + e];
          // Scaled here because omni_attend adds this term unscaled, so content and position
          // scores end up with the same factor.
          extra[i][j] = dot * scale;
        }
      }
      omni_attend(qu, kk, v, hh * hd, hd, scale, &extra, o);
    }
    for (std::size_t i = 0; i < t; ++i) {
      const std::vector<double> y = omni_lin(p, a + ".o_proj", o[i]);
      for (std::size_t e = 0; e < d; ++e) hs[i][e] += y[e];
    }
  }
  {
    const std::string cv = l + ".conv";
    std::vector<std::vector<double>> glu(t);
    for (std::size_t i = 0; i < t; ++i) {
      const std::vector<double> n = omni_ln(p, l + ".norm_conv", hs[i], 1e-5);
      const std::vector<double> y = omni_lin(p, cv + ".pointwise_conv1", n);  // [2d, 1, d] == [2d, d]
      glu[i].resize(d);
      // The second half of the projection gates the first half. All frames are gated before the
      // next loop, because the depthwise convolution reads neighbouring frames.
      for (std::size_t e = 0; e < d; ++e) glu[i][e] = y[e] * omni_sigmoid(y[d + e]);
    }
    const std::vector<double>& dw = omni_t(p, cv + ".depthwise_conv.weight");  // [d, K, 1]
    const std::vector<double>& db = omni_t(p, cv + ".depthwise_conv.bias");
    const std::size_t kn = p.conv_kernel, kp = (kn - 1) / 2;
    for (std::size_t i = 0; i < t; ++i) {
      std::vector<double> y(d);
      for (std::size_t e = 0; e < d; ++e) {
        double acc = db[e];
        for (std::size_t j = 0; j < kn; ++j) {
          // The kernel is centred on frame i: a kernel of 9 reads i - 4 to i + 4, and frames
          // outside the clip add nothing.
          const long at = static_cast<long>(i + j) - static_cast<long>(kp);
          if (at >= 0 && at < static_cast<long>(t)) acc += dw[e * kn + j] * glu[static_cast<std::size_t>(at)][e];
        }
        // Batch norm with the stored running mean and variance, so the result does not depend on
        // the statistics of this clip.
        const double bn = (acc - omni_t(p, cv + ".norm.running_mean")[e]) /
                              std::sqrt(omni_t(p, cv + ".norm.running_var")[e] + 1e-5) *
                              omni_t(p, cv + ".norm.weight")[e] +
                          omni_t(p, cv + ".norm.bias")[e];
        y[e] = bn * omni_sigmoid(bn);
      }
      const std::vector<double> z = omni_lin(p, cv + ".pointwise_conv2", y);
      for (std::size_t e = 0; e < d; ++e) hs[i][e] += z[e];
    }
  }
  RefMatrix out{t, 0, {}};
  for (std::size_t i = 0; i < t; ++i) {
    const std::vector<double> y = ff(l + ".feed_forward2", omni_ln(p, l + ".norm_feed_forward2", hs[i], 1e-5));
    for (std::size_t e = 0; e < d; ++e) hs[i][e] += 0.5 * y[e];
    // norm_out closes the layer after the last residual, and the projector then applies its own
    // RMS norm on top.
    hs[i] = omni_ln(p, l + ".norm_out", hs[i], 1e-5);
    std::vector<double> z =
        omni_lin(p, "sound_projection.linear1", omni_rms(hs[i], omni_t(p, "sound_projection.norm.weight"), 1e-5));
    for (double& e : z) e = std::max(e, 0.0) * std::max(e, 0.0);
    z = omni_lin(p, "sound_projection.linear2", z);
    out.cols = z.size();
    out.data.insert(out.data.end(), z.begin(), z.end());
  }
  return out;
}

}  // namespace zo::tools
