/*
 * Writes small Whisper checkpoints with reproducible random weights and computes, in plain
 * double-precision loops, what a model with those weights should output. The tensor set from
 * whisper_pack_tensors feeds both sides: write_whisper_pack stores it under native or transformers
 * names, and the reference functions read it by native name. The reference path runs from samples
 * to log-mel frames, through the encoder, and then with the token ids to the logits. Weights are
 * rounded to the stored precision when they are made, so file and reference hold the same numbers.
 */
#include "test_pack/whisper_pack.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "array/half.h"
#include "base/hash.h"
#include "base/json.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/manifest.h"

namespace zo::tools {
namespace {

namespace json = base::json;

// The state is a counter with a fixed step, and the mixing is applied to a copy. Equal seeds
// therefore give equal sequences, and the state itself is never scrambled.
struct WhisperRng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The shift keeps 24 bits, so the quotient lies in [0, 2) before 1 is taken off. The largest
  // result is 1 - 2^-23.
  double symmetric() { return static_cast<double>(next() >> 40) / static_cast<double>(1 << 23) - 1.0; }  // [-1,1)
};

// Selects the value range: Matrix is scaled by its column count, NormWeight stays within 0.1 of
// one, Bias within 0.1 of zero, and Embedding uses the full [-1, 1).
enum class WhisperInit { Matrix, NormWeight, Bias, Embedding };

// The generator is seeded from the pack seed and the tensor's name, so adding or reordering
// tensors leaves the values of the others alone. std::hash is up to the standard library, so the
// values are not portable between implementations.
void add_whisper_tensor(WhisperRefTensors& out, const WhisperPackOptions& o, const std::string& name,
                        std::vector<std::uint64_t> shape, WhisperInit init) {
  WhisperRng rng{o.seed * 0x100000001B3ull + std::hash<std::string>{}(name)};
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  // The divisor is everything behind the first dimension. For a convolution weight {s, 3, in} that
  // is 3 * in, the number of inputs to one output, which keeps the sums at a similar size for any
  // width. The count has to be taken before shape is moved away.
  const double cols = static_cast<double>(n / shape[0]);
  WhisperRefTensor t{std::move(shape), std::vector<double>(n)};
  for (double& v : t.values) {
    const double r = rng.symmetric();
    double x = init == WhisperInit::Matrix       ? r / std::sqrt(cols)
               : init == WhisperInit::NormWeight ? 1.0 + 0.1 * r
               : init == WhisperInit::Bias       ? 0.1 * r
                                                 : r;
    // Each value is rounded to bf16 and kept in its rounded form. A float holds a bf16 value
    // exactly, so an F32 file loses nothing against the reference.
    float f = array::bf16_bits_to_float(array::float_to_bf16_bits(static_cast<float>(x)));
    // bf16 has a wider exponent range than f16, so very small values can still change here.
    // Rounding now means that the later conversion in the writer is exact.
    if (o.dtype == TestPackFloat::F16) f = array::f16_bits_to_float(array::float_to_f16_bits(f));
    v = f;
  }
  out.emplace(name, std::move(t));
}

// The weight is stored [out][in], so rows is the output width and also the length of the bias. A
// bias needs both the caller's flag and the pack option.
void add_whisper_linear(WhisperRefTensors& out, const WhisperPackOptions& o, const std::string& p, std::uint64_t rows,
                        std::uint64_t cols, bool bias) {
  add_whisper_tensor(out, o, p + ".weight", {rows, cols}, WhisperInit::Matrix);
  if (bias && o.projection_biases) add_whisper_tensor(out, o, p + ".bias", {rows}, WhisperInit::Bias);
}

// Norms get a bias whatever projection_biases says, and ref_layer_norm relies on finding one.
void add_whisper_norm(WhisperRefTensors& out, const WhisperPackOptions& o, const std::string& p, std::uint64_t s) {
  add_whisper_tensor(out, o, p + ".weight", {s}, WhisperInit::NormWeight);
  add_whisper_tensor(out, o, p + ".bias", {s}, WhisperInit::Bias);
}

// The names built here are the ones ref_block looks up, so the two have to change together. Cross
// attention exists in decoder blocks only, and its norm is named by adding "_ln" to the
// attention's own name.
void add_whisper_block(WhisperRefTensors& out, const WhisperPackOptions& o, const std::string& p, bool cross) {
  const std::uint64_t s = o.state;
  for (const char* attn : {"attn", "cross_attn"}) {
    if (!cross && std::string(attn) == "cross_attn") continue;
    const std::string a = p + "." + attn;
    add_whisper_linear(out, o, a + ".query", s, s, true);
    add_whisper_linear(out, o, a + ".key", s, s, false);  // the published checkpoints have no key bias
    add_whisper_linear(out, o, a + ".value", s, s, true);
    add_whisper_linear(out, o, a + ".out", s, s, true);
    add_whisper_norm(out, o, a + "_ln", s);
  }
  add_whisper_linear(out, o, p + ".mlp1", 4 * s, s, true);
  add_whisper_linear(out, o, p + ".mlp2", s, 4 * s, true);
  add_whisper_norm(out, o, p + ".mlp_ln", s);
}

// GPT-2's byte order: the printable bytes first, the others after them in byte order.
std::vector<std::uint8_t> whisper_byte_order() {
  // There are 188 printable bytes, which take the first places. byte_level_text relies on that
  // number to tell the two groups apart.
  std::vector<std::uint8_t> order;
  auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); };
  for (int b = 0; b < 256; ++b) {
    if (printable(b)) order.push_back(static_cast<std::uint8_t>(b));
  }
  for (int b = 0; b < 256; ++b) {
    if (!printable(b)) order.push_back(static_cast<std::uint8_t>(b));
  }
  return order;
}

// The byte-level text of `bytes`: each byte as the character of its place in the byte order
// (the printable bytes stand for themselves, the others for U+0100 on).
std::string byte_level_text(std::string_view bytes, const std::vector<std::uint8_t>& order) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // The order holds each byte once, so the search always succeeds.
    const auto place = static_cast<unsigned>(std::find(order.begin(), order.end(), b) - order.begin());
    // A space is byte 32 and sits at place 188 + 32 = 220, which gives 0x100 + 32 = U+0120. The
    // highest code is U+0143, so two UTF-8 bytes are enough below.
    const unsigned code = place < 188 ? b : 0x100 + (place - 188);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// The bytes of token `rank` of the test vocabulary.
std::string test_token_bytes(std::uint32_t rank, const std::vector<std::uint8_t>& order) {
  // The first 256 ranks are the single bytes in byte order, so rank 0 is '!'.
  if (rank < 256) return std::string(1, static_cast<char>(order[rank]));
  if (rank >= 50256) return "";
  // " w" and the rank in base 26, lower-case letters: readable, distinct, all ASCII.
  std::string bytes = " ";
  // The digits come out lowest first. Rank 256 is 9 * 26 + 22 and becomes " wj". Different ranks
  // have different digits, and the leading space with at least two letters keeps these apart from
  // the single-byte tokens.
  for (std::uint32_t v = rank; v > 0; v /= 26) bytes += static_cast<char>('a' + v % 26);
  return bytes;
}

// The transformers name of a native tensor name.
std::string transformers_name(const std::string& native) {
  // Whole-name prefixes outside the blocks. The trailing dots keep the rest of the name, weight or
  // bias, intact; the positional embedding has no such suffix in its native name, so its entry
  // supplies ".weight".
  static const std::pair<std::string_view, std::string_view> kGlobal[] = {
      {"encoder.conv1.", "model.encoder.conv1."},
      {"encoder.conv2.", "model.encoder.conv2."},
      {"encoder.ln_post.", "model.encoder.layer_norm."},
      {"decoder.token_embedding.weight", "model.decoder.embed_tokens.weight"},
      {"decoder.positional_embedding", "model.decoder.embed_positions.weight"},
      {"decoder.ln.", "model.decoder.layer_norm."},
  };
  // Matched at the start of the part behind the layer number, so "attn.query." cannot match inside
  // "cross_attn.query.".
  static const std::pair<std::string_view, std::string_view> kParts[] = {
      {"attn.query.", "self_attn.q_proj."},
      {"attn.key.", "self_attn.k_proj."},
      {"attn.value.", "self_attn.v_proj."},
      {"attn.out.", "self_attn.out_proj."},
      {"attn_ln.", "self_attn_layer_norm."},
      {"cross_attn.query.", "encoder_attn.q_proj."},
      {"cross_attn.key.", "encoder_attn.k_proj."},
      {"cross_attn.value.", "encoder_attn.v_proj."},
      {"cross_attn.out.", "encoder_attn.out_proj."},
      {"cross_attn_ln.", "encoder_attn_layer_norm."},
      {"mlp1.", "fc1."},
      {"mlp2.", "fc2."},
      {"mlp_ln.", "final_layer_norm."},
  };
  for (const auto& [from, to] : kGlobal) {
    if (native.starts_with(from)) return std::string(to) + native.substr(from.size());
  }
  for (const char* stack : {"encoder", "decoder"}) {
    const std::string blocks = std::string(stack) + ".blocks.";
    if (!native.starts_with(blocks)) continue;
    // For "decoder.blocks.1.cross_attn.query.weight" the layer is "1" and the part
    // "cross_attn.query.weight", which gives "model.decoder.layers.1.encoder_attn.q_proj.weight".
    // The number may have several digits, as the next dot ends it.
    const std::size_t dot = native.find('.', blocks.size());
    const std::string layer = native.substr(blocks.size(), dot - blocks.size());
    const std::string part = native.substr(dot + 1);
    for (const auto& [from, to] : kParts) {
      if (part.starts_with(from)) {
        return "model." + std::string(stack) + ".layers." + layer + "." + std::string(to) + part.substr(from.size());
      }
    }
  }
  // A name that no table covers is passed on unchanged.
  return native;
}

// The exact form with erf, not the tanh approximation, which would differ from it by more than
// double rounding.
double whisper_gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

const WhisperRefTensor& ref_at(const WhisperRefTensors& t, const std::string& name) { return t.at(name); }

// x [n][in] -> [n][out] with weight [out][in] and an optional bias.
std::vector<double> ref_linear(const WhisperRefTensors& t, const std::string& p, const std::vector<double>& x,
                               std::size_t n) {
  const WhisperRefTensor& w = ref_at(t, p + ".weight");
  const std::size_t out = w.shape[0], in = w.shape[1];
  // A missing bias counts as zero. This is the normal case for the key projections, and for the
  // other projections of a pack made without projection biases.
  auto bias = t.find(p + ".bias");
  std::vector<double> y(n * out);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double acc = bias != t.end() ? bias->second.values[o] : 0.0;
      for (std::size_t i = 0; i < in; ++i) acc += w.values[o * in + i] * x[r * in + i];
      y[r * out + o] = acc;
    }
  }
  return y;
}

// Normalises each of the n rows on its own, with the width taken from the weight. The variance is
// divided by s, not s - 1, and the 1e-5 sits inside the root, so a constant row gives just the
// bias and no division by zero.
std::vector<double> ref_layer_norm(const WhisperRefTensors& t, const std::string& p, const std::vector<double>& x,
                                   std::size_t n) {
  const std::vector<double>& w = ref_at(t, p + ".weight").values;
  const std::vector<double>& b = ref_at(t, p + ".bias").values;
  const std::size_t s = w.size();
  std::vector<double> y(x.size());
  for (std::size_t r = 0; r < n; ++r) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < s; ++i) mean += x[r * s + i];
    mean /= static_cast<double>(s);
    for (std::size_t i = 0; i < s; ++i) var += (x[r * s + i] - mean) * (x[r * s + i] - mean);
    var /= static_cast<double>(s);
    for (std::size_t i = 0; i < s; ++i) y[r * s + i] = (x[r * s + i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  }
  return y;
}

// Multi-head attention of q [nq][S] over k, v [nk][S]; causal masks j > i.
std::vector<double> ref_attention(const std::vector<double>& q, const std::vector<double>& k,
                                  const std::vector<double>& v, std::size_t nq, std::size_t nk, std::size_t s,
                                  std::size_t heads, bool causal) {
  // Head h works on the channels from h * d to h * d + d - 1 of each row. heads must divide s, or
  // the channels left over would stay zero in the output.
  const std::size_t d = s / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  std::vector<double> out(nq * s, 0.0), p(nk);
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t i = 0; i < nq; ++i) {
      double top = -INFINITY;
      // Under the causal mask, query 0 sees key 0 only and query i sees i + 1 keys. Masked entries
      // are left out of the loops, not given a large negative score, so p holds valid values only
      // below limit.
      const std::size_t limit = causal ? std::min(nk, i + 1) : nk;
      for (std::size_t j = 0; j < limit; ++j) {
        double acc = 0;
        for (std::size_t c = 0; c < d; ++c) acc += q[i * s + h * d + c] * k[j * s + h * d + c];
        p[j] = acc * scale;
        top = std::max(top, p[j]);
      }
      double sum = 0;
      // Taking off the largest score first makes the greatest exponential exactly 1. Nothing can
      // overflow, and the sum is never zero.
      for (std::size_t j = 0; j < limit; ++j) sum += (p[j] = std::exp(p[j] - top));
      for (std::size_t j = 0; j < limit; ++j) {
        for (std::size_t c = 0; c < d; ++c) out[i * s + h * d + c] += p[j] / sum * v[j * s + h * d + c];
      }
    }
  }
  return out;
}

void ref_add(std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Updates x in place with the pre-norm order: each part reads a normalised copy of x and adds its
// result back. A null xa skips the cross attention, which is how the encoder uses it.
void ref_block(const WhisperRefTensors& t, const WhisperPackOptions& o, const std::string& p, std::vector<double>& x,
               std::size_t n, const std::vector<double>* xa, std::size_t n_xa, bool causal) {
  const std::size_t s = o.state;
  std::vector<double> h = ref_layer_norm(t, p + ".attn_ln", x, n);
  // Query, key and value all come from the same normalised h.
  std::vector<double> a = ref_attention(ref_linear(t, p + ".attn.query", h, n), ref_linear(t, p + ".attn.key", h, n),
                                        ref_linear(t, p + ".attn.value", h, n), n, n, s, o.heads, causal);
  ref_add(x, ref_linear(t, p + ".attn.out", a, n));
  if (xa != nullptr) {
    // The norm has to be taken again here, because x now includes the self-attention result.
    h = ref_layer_norm(t, p + ".cross_attn_ln", x, n);
    // Keys and values come from the encoder output as it is, with n_xa rows, so the weights form
    // an n by n_xa table. No mask applies: each token may look at the whole audio.
    a = ref_attention(ref_linear(t, p + ".cross_attn.query", h, n), ref_linear(t, p + ".cross_attn.key", *xa, n_xa),
                      ref_linear(t, p + ".cross_attn.value", *xa, n_xa), n, n_xa, s, o.heads, false);
    ref_add(x, ref_linear(t, p + ".cross_attn.out", a, n));
  }
  h = ref_layer_norm(t, p + ".mlp_ln", x, n);
  std::vector<double> m = ref_linear(t, p + ".mlp1", h, n);
  for (double& v : m) v = whisper_gelu(v);
  ref_add(x, ref_linear(t, p + ".mlp2", m, n));
}

// Channels-last convolution, kernel 3, padding 1: x [len][in] -> [len / stride][out], plus GELU.
std::vector<double> ref_conv_gelu(const WhisperRefTensors& t, const std::string& p, const std::vector<double>& x,
                                  std::size_t len, std::size_t stride) {
  const WhisperRefTensor& w = ref_at(t, p + ".weight");
  const std::vector<double>& b = ref_at(t, p + ".bias").values;
  // The weight is [out][3][in], so the input width is the last dimension and not the second.
  const std::size_t out = w.shape[0], in = w.shape[2];
  // With 3000 rows this gives 3000 at stride 1 and 2999 / 2 + 1 = 1500 at stride 2.
  const std::size_t n = (len + 2 - 3) / stride + 1;
  std::vector<double> y(n * out);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < out; ++c) {
      double acc = b[c];
      for (std::size_t k = 0; k < 3; ++k) {
        // The - 1 is the padding. Row 0 with k = 0 asks for row -1, so the index has to be signed;
        // rows outside the input count as zeros and are skipped.
        const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(r * stride + k) - 1;
        if (src < 0 || src >= static_cast<std::ptrdiff_t>(len)) continue;
        for (std::size_t i = 0; i < in; ++i) {
          acc += w.values[(c * 3 + k) * in + i] * x[static_cast<std::size_t>(src) * in + i];
        }
      }
      y[r * out + c] = whisper_gelu(acc);
    }
  }
  return y;
}

}  // namespace

// Builds the tensors under their native names and in the [out][kernel][in] layout that the
// reference functions expect. Call it with the same options as the writer to get the numbers in
// the file.
WhisperRefTensors whisper_pack_tensors(const WhisperPackOptions& o) {
  WhisperRefTensors out;
  const std::uint64_t s = o.state;
  add_whisper_tensor(out, o, "encoder.conv1.weight", {s, 3, o.n_mels}, WhisperInit::Matrix);
  add_whisper_tensor(out, o, "encoder.conv1.bias", {s}, WhisperInit::Bias);
  add_whisper_tensor(out, o, "encoder.conv2.weight", {s, 3, s}, WhisperInit::Matrix);
  add_whisper_tensor(out, o, "encoder.conv2.bias", {s}, WhisperInit::Bias);
  // The encoder has no positional tensor here; whisper_reference_encoder computes the sinusoids
  // itself.
  for (std::uint32_t i = 0; i < o.audio_layers; ++i)
    add_whisper_block(out, o, "encoder.blocks." + std::to_string(i), false);
  add_whisper_norm(out, o, "encoder.ln_post", s);
  // The token embedding also serves as the output projection in whisper_reference_logits, so there
  // is no separate tensor for that.
  add_whisper_tensor(out, o, "decoder.token_embedding.weight", {o.n_vocab, s}, WhisperInit::Embedding);
  add_whisper_tensor(out, o, "decoder.positional_embedding", {o.n_text_ctx, s}, WhisperInit::Bias);
  for (std::uint32_t i = 0; i < o.text_layers; ++i)
    add_whisper_block(out, o, "decoder.blocks." + std::to_string(i), true);
  add_whisper_norm(out, o, "decoder.ln", s);
  return out;
}

// One line per rank, the token's bytes in base64 followed by the rank. Rank 0 is '!' and gives
// "IQ== 0". A token without bytes is written as a lone "=".
std::string whisper_test_vocabulary() {
  std::string text;
  const std::vector<std::uint8_t> order = whisper_byte_order();
  for (std::uint32_t r = 0; r < 50257; ++r) {
    const std::string bytes = test_token_bytes(r, order);
    text += bytes.empty() ? std::string("=") : base::base64_encode(bytes);
    text += ' ' + std::to_string(r) + '\n';
  }
  return text;
}

// The same tokens as whisper_test_vocabulary with the same ranks, but as a JSON object keyed by
// byte-level text. The end-of-text entry takes 50257, the id after the last rank.
std::string whisper_test_byte_level_vocabulary() {
  json::Object vocab;  // the keys are distinct: appended, not set one by one
  const std::vector<std::uint8_t> order = whisper_byte_order();
  for (std::uint32_t r = 0; r < 50257; ++r) vocab.emplace_back(byte_level_text(test_token_bytes(r, order), order), r);
  vocab.emplace_back("<|endoftext|>", 50257u);
  return json::write(json::Value(std::move(vocab)));
}

// Writes the weights first, then the config and tokenizer files. Only the native layout ends with
// a manifest, which comes last, so a failure on the way leaves a directory without a newly written
// one. Existing files of the same names are overwritten.
base::Status write_whisper_pack(const std::filesystem::path& dir, const WhisperPackOptions& o) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::err("failed to create " + dir.string() + ": " + ec.message());
  const bool transformers = o.layout == WhisperPackLayout::Transformers;
  WhisperRefTensors tensors;
  // The set is built afresh for this loop, so its tensors can be moved out.
  for (auto& [name, t] : whisper_pack_tensors(o)) {
    if (!transformers) {
      tensors.emplace(name, std::move(t));
      continue;
    }
    // Only the convolutions need their values moved; the two-dimensional weights are [out][in] in
    // both layouts.
    if (name == "encoder.conv1.weight" || name == "encoder.conv2.weight") {
      // (out, kernel, in) -> PyTorch's (out, in, kernel).
      const std::uint64_t out = t.shape[0], k = t.shape[1], in = t.shape[2];
      WhisperRefTensor pt{{out, in, k}, std::vector<double>(t.values.size())};
      for (std::uint64_t c = 0; c < out; ++c) {
        for (std::uint64_t j = 0; j < k; ++j) {
          // Both indexes name the same element. With 80 inputs, output 0, kernel place 1 and input
          // 2 move from (0 * 3 + 1) * 80 + 2 = 82 to (0 * 80 + 2) * 3 + 1 = 7.
          for (std::uint64_t i = 0; i < in; ++i) pt.values[(c * in + i) * k + j] = t.values[(c * k + j) * in + i];
        }
      }
      t = std::move(pt);
    }
    tensors.emplace(transformers_name(name), std::move(t));
  }
  if (transformers) {
    // Stored by the hub checkpoints, computed by the engine: noise here, so that reading it shows.
    add_whisper_tensor(tensors, o, "model.encoder.embed_positions.weight", {1500, o.state}, WhisperInit::Embedding);
  }
  // Any type other than F16 is stored as F32, bf16 included. Its values fit exactly, so only the
  // size on disk differs.
  const bool half = o.dtype == TestPackFloat::F16;
  const std::uint64_t width = half ? 2 : 4;

  json::Value header = json::Value::object();
  // Offsets in the header count from the start of the data, not of the file, and each range ends
  // where the next begins. The write loop below goes through the same container, so the bytes land
  // in the order announced here.
  std::uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    json::Value e = json::Value::object();
    e.set("dtype", half ? "F16" : "F32");
    json::Value shape = json::Value::array();
    for (std::uint64_t d : t.shape) shape.items().push_back(json::Value(d));
    e.set("shape", std::move(shape));
    json::Value range = json::Value::array();
    range.items().push_back(json::Value(offset));
    range.items().push_back(json::Value(offset + t.values.size() * width));
    e.set("data_offsets", std::move(range));
    header.set(name, std::move(e));
    offset += t.values.size() * width;
  }
  // Spaces are allowed after the JSON, so the header is padded to a multiple of 8. Together with
  // the 8-byte length in front, the tensor data starts on an 8-byte boundary.
  std::string head = json::write(header);
  while ((head.size() + 8) % 8 != 0) head += ' ';
  const std::uint64_t head_len = head.size();

  core::NativeModelManifest m;
  m.schema_version = core::kNativeManifestSchemaVersion;
  m.model_family = "whisper";
  // The manifest describes the encoder's depth. The number of decoder layers goes into config.json
  // only.
  m.layer_count = o.audio_layers;
  m.hidden_size = o.state;
  m.intermediate_size = 4 * o.state;
  m.attention_head_count = o.heads;
  m.attention_head_dim = o.state / o.heads;
  m.kv_head_count = o.heads;
  m.vocab_size = o.n_vocab;

  std::ofstream f(dir / "model.safetensors", std::ios::binary | std::ios::trunc);
  // The length is written in the machine's own byte order, as are the values below, which matches
  // safetensors on little-endian machines.
  f.write(reinterpret_cast<const char*>(&head_len), 8);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  // The manifest counts from the start of the file. With a header of 1000 bytes the first tensor
  // is at 1008 here and at 0 in the header.
  std::uint64_t at = 8 + head_len;
  for (const auto& [name, t] : tensors) {
    std::string bytes;
    bytes.reserve(t.values.size() * width);
    for (double v : t.values) {
      // The narrowing is exact, since add_whisper_tensor has already rounded the value.
      const float x = static_cast<float>(v);
      if (half) {
        const std::uint16_t h = array::float_to_f16_bits(x);
        bytes.append(reinterpret_cast<const char*>(&h), 2);
      } else {
        bytes.append(reinterpret_cast<const char*>(&x), 4);
      }
    }
    core::NativeTensorSpec spec;
    spec.name = name;
    spec.dtype = half ? core::NativeTensorDataType::F16 : core::NativeTensorDataType::F32;
    spec.shape = t.shape;
    spec.file = "model.safetensors";
    spec.offset_bytes = at;
    spec.length_bytes = bytes.size();
    m.tensors.push_back(std::move(spec));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    at += bytes.size();
  }
  // A stream keeps its error state, so one check is enough for all the writes. It comes after
  // close because the last buffered bytes may fail only then.
  f.close();
  if (!f) return base::err("failed to write " + (dir / "model.safetensors").string());

  json::Value config = json::Value::object();
  config.set("model_type", "whisper");
  if (transformers) {
    json::Value architectures = json::Value::array();
    architectures.push_back("WhisperForConditionalGeneration");
    config.set("architectures", std::move(architectures));
    const std::pair<const char*, std::uint64_t> keys[] = {{"d_model", o.state},
                                                          {"num_mel_bins", o.n_mels},
                                                          {"max_source_positions", 1500},
                                                          {"encoder_attention_heads", o.heads},
                                                          {"encoder_layers", o.audio_layers},
                                                          {"encoder_ffn_dim", 4 * o.state},
                                                          {"decoder_attention_heads", o.heads},
                                                          {"decoder_layers", o.text_layers},
                                                          {"decoder_ffn_dim", 4 * o.state},
                                                          {"num_hidden_layers", o.audio_layers},
                                                          {"vocab_size", o.n_vocab},
                                                          {"max_target_positions", o.n_text_ctx}};
    // The transformers keys carry the same sizes as the dims table below under other names.
    // Encoder and decoder share width and head count, and differ only in their number of layers.
    for (const auto& [key, value] : keys) config.set(key, value);
    for (const auto& [file, text] : {std::pair<const char*, std::string>{"config.json", json::write_pretty(config)},
                                     {"vocab.json", whisper_test_byte_level_vocabulary()},
                                     {"tokenizer.json", test_pack_tokenizer_json(TestPackFamily::Qwen3)}}) {
      std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) return base::err("failed to write " + (dir / file).string());
    }
    return {};  // a plain hub folder: the engine writes its manifest at the first load
  }
  const std::pair<const char*, std::uint64_t> dims[] = {{"n_mels", o.n_mels},
                                                        {"n_audio_ctx", 1500},
                                                        {"n_audio_state", o.state},
                                                        {"n_audio_head", o.heads},
                                                        {"n_audio_layer", o.audio_layers},
                                                        {"n_vocab", o.n_vocab},
                                                        {"n_text_ctx", o.n_text_ctx},
                                                        {"n_text_state", o.state},
                                                        {"n_text_head", o.heads},
                                                        {"n_text_layer", o.text_layers}};
  for (const auto& [key, value] : dims) config.set(key, value);
  for (const auto& [file, text] : {std::pair<const char*, std::string>{"config.json", json::write_pretty(config)},
                                   // The server reads a tokenizer.json from every model directory.
                                   {"tokenizer.json", test_pack_tokenizer_json(TestPackFamily::Qwen3)}}) {
    std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return base::err("failed to write " + (dir / file).string());
  }
  // The manifest is written after the files beside it are complete and closed.
  return core::write_manifest(dir, m);
}

// Returns [frames][n_mels] values, frame by frame. The arithmetic takes a rate of 16 kHz for
// granted, which shows in the 40 Hz bins and the 8000 Hz upper edge.
std::vector<double> whisper_reference_log_mel(std::span<const float> samples, std::uint32_t n_mels) {
  // A window of 400 samples has 400 / 2 + 1 = 201 distinct bins for real input, and frames start
  // 160 samples apart.
  constexpr std::size_t kN = 400, kBins = 201, kHop = 160;
  const std::size_t len = samples.size();
  // Samples beyond the last full hop start no frame of their own: 16000 samples give 100 frames,
  // and fewer than 160 give an empty result.
  const std::size_t frames = len / kHop;
  std::vector<double> out(frames * n_mels);
  if (frames == 0) return out;
  auto mel_to_hz = [](double m) {
    // Slaney: linear below 1 kHz (200/3 Hz per mel), logarithmic (steps of ln(6.4) / 27) above.
    const double linear_end = 1000.0 / (200.0 / 3.0);
    return m >= linear_end ? 1000.0 * std::exp((m - linear_end) * std::log(6.4) / 27.0) : m * 200.0 / 3.0;
  };
  // The mel value of 8000 Hz: 15 for the linear part up to 1 kHz plus about 30.25 for the
  // logarithmic part.
  const double top_mel = 15.0 + std::log(8000.0 / 1000.0) / (std::log(6.4) / 27.0);
  // Filter j rises from edge j to edge j + 1 and falls to edge j + 2, so n_mels filters need two
  // edges more.
  std::vector<double> hz(n_mels + 2);
  for (std::size_t i = 0; i < hz.size(); ++i) hz[i] = mel_to_hz(top_mel * static_cast<double>(i) / (n_mels + 1));
  std::vector<double> filters(n_mels * kBins);
  for (std::size_t j = 0; j < n_mels; ++j) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double b = 40.0 * static_cast<double>(k);
      const double w =
          std::max(0.0, std::min((b - hz[j]) / (hz[j + 1] - hz[j]), (hz[j + 2] - b) / (hz[j + 2] - hz[j + 1])));
      // A triangle of height 1 has half its width as area, so this factor brings each filter to an
      // area of 1. Without it the wide filters at high frequencies would weigh more.
      filters[j * kBins + k] = 2.0 / (hz[j + 2] - hz[j]) * w;
    }
  }
  auto at = [&](std::ptrdiff_t i) {
    // One reflection about the first or the last sample, then clamped into the signal.
    const auto last = static_cast<std::ptrdiff_t>(len) - 1;
    if (i < 0) {
      i = -i;
    } else if (i > last) {
      i = 2 * last - i;
    }
    return static_cast<double>(samples[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, last))]);
  };
  // The direct DFT: X_k = sum_i w_i x_i exp(-2 pi j k i / 400), from one table of the 400 roots.
  std::vector<double> root_re(kN), root_im(kN), window(kN), x(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(i) / kN;
    root_re[i] = std::cos(angle);
    root_im[i] = std::sin(angle);
    // Dividing by 400 and not 399 gives the periodic Hann window: it is 0 at the first sample and
    // 1 at sample 200, and does not return to 0 at the end.
    window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kN);
  }
  double top = -INFINITY;
  std::vector<double> power(kBins);
  for (std::size_t f = 0; f < frames; ++f) {
    // Frame f is centred on sample 160 * f. Frame 0 covers -200 to 199, and its first half is the
    // mirrored start of the signal.
    for (std::size_t i = 0; i < kN; ++i) x[i] = window[i] * at(static_cast<std::ptrdiff_t>(f * kHop + i) - 200);
    // A silent frame (the padding past the signal) has no power in any bin.
    if (std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; })) {
      std::fill(power.begin(), power.end(), 0.0);
    } else {
      // Three bins at a time, each summed over i in order; r = i k mod 400, stepped by k (below
      // 400) without a division.
      static_assert(kBins % 3 == 0);
      for (std::size_t k = 0; k < kBins; k += 3) {
        double re0 = 0, im0 = 0, re1 = 0, im1 = 0, re2 = 0, im2 = 0;
        for (std::size_t i = 0, r0 = 0, r1 = 0, r2 = 0; i < kN; ++i) {
          re0 += x[i] * root_re[r0];
          im0 += x[i] * root_im[r0];
          re1 += x[i] * root_re[r1];
          im1 += x[i] * root_im[r1];
          re2 += x[i] * root_re[r2];
          im2 += x[i] * root_im[r2];
          r0 += k;
          r1 += k + 1;
          r2 += k + 2;
          if (r0 >= kN) r0 -= kN;
          if (r1 >= kN) r1 -= kN;
          if (r2 >= kN) r2 -= kN;
        }
        power[k] = re0 * re0 + im0 * im0;
        power[k + 1] = re1 * re1 + im1 * im1;
        power[k + 2] = re2 * re2 + im2 * im2;
      }
    }
    for (std::size_t j = 0; j < n_mels; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < kBins; ++k) s += filters[j * kBins + k] * power[k];
      // The floor keeps the logarithm finite: silence becomes -10.
      out[f * n_mels + j] = std::log10(std::max(s, 1e-10));
      top = std::max(top, out[f * n_mels + j]);
    }
  }
  // A second pass is needed because top is the maximum over all frames. Values more than 8 below
  // it are raised to that limit. With top = 0 the result runs from -1 to 1; a fully silent signal
  // has top = -10 and gives -1.5 throughout.
  for (double& v : out) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
  return out;
}

// Expects exactly 3000 frames of n_mels values, laid out frame by frame as
// whisper_reference_log_mel returns them, and gives 1500 rows of o.state values.
std::vector<double> whisper_reference_encoder(const WhisperRefTensors& t, const WhisperPackOptions& o,
                                              std::span<const double> mel) {
  const std::size_t s = o.state;
  std::vector<double> x = ref_conv_gelu(t, "encoder.conv1", std::vector<double>(mel.begin(), mel.end()), 3000, 1);
  // The second convolution halves the length, and this is where the 1500 audio positions come
  // from.
  x = ref_conv_gelu(t, "encoder.conv2", x, 3000, 2);
  const std::size_t half = s / 2;
  // The frequencies fall from 1 at the first channel to 1 / 10000 at channel half - 1. The max
  // keeps the divisor at 1 or more when there is only one channel per half.
  const double inc = std::log(10000.0) / static_cast<double>(std::max<std::size_t>(half, 2) - 1);
  for (std::size_t p = 0; p < 1500; ++p) {
    for (std::size_t j = 0; j < half; ++j) {
      const double angle = static_cast<double>(p) * std::exp(-inc * static_cast<double>(j));
      // Sines fill the first half of the channels and cosines the second, not in alternation.
      // Position 0 adds 0 to the first half and 1 to the second.
      x[p * s + j] += std::sin(angle);
      x[p * s + half + j] += std::cos(angle);
    }
  }
  for (std::uint32_t i = 0; i < o.audio_layers; ++i) {
    ref_block(t, o, "encoder.blocks." + std::to_string(i), x, 1500, nullptr, 0, false);
  }
  return ref_layer_norm(t, "encoder.ln_post", x, 1500);
}

// Computes the logits of all positions in one pass, [n][n_vocab], with no cache. Token ids must be
// below n_vocab, n at most n_text_ctx, and xa must hold the 1500 encoder rows; none of this is
// checked.
std::vector<double> whisper_reference_logits(const WhisperRefTensors& t, const WhisperPackOptions& o,
                                             std::span<const double> xa, std::span<const std::uint32_t> tokens) {
  const std::size_t s = o.state, n = tokens.size();
  const WhisperRefTensor& emb = ref_at(t, "decoder.token_embedding.weight");
  const WhisperRefTensor& pos = ref_at(t, "decoder.positional_embedding");
  std::vector<double> x(n * s);
  for (std::size_t i = 0; i < n; ++i) {
    // Positions start at 0, so tokens has to be the whole sequence and not a continuation of an
    // earlier call.
    for (std::size_t c = 0; c < s; ++c) x[i * s + c] = emb.values[tokens[i] * s + c] + pos.values[i * s + c];
  }
  const std::vector<double> enc(xa.begin(), xa.end());
  for (std::uint32_t i = 0; i < o.text_layers; ++i) {
    // The causal flag makes row i depend on tokens 0 to i only, so the rows of a shorter prefix
    // match those of the longer sequence.
    ref_block(t, o, "decoder.blocks." + std::to_string(i), x, n, &enc, 1500, true);
  }
  x = ref_layer_norm(t, "decoder.ln", x, n);
  std::vector<double> logits(n * o.n_vocab);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t v = 0; v < o.n_vocab; ++v) {
      double acc = 0;
      // The output projection is the token embedding again: a logit is the dot product of the
      // final state with that token's row, without a bias.
      for (std::size_t c = 0; c < s; ++c) acc += x[i * s + c] * emb.values[v * s + c];
      logits[i * o.n_vocab + v] = acc;
    }
  }
  return logits;
}

}  // namespace zo::tools
