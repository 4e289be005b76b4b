/*
 * Turns a document page into rows of image features and writes them over the image-token positions
 * of the prompt embeddings. The page is preprocessed into a global view and optional local tiles;
 * both go through the same encoders and projector, then are laid out as text-like lines, each
 * closed by a newline row. The number of rows this layout yields must equal the number of image
 * tokens in the prompt, so a change to the layout also changes which prompts are accepted.
 * Failures travel up as typed errors and become strings at the prefill entry.
 */
#include "model/ocr/unlimited_ocr_document.h"

#include <cmath>
#include <string>

#include "mlx_sys/activations.h"
#include "mlx_sys/ops.h"
#include "model/layers/projection.h"

namespace zo::model::ocr {

namespace ops = mlx_sys::ops;

namespace {

UnlimitedOcrError ocr_layout(std::string text) { return UnlimitedOcrError::feature_assembly(std::move(text)); }

}  // namespace

// Clip takes the output of sam, not the pixels, so the two run in sequence. Their features are
// then joined cell by cell, giving the projector an input of width 1024 + Cs.
MlxArray project_view_cells(const UnlimitedOcrVisionWeights& w, const MlxArray& views) {
  const MlxArray sam = sam_forward(w.sam, views);   // [B, g, g, Cs]
  const MlxArray clip = clip_forward(w.clip, sam);  // [B, 1 + g*g, 1024]
  const int32_t b = sam.shape_view()[0];
  const int32_t cells = sam.shape_view()[1] * sam.shape_view()[2];
  const MlxArray clip_cells =
      ops::slice(clip, {0, 1, 0}, {b, 1 + cells, clip.shape_view()[2]}, {1, 1, 1});  // without the class token
  // Flattening row by row puts sam cell i beside clip token 1 + i; another order would pair
  // features of different places in the view.
  const MlxArray sam_cells = ops::reshape(sam, {b, cells, sam.shape_view()[3]});
  // The projector's weights are tied to this order, clip features before sam features.
  const MlxArray joined = ops::concatenate({&clip_cells, &sam_cells}, 2);
  return layers::qw_with_policy(joined, w.projector, false, layers::QmmRows::kAlone);
}

// Lays one view out as g lines of g cells plus a newline, then a single separator row. For n =
// 256, g is 16 and the result has 16 * 17 + 1 = 273 rows.
base::Result<MlxArray, UnlimitedOcrError> assemble_global_rows(const MlxArray& projected, const MlxArray& image_newline,
                                                               const MlxArray& view_separator) {
  const std::vector<int32_t> s = projected.shape();
  if (s[0] != 1) return base::err(ocr_layout("batch size > 1 not supported in base path"));
  const int32_t n = s[1], d = s[2];
  const auto g = static_cast<int32_t>(std::floor(std::sqrt(static_cast<float>(n))));
  // The root was rounded down, so squaring it again exposes a count that is no square: 200 gives
  // 14, and 196 differs from 200.
  if (g * g != n) return base::err(ocr_layout("projected token count " + std::to_string(n) + " is not a square grid"));
  const MlxArray grid = ops::reshape(projected, {g, g, d});
  // The one newline vector is repeated as an extra last column of the grid. It takes the type of
  // the projected features so that the join does not change their type.
  const MlxArray newline =
      ops::broadcast_to(ops::astype(ops::reshape(image_newline, {1, 1, d}), projected.dtype()), {g, 1, d});
  const MlxArray lines = ops::reshape(ops::concatenate({&grid, &newline}, 1), {g * (g + 1), d});
  const MlxArray separator = ops::astype(ops::reshape(view_separator, {1, d}), projected.dtype());
  return ops::concatenate({&lines, &separator}, 0);
}

base::Result<MlxArray, UnlimitedOcrError> assemble_local_rows(const MlxArray& projected, std::uint32_t cols,
                                                              std::uint32_t rows, const MlxArray& image_newline) {
  const std::vector<int32_t> s = projected.shape();
  const auto t = static_cast<std::uint32_t>(s[0]);
  // A grid of one tile is refused as well, even when the batch matches it.
  if (t != cols * rows || cols * rows <= 1) {
    return base::err(ocr_layout("local tile batch " + std::to_string(t) + " does not match " + std::to_string(cols) +
                                "x" + std::to_string(rows) + " crop grid"));
  }
  constexpr int32_t kCells = static_cast<int32_t>(kClipLocalGrid);
  if (s[1] != kCells * kCells) {
    return base::err(ocr_layout("local projected feature grid is " + std::to_string(s[1]) + ", expected " +
                                std::to_string(kCells) + "x" + std::to_string(kCells)));
  }
  const int32_t d = s[2], c = static_cast<int32_t>(cols), r = static_cast<int32_t>(rows);
  MlxArray grid = ops::reshape(projected, {r, c, kCells, kCells, d});
  grid = ops::reshape(ops::transpose(grid, {0, 2, 1, 3, 4}), {r * kCells, c * kCells, d});
  // One newline closes each stitched line, not each tile's part of it. If kCells were 10, a grid
  // of 2 columns and 3 rows would give 30 lines of 21 rows, 630 in all.
  const MlxArray newline =
      ops::broadcast_to(ops::astype(ops::reshape(image_newline, {1, 1, d}), projected.dtype()), {r * kCells, 1, d});
  return ops::reshape(ops::concatenate({&grid, &newline}, 1), {r * kCells * (c * kCells + 1), d});
}

base::Result<MlxArray, UnlimitedOcrError> document_features(const UnlimitedOcrVisionWeights& w,
                                                            const PreprocessedDocument& doc) {
  ZO_TRY(MlxArray global,
         assemble_global_rows(project_view_cells(w, doc.global_view), w.image_newline, w.view_separator));
  if (!doc.local_tiles) return global;
  ZO_TRY(MlxArray local,
         assemble_local_rows(project_view_cells(w, *doc.local_tiles), doc.cols, doc.rows, w.image_newline));
  // The local rows come first and carry no separator, so the one that ends the global rows also
  // ends the whole sequence.
  return ops::concatenate({&local, &global}, 0);
}

// Feature row i replaces the embedding at the i-th image token. The embeddings must have batch 1
// and the same width as the features, with prompt index i at position i of axis 1.
base::Result<MlxArray, UnlimitedOcrError> splice_document_features(const MlxArray& embeddings, const MlxArray& features,
                                                                   std::span<const std::uint32_t> prompt,
                                                                   std::uint32_t image_token_id) {
  std::vector<int32_t> positions;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] == image_token_id) positions.push_back(static_cast<int32_t>(i));
  }
  const int32_t rows = features.shape_view()[0], d = features.shape_view()[1];
  if (positions.size() != static_cast<std::size_t>(rows)) {
    return base::err(UnlimitedOcrError::soft_token_mismatch(positions.size(), static_cast<std::size_t>(rows)));
  }
  // Reached with no image tokens only when there are no feature rows either; front() and back()
  // below need at least one position.
  if (positions.empty()) return embeddings;
  const MlxArray rows_in =
      features.dtype() == embeddings.dtype() ? features : ops::astype(features, embeddings.dtype());
  // Positions are distinct and ascending, so their span equals their count exactly when there is
  // no gap: 5, 6, 7 span 3, while 5, 6, 8 span 4. Without a gap a single update writes the whole
  // block.
  const bool contiguous = positions.back() - positions.front() + 1 == rows;
  if (contiguous) {
    const int32_t first = positions.front();
    return ops::slice_update(embeddings, ops::reshape(rows_in, {1, rows, d}), {0, first, 0}, {1, first + rows, d},
                             {1, 1, 1});
  }
  MlxArray out = embeddings;
  for (int32_t i = 0; i < rows; ++i) {
    const MlxArray row = ops::reshape(ops::slice(rows_in, {i, 0}, {i + 1, d}, {1, 1}), {1, 1, d});
    const int32_t p = positions[static_cast<std::size_t>(i)];
    out = ops::slice_update(out, row, {0, p, 0}, {1, p + 1, d}, {1, 1, 1});
  }
  return out;
}

base::Result<MlxArray, std::string> unlimited_ocr_prefill_embeddings(const ModelConfig& config,
                                                                     const ModelWeights& weights,
                                                                     const core::UnlimitedOcrRuntimeInputs& inputs,
                                                                     MlxArray text,
                                                                     std::span<const std::uint32_t> tokens) {
  auto text_of = [](const UnlimitedOcrError& e) { return spec_to_string(e); };
  // The prefill road first takes the request's page (the front of the list; none fails the
  // request) and preprocesses it; only the family prefill that follows looks for the encoder. So
  // a request without a page, or with one that does not preprocess, fails as such whatever the
  // model holds.
  if (inputs.images.empty()) return base::err(std::string("Unlimited-OCR request has no image"));
  // Further images in the request are not looked at.
  const core::UnlimitedOcrImageRuntimeInput& page = inputs.images.front();
  ZO_TRY_WITH(PreprocessedDocument doc,
              preprocess_document_rgb_u8(page.rgb_bytes, page.width, page.height, inputs.cropping), text_of);
  const UnlimitedOcrVisionWeights* tower = family_weights_as<UnlimitedOcrModelWeights>(weights).vision.get();
  if (tower == nullptr) return base::err(text_of(UnlimitedOcrError::vision_weights_missing()));
  ZO_TRY_WITH(MlxArray features, document_features(*tower, doc), text_of);
  MlxArray embeddings =
      text.dtype() == mlx_sys::MlxDtype::Bfloat16 ? std::move(text) : ops::astype(text, mlx_sys::MlxDtype::Bfloat16);
  // Scaling comes before the splice, so it applies to the text embeddings and leaves the image
  // features as the projector gave them.
  if (config.hidden_states_scale) {
    embeddings = ops::multiply(embeddings, ops::cached_scalar(embeddings.dtype(), *config.hidden_states_scale));
  }
  ZO_TRY_WITH(MlxArray spliced, splice_document_features(embeddings, features, tokens, inputs.image_token_id), text_of);
  return spliced;
}

}  // namespace zo::model::ocr
