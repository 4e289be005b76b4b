// The document features of one page and their splice into the prompt: every view goes through
// SAM and CLIP, each cell's CLIP and SAM features (CLIP first) are projected into the text width,
// and the rows are laid out as the local tile grid (rows * 10 lines of cols * 10 cells, each line
// ending with image_newline), then the global grid (g lines of g cells plus image_newline) and one
// view_separator. The rows replace the embeddings of the prompt's image tokens, in order.
//
// Builds lazy graphs on the model's worker thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "core/multimodal/unlimited_ocr_inputs.h"
#include "model/config/model_config.h"
#include "model/ocr/unlimited_ocr_encoder.h"
#include "model/ocr/unlimited_ocr_preprocess.h"
#include "model/weights/model_weights.h"

namespace zo::model::ocr {

// Views [B, S, S, 3] -> projected cells [B, (S/64)^2, D].
MlxArray project_view_cells(const UnlimitedOcrVisionWeights& w, const MlxArray& views);
// projected [1, n, D] -> [g * (g + 1) + 1, D]. Layout failures: "batch size > 1 not supported in
// base path", "projected token count {} is not a square grid".
base::Result<MlxArray, UnlimitedOcrError> assemble_global_rows(const MlxArray& projected, const MlxArray& image_newline,
                                                               const MlxArray& view_separator);
// projected [T, 100, D] -> [rows * 10 * (cols * 10 + 1), D]. Layout failures: "local tile batch {}
// does not match {}x{} crop grid", "local projected feature grid is {}, expected 10x10".
base::Result<MlxArray, UnlimitedOcrError> assemble_local_rows(const MlxArray& projected, std::uint32_t cols,
                                                              std::uint32_t rows, const MlxArray& image_newline);
// Every feature row of a page, local rows first.
base::Result<MlxArray, UnlimitedOcrError> document_features(const UnlimitedOcrVisionWeights& w,
                                                            const PreprocessedDocument& doc);
// Writes features [R, D] over the embeddings [1, L, D] of the prompt's image tokens (one slice
// update for a contiguous run, else one per row); the count must match ("soft-token count
// mismatch").
base::Result<MlxArray, UnlimitedOcrError> splice_document_features(const MlxArray& embeddings, const MlxArray& features,
                                                                   std::span<const std::uint32_t> prompt,
                                                                   std::uint32_t image_token_id);

// The Unlimited-OCR prefill splice: the page of `inputs` preprocessed and encoded, the token
// embeddings `text` [1, L, D] cast to bfloat16 (and scaled by the configuration's embedding
// multiplier when it has one) and the feature rows written over the image tokens of `tokens`.
// Errors are the document path's texts ("Unlimited-OCR vision weights are not loaded" for a
// model without the encoder).
// REQUIRES: `inputs` passed its validation against `tokens` (one page).
base::Result<MlxArray, std::string> unlimited_ocr_prefill_embeddings(const ModelConfig& config,
                                                                     const ModelWeights& weights,
                                                                     const core::UnlimitedOcrRuntimeInputs& inputs,
                                                                     MlxArray text,
                                                                     std::span<const std::uint32_t> tokens);

}  // namespace zo::model::ocr
