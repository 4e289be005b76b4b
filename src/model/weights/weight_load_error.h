// WeightLoadError: the error of every weight-loading operation, SessionBudget, the optional
// session budget the runner builder hands to the loader, and ResidentFitAfterMemoryTest, the
// host's residency rule that the automatic expert-streaming decision asks.
//
// Each text-carrying kind displays as its kind text, a colon, a blank and the carried text:
//   WeightLoadError::tensor_not_found("lm_head.weight").to_string()
//     == "tensor not found: lm_head.weight"
// `ExpertStream` displays the wrapped ExpertStreamError's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "model/weights/expert_stream_error.h"

namespace zo::model {

struct WeightLoadError {
  enum class Kind : std::uint8_t {
    WeightFileMissing,            // "weight file not found or empty"
    TensorNotFound,               // "tensor not found"
    RequiredRoleMissing,          // "required tensor role missing"
    QuantizationMetadataMissing,  // "quantized tensor metadata missing"
    InvalidLayerLayout,           // "invalid layer tensor layout"
    UnsanitizedWeights,           // "unsanitized weights"
    InvalidRotatedCheckpoint,     // "rotated checkpoint required but invalid"
    UnsupportedPipelineFamily,    // "pipeline weight loading does not support model family"
    InvalidPipelineRank,          // "invalid pipeline rank assignment"
    InvalidVisionSidecar,         // "invalid ZOQuant vision sidecar"
    ExpertStream,                 // the wrapped error's text
  };

  Kind kind = Kind::InvalidLayerLayout;
  std::string detail;               // every kind but ExpertStream
  ExpertStreamError expert_stream;  // ExpertStream only

  static WeightLoadError make(Kind kind, std::string detail) {
    WeightLoadError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }
  static WeightLoadError weight_file_missing(std::string detail) {
    return make(Kind::WeightFileMissing, std::move(detail));
  }
  static WeightLoadError tensor_not_found(std::string detail) { return make(Kind::TensorNotFound, std::move(detail)); }
  static WeightLoadError required_role_missing(std::string detail) {
    return make(Kind::RequiredRoleMissing, std::move(detail));
  }
  static WeightLoadError quantization_metadata_missing(std::string detail) {
    return make(Kind::QuantizationMetadataMissing, std::move(detail));
  }
  static WeightLoadError invalid_layer_layout(std::string detail) {
    return make(Kind::InvalidLayerLayout, std::move(detail));
  }
  static WeightLoadError unsanitized_weights(std::string detail) {
    return make(Kind::UnsanitizedWeights, std::move(detail));
  }
  static WeightLoadError invalid_rotated_checkpoint(std::string detail) {
    return make(Kind::InvalidRotatedCheckpoint, std::move(detail));
  }
  static WeightLoadError invalid_vision_sidecar(std::string detail) {
    return make(Kind::InvalidVisionSidecar, std::move(detail));
  }
  static WeightLoadError from_expert_stream(ExpertStreamError error) {
    WeightLoadError e = make(Kind::ExpertStream, {});
    e.expert_stream = std::move(error);
    return e;
  }
  // The kind text before the colon ("tensor not found"); empty for ExpertStream.
  std::string_view kind_text() const;
  std::string to_string() const;
  bool operator==(const WeightLoadError&) const = default;
};

// The session budget of the automatic expert-streaming residency check.
struct SessionBudget {
  std::uint64_t kv_capacity_tokens = 0;
  std::uint64_t max_batch_tokens = 0;
};

// Asked by the automatic expert-streaming decision when its memory test would page a plan that
// is not required: (estimated_full_resident_bytes, required) -> true when the pack stays resident
// after all. The runner binds the pack and its session budget; the rule sizes the headroom from
// this host's memory and logs the decision with its reason. Empty: the memory test alone decides.
using ResidentFitAfterMemoryTest = std::function<bool(std::uint64_t, bool)>;

}  // namespace zo::model
