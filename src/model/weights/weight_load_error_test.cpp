/*
 * Pins the exact display text of weight-loading errors, so a reworded message fails here. One test
 * drives the kinds that carry their own detail through a table, and the other checks that a
 * wrapped expert-streaming error comes out without an added prefix.
 */
#include "model/weights/weight_load_error.h"

#include <gtest/gtest.h>

namespace zo::model {
namespace {

TEST(WeightLoadError, DisplayTexts) {
  using K = WeightLoadError::Kind;
  // ExpertStream is absent because it shows the wrapped error's text rather than a kind text and
  // detail. A new kind that carries a detail needs a row here.
  const std::pair<K, const char*> cases[] = {
      {K::WeightFileMissing, "weight file not found or empty: x"},
      {K::TensorNotFound, "tensor not found: x"},
      {K::RequiredRoleMissing, "required tensor role missing: x"},
      {K::QuantizationMetadataMissing, "quantized tensor metadata missing: x"},
      {K::InvalidLayerLayout, "invalid layer tensor layout: x"},
      {K::UnsanitizedWeights, "unsanitized weights: x"},
      {K::InvalidRotatedCheckpoint, "rotated checkpoint required but invalid: x"},
      {K::UnsupportedPipelineFamily, "pipeline weight loading does not support model family: x"},
      {K::InvalidPipelineRank, "invalid pipeline rank assignment: x"},
      {K::InvalidVisionSidecar, "invalid ZOQuant vision sidecar: x"},
  };
  for (auto [kind, text] : cases) EXPECT_EQ(WeightLoadError::make(kind, "x").to_string(), text);
}

TEST(WeightLoadError, WrapsExpertStreamTextUnchanged) {
  EXPECT_EQ(WeightLoadError::from_expert_stream(ExpertStreamError::manifest_missing()).to_string(),
            "expert streaming was requested but zo_expert_stream.json is missing in the model directory; "
            "refusing to guess which tensors to stream");
  // The 123 passed in must reappear as "about 123 bytes", which shows that the byte estimate
  // survives the wrapping.
  EXPECT_EQ(WeightLoadError::from_expert_stream(ExpertStreamError::pack_requires_streaming(123)).to_string(),
            "expert streaming is REQUIRED by this pack (zo_expert_stream.json: required=true); re-run with "
            "--stream-experts or ZO_STREAM_EXPERTS=1. A full-resident load would need about 123 bytes and is "
            "refused to avoid OOM / swap thrash");
  EXPECT_EQ(ExpertStreamError::invalid_switch("m").to_string(), "invalid ZO_STREAM_EXPERTS value: m");
  EXPECT_EQ(ExpertStreamError::paging("m").to_string(), "expert stream paging failed: m");
}

}  // namespace
}  // namespace zo::model
