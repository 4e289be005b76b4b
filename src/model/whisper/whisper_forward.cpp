// The arithmetic of the Whisper encoder and decoder (see whisper_model.h).

#include <cmath>
#include <limits>

#include "mlx_sys/activations.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/whisper/whisper_model.h"

namespace zo::model::whisper {

namespace ops = mlx_sys::ops;

namespace {

int32_t whisper_dim(std::size_t n) { return static_cast<int32_t>(n); }

// [T, S] float32 of 0 at j <= i and -inf above, cast to `dtype`.
MlxArray whisper_causal_mask(std::size_t t, std::size_t s, MlxDtype dtype) {
  // For t = s = 3 the rows are [0, -inf, -inf], [0, 0, -inf] and [0, 0, 0]. Columns count from the
  // first key, so the mask fits a pass without cached keys.
  std::vector<float> m(t * s, 0.0f);
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = i + 1; j < s; ++j) m[i * s + j] = -std::numeric_limits<float>::infinity();
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m.data()), m.size() * sizeof(float));
  MlxArray mask = MlxArray::from_raw_data(bytes, {whisper_dim(t), whisper_dim(s)}, MlxDtype::Float32);
  return dtype == MlxDtype::Float32 ? mask : ops::astype(mask, dtype);
}

}  // namespace

MlxArray DenseLinear::forward(const MlxArray& x) const {
  const MlxArray in = x.dtype() == weight.dtype() ? x : ops::astype(x, weight.dtype());
  MlxArray y = ops::matmul(in, ops::transpose(weight, {1, 0}));
  return bias ? ops::add(y, *bias) : y;
}

MlxArray LayerNormWeights::forward(const MlxArray& x) const { return ops::layer_norm(x, weight, bias, 1e-5f); }

// Splits the width into heads, scores queries against keys, and joins the weighted values again.
// The reshapes fix the batch at 1 and need a width of n_head * head_dim.
MlxArray MultiHeadAttention::attend(const MlxArray& q, const MlxArray& k, const MlxArray& v, bool causal) const {
  const int32_t t = q.shape_view()[1];
  const int32_t s = k.shape_view()[1];
  const int32_t h = whisper_dim(n_head);
  const int32_t d = whisper_dim(head_dim);
  MlxArray qh = ops::transpose(ops::reshape(q, {1, t, h, d}), {0, 2, 1, 3});
  // Keys go straight to [1, H, D, S], which saves a second transpose before the product.
  MlxArray kh = ops::transpose(ops::reshape(k, {1, s, h, d}), {0, 2, 3, 1});
  MlxArray vh = ops::transpose(ops::reshape(v, {1, s, h, d}), {0, 2, 1, 3});
  const MlxArray sc = ops::cached_scalar(qh.dtype(), scale);
  // Both factors are scaled, so the scores carry scale squared. Division by sqrt(head_dim) thus
  // needs a scale of head_dim^-0.25: for 64 that is about 0.354, and its square is 1/8.
  MlxArray scores = ops::matmul(ops::multiply(qh, sc), ops::multiply(kh, sc));  // [1, H, T, S]
  if (causal) scores = ops::add(scores, whisper_causal_mask(t, s, scores.dtype()));
  MlxArray probs = ops::softmax_precise(scores, -1);
  MlxArray merged = ops::transpose(ops::matmul(probs, vh), {0, 2, 1, 3});
  return ops::contiguous(ops::reshape(merged, {1, t, h * d}));
}

MlxArray ResidualAttentionBlock::forward(const MlxArray& x, const MlxArray* xa, std::optional<KvCache>& self_cache,
                                         std::optional<KvCache>& cross_cache, bool causal) const {
  MlxArray h = attn_ln.forward(x);
  MlxArray q = attn.query.forward(h);
  MlxArray k = attn.key.forward(h);
  MlxArray v = attn.value.forward(h);
  bool mask = false;
  if (self_cache) {
    // Axis 1 is time. With cached keys no mask is built, so later steps must pass one token at a
    // time; several would attend to each other's future.
    k = ops::concatenate({&self_cache->keys, &k}, 1);
    v = ops::concatenate({&self_cache->values, &v}, 1);
  } else {
    mask = causal && q.shape_view()[1] > 1;
  }
  MlxArray a = attn.attend(q, k, v, mask);
  // Stored after attend has used them, since k and v are moved from here. The entries are not yet
  // split into heads.
  self_cache = KvCache{std::move(k), std::move(v)};
  MlxArray out = ops::add(x, attn.out.forward(a));
  if (xa != nullptr && cross_attn && cross_attn_ln) {
    MlxArray hc = cross_attn_ln->forward(out);
    MlxArray qc = cross_attn->query.forward(hc);
    // Audio keys and values are computed once and then reused, so new audio needs an empty cross
    // cache; the contents of xa are ignored while one is filled.
    if (!cross_cache) cross_cache = KvCache{cross_attn->key.forward(*xa), cross_attn->value.forward(*xa)};
    out = ops::add(out, cross_attn->out.forward(cross_attn->attend(qc, cross_cache->keys, cross_cache->values, false)));
  }
  MlxArray hm = mlp_ln.forward(out);
  return ops::add(out, mlp2.forward(ops::gelu(mlp1.forward(hm))));
}

MlxArray encoder_forward(const AudioEncoder& encoder, const MlxArray& mel) {
  const MlxDtype compute = encoder.positional.dtype();
  MlxArray x = ops::cast_to(mel, compute);
  x = ops::gelu(ops::add(ops::conv1d(x, encoder.conv1_weight, 1, 1, 1, 1), encoder.conv1_bias));
  // Stride 2 halves the frames: with a kernel of 3, 3000 become 1500. The result must match the
  // length of the positional table added next.
  x = ops::gelu(ops::add(ops::conv1d(x, encoder.conv2_weight, 2, 1, 1, 1), encoder.conv2_bias));
  x = ops::add(x, encoder.positional);
  for (const ResidualAttentionBlock& block : encoder.blocks) {
    std::optional<KvCache> self_cache, cross_cache;
    x = block.forward(x, nullptr, self_cache, cross_cache, false);
  }
  return encoder.ln_post.forward(x);
}

MlxArray decoder_forward(const TextDecoder& decoder, const MlxArray& tokens, const MlxArray& xa, std::size_t offset,
                         KvCaches& self_caches, KvCaches& cross_caches) {
  const int32_t t = tokens.shape_view()[1];
  const int32_t width = whisper_dim(decoder.n_text_state);
  MlxArray x = ops::take(decoder.token_embedding, ops::reshape(tokens, {1, t}), 0);  // [1, T, S]
  const int32_t start = whisper_dim(offset);
  // offset is the number of tokens already cached: with 4 cached, one new token takes row 4. start
  // + t must stay within the table.
  x = ops::add(x, ops::slice(decoder.positional, {start, 0}, {start + t, width}, {1, 1}));
  for (std::size_t i = 0; i < decoder.blocks.size(); ++i) {
    // Both cache lists need an entry for each block before the call, as the indexing does not grow
    // them.
    x = decoder.blocks[i].forward(x, &xa, self_caches[i], cross_caches[i], true);
  }
  x = decoder.ln.forward(x);
  return ops::matmul(x, ops::transpose(decoder.token_embedding, {1, 0}));
}

WhisperResult<std::uint32_t> argmax_with_masks(const MlxArray& logits, std::size_t position, std::size_t n_vocab,
                                               const MlxArray& mask, const MlxArray* mask2) {
  // position counts within these logits, not within the whole text; after a one-token step it is
  // 0.
  const int32_t p = whisper_dim(position);
  const int32_t n = whisper_dim(n_vocab);
  MlxArray row =
      ops::astype(ops::reshape(ops::slice(logits, {0, p, 0}, {1, p + 1, n}, {1, 1, 1}), {1, n}), MlxDtype::Float32);
  // Masks are added, so -inf rules a token out and 0 leaves its score unchanged.
  row = ops::add(row, mask);
  if (mask2 != nullptr) row = ops::add(row, *mask2);
  MlxArray best = ops::astype(ops::argmax(row), MlxDtype::Uint32);
  ZO_RETURN_IF_ERROR_WITH(mlx_sys::try_eval({&best}), WhisperError::eval);
  const std::span<const std::uint32_t> ids = best.data_u32();
  if (ids.empty()) return base::err(WhisperError::eval("argmax returned no token"));
  return ids[0];
}

}  // namespace zo::model::whisper
