/*
 * Turns a prompt's token ids and its image, audio and video inputs into one embedding array, with
 * media features written over their placeholder positions. gemma4_prompt_embeddings picks the
 * path: the standard tower when vl_vision weights are loaded, otherwise build_chunk_embeddings,
 * whose typed errors it turns into text. On both paths the tokens are embedded first, then each
 * medium is encoded to one feature row per soft token and copied in by overwrite_span or
 * overwrite_video_spans. Image and video positions are also collected in media_ranges as inclusive
 * first and last indices.
 */
#include "model/families/gemma4/gemma4_unified.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/gemma4/gemma4_vl_encoder.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"
#include "model/vision/vision_upload.h"

namespace zo::model {

namespace {

namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;
using mlx_sys::MlxDtype;
using Kind = Gemma4UnifiedError::Kind;

// Used by the three layer norms of the patch embedder; the RMS norms take the text model's epsilon
// from their caller.
constexpr float kUnifiedNormEps = 1e-5f;

// The two numbers fill the message text of the kinds that report values; for the others they stay
// 0.
base::Err<Gemma4UnifiedError> unified_error(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
  return base::err(Gemma4UnifiedError{kind, first, second});
}

// Reads the sequence axis of a [batch, sequence, hidden] array; a shape with fewer than two axes
// counts as length 0, so the clipping in the callers leaves nothing to write.
std::uint64_t seq_len(const MlxArray& embeddings) {
  const std::vector<int32_t> s = embeddings.shape();
  return s.size() >= 2 ? static_cast<std::uint64_t>(s[1]) : 0;
}

// feature rows [from, from + count) written at positions [at, at + count).
MlxArray write_rows(const MlxArray& embeddings, const MlxArray& features, std::uint64_t from, std::uint64_t at,
                    std::uint64_t count, std::uint64_t hidden) {
  const auto f = static_cast<int32_t>(from), c = static_cast<int32_t>(count), h = static_cast<int32_t>(hidden);
  MlxArray rows = ops::reshape(ops::slice(features, {f, 0}, {f + c, h}, {1, 1}), {1, c, h});
  // Features are brought to the embeddings' type so that the mixed array stays in the type the
  // token rows have.
  if (rows.dtype() != embeddings.dtype()) rows = ops::astype(rows, embeddings.dtype());
  const auto a = static_cast<int32_t>(at);
  return ops::slice_update(embeddings, rows, {0, a, 0}, {1, a + c, h}, {1, 1, 1});
}

// The hidden-state scale is applied here, before any media is written, so it reaches token rows
// only and media features go in unscaled.
MlxArray gemma4_token_embeddings(const ModelConfig& config, const ModelWeights& weights,
                                 std::span<const std::uint32_t> tokens) {
  MlxArray e = forward::embed_tokens_arr(forward::token_ids_array(tokens), weights.embedding,
                                         static_cast<int32_t>(config.hidden_size));
  if (e.dtype() != MlxDtype::Bfloat16) e = ops::astype(e, MlxDtype::Bfloat16);
  if (config.hidden_states_scale) {
    // The factor is cast first because a float32 array would promote the bfloat16 product to
    // float32.
    e = ops::multiply(e, ops::astype(MlxArray::from_f32(*config.hidden_states_scale), e.dtype()));
  }
  return e;
}

// The token at replacement_start is not a soft token; they begin one position later. A start of 10
// with 4 soft tokens records 11 to 14, both ends included, matching the rows overwrite_span
// writes.
void record_span_range(Gemma4MediaRanges& ranges, const core::Gemma4UnifiedTokenSpan& span) {
  if (span.soft_token_count == 0) return;
  const std::uint64_t first = base::sat_add(span.replacement_start, std::uint64_t{1});
  ranges.emplace_back(first, base::sat_add(span.replacement_start, std::uint64_t{span.soft_token_count}));
}

void record_video_ranges(Gemma4MediaRanges& ranges, const core::Gemma4UnifiedVideoRuntimeInput& video) {
  if (video.soft_token_ranges.empty()) {
    record_span_range(ranges, video.span);
    return;
  }
  // Explicit ranges name their first soft token directly, without the one-position shift of a
  // span: start 20 with 3 tokens records 20 to 22. Ranges that are empty or whose end overflows
  // are left out.
  for (const core::Gemma4UnifiedSoftTokenRange& r : video.soft_token_ranges) {
    std::uint64_t end = 0;
    if (r.soft_token_count == 0 || __builtin_add_overflow(r.start, std::uint64_t{r.soft_token_count}, &end) ||
        end == 0) {
      continue;
    }
    ranges.emplace_back(r.start, end - 1);
  }
}

// The standard tower's failures, as the request's error text.
std::string standard_geometry(const std::string& text) { return "standard Gemma 4 image geometry invalid: " + text; }
constexpr std::string_view kStandardMissingTower =
    "standard Gemma 4 requires vision tower weights for image/video input";
constexpr std::string_view kStandardAudio = "standard Gemma 4 Conformer audio is not supported";

base::Result<Gemma4PromptEmbeddings, std::string> standard_prompt_embeddings(
    const ModelConfig& config, const ModelWeights& weights, std::span<const std::uint32_t> tokens,
    const core::Gemma4UnifiedRuntimeInputs& inputs) {
  // Requires vl_vision to be present; gemma4_prompt_embeddings tests it before coming here.
  const Gemma4VlVisionWeights& tower = *gemma4_media(weights).vl_vision;
  const Gemma4VlVisionConfig& c = tower.config;
  const std::uint64_t d = config.hidden_size;
  if (!inputs.audios.empty()) return base::err(std::string(kStandardAudio));
  // Features are sliced and written at the language model's width, so a tower projecting to
  // another width is refused before anything is embedded.
  if (c.text_hidden_size != d) {
    return base::err(standard_geometry("vision projection targets hidden size " + std::to_string(c.text_hidden_size) +
                                       ", language model uses " + std::to_string(d)));
  }
  Gemma4PromptEmbeddings out{gemma4_token_embeddings(config, weights, tokens), {}};
  for (const core::Gemma4UnifiedImageRuntimeInput& image : inputs.images) {
    const std::uint32_t s = image.span.soft_token_count;
    // One position is expected for each soft token, because on this path the processor supplies
    // positions per pooled token, not per raw patch.
    if (s != image.pixel_position_ids.size()) {
      return base::err(standard_geometry("image span expects " + std::to_string(s) +
                                         " soft tokens but processor supplied " +
                                         std::to_string(image.pixel_position_ids.size())));
    }
    auto features = embed_standard_pixels(tower, image.pixel_values, image.pixel_position_ids, s, c.text_hidden_size);
    if (!features.ok()) return base::err(standard_geometry(features.error()));
    out.embeddings = overwrite_span(out.embeddings, *features, image.span.replacement_start, s, d);
    record_span_range(out.media_ranges, image.span);
  }
  for (const core::Gemma4UnifiedVideoRuntimeInput& video : inputs.videos) {
    const std::uint64_t f = video.frame_count, q = video.pixel_position_ids.size();
    // Must come before the remainder and the division below, which would otherwise divide by zero.
    if (f == 0) return base::err(standard_geometry("video frame_count must be greater than zero"));
    if (q % f != 0) {
      return base::err(standard_geometry("video patch count " + std::to_string(q) + " does not divide by " +
                                         std::to_string(f) + " frames"));
    }
    // After the divisibility test this can only be true for zero positions, since any other
    // multiple of f is at least f.
    if (q < f) return base::err(standard_geometry("video contains no visual soft tokens"));
    std::uint64_t z = 0, r = 0, total = 0;
    if (__builtin_mul_overflow(c.patch_size, c.pooling_kernel_size, &z)) {
      return base::err(standard_geometry("effective patch overflow"));
    }
    // r becomes the number of floats in one frame and total that of the whole video. With patch
    // size 16, pooling 3, 8 positions and 2 frames: z = 48, r = 4 * 48 * 48 * 3 = 27648 and total
    // = 55296. Each product is checked because a wrapped size could match a short buffer.
    if (__builtin_mul_overflow(q / f, z, &r) || __builtin_mul_overflow(r, z, &r) ||
        __builtin_mul_overflow(r, std::uint64_t{3}, &r) || __builtin_mul_overflow(r, f, &total)) {
      return base::err(standard_geometry("video tensor size overflow"));
    }
    // The per-frame subspans below rely on this equality: frame i reads floats i * r up to (i + 1)
    // * r, and subspan does no bounds check of its own.
    if (video.pixel_values.size() != total) {
      return base::err(standard_geometry("video pixel value count " + std::to_string(video.pixel_values.size()) +
                                         " != expected " + std::to_string(total)));
    }
    std::uint64_t expected = 0;
    if (video.soft_token_ranges.empty()) {
      expected = video.span.soft_token_count;
    } else {
      for (const core::Gemma4UnifiedSoftTokenRange& range : video.soft_token_ranges) {
        // Saturating keeps an oversized sum large; a wrapped one could come out equal to q.
        expected = base::sat_add(expected, std::uint64_t{range.soft_token_count});
      }
    }
    if (expected != q) {
      return base::err(standard_geometry("video prompt expects " + std::to_string(expected) +
                                         " soft tokens but processor supplied " + std::to_string(q)));
    }
    const std::uint64_t per = q / f;
    std::vector<MlxArray> frames;
    frames.reserve(f);
    // Each frame goes through the tower alone, with its own share of pixels and positions; the
    // first failure ends the request.
    for (std::uint64_t i = 0; i < f; ++i) {
      ZO_TRY_WITH(auto frame,
                  embed_standard_pixels(
                      tower, std::span<const float>(video.pixel_values).subspan(i * r, r),
                      std::span<const core::Gemma4PatchPosition>(video.pixel_position_ids).subspan(i * per, per), per,
                      c.text_hidden_size),
                  standard_geometry);
      frames.push_back(std::move(frame));
    }
    std::vector<const MlxArray*> parts;
    // The pointers refer into frames, so they are gathered only once that vector has stopped
    // growing.
    for (const MlxArray& a : frames) parts.push_back(&a);
    // Joined along the row axis in frame order, which is the order in which the soft-token ranges
    // consume the rows.
    MlxArray features = ops::concatenate(parts, 0);
    if (features.dtype() != out.embeddings.dtype()) features = ops::astype(features, out.embeddings.dtype());
    auto written = overwrite_video_spans(out.embeddings, features, video, d);
    if (!written.ok()) return base::err("standard Gemma 4 embed failed: " + written.error().message());
    out.embeddings = std::move(*written);
    record_video_ranges(out.media_ranges, video);
  }
  return out;
}

}  // namespace

// Which meaning first and second have depends on the kind: for a soft-token mismatch they are the
// expected and the found count, for a patch position the coordinate and the table's rows.
std::string Gemma4UnifiedError::message() const {
  const std::string a = std::to_string(first), b = std::to_string(second);
  switch (kind) {
    case Kind::ImageNeedsVision: return "Gemma4 unified image input requires vision weights";
    case Kind::VideoNeedsVision: return "Gemma4 unified video input requires vision weights";
    case Kind::AudioNeedsAudio: return "Gemma4 unified audio input requires audio weights";
    case Kind::VideoFrameCountZero: return "Gemma4 unified video input frame_count must be greater than zero";
    case Kind::NoPatches: return "Gemma4 unified image/video input has no patches";
    case Kind::PixelLength: return "Gemma4 unified image/video pixel_values length must divide by patch count";
    case Kind::SoftTokenMismatch:
      return "Gemma4 unified image/video soft-token count mismatch: span expects " + a +
             ", processor tensors contain " + b + " valid patches";
    case Kind::AudioCountsZero:
      return "Gemma4 unified audio input frame_count and feature_count must be greater than zero";
    case Kind::AudioFeatureLength: return "Gemma4 unified audio feature length mismatch: got " + a + ", expected " + b;
    case Kind::AudioSoftTokenMismatch:
      return "Gemma4 unified audio soft-token count mismatch: span expects " + a + ", features contain " + b +
             " frames";
    case Kind::VideoRangeOverflow: return "Gemma4 unified video soft-token range overflow";
    case Kind::VideoRangeMismatch:
      return "Gemma4 unified video soft-token range mismatch: ranges expect " + a + ", embeddings contain " + b;
    case Kind::PatchPositionRange:
      return "Gemma4 unified image/video patch position " + a + " exceeds position table size " + b;
  }
  return {};
}

// Projects each patch, adds a learned embedding for each of its two coordinates and returns the
// rows of the valid patches as [valid, hidden]. A patch with a negative coordinate is padding: it
// runs through the arithmetic to keep the batch rectangular and is dropped at the end.
Gemma4UnifiedResult<MlxArray> embed_vision_patch_values(std::uint64_t hidden, const Gemma4UnifiedVisionWeights& w,
                                                        std::span<const float> pixel_values,
                                                        std::span<const core::Gemma4PatchPosition> positions,
                                                        std::uint32_t soft_tokens, float eps_text) {
  const std::uint64_t p = positions.size();
  if (p == 0) return unified_error(Kind::NoPatches);
  // The size comparison is needed besides the remainder, because an empty pixel buffer leaves
  // remainder 0 and would give patches of width 0.
  if (pixel_values.size() < p || pixel_values.size() % p != 0) return unified_error(Kind::PixelLength);
  const std::uint64_t width = pixel_values.size() / p;
  // The request's grid coordinates index the position table: one past its rows is refused
  // rather than read outside it.
  const std::vector<int32_t> ts = w.pos_embedding.shape();
  const auto rows = static_cast<std::uint64_t>(ts.empty() ? 0 : ts[0]);
  for (const core::Gemma4PatchPosition& pos : positions) {
    for (const std::int32_t v : pos) {
      // Negative coordinates pass, since they mark padding and are masked later. With 100 rows in
      // the table, 99 is accepted and 100 is refused.
      if (v >= 0 && static_cast<std::uint64_t>(v) >= rows) {
        return unified_error(Kind::PatchPositionRange, static_cast<std::uint64_t>(v), rows);
      }
    }
  }
  const auto pi = static_cast<int32_t>(p), di = static_cast<int32_t>(hidden);
  const MlxDtype dtype = w.pos_embedding.dtype();
  MlxArray x = ops::astype(upload_f32(pixel_values, {1, pi, static_cast<int32_t>(width)}), dtype);
  x = ops::layer_norm(x, w.patch_ln1_weight, w.patch_ln1_bias, kUnifiedNormEps);
  x = ops::add(layers::qw_with_policy(x, w.patch_dense, false, layers::QmmRows::kAlone), w.patch_dense_bias);
  x = ops::layer_norm(x, w.patch_ln2_weight, w.patch_ln2_bias, kUnifiedNormEps);

  std::vector<std::uint32_t> ia(p), ib(p), valid;
  std::vector<float> ma(p), mb(p);
  for (std::uint64_t i = 0; i < p; ++i) {
    const std::int32_t a = positions[i][0], b = positions[i][1];
    // A negative coordinate is clamped to row 0 so that the lookup index is valid; its zero in the
    // mask then cancels the row that was fetched.
    ia[i] = static_cast<std::uint32_t>(std::max(a, 0));
    ib[i] = static_cast<std::uint32_t>(std::max(b, 0));
    ma[i] = a >= 0 ? 1.0f : 0.0f;
    mb[i] = b >= 0 ? 1.0f : 0.0f;
    // Both coordinates must be present for a patch to count. Positions (0, 0), (1, 0) and (-1, -1)
    // leave valid = {0, 1}, so the span has to expect 2 soft tokens.
    if (a >= 0 && b >= 0) valid.push_back(static_cast<std::uint32_t>(i));
  }
  const int32_t t = ts[0];
  // The table's middle axis selects the coordinate: slice 0 holds the rows for the first, slice 1
  // those for the second.
  const MlxArray table_a = ops::reshape(ops::slice(w.pos_embedding, {0, 0, 0}, {t, 1, di}, {1, 1, 1}), {t, di});
  const MlxArray table_b = ops::reshape(ops::slice(w.pos_embedding, {0, 1, 0}, {t, 2, di}, {1, 1, 1}), {t, di});
  const MlxArray term_a =
      ops::multiply(ops::take(table_a, upload_u32(ia, {pi}), 0), ops::astype(upload_f32(ma, {pi, 1}), dtype));
  const MlxArray term_b =
      ops::multiply(ops::take(table_b, upload_u32(ib, {pi}), 0), ops::astype(upload_f32(mb, {pi, 1}), dtype));
  x = ops::add(x, ops::reshape(ops::add(term_a, term_b), {1, pi, di}));
  x = ops::layer_norm(x, w.pos_norm_weight, w.pos_norm_bias, kUnifiedNormEps);
  // The null weight means a normalisation without a learned scale, applied just before the
  // projection to the text width.
  x = fast::rms_norm(x, nullptr, eps_text);
  x = ops::reshape(layers::qw_with_policy(x, w.embedding_projection, false, layers::QmmRows::kAlone), {pi, di});
  // For a video, soft_tokens is the span's total over all frames, so padding patches must not be
  // counted in it.
  if (valid.size() != soft_tokens) return unified_error(Kind::SoftTokenMismatch, soft_tokens, valid.size());
  // With no padding the rows are already the answer, and the gather is skipped.
  if (valid.size() == p) return x;
  // Reached only when the span also expects 0 tokens; the empty result keeps the feature width,
  // and overwrite_span then writes nothing.
  if (valid.empty()) return ops::zeros({0, di}, x.dtype());
  return ops::take(x, upload_u32(valid, {static_cast<int32_t>(valid.size())}), 0);
}

// Each audio frame becomes one soft token: the features are normalised without a learned scale and
// projected to the text width, with no encoder in between.
Gemma4UnifiedResult<MlxArray> embed_audio_features(std::uint64_t hidden, const QuantizedWeight& projection,
                                                   const core::Gemma4UnifiedAudioRuntimeInput& audio, float eps_text) {
  const std::uint64_t f = audio.frame_count, c = audio.feature_count;
  if (f == 0 || c == 0) return unified_error(Kind::AudioCountsZero);
  // The buffer must fill the frame by feature grid exactly, as it is uploaded in that shape: 3
  // frames of 128 features need 384 values.
  if (audio.input_features.size() != f * c)
    return unified_error(Kind::AudioFeatureLength, audio.input_features.size(), f * c);
  if (audio.span.soft_token_count != f)
    return unified_error(Kind::AudioSoftTokenMismatch, audio.span.soft_token_count, f);
  MlxArray x = upload_f32(audio.input_features, {1, static_cast<int32_t>(f), static_cast<int32_t>(c)});
  x = fast::rms_norm(ops::astype(x, MlxDtype::Bfloat16), nullptr, eps_text);
  x = layers::qw_with_policy(x, projection, false, layers::QmmRows::kAlone);
  return ops::reshape(x, {static_cast<int32_t>(f), static_cast<int32_t>(hidden)});
}

// Writes from the position after replacement_start and cuts off whatever lies past the sequence.
// With length 10, start 6 and 5 soft tokens, first = 7 and end = min(10, 12) = 10, so feature rows
// 0 to 2 are written and the last two are unused.
MlxArray overwrite_span(const MlxArray& embeddings, const MlxArray& features, std::uint64_t replacement_start,
                        std::uint32_t soft_token_count, std::uint64_t hidden) {
  const std::uint64_t first = base::sat_add(replacement_start, std::uint64_t{1});
  const std::uint64_t end = std::min(seq_len(embeddings), base::sat_add(first, std::uint64_t{soft_token_count}));
  // Covers an empty span as well as one starting at or beyond the end; the embeddings come back as
  // they were.
  if (first >= end) return embeddings;
  return write_rows(embeddings, features, 0, first, end - first, hidden);
}

Gemma4UnifiedResult<MlxArray> overwrite_video_spans(const MlxArray& embeddings, const MlxArray& features,
                                                    const core::Gemma4UnifiedVideoRuntimeInput& video,
                                                    std::uint64_t hidden) {
  if (video.soft_token_ranges.empty()) {
    return overwrite_span(embeddings, features, video.span.replacement_start, video.span.soft_token_count, hidden);
  }
  std::uint64_t sum = 0;
  for (const core::Gemma4UnifiedSoftTokenRange& r : video.soft_token_ranges) {
    // The total is compared with the feature rows below, so a sum that wrapped is reported rather
    // than compared.
    if (__builtin_add_overflow(sum, std::uint64_t{r.soft_token_count}, &sum)) {
      return unified_error(Kind::VideoRangeOverflow);
    }
  }
  const std::vector<int32_t> fs = features.shape();
  const std::uint64_t n = fs.empty() ? 0 : static_cast<std::uint64_t>(fs[0]);
  // Ranges have to use up the features exactly, which keeps every offset in the loop below within
  // the feature rows.
  if (sum != n) return unified_error(Kind::VideoRangeMismatch, sum, n);
  const std::uint64_t len = seq_len(embeddings);
  MlxArray out = embeddings;
  std::uint64_t offset = 0;
  // Ranges (5, 2) and (9, 2) put feature rows 0 and 1 at positions 5 and 6, and rows 2 and 3 at 9
  // and 10.
  for (const core::Gemma4UnifiedSoftTokenRange& r : video.soft_token_ranges) {
    const std::uint64_t end = std::min(len, base::sat_add(r.start, std::uint64_t{r.soft_token_count}));
    if (r.start < end) out = write_rows(out, features, offset, r.start, end - r.start, hidden);
    // Advances by the full count even when the range was clipped or skipped, so later ranges still
    // get their own rows.
    offset += r.soft_token_count;
  }
  return out;
}

// Media are written in the order images, audio, videos, each onto the result of the one before, so
// where spans overlap the later write stays. The first error abandons the whole build.
Gemma4UnifiedResult<Gemma4PromptEmbeddings> build_chunk_embeddings(const ModelConfig& config,
                                                                   const ModelWeights& weights,
                                                                   std::span<const std::uint32_t> tokens,
                                                                   const core::Gemma4UnifiedRuntimeInputs& inputs) {
  const std::uint64_t d = config.hidden_size;
  const float eps = config.rms_norm_eps;
  Gemma4PromptEmbeddings out{gemma4_token_embeddings(config, weights, tokens), {}};
  const Gemma4UnifiedVisionWeights* vision = gemma4_media(weights).unified_vision.get();
  // Weights are demanded only when there is input that needs them, so a text-only prompt works
  // without a vision part; the loops below dereference the pointer on the strength of this test.
  if (!inputs.images.empty() && vision == nullptr) return unified_error(Kind::ImageNeedsVision);
  for (const core::Gemma4UnifiedImageRuntimeInput& image : inputs.images) {
    ZO_TRY(MlxArray features, embed_vision_patch_values(d, *vision, image.pixel_values, image.pixel_position_ids,
                                                        image.span.soft_token_count, eps));
    out.embeddings =
        overwrite_span(out.embeddings, features, image.span.replacement_start, image.span.soft_token_count, d);
    record_span_range(out.media_ranges, image.span);
  }
  if (!inputs.audios.empty() && !gemma4_media(weights).unified_audio) return unified_error(Kind::AudioNeedsAudio);
  for (const core::Gemma4UnifiedAudioRuntimeInput& audio : inputs.audios) {
    // Audio rows are written like an image's, but add no entry to media_ranges.
    ZO_TRY(MlxArray features, embed_audio_features(d, *gemma4_media(weights).unified_audio, audio, eps));
    out.embeddings =
        overwrite_span(out.embeddings, features, audio.span.replacement_start, audio.span.soft_token_count, d);
  }
  if (!inputs.videos.empty() && vision == nullptr) return unified_error(Kind::VideoNeedsVision);
  for (const core::Gemma4UnifiedVideoRuntimeInput& video : inputs.videos) {
    if (video.frame_count == 0) return unified_error(Kind::VideoFrameCountZero);
    // The valid patches must match the span's count here and the sum of the ranges in the next
    // call, so a video with explicit ranges needs both totals to agree.
    ZO_TRY(MlxArray features, embed_vision_patch_values(d, *vision, video.pixel_values, video.pixel_position_ids,
                                                        video.span.soft_token_count, eps));
    ZO_TRY(out.embeddings, overwrite_video_spans(out.embeddings, features, video, d));
    record_video_ranges(out.media_ranges, video);
  }
  return out;
}

// The loaded tower decides before the family name does. Without it, gemma4_vl still runs the
// unified build if its weights allow, but reports failures in the standard model's wording.
base::Result<Gemma4PromptEmbeddings, std::string> gemma4_prompt_embeddings(
    const ModelConfig& config, const ModelWeights& weights, std::span<const std::uint32_t> tokens,
    const core::Gemma4UnifiedRuntimeInputs& inputs) {
  if (gemma4_media(weights).vl_vision) return standard_prompt_embeddings(config, weights, tokens, inputs);
  if (config.model_family != "gemma4_vl") {
    auto built = build_chunk_embeddings(config, weights, tokens, inputs);
    if (!built.ok()) return base::err(built.error().message());
    return std::move(built).value();
  }
  const bool visual = !inputs.images.empty() || !inputs.videos.empty();
  // Tested before audio, so a request lacking both parts is told about the missing vision tower.
  if (visual && !gemma4_media(weights).unified_vision) return base::err(std::string(kStandardMissingTower));
  if (!inputs.audios.empty() && !gemma4_media(weights).unified_audio) return base::err(std::string(kStandardAudio));
  auto built = build_chunk_embeddings(config, weights, tokens, inputs);
  if (built.ok()) return std::move(built).value();
  switch (built.error().kind) {
    case Kind::ImageNeedsVision:
    case Kind::VideoNeedsVision: return base::err(std::string(kStandardMissingTower));
    case Kind::AudioNeedsAudio: return base::err(std::string(kStandardAudio));
    // Other failures keep their own message behind a prefix naming the standard model.
    default: return base::err("standard Gemma 4 embed failed: " + built.error().message());
  }
}

}  // namespace zo::model
