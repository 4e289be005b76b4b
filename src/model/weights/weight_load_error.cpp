#include "model/weights/weight_load_error.h"

namespace zo::model {

std::string_view WeightLoadError::kind_text() const {
  switch (kind) {
    case Kind::WeightFileMissing: return "weight file not found or empty";
    case Kind::TensorNotFound: return "tensor not found";
    case Kind::RequiredRoleMissing: return "required tensor role missing";
    case Kind::QuantizationMetadataMissing: return "quantized tensor metadata missing";
    case Kind::InvalidLayerLayout: return "invalid layer tensor layout";
    case Kind::UnsanitizedWeights: return "unsanitized weights";
    case Kind::InvalidRotatedCheckpoint: return "rotated checkpoint required but invalid";
    case Kind::UnsupportedPipelineFamily: return "pipeline weight loading does not support model family";
    case Kind::InvalidPipelineRank: return "invalid pipeline rank assignment";
    case Kind::InvalidVisionSidecar: return "invalid ZOQuant vision sidecar";
    case Kind::ExpertStream: return "";
  }
  return "";
}

std::string WeightLoadError::to_string() const {
  if (kind == Kind::ExpertStream) return expert_stream.to_string();
  return std::string(kind_text()) + ": " + detail;
}

}  // namespace zo::model
